#include "local_client/reply_reader.h"

#include "local_client/json_nesting.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

namespace quorvex::agent {

namespace {

using nlohmann::json;

// Takes no value; keeps where the parser failed and the token it had read then.
class FailurePoint : public nlohmann::json_sax<json> {
public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception&) override {
    position_ = position;
    token_ = lastToken;
    return false;
  }
  std::size_t position() const { return position_; }
  const std::string& token() const { return token_; }

private:
  std::size_t position_ = 0;
  std::string token_;
};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An unfinished token at the end of a text: its length, and a finished token of its kind.
struct Unfinished {
  std::size_t length = 0;
  const char* finished = nullptr;
};

// The token text ends in, unfinished: a string, a literal ("tr") or a number (as the parser read
// it, token; the parser reads a literal together with what came before it, so literals are told
// by their letters). Nothing when text ends with no unfinished token.
Unfinished unfinishedToken(const std::string& text, const std::string& token) {
  JsonNesting nesting;
  std::size_t stringStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool before = nesting.inString();
    nesting.feed(text[i]);
    if (!before && nesting.inString()) {
      stringStart = i;
    }
  }
  if (nesting.inString()) {
    return {text.size() - stringStart, "\"\""};
  }
  for (const char* literal : {"true", "false", "null"}) {
    for (std::string prefix = literal; prefix.size() > 1;) {
      prefix.pop_back();
      if (endsWith(text, prefix)) {
        return {prefix.size(), literal};
      }
    }
  }
  if (!token.empty() && endsWith(text, token) &&
      (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'))) {
    return {token.size(), "0"};
  }
  return {};
}

// Whether text, whose parse failed at its end, may still become JSON: so when the token it ends
// in, finished, is one the parser takes where it stands. (A token the parser refuses there fails
// only at the end too while it is unfinished, as in {"a"0e.)
bool mayContinue(const std::string& text) {
  FailurePoint failure;
  json::sax_parse(text, &failure);
  const auto unfinished = unfinishedToken(text, failure.token());
  if (unfinished.finished == nullptr) {
    return true;
  }
  const auto stem = text.substr(0, text.size() - unfinished.length) + unfinished.finished;
  FailurePoint stemFailure;
  return json::sax_parse(stem, &stemFailure) || stemFailure.position() > stem.size();
}

// The value when text is one complete JSON value; nullopt while text is only the beginning of
// one. Text that cannot become JSON whatever follows raises the parse error.
std::optional<json> parseIfComplete(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The parser needed a byte past the last one received: the rest may not have arrived yet.
    if (e.byte > text.size() && mayContinue(text)) {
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
  for (std::size_t i = 0; i < size; ++i) {
    nesting_.feed(bytes[i]);
  }
  const bool mayBeWhole = nesting_.closed() || nesting_.depth() == 0;
  if (text_.size() > kEagerBytes && !mayBeWhole) {
    return std::nullopt;
  }
  return parseIfComplete(text_);
}

} // namespace quorvex::agent
