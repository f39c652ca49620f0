/*
 * Checks a backend user record one field at a time and returns the first reason for refusal, in
 * this order: not an object, then the user id, then the uid, then the gid. Each check also
 * compares the record with what was asked for, by user id or by uid. The uid check also rejects a
 * uid that a local account holds.
 */
#include "sign_in/backend_record.h"

#include "local_client/input_validation.h"
#include "local_client/protocol.h"

namespace quorvex::agent {

namespace {

std::optional<std::string> userIdRefusal(const nlohmann::json& record, const LookupKey& asked) {
  const auto userId = record.find("userId");
  if (userId == record.end() || !userId->is_string()) {
    return "no user id";
  }
  const auto& name = userId->get_ref<const std::string&>();
  if (!isValidUserName(name)) {
    return "the user id is not a valid name";
  }
  // Only a look-up by user id pins the name; a look-up by uid leaves the name to be checked
  // against nothing but validity.
  if (asked.kind == LookupKey::Kind::UserId && name != asked.value) {
    return "it is the record of " + name;
  }
  return std::nullopt;
}

std::optional<std::string> uidRefusal(const nlohmann::json& record, const LookupKey& asked,
                                      const std::set<unsigned long>& localUids) {
  const auto uid = record.find("uid");
  if (uid == record.end() || !uid->is_object() || !uid->contains("id") ||
      !(*uid)["id"].is_number_integer()) {
    return "no integer uid";
  }
  const auto& value = (*uid)["id"];
  // Read as it was sent: a huge unsigned number must not wrap into the range.
  const bool inRange =
      value.is_number_unsigned()
          ? value.get<unsigned long long>() <= static_cast<unsigned long long>(kLastDomainUid) &&
                value.get<unsigned long long>() >= static_cast<unsigned long long>(kFirstDomainUid)
          : value.get<long long>() >= static_cast<long long>(kFirstDomainUid) &&
                value.get<long long>() <= static_cast<long long>(kLastDomainUid);
  if (!inRange) {
    return "uid " + value.dump() + " is out of the domain's range";
  }
  // The value is read as signed only after the range check, so it fits in a long long.
  const auto id = value.get<long long>();
  // The comparison is on decimal text, so an asked value of "01500" does not match uid 1500.
  if (asked.kind == LookupKey::Kind::Uid && std::to_string(id) != asked.value) {
    return "it is the record of uid " + std::to_string(id);
  }
  // A uid inside the domain range that a local account also holds is refused, so no domain user is
  // mapped onto it.
  if (localUids.count(static_cast<unsigned long>(id)) != 0) {
    return "uid " + std::to_string(id) + " belongs to a local account";
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> backendRecordRefusal(const nlohmann::json& record,
                                                const LookupKey& asked,
                                                const std::set<unsigned long>& localUids) {
  if (!record.is_object()) {
    return "not an object";
  }
  if (auto refusal = userIdRefusal(record, asked)) {
    return refusal;
  }
  if (auto refusal = uidRefusal(record, asked, localUids)) {
    return refusal;
  }
  const auto gid = record.find("gid");
  // The gid must be a JSON integer above zero; a gid of 0, a negative gid or a float such as 5.0
  // is refused.
  if (gid == record.end() || !gid->is_number_integer() || gid->get<long long>() <= 0) {
    return "no positive gid";
  }
  return std::nullopt;
}

} // namespace quorvex::agent
