// The backend's reply to a user look-up, turned into the record the login manager caches and
// hands to the name service.
//
// Properties: the conversion either raises a standard exception (a reply that is no JSON within
// the limits) or gives a record that the record check then refuses, or passes as an object
// carrying the domain and the domain's gid, the name asked for and an integer uid in the domain's
// range that no local account holds.
#include "fuzz_support.h"
#include "local_client/protocol.h"
#include "sign_in/backend_record.h"
#include "sign_in/lookup_record.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>

namespace {

using nlohmann::json;
using zeb_fuzz::check;

const std::string kDomain = "quorvex";
const quorvex::agent::LookupKey kAsked{quorvex::agent::LookupKey::Kind::UserId, "alice@quorvex"};
const std::set<unsigned long> kLocalUids = {0, 1, 1000, 50100};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  json record;
  try {
    record = quorvex::agent::lookupRecordOf(body, kDomain);
  } catch (const std::exception&) {
    return 0;
  }
  if (quorvex::agent::backendRecordRefusal(record, kAsked, kLocalUids)) {
    return 0;
  }
  check(record.is_object(), "a record is an object");
  check(record.value("domain", json()) == kDomain, "a record carries the domain");
  check(record.value("gid", json()) == quorvex::agent::kDomainGid, "a record carries the gid");
  check(record.value("userId", json()) == kAsked.value, "a record is the user asked for");
  const auto uid = record.find("uid");
  check(uid != record.end() && uid->is_object() && uid->contains("id") &&
            (*uid)["id"].is_number_integer(),
        "a record carries an integer uid");
  const auto id = (*uid)["id"].get<long long>();
  check(id >= quorvex::agent::kFirstDomainUid && id <= quorvex::agent::kLastDomainUid &&
            kLocalUids.count(static_cast<unsigned long>(id)) == 0,
        "a record's uid is a domain uid no local account holds");
  return 0;
}
