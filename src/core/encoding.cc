/*
 * Implements percent-escaping for URLs and a lenient base64 decoder for the part of a token after
 * its first dot.
 */
#include "core/encoding.h"

namespace quorvex::agent {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

} // namespace

std::string urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size() * 3);
  for (const char byte : text) {
    // Converting to unsigned char makes bytes above 0x7F index kHex correctly: byte 0xC3 becomes
    // %C3, and a space becomes %20.
    const auto c = static_cast<unsigned char>(byte);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      result.push_back(static_cast<char>(c));
    } else {
      result += {'%', kHex[c >> 4], kHex[c & 0x0F]};
    }
  }
  return result;
}

std::string base64_decode(const std::string& token) {
  const auto dot = token.find('.');
  const std::string payload = dot == std::string::npos ? token : token.substr(dot + 1);
  // At most 4096 input characters are read, so the result is at most 3072 bytes.
  constexpr std::size_t kMaxChars = 4096;
  std::string out;
  unsigned int bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < payload.size() && i < kMaxChars; ++i) {
    const int value = base64Value(payload[i]);
    if (value < 0) {
      break; // '=' padding, a '.' or any character outside the alphabet ends the payload
    }
    // Each character adds 6 bits, and once 8 or more are held the top 8 are emitted. Four
    // characters give 24 bits, which is three bytes; two characters give 12 bits, which is one
    // byte with 4 bits left over and dropped. Bits shifted off the top of the unsigned never reach
    // a byte that is read.
    bits = (bits << 6) | static_cast<unsigned int>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

} // namespace quorvex::agent
