// Helpers shared by the fuzz targets: the failure of a property, the daemon's log switched on
// (so that every log statement formats its values) with its lines thrown away, and the nesting
// depth of a parsed value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace zeb_fuzz {

// Ends the run as a finding (libFuzzer keeps the input) when a property does not hold.
inline void check(bool holds, const char* property) {
  if (!holds) {
    std::cerr << "property violated: " << property << std::endl;
    std::abort();
  }
}

// A stream buffer that takes everything and keeps nothing.
class NullBuffer : public std::streambuf {
protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Arrays and objects nested in value: 0 for a scalar, 1 for [] or {}.
inline std::size_t nestingDepth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& element : value) {
      const auto depth = nestingDepth(element);
      deepest = depth > deepest ? depth : deepest;
    }
    return deepest + 1;
  }
  return 0;
}

} // namespace zeb_fuzz
