#include "link/retry_after.h"

#include <array>
#include <cstddef>
#include <ctime>

namespace quorvex::agent {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads the text from left to right; every step fails (returns false) when the text does not go
// on as it expects, and leaves the text consumed so far behind it.
class Cursor {
public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view word) {
    if (rest_.substr(0, word.size()) != word) {
      return false;
    }
    rest_.remove_prefix(word.size());
    return true;
  }

  // Exactly `count` digits.
  bool digits(std::size_t count, int& value) {
    if (rest_.size() < count) {
      return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') {
        return false;
      }
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return true;
  }

  template <std::size_t N> bool oneOf(const std::array<std::string_view, N>& words, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(words[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // hh:mm:ss
  bool time(std::tm& fields) {
    return digits(2, fields.tm_hour) && literal(":") && digits(2, fields.tm_min) && literal(":") &&
           digits(2, fields.tm_sec);
  }

  bool done() const { return rest_.empty(); }

private:
  std::string_view rest_;
};

// Sun, 06 Nov 1994 08:49:37 GMT
bool preferredForm(Cursor& text, std::tm& fields) {
  int ignored = 0;
  return text.oneOf(kDays, ignored) && text.literal(", ") && text.digits(2, fields.tm_mday) &&
         text.literal(" ") && text.oneOf(kMonths, fields.tm_mon) && text.literal(" ") &&
         text.digits(4, fields.tm_year) && text.literal(" ") && text.time(fields) &&
         text.literal(" GMT") && text.done();
}

// Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year below 70 is of this century.
bool oldForm(Cursor& text, std::tm& fields) {
  int ignored = 0;
  if (!(text.oneOf(kLongDays, ignored) && text.literal(", ") && text.digits(2, fields.tm_mday) &&
        text.literal("-") && text.oneOf(kMonths, fields.tm_mon) && text.literal("-") &&
        text.digits(2, fields.tm_year) && text.literal(" ") && text.time(fields) &&
        text.literal(" GMT") && text.done())) {
    return false;
  }
  fields.tm_year += fields.tm_year < 70 ? 2000 : 1900;
  return true;
}

// Sun Nov  6 08:49:37 1994
bool clockForm(Cursor& text, std::tm& fields) {
  int ignored = 0;
  if (!(text.oneOf(kDays, ignored) && text.literal(" ") && text.oneOf(kMonths, fields.tm_mon) &&
        text.literal(" "))) {
    return false;
  }
  const bool day =
      text.literal(" ") ? text.digits(1, fields.tm_mday) : text.digits(2, fields.tm_mday);
  return day && text.literal(" ") && text.time(fields) && text.literal(" ") &&
         text.digits(4, fields.tm_year) && text.done();
}

// Whether the fields name a real moment: a day the month has, a time of day (a leap second
// allowed).
bool realMoment(const std::tm& fields, std::time_t& at) {
  if (fields.tm_mday < 1 || fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60) {
    return false;
  }
  std::tm copy = fields;
  at = ::timegm(&copy);
  return copy.tm_mday == fields.tm_mday && copy.tm_mon == fields.tm_mon;
}

// Whether the clock can hold the moment at: it counts nanoseconds in 64 bits, from September 1677
// to April 2262, and converting a time_t outside that range overflows.
bool clockHolds(std::time_t at) {
  using Clock = RetryAfter::Clock;
  return at >= Clock::to_time_t(Clock::time_point::min()) &&
         at <= Clock::to_time_t(Clock::time_point::max());
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A number of seconds: digits only, at most kLongest.
std::optional<std::chrono::seconds> seconds(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > RetryAfter::kLongest.count()) {
      return std::nullopt;
    }
  }
  return std::chrono::seconds(value);
}

} // namespace

bool RetryAfter::asksToWait(unsigned status) {
  return status == 429 || status == 503;
}

std::optional<RetryAfter::Clock::time_point> RetryAfter::date(std::string_view text) {
  const auto parsedAs = [text](bool (*form)(Cursor&, std::tm&)) -> std::optional<std::tm> {
    Cursor cursor(text);
    std::tm fields{};
    if (!form(cursor, fields)) {
      return std::nullopt;
    }
    return fields;
  };
  auto fields = parsedAs(preferredForm);
  if (!fields) {
    fields = parsedAs(oldForm);
  }
  if (!fields) {
    fields = parsedAs(clockForm);
  }
  if (fields) {
    fields->tm_year -= 1900; // the forms read the year in full
  }
  std::time_t at = 0;
  // A date the clock cannot hold is long past or no wait within a day either.
  if (!fields || !realMoment(*fields, at) || !clockHolds(at)) {
    return std::nullopt;
  }
  return Clock::from_time_t(at);
}

std::optional<std::chrono::seconds> RetryAfter::read(std::string_view value,
                                                     Clock::time_point now) {
  const auto text = trimmed(value);
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    return seconds(text);
  }
  const auto at = date(text);
  if (!at || *at <= now) {
    return std::nullopt;
  }
  const auto wait = std::chrono::ceil<std::chrono::seconds>(*at - now);
  if (wait > kLongest) {
    return std::nullopt;
  }
  return wait;
}

} // namespace quorvex::agent
