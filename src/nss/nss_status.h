// How a call into the NSS module ends and what glibc receives for it: the outcomes of a look-up,
// the one table that turns them into glibc's status and error number, and the wrapper every
// entry point runs its step in.
#pragma once

#include <nss.h>

#include <cerrno>

// The entry points keep their default visibility; everything else in the module is hidden.
#define NSS_ZEB_EXPORT __attribute__((visibility("default")))

extern "C" {
NSS_DECLARE_MODULE_FUNCTIONS(zeb)
}

namespace quorvex::agent {

// How one call into the module ended.
enum class NssOutcome {
  Found,          // the entry was written into the caller's buffer
  NotFound,       // no such account, or the daemon's record for it is unusable
  BufferTooSmall, // the caller may retry with a larger buffer; the entry stays cached
  Unavailable,    // the daemon could not be reached, did not answer in time or broke the exchange
};

struct NssStatus {
  enum nss_status status;
  int error;
};

// The one table from an outcome to what glibc receives.
NssStatus toNssStatus(NssOutcome outcome);

// Marks this thread as inside the module for its lifetime, unless it already was: a call made
// again on the same thread while one is running (through a look-up the exchange itself makes)
// is answered at once instead of asking the daemon from inside an exchange.
class ReentryGuard {
public:
  ReentryGuard();
  ~ReentryGuard();
  ReentryGuard(const ReentryGuard&) = delete;
  ReentryGuard& operator=(const ReentryGuard&) = delete;

  // false when this thread was already inside the module.
  bool entered() const { return entered_; }

private:
  bool entered_;
};

// Runs one entry point's step and hands its outcome to glibc: errno is kept as the caller had
// it, *errnop receives the table's error number, and nothing is thrown past this point. A
// re-entered call is answered Unavailable at once; an exception that escapes the step counts
// as NotFound.
template <typename Step> enum nss_status runEntryPoint(int* errnop, Step&& step) {
  const int savedErrno = errno;
  NssOutcome outcome = NssOutcome::Unavailable;
  {
    const ReentryGuard guard;
    if (guard.entered()) {
      try {
        outcome = step();
      } catch (...) {
        outcome = NssOutcome::NotFound;
      }
    }
  }
  const NssStatus result = toNssStatus(outcome);
  errno = savedErrno;
  if (errnop != nullptr) {
    *errnop = result.error;
  }
  return result.status;
}

} // namespace quorvex::agent
