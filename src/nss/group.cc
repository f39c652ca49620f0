// The group database of the NSS module: glibc's entry points for service "zeb".
#include "nss/database.h"

namespace quorvex::agent {
namespace {

// Created by the first call into the database in this process and never destroyed.
Database<GroupEnt>& groupDatabase() {
  static auto* database = new Database<GroupEnt>(daemonExchange(), groupFromRecord);
  return *database;
}

} // namespace
} // namespace quorvex::agent

using quorvex::agent::groupDatabase;
using quorvex::agent::runEntryPoint;

extern "C" {

NSS_ZEB_EXPORT enum nss_status _nss_zeb_getgrnam_r(const char* name, struct group* result,
                                                   char* buffer, size_t length, int* errnop) {
  return runEntryPoint(errnop,
                       [&] { return groupDatabase().getByName(name, result, buffer, length); });
}

NSS_ZEB_EXPORT enum nss_status _nss_zeb_getgrgid_r(gid_t gid, struct group* result, char* buffer,
                                                   size_t length, int* errnop) {
  return runEntryPoint(errnop,
                       [&] { return groupDatabase().getByNumber(gid, result, buffer, length); });
}

NSS_ZEB_EXPORT enum nss_status _nss_zeb_getgrent_r(struct group* result, char* buffer,
                                                   size_t length, int* errnop) {
  return runEntryPoint(errnop, [&] { return groupDatabase().next(result, buffer, length); });
}

NSS_ZEB_EXPORT enum nss_status _nss_zeb_setgrent(int) {
  return runEntryPoint(nullptr, [] { return groupDatabase().rewind(); });
}

NSS_ZEB_EXPORT enum nss_status _nss_zeb_endgrent(void) {
  return runEntryPoint(nullptr, [] { return groupDatabase().finish(); });
}

} // extern "C"
