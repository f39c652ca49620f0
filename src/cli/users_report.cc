/*
 * Renders the daemon's Users reply. usersText prints one line per cached user, with each field
 * read by a helper that tolerates missing or null members. usersJson gives the reply without its
 * "status" member.
 */
#include "cli/users_report.h"

#include "cli/time_text.h"

#include <sstream>

namespace quorvex::zebctl {

namespace {

using nlohmann::json;

std::string member(const json& user, const char* key) {
  const auto it = user.find(key);
  if (it == user.end() || it->is_null()) {
    return "none";
  }
  // Strings are shown bare and other values as their JSON text, so a uid of 1000 shows as "1000".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string confirmed(const json& user) {
  const auto it = user.find("confirmed");
  return it == user.end() || it->is_null() ? "never" : utcTime(*it);
}

std::string verifier(const json& user, std::int64_t now) {
  // A missing verifier member counts as no verifier.
  if (user.value("verifier", false) != true) {
    return "none";
  }
  const auto since = user.value("verifier_since", json());
  // The age is now minus verifier_since: now 1000 and since 400 give "10m 0s old". A
  // verifier_since later than now gives "0s old".
  return since.is_number_integer() ? ageText(now - since.get<std::int64_t>()) + " old"
                                   : "unknown age";
}

std::string lockOut(const json& user) {
  const auto until = user.value("locked_until", json());
  // A missing or null locked_until adds nothing; any other value is printed as a time, which shows
  // as "unknown" when it is not an integer.
  return until.is_null() ? "" : "  locked until " + utcTime(until);
}

} // namespace

std::string usersText(const json& reply, std::int64_t now) {
  const auto users = reply.value("users", json::array());
  if (!users.is_array() || users.empty()) {
    return "no cached users\n";
  }
  std::ostringstream text;
  for (const auto& user : users) {
    // Entries that are not objects are skipped, so a list made only of such entries yields an
    // empty text rather than "no cached users".
    if (!user.is_object()) {
      continue;
    }
    text << member(user, "name") << "  uid " << member(user, "uid") << "  gid "
         << member(user, "gid") << "  confirmed " << confirmed(user) << "  verifier "
         << verifier(user, now) << "  failures " << member(user, "failures") << lockOut(user)
         << "\n";
  }
  return text.str();
}

std::string usersJson(const json& reply) {
  json object = reply;
  object.erase("status");
  return object.dump();
}

} // namespace quorvex::zebctl
