// The parts of the NSS module that both databases share: the outcomes of a look-up and the one
// table that turns them into glibc's status and error number, the cached entries and how they are
// read from a Lookup record and packed into a caller's buffer, the exchange with the daemon, and
// the cache of one database with its look-up and enumeration steps.
//
// The packing and record functions touch no socket, so they are tested by tables; the database
// takes its exchange as a function, so its cache is tested without a daemon too.
#pragma once

#include <nlohmann/json.hpp>

#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// One cached passwd entry.
struct PasswdEnt {
  using Result = passwd;

  std::string name_;
  std::string password_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string gecos_;
  std::string dir_;
  std::string shell_;

  unsigned number() const { return uid_; }
};

// One cached group entry; its member list is always empty.
struct GroupEnt {
  using Result = group;

  std::string name_;
  std::string password_;
  gid_t gid_ = 0;

  unsigned number() const { return gid_; }
};

// The entry a Lookup record (the "status" member of a successful reply) describes; nullopt for a
// record that is not an object, lacks a member, holds one of another type, names the account in
// a way that could not appear in a passwd or group line, or gives an id of 0 or (id_t)-1.
//
// passwd: "userId" (string), "uid"."id" (integer), "gid" (integer).
// group: "userId" if present, else "domain" (string); "uid"."id" if "uid" is present, else
// "gid" (integer). A user record thus gives the user's own group.
std::optional<PasswdEnt> passwdFromRecord(const nlohmann::json& record);
std::optional<GroupEnt> groupFromRecord(const nlohmann::json& record);

// Room the five strings of a passwd entry take in the caller's buffer, with their zero bytes.
std::size_t requiredSize(const PasswdEnt& entry);

// Room a group entry takes: name and password with their zero bytes, then the empty member
// list (one null pointer) and the most padding its alignment can need, so that the size does
// not depend on where the caller's buffer starts.
std::size_t requiredSize(const GroupEnt& entry);

// Fills result, with every string (and the member list) inside buffer. BufferTooSmall, with
// neither result nor buffer touched, when length is below requiredSize(entry).
NssOutcome pack(const PasswdEnt& entry, passwd* result, char* buffer, std::size_t length);
NssOutcome pack(const GroupEnt& entry, group* result, char* buffer, std::size_t length);

// The Lookup requests: by name, and by number (a uid or gid) as a decimal string under "uid".
nlohmann::json lookupByName(const std::string& name);
nlohmann::json lookupByNumber(unsigned number);

// The record of a Lookup reply: its "status" member when that is anything but false; nullopt
// when the reply has no "status" or the daemon found nobody.
std::optional<nlohmann::json> recordOfReply(const nlohmann::json& reply);

// Sends one request and returns the reply; nullopt when the daemon cannot be reached, does not
// answer in time or breaks the exchange.
using Exchange = std::function<std::optional<nlohmann::json>(const nlohmann::json& request)>;

// An exchange with the daemon on the local request port: one connection per request, nothing
// printed.
Exchange daemonExchange();

// Whether name may be asked of the daemon at all (the daemon's own rule for user names).
bool isAskableName(const char* name);

// Keeps registered mutexes out of a fork: pthread_atfork handlers take every one of them before
// fork() and release them after it in the parent and in the child. A child then never starts
// with a mutex locked by a thread it does not have, so it can look up names like any process.
// This works because the databases hold their mutexes only briefly, never while waiting on the
// daemon.
class ForkSafeMutexes {
public:
  // Registers mutex until it is removed again; the handlers are installed on the first call.
  static void add(std::mutex& mutex);
  static void remove(std::mutex& mutex);
};

// The cached entries of one database in this process, the current entry and the exchange that
// fetches missing ones. The database's mutex guards the cache and the current entry and is
// never held across the exchange, so a look-up served from the cache never waits for the daemon
// and fork() never catches it held (ForkSafeMutexes).
//
// An entry is found under the name and number of the record the daemon returned and under the
// name it was asked by ("alice" answered as "alice@domain"), and the cache only grows: an entry
// once fetched is served from here for the life of the process. Two threads missing the same
// name or number at once both ask the daemon, and the second answer finds the first one's entry
// and adds nothing. Enumeration walks the cached entries, each once, in the order they were
// fetched and sends no request.
template <typename Entry> class Database {
public:
  using Result = typename Entry::Result;
  using FromRecord = std::optional<Entry> (*)(const nlohmann::json&);

  Database(Exchange exchange, FromRecord fromRecord)
      : exchange_(std::move(exchange)), fromRecord_(fromRecord) {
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
    const auto cached = [&] { return find(nameMap_, key); };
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
    const auto cached = [&] { return find(numberMap_, number); };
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
      return NssOutcome::NotFound;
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
    if (!index) {
      index = entVec_.size();
      nameMap_.emplace(entry->name_, *index);
      numberMap_.emplace(entry->number(), *index);
      entVec_.push_back(std::move(*entry));
    }
    if (askedName != nullptr) {
      nameMap_.emplace(*askedName, *index);
    }
    return packCurrent(*index, result, buffer, length);
  }

  std::mutex mutex_;
  const Exchange exchange_;
  const FromRecord fromRecord_;
  std::unordered_map<std::string, std::size_t> nameMap_;
  std::unordered_map<unsigned, std::size_t> numberMap_;
  std::vector<Entry> entVec_;
  // The current entry: the one just looked up, or the enumeration position (entVec_.size() is
  // the end).
  std::size_t current_ = 0;
};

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
