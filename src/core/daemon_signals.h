// The signals the daemon answers, learnt on the request server's thread (the system I/O
// context): SIGTERM (what the service manager's stop sends) and SIGINT begin its orderly stop,
// once; a repeat changes nothing.
//
// A hook for tests alone: when the environment holds ZEB_TEST_HOLD_ON_SIGUSR2=N, SIGUSR2 holds
// the request server's thread for N seconds, as a handler stuck there would, so that a test can
// show the service manager's watchdog go unpinged meanwhile. Without the variable SIGUSR2 is left
// alone (its default action ends the process, as before).
//
// It lives in the library, beside the context it registers with: Boost.Asio's inline code, made
// again in the executable, would keep a thread-local record of its own of which thread runs a
// context, apart from the library's.
#pragma once

#include "core/client_export.h"
#include "core/io_context.h"

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvex::agent {

class ZEB_EXPORT DaemonSignals {
public:
  // `stop` is called on the context's thread with the signal's name ("SIGTERM", "SIGINT").
  DaemonSignals(IOContext& ioc, std::function<void(const char* signal)> stop);
  DaemonSignals(const DaemonSignals&) = delete;
  DaemonSignals& operator=(const DaemonSignals&) = delete;

private:
  void awaitStop();
  void awaitHold();

  std::function<void(const char*)> stop_;
  bool stopping_ = false;
  boost::asio::signal_set stopSignals_;
  std::chrono::seconds holdFor_{0};
  std::unique_ptr<boost::asio::signal_set> holdSignal_;
};

} // namespace quorvex::agent
