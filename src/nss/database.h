// The per-process cache of one NSS database, with its look-up and enumeration steps.
#pragma once

#include "local_client/protocol.h"
#include "nss/coarse_clock.h"
#include "nss/daemon_exchange.h"
#include "nss/fork_safe_mutexes.h"
#include "nss/nss_entry.h"
#include "nss/nss_status.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex::agent {

// The cached entries of one database in this process, the current entry and the exchange that
// fetches missing ones. The database's mutex guards the cache and the current entry and is
// never held across the exchange, so a look-up served from the cache never waits for the daemon
// and fork() never catches it held (ForkSafeMutexes).
//
// An entry is found under the name and number of the record the daemon returned and under the
// name it was asked by ("alice" answered as "alice@domain"), for kModuleEntryLifetime after it
// was fetched: a burst of look-ups of one name in one process asks the daemon once, and a later
// one asks again, so that a user the domain has removed or renumbered is not answered from here
// for the life of the process (sssd, which loads the module, keeps its own cache and asks only
// when its copy has expired). An entry fetched again replaces the old one in place. Two threads
// missing the same name or number at once both ask the daemon, and the second answer finds the
// first one's entry and adds nothing. Enumeration walks the entries fetched so far, each once,
// in the order they were first fetched, and sends no request.
template <typename Entry> class Database {
public:
  using Result = typename Entry::Result;
  using FromRecord = std::optional<Entry> (*)(const nlohmann::json&);

  using Clock = CoarseClock;

  Database(Exchange exchange, FromRecord fromRecord,
           Clock::duration lifetime = kModuleEntryLifetime)
      : exchange_(std::move(exchange)), fromRecord_(fromRecord), lifetime_(lifetime) {
    ForkSafeMutexes::add(mutex_);
  }
  ~Database() { ForkSafeMutexes::remove(mutex_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  NssOutcome getByName(const char* name, Result* result, char* buffer, std::size_t length) {
    if (name == nullptr) {
      return NssOutcome::NotFound;
    }
    const std::string key(name);
    const auto cached = [&] { return findFresh(nameMap_, key); };
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (const auto found = cached()) {
        return packCurrent(*found, result, buffer, length);
      }
    }
    // Cached names passed the daemon's rule when they were fetched: only a miss is checked.
    if (!isAskableName(name)) {
      return NssOutcome::NotFound;
    }
    return fetch(lookupByName(key), std::nullopt, &key, cached, result, buffer, length);
  }

  NssOutcome getByNumber(unsigned number, Result* result, char* buffer, std::size_t length) {
    const auto cached = [&] { return findFresh(numberMap_, number); };
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (const auto found = cached()) {
        return packCurrent(*found, result, buffer, length);
      }
    }
    return fetch(lookupByNumber(number), number, nullptr, cached, result, buffer, length);
  }

  // Enumeration starts again from the first cached entry.
  NssOutcome rewind() {
    const std::lock_guard<std::mutex> lock(mutex_);
    current_ = 0;
    return NssOutcome::Found;
  }

  // The current entry, after which the position moves on; NotFound past the last one. A buffer
  // that is too small leaves the position where it is.
  NssOutcome next(Result* result, char* buffer, std::size_t length) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (current_ >= entVec_.size()) {
      return NssOutcome::NotFound;
    }
    const auto outcome = pack(entVec_[current_], result, buffer, length);
    if (outcome == NssOutcome::Found) {
      ++current_;
    }
    return outcome;
  }

  // Enumeration ends on the last cached entry.
  NssOutcome finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    current_ = entVec_.empty() ? 0 : entVec_.size() - 1;
    return NssOutcome::Found;
  }

private:
  template <typename Map, typename Key>
  static std::optional<std::size_t> find(const Map& map, const Key& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }

  // An entry fetched within the lifetime; the mutex is held.
  template <typename Map, typename Key>
  std::optional<std::size_t> findFresh(const Map& map, const Key& key) const {
    const auto index = find(map, key);
    if (!index || Clock::now() - fetchedAt_[*index] >= lifetime_) {
      return std::nullopt;
    }
    return index;
  }

  // Makes entry index the current one and packs it; the mutex is held.
  NssOutcome packCurrent(std::size_t index, Result* result, char* buffer, std::size_t length) {
    current_ = index;
    return pack(entVec_[index], result, buffer, length);
  }

  // Asks the daemon without the mutex, then caches the entry of its answer as the current one,
  // unless cached() finds that another thread has cached the entry asked for meanwhile. An
  // answer already cached under its own name is not added again; the name asked by (askedName)
  // then leads to it too. A look-up by number accepts only an entry with that number.
  template <typename Cached>
  NssOutcome fetch(const nlohmann::json& request, std::optional<unsigned> number,
                   const std::string* askedName, const Cached& cached, Result* result, char* buffer,
                   std::size_t length) {
    const auto reply = exchange_(request);
    if (!reply) {
      return NssOutcome::Unavailable;
    }
    const auto record = recordOfReply(*reply);
    if (!record) {
      return outcomeWithoutRecord(*reply);
    }
    auto entry = fromRecord_(*record);
    if (!entry || (number && entry->number() != *number)) {
      return NssOutcome::NotFound;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = cached()) {
      return packCurrent(*found, result, buffer, length);
    }
    auto index = find(nameMap_, entry->name_);
    if (index) {
      // Fetched again: the new answer replaces the old, whose number may have changed.
      const auto old = numberMap_.find(entVec_[*index].number());
      if (old != numberMap_.end() && old->second == *index) {
        numberMap_.erase(old);
      }
      entVec_[*index] = std::move(*entry);
      fetchedAt_[*index] = Clock::now();
    } else {
      index = entVec_.size();
      nameMap_.emplace(entry->name_, *index);
      entVec_.push_back(std::move(*entry));
      fetchedAt_.push_back(Clock::now());
    }
    numberMap_.insert_or_assign(entVec_[*index].number(), *index);
    if (askedName != nullptr) {
      nameMap_.insert_or_assign(*askedName, *index);
    }
    return packCurrent(*index, result, buffer, length);
  }

  std::mutex mutex_;
  const Exchange exchange_;
  const FromRecord fromRecord_;
  const Clock::duration lifetime_;
  std::unordered_map<std::string, std::size_t> nameMap_;
  std::unordered_map<unsigned, std::size_t> numberMap_;
  std::vector<Entry> entVec_;
  // When each entry of entVec_ was fetched.
  std::vector<Clock::time_point> fetchedAt_;
  // The current entry: the one just looked up, or the enumeration position (entVec_.size() is
  // the end).
  std::size_t current_ = 0;
};

} // namespace quorvex::agent
