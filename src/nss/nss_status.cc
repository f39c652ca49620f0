/*
 * Maps each look-up outcome to glibc's status and error number. It also keeps a per-thread flag
 * that tells whether this thread is already running inside the module.
 */
#include "nss/nss_status.h"

namespace quorvex::agent {

namespace {

thread_local bool insideModule = false;

} // namespace

NssStatus toNssStatus(NssOutcome outcome) {
  switch (outcome) {
  case NssOutcome::Found:
    return {NSS_STATUS_SUCCESS, 0};
  case NssOutcome::NotFound:
    return {NSS_STATUS_NOTFOUND, ENOENT};
  case NssOutcome::BufferTooSmall:
    // TRYAGAIN with ERANGE asks glibc's caller to retry with a larger buffer.
    return {NSS_STATUS_TRYAGAIN, ERANGE};
  case NssOutcome::Unavailable:
    return {NSS_STATUS_UNAVAIL, ENOENT};
  }
  // This is reached only for a value outside the enumerators.
  return {NSS_STATUS_NOTFOUND, ENOENT};
}

// Only the outermost guard on a thread owns the flag; a nested guard leaves it set when destroyed.
ReentryGuard::ReentryGuard() : entered_(!insideModule) {
  insideModule = true;
}

ReentryGuard::~ReentryGuard() {
  if (entered_) {
    insideModule = false;
  }
}

} // namespace quorvex::agent
