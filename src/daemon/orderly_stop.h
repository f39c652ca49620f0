// The daemon's orderly stop, from the signal to the end of the request server's thread's loop;
// the parts' teardown follows it (Agent::start), all within kBound (see StopDeadline).
//
// Begun on the request server's thread: the service manager is told, the listeners close, and
// the parts whose threads work for requests already taken (the request workers, the look-up
// lane, the task queue) finish what they have in hand, at once, each waited for on a thread of
// its own. Meanwhile the request server's thread goes on: it writes the replies those threads
// hand back and drives the link, so nothing they do waits on a thread that has stopped. Once they
// are all done its loop ends, after the replies handed back before.
#pragma once

#include "core/io_context.h"
#include "core/service_notifier.h"
#include "daemon/stop_deadline.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::agent {

class OrderlyStop {
public:
  static constexpr std::chrono::seconds kBound{10};

  struct Step {
    std::string name;
    std::function<void()> run;
  };
  struct Plan {
    // Run first, on the request server's thread.
    std::function<void()> stopAccepting;
    // Each lets one part's threads finish the work in hand; they run at once.
    std::vector<Step> finishing;
    // Parts that go on working through the stop and finish only in the teardown, which ends
    // their steps in the deadline.
    std::vector<std::string> finishedInTeardown;
  };

  // `requestThread` is the system I/O context; the notifier is the daemon's.
  OrderlyStop(IOContext& requestThread, ServiceNotifier& notifier, Plan plan);
  // Waits for the thread that waits for the finishing steps.
  ~OrderlyStop();
  OrderlyStop(const OrderlyStop&) = delete;
  OrderlyStop& operator=(const OrderlyStop&) = delete;

  // The stop begins, for the signal named. Request server's thread only; once.
  void begin(const char* signal);
  // The request server's thread has left its loop: the teardown may start.
  void requestThreadEnded();
  StopDeadline& deadline() { return deadline_; }

private:
  void finishParts();

  IOContext& requestThread_;
  ServiceNotifier& notifier_;
  Plan plan_;
  StopDeadline deadline_{kBound};
  std::thread finisher_;
};

} // namespace quorvex::agent
