// The passwd database of the NSS module: glibc's entry points for service "zeb".
#include "nss/database.h"

namespace quorvex::agent {
namespace {

// Created by the first call into the database in this process and never destroyed.
Database<PasswdEnt>& passwdDatabase() {
  static auto* database = new Database<PasswdEnt>(daemonExchange(), passwdFromRecord);
  return *database;
}

} // namespace
} // namespace quorvex::agent

using quorvex::agent::passwdDatabase;
using quorvex::agent::runEntryPoint;

extern "C" {

NSS_ZEB_EXPORT enum nss_status _nss_zeb_getpwnam_r(const char* name, struct passwd* result,
                                                   char* buffer, size_t length, int* errnop) {
  return runEntryPoint(errnop,
                       [&] { return passwdDatabase().getByName(name, result, buffer, length); });
}

NSS_ZEB_EXPORT enum nss_status _nss_zeb_getpwuid_r(uid_t uid, struct passwd* result, char* buffer,
                                                   size_t length, int* errnop) {
  return runEntryPoint(errnop,
                       [&] { return passwdDatabase().getByNumber(uid, result, buffer, length); });
}

NSS_ZEB_EXPORT enum nss_status _nss_zeb_getpwent_r(struct passwd* result, char* buffer,
                                                   size_t length, int* errnop) {
  return runEntryPoint(errnop, [&] { return passwdDatabase().next(result, buffer, length); });
}

NSS_ZEB_EXPORT enum nss_status _nss_zeb_setpwent(int) {
  return runEntryPoint(nullptr, [] { return passwdDatabase().rewind(); });
}

NSS_ZEB_EXPORT enum nss_status _nss_zeb_endpwent(void) {
  return runEntryPoint(nullptr, [] { return passwdDatabase().finish(); });
}

} // extern "C"
