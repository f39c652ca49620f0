// Follows how deep a JSON text nests arrays and objects, one character at a time, without
// parsing it: brackets inside strings (escapes included) do not count. For limits checked before
// a text is parsed, and for readers that must tell where a value ends.
#pragma once

#include <cstddef>

namespace quorvex::agent {

class JsonNesting {
public:
  // Takes the next character of the text; returns the depth after it.
  std::size_t feed(char c) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '[' || c == '{') {
      ++depth_;
      opened_ = true;
    } else if ((c == ']' || c == '}') && depth_ > 0) {
      --depth_;
    }
    return depth_;
  }

  std::size_t depth() const { return depth_; }
  // Whether the text so far ends inside a string.
  bool inString() const { return inString_; }
  // Whether an array or object has been opened and every one opened is closed again.
  bool closed() const { return opened_ && depth_ == 0; }

private:
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool opened_ = false;
};

} // namespace quorvex::agent
