// Gathers the bytes of one reply of the daemon as they arrive and tells when they form one
// complete JSON value: the reply has no length prefix and no delimiter, and may take several
// receives.
#pragma once

#include "local_client/json_nesting.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace quorvex::agent {

class ReplyReader {
public:
  // Up to this many bytes every receive is parsed, so that bytes that can never become JSON fail
  // at once; beyond it (a long listing) the bytes are parsed when the outermost array or object
  // has closed, so that reading a long reply stays linear in its length.
  static constexpr std::size_t kEagerBytes = 64 * 1024;

  explicit ReplyReader(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Takes the next bytes received. Returns the value once the bytes so far are one complete JSON
  // value, nullopt while they are only the beginning of one. Raises boost::system::system_error
  // (message_size) when they grow beyond maxBytes, and the JSON library's parse error when they
  // cannot become JSON whatever follows (its out_of_range error for a number beyond the range of
  // a double).
  std::optional<nlohmann::json> take(const char* bytes, std::size_t size);

private:
  std::size_t maxBytes_;
  std::string text_;
  JsonNesting nesting_;
};

} // namespace quorvex::agent
