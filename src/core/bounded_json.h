// The one way JSON text from outside the daemon is read: local requests, the backend's replies
// and pushed messages, the identity server's replies. A text is taken only within a size limit
// and a nesting limit, so that no peer can make the daemon recurse without end (the library's
// serialisation of a value, a trace dump) or hold a huge value; beyond either limit it is
// malformed, like text that is not JSON at all. And the way such a value is shown in the log:
// compact and cut.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvex::agent {

// Deepest nesting of arrays and objects accepted.
constexpr std::size_t kMaxJsonNesting = 64;
// Largest reply of the backend or the identity server, and largest pushed message.
constexpr std::size_t kMaxPeerTextBytes = 1024 * 1024;
// The longest a value is shown in the log.
constexpr std::size_t kMaxLoggedBytes = 4096;

// Whether text nests arrays and objects at most `limit` deep (brackets inside strings do not
// count). Linear, no recursion, no allocation.
bool withinNesting(std::string_view text, std::size_t limit = kMaxJsonNesting);

// The JSON value of text (strict: nothing but whitespace after it). A text longer than maxBytes,
// nested deeper than kMaxJsonNesting, holding a zero byte or not JSON gives a discarded value
// (is_discarded()).
nlohmann::json parseBoundedJson(std::string_view text, std::size_t maxBytes);

// The same, raising instead of giving a discarded value: a runtime error naming `what` and the
// limit passed, or the JSON library's parse error for text that is not JSON.
nlohmann::json parseBoundedJsonOrThrow(std::string_view text, std::size_t maxBytes,
                                       const char* what);

// value as one compact line, cut at kMaxLoggedBytes with "..." after the cut; never throws
// (text that is not UTF-8 is replaced).
std::string logExcerpt(const nlohmann::json& value);
// Raw text from a peer as it may be logged: cut the same way.
std::string cutForLog(std::string_view text);

} // namespace quorvex::agent
