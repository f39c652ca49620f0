// The local client's reading of a reply: the bytes the daemon sends, in several receives, until
// they form one complete JSON value.
//
// The input is the whole byte stream; it is fed at once and in pieces whose sizes it decides.
// Properties: nothing but the JSON library's parse error (or its out_of_range error, for a
// number beyond a double) or the size error is raised; a stream
// that is one JSON value (other than a bare number, which any digit could continue) is read as
// that value however it is cut; bytes once refused stay refused whatever follows them, and
// bytes that still wait for more never were refused on the way; a stream grown past the limit
// is refused for its size.
#include "fuzz_support.h"
#include "local_client/reply_reader.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;
using zeb_fuzz::check;

// Small enough that the fuzzer reaches it; the client's own limit is the same code.
constexpr std::size_t kLimit = 2048;
// At most this many receives per stream: each one parses everything received so far.
constexpr std::size_t kMostPieces = 16;

enum class Outcome { Value, Waiting, Refused, TooLong };

struct Reading {
  Outcome outcome;
  std::optional<json> value;
  std::size_t consumed; // bytes fed when the reading ended
};

Reading readInPieces(std::string_view stream, std::size_t piece) {
  quorvex::agent::ReplyReader reader(kLimit);
  std::size_t fed = 0;
  while (fed < stream.size()) {
    const auto n = std::min(piece, stream.size() - fed);
    try {
      auto value = reader.take(stream.data() + fed, n);
      fed += n;
      if (value) {
        return {Outcome::Value, std::move(value), fed};
      }
    } catch (const json::parse_error&) {
      return {Outcome::Refused, std::nullopt, fed + n};
    } catch (const json::out_of_range&) {
      // A number beyond the range of a double: no text that begins so is JSON the library takes.
      return {Outcome::Refused, std::nullopt, fed + n};
    } catch (const boost::system::system_error& e) {
      check(e.code() == boost::asio::error::message_size, "only the size error is raised");
      return {Outcome::TooLong, std::nullopt, fed + n};
    }
  }
  return {Outcome::Waiting, std::nullopt, fed};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte sets the size of the pieces; the rest is the stream.
  const std::size_t piece = std::max<std::size_t>(1 + data[0], (size - 1) / kMostPieces + 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = readInPieces(stream, stream.size() + 1);
  const auto cut = readInPieces(stream, piece);

  if (stream.size() > kLimit) {
    check(whole.outcome == Outcome::TooLong, "a stream past the limit is refused at once");
  }
  if (cut.outcome == Outcome::TooLong) {
    check(cut.consumed > kLimit, "only a stream past the limit is too long");
  }
  // A beginning that can no longer become JSON stays refused, whatever follows it.
  if (cut.outcome == Outcome::Refused && stream.size() <= kLimit) {
    check(whole.outcome == Outcome::Refused, "refused bytes stay refused");
  }
  // Only a bare number can be complete early and still be continued.
  if (whole.outcome == Outcome::Waiting) {
    check(cut.outcome == Outcome::Waiting ||
              (cut.outcome == Outcome::Value && cut.value->is_number()),
          "the beginning of a reply is never refused");
  }
  const auto value = json::parse(stream, nullptr, false);
  if (!value.is_discarded() && !value.is_number() && stream.size() <= kLimit) {
    check(whole.outcome == Outcome::Value && whole.value == value, "a whole reply is read");
    check(cut.outcome == Outcome::Value && cut.value == value, "a reply cut in pieces is read");
  }
  return 0;
}
