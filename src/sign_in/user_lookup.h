// The name service's look-ups of domain users (Lookup requests): answered from the offline cache
// when it knows the user, else from the backend (whose records are checked, and learned), else,
// while the backend cannot be reached, with a uid made up for the name. Made-up uids are derived
// from the user id, lie from 50001 to 60000, are held by no cached user and no local account, and
// are never recorded.
//
// Cached records follow the backend: a record the backend last confirmed more than
// "USER_CACHE_SECONDS" ago is still answered at once, and refreshed in the background while the
// link is up (one refresh per user in flight, a few at a time). The backend's "not found" forgets
// the user, a changed uid replaces the record; a record that fails the checks changes nothing.
// With "USER_CACHE_SECONDS" 0 the backend is asked first on every look-up, and the cache answers
// only when it cannot be reached.
#pragma once

#include "core/client_export.h"
#include "local_client/health_report.h"
#include "local_client/requests.h"
#include "sign_in/backend_record.h"
#include "sign_in/lookup_lane.h"
#include "sign_in/user_store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quorvex::agent {

class LoginImpl;
class Settings;

class ZEB_EXPORT UserLookup {
public:
  // The computer id, the bearer credential of the backend's look-ups.
  using ComputerId = std::function<std::string()>;
  // The uids of the machine's local accounts.
  using LocalUids = std::function<std::set<unsigned long>()>;

  // What the look-ups use. Everything referred to must outlive the object.
  struct Dependencies {
    const Settings& settings;
    LoginImpl& exchanges;
    UserStore& users;
    ComputerId computerId;
    LocalUids localUids;
    // Whether the link to the backend is up: no refresh is made while it is down.
    std::function<bool()> linkUp;
    // Forgets a cached user the backend no longer knows.
    std::function<void(const std::string& userId)> forget;
    // A cached user's record changed (the backend gave another uid).
    std::function<void(const std::string& userId)> changed;
    // Seconds since the epoch.
    std::function<std::int64_t()> now;
    // A record was handed out, from memory, from the backend, or made up offline.
    std::function<void(LookupSource)> answered = {};
  };

  // A refresh's due time when the setting is absent or unusable.
  static constexpr std::int64_t kDefaultCacheSeconds = 5400;
  // Threads that ask the backend about users, and how many of them refreshes may take.
  static constexpr std::size_t kLaneThreads = 8;
  static constexpr std::size_t kRefreshesAtOnce = 4;

  explicit UserLookup(Dependencies dependencies);
  // Drops the refreshes still queued and waits for the look-ups running.
  ~UserLookup();
  UserLookup(const UserLookup&) = delete;
  UserLookup& operator=(const UserLookup&) = delete;

  // The record for a Lookup request. Throws UserNotFound, or "uid not available in cache" for a
  // uid the backend could not be asked about.
  nlohmann::json lookup(const LookupRequest& request);
  // The record when no exchange is needed: the domain's group, or a user the cache learned
  // online (unless every look-up asks the backend first). nullopt otherwise. Queues the refresh
  // of a record that is due.
  std::optional<nlohmann::json> lookupAtOnce(const LookupRequest& request);
  // The cached uid of the user id, or the one made up for it.
  std::string uidOf(const std::string& userId) const;
  // Asks the backend about the user now and brings the cache in line with its answer; nothing
  // while the link is down.
  void refresh(const std::string& userId);
  // The record when the backend cannot be asked: the cached one, or one with a made-up uid for a
  // name. Throws as lookup does for a uid the cache does not know.
  nlohmann::json lookupWithoutBackend(const LookupRequest& request) const;
  // Where look-ups that ask the backend run.
  LookupLane& lane() { return lane_; }
  // Returns once no refresh is queued or running.
  void waitForRefreshes() { lane_.waitIdle(); }

  // The uids of the local accounts in a passwd file's text.
  static std::set<unsigned long> passwdUids(const std::string& passwd);
  // The uids of the machine's local accounts, read from /etc/passwd itself: a name-service
  // look-up could come back to this daemon.
  static std::set<unsigned long> localUids();

private:
  // What the backend said about a user.
  struct Answer {
    enum class Kind {
      Record,   // a record that passed the checks
      NotFound, // the backend knows no such user
      Refused,  // a record that failed the checks
      Failed,   // no usable answer: not reached, a refusal, a reply that is not JSON
    } kind;
    nlohmann::json record;
    // What the backend said of a user it does not know.
    std::string notFound = "Not Found";
  };

  std::string domain() const;
  // "USER_CACHE_SECONDS"; 0: ask the backend first.
  std::int64_t cacheSeconds() const;
  // The domain and the setting are read once per request and handed down.
  LookupKey keyOf(const LookupRequest& request, const std::string& domain) const;
  // The cached record asked for; nullopt when the cache does not know the user.
  std::optional<nlohmann::json> cachedRecord(const LookupRequest& request,
                                             const std::string& domain) const;
  void refreshIfDue(const std::string& userId, std::int64_t cacheSeconds);
  Answer ask(const LookupKey& key, const LookupRequest& request);
  // Brings the cache in line with the answer about `asked`, unless a leave or a revocation came
  // since ticket.
  void apply(const UserStore::Ticket& ticket, const LookupKey& asked, const Answer& answer);
  void learn(const UserStore::Ticket& ticket, const nlohmann::json& record);
  nlohmann::json offlineRecord(const LookupRequest& request) const;
  // The record handed out, counted by its source.
  nlohmann::json found(nlohmann::json record, LookupSource source) const;
  std::string makeUpUid(const std::string& userId) const;

  const Settings& settings_;
  LoginImpl& exchanges_;
  UserStore& users_;
  ComputerId computerId_;
  LocalUids localUids_;
  std::function<bool()> linkUp_;
  std::function<void(const std::string&)> forget_;
  std::function<void(const std::string&)> changed_;
  std::function<std::int64_t()> now_;
  std::function<void(LookupSource)> answered_;
  // Last: its threads use the members above.
  LookupLane lane_;
};

} // namespace quorvex::agent
