// Admission of the requests that wait on the network or on a command to the request workers:
// each unprivileged caller has at most a few of them on the workers at a time and the rest wait
// here in arrival order, so that one local user cannot occupy every worker; root is never held
// back. The queue only decides; its user starts what it is handed.
//
// Used on the request server's thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorvex::agent {

template <typename Item> class CallerQueue {
public:
  explicit CallerQueue(std::size_t perCaller) : perCaller_(perCaller) {}

  // The item to start now: `item` itself, or nothing when the caller has as many running as it
  // may (the item then waits for one of them to finish).
  std::optional<Item> submit(std::optional<uid_t> caller, Item item) {
    if (caller == 0u) {
      return item;
    }
    auto& slot = slots_[key(caller)];
    if (slot.running < perCaller_) {
      ++slot.running;
      return item;
    }
    slot.waiting.push_back(std::move(item));
    return std::nullopt;
  }

  // One of the caller's items has finished: the caller's next waiting item, which takes its
  // place and is to start now. An item handed out here and then dropped unstarted must be
  // reported finished as well.
  std::optional<Item> finished(std::optional<uid_t> caller) {
    if (caller == 0u) {
      return std::nullopt;
    }
    const auto it = slots_.find(key(caller));
    if (it == slots_.end()) {
      return std::nullopt;
    }
    auto& slot = it->second;
    if (!slot.waiting.empty()) {
      Item next = std::move(slot.waiting.front());
      slot.waiting.pop_front();
      return next;
    }
    if (--slot.running == 0) {
      slots_.erase(it);
    }
    return std::nullopt;
  }

  std::size_t running(std::optional<uid_t> caller) const {
    const auto it = slots_.find(key(caller));
    return it == slots_.end() ? 0 : it->second.running;
  }

  std::size_t waiting(std::optional<uid_t> caller) const {
    const auto it = slots_.find(key(caller));
    return it == slots_.end() ? 0 : it->second.waiting.size();
  }

private:
  struct Slot {
    std::size_t running = 0;
    std::deque<Item> waiting;
  };
  // Unknown callers share one slot, under a number no account has.
  static uid_t key(std::optional<uid_t> caller) { return caller.value_or(static_cast<uid_t>(-1)); }

  std::size_t perCaller_;
  std::unordered_map<uid_t, Slot> slots_;
};

} // namespace quorvex::agent
