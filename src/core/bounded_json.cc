#include "core/bounded_json.h"

#include "local_client/json_nesting.h"

#include <stdexcept>

namespace quorvex::agent {

bool withinNesting(std::string_view text, std::size_t limit) {
  JsonNesting nesting;
  for (const char c : text) {
    if (nesting.feed(c) > limit) {
      return false;
    }
  }
  return true;
}

namespace {

// Why text cannot be taken; nullptr when it can be parsed.
const char* refusal(std::string_view text, std::size_t maxBytes) {
  if (text.size() > maxBytes) {
    return "is too long";
  }
  if (!withinNesting(text)) {
    return "is nested too deep";
  }
  // No JSON text holds a zero byte, but the parser takes one as the end of its input: the bytes
  // after it would be ignored, and a value followed by anything at all accepted.
  if (text.find('\0') != std::string_view::npos) {
    return "holds a zero byte";
  }
  return nullptr;
}

} // namespace

nlohmann::json parseBoundedJson(std::string_view text, std::size_t maxBytes) {
  if (refusal(text, maxBytes) != nullptr) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false, false);
}

nlohmann::json parseBoundedJsonOrThrow(std::string_view text, std::size_t maxBytes,
                                       const char* what) {
  if (const char* reason = refusal(text, maxBytes)) {
    throw std::runtime_error(std::string(what) + " " + reason);
  }
  // Text that is not JSON fails with the library's own parse error, as it always has.
  return nlohmann::json::parse(text);
}

std::string cutForLog(std::string_view text) {
  if (text.size() <= kMaxLoggedBytes) {
    return std::string(text);
  }
  return std::string(text.substr(0, kMaxLoggedBytes)) + "...";
}

std::string logExcerpt(const nlohmann::json& value) {
  return cutForLog(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace quorvex::agent
