/*
 * Runs the stop the plan describes: begin opens every named step in the deadline, stops accepting
 * and leaves the waiting to a finisher thread, which lets the request thread's loop end once all
 * finishing steps are done.
 */
#include "daemon/orderly_stop.h"

#include "core/log.h"

#include <utility>

namespace quorvex::agent {

namespace {

constexpr const char* kRequestThread = "the request server's thread";

} // namespace

OrderlyStop::OrderlyStop(IOContext& requestThread, ServiceNotifier& notifier, Plan plan)
    : requestThread_(requestThread), notifier_(notifier), plan_(std::move(plan)) {}

OrderlyStop::~OrderlyStop() {
  if (finisher_.joinable()) {
    finisher_.join();
  }
}

void OrderlyStop::begin(const char* signal) {
  LOG(info) << signal << " received: zeb-agent finishes the work in hand, then stops";
  notifier_.stopping();
  deadline_.start();
  // All steps are opened before any runs, so a bound exceeded at any point names every one still
  // at work.
  for (const auto& step : plan_.finishing) {
    deadline_.begin(step.name);
  }
  for (const auto& name : plan_.finishedInTeardown) {
    deadline_.begin(name);
  }
  plan_.stopAccepting();
  finisher_ = std::thread([this] { finishParts(); });
}

void OrderlyStop::finishParts() {
  std::vector<std::thread> finishing;
  finishing.reserve(plan_.finishing.size());
  for (const auto& step : plan_.finishing) {
    // step is captured by reference into plan_, which outlives these threads because they are
    // joined below.
    finishing.emplace_back([this, &step] {
      step.run();
      deadline_.end(step.name);
    });
  }
  for (auto& thread : finishing) {
    thread.join();
  }
  deadline_.begin(kRequestThread);
  // Behind the replies the finished requests handed back.
  requestThread_.stopAfterQueued();
}

void OrderlyStop::requestThreadEnded() {
  deadline_.end(kRequestThread);
  if (finisher_.joinable()) {
    finisher_.join();
  }
}

} // namespace quorvex::agent
