#include "reply_reader.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

namespace quorvex::agent {

namespace {

// The value when text is one complete JSON value; nullopt while text is only the beginning of
// one. Text that cannot become JSON whatever follows raises the parse error.
std::optional<nlohmann::json> parseIfComplete(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser needed a byte past the last one received: the rest has not arrived yet.
    if (e.byte > text.size()) {
      return std::nullopt;
    }
    throw;
  }
}

} // namespace

std::optional<nlohmann::json> ReplyReader::take(const char* bytes, std::size_t size) {
  text_.append(bytes, size);
  if (text_.size() > maxBytes_) {
    throw boost::system::system_error(boost::asio::error::message_size, "reply");
  }
  return parseIfComplete(text_);
}

} // namespace quorvex::agent
