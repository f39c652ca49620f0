// The two text encodings of the identity and backend calls: URL escaping, and base64 as tokens
// carry it.
#pragma once

#include <string>

namespace quorvex::agent {

// Percent-escapes every byte but ASCII letters, digits and "-._~".
std::string urlEncode(const std::string& text);
// Decodes the middle part of a token (text after the first '.') from standard base64.
std::string base64_decode(const std::string& token);

} // namespace quorvex::agent
