// The backend's reply to a user look-up, turned into the record the login manager caches and
// hands to the name service.
//
// Properties: the conversion either raises a standard exception (the login manager then falls
// back to its cache) or gives an object carrying the domain and the domain's gid and the members
// the login manager reads from a user record: "userId" a string and "uid"."id" an integer.
#include "fuzz_support.h"

#include "detail/lookup_record.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace {

using nlohmann::json;
using zeb_fuzz::check;

const std::string kDomain = "quorvex";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  json record;
  try {
    record = quorvex::agent::lookupRecordOf(body, kDomain);
  } catch (const std::exception&) {
    return 0;
  }
  check(record.is_object(), "a record is an object");
  check(record.value("domain", json()) == kDomain, "a record carries the domain");
  check(record.value("gid", json()) == quorvex::agent::kDomainGid, "a record carries the gid");
  check(record.contains("userId") && record["userId"].is_string(), "a record names its user");
  const auto uid = record.find("uid");
  check(uid != record.end() && uid->is_object() && uid->contains("id") &&
            (*uid)["id"].is_number_integer(),
        "a record carries an integer uid");
  return 0;
}
