#include "cli/status_report.h"

#include "cli/time_text.h"

#include <iomanip>
#include <sstream>

namespace quorvex::zebctl {

namespace {

using nlohmann::json;

constexpr const char* kUnknown = "unknown";
// Where the values start: one column past the longest name.
constexpr int kValueColumn = 20;

std::string textOf(const json& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : kUnknown;
}

std::string countOf(const json& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                                       : kUnknown;
}

bool isTrue(const json& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && *it == true;
}

std::string membership(const json& reply) {
  return isTrue(reply, "joined") ? textOf(reply, "domain") : "(not joined)";
}

std::string joinedSince(const json& reply) {
  return isTrue(reply, "joined") ? utcTime(reply.value("joined_since", json())) : "-";
}

std::string link(const json& reply) {
  return textOf(reply, "backend_link") + " since " +
         utcTime(reply.value("backend_link_since", json()));
}

std::string identityServer(const json& reply) {
  return isTrue(reply, "identity_server_reachable") ? "reachable" : "not reachable";
}

// "0", or the count and the names listed, with how many more there are.
std::string lockOuts(const json& reply) {
  std::string text = countOf(reply, "locked_out_count");
  const auto names = reply.value("locked_out_users", json::array());
  if (!names.is_array() || names.empty()) {
    return text;
  }
  std::size_t listed = 0;
  for (const auto& name : names) {
    text +=
        (listed++ == 0 ? " (" : ", ") + (name.is_string() ? name.get<std::string>() : name.dump());
  }
  const auto count = reply.value("locked_out_count", json());
  if (count.is_number_unsigned() && count.get<std::size_t>() > listed) {
    text += " and " + std::to_string(count.get<std::size_t>() - listed) + " more";
  }
  return text + ")";
}

// "writable", or since when and why not.
std::string store(const json& reply) {
  const auto writable = reply.find("store_writable");
  if (writable == reply.end() || !writable->is_boolean()) {
    return kUnknown;
  }
  if (*writable == true) {
    return "writable";
  }
  return "not writable since " + utcTime(reply.value("store_failure_since", json())) + ": " +
         textOf(reply, "store_failure");
}

// "nothing", or what is still to be written.
std::string pendingWrites(const json& reply) {
  const auto pending = reply.value("store_pending", json());
  if (!pending.is_array()) {
    return kUnknown;
  }
  std::string text;
  for (const auto& name : pending) {
    text += (text.empty() ? "" : ", ") + (name.is_string() ? name.get<std::string>() : name.dump());
  }
  return text.empty() ? "nothing" : text;
}

} // namespace

std::string statusText(const json& reply) {
  const std::pair<const char*, std::string> lines[] = {
      {"domain", membership(reply)},
      {"joined since", joinedSince(reply)},
      {"backend link", link(reply)},
      {"identity server", identityServer(reply)},
      {"cached users", countOf(reply, "cached_users")},
      {"locked out offline", lockOuts(reply)},
      {"store", store(reply)},
      {"to be written", pendingWrites(reply)},
      {"version", textOf(reply, "version")},
  };
  std::ostringstream text;
  for (const auto& [name, value] : lines) {
    text << std::left << std::setw(kValueColumn) << std::string(name) + ":" << value << "\n";
  }
  return text.str();
}

std::string statusJson(const json& reply) {
  json object = reply;
  object.erase("status");
  return object.dump();
}

} // namespace quorvex::zebctl
