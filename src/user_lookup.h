// The name service's look-ups of domain users (Lookup requests): answered from the offline cache
// when it knows the user, else from the backend (whose records are checked, and learned), else,
// while the backend cannot be reached, with a uid made up for the name. Made-up uids are derived
// from the user id, lie from 50001 to 60000, are held by no cached user and no local account, and
// are never recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quorvex::agent {

class CacheManager;
class LoginImpl;
class Settings;

class UserLookup {
public:
  // The computer id, the bearer credential of the backend's look-ups.
  using ComputerId = std::function<std::string()>;
  // The uids of the machine's local accounts.
  using LocalUids = std::function<std::set<unsigned long>()>;

  // Everything given must outlive the object.
  UserLookup(const Settings& settings, LoginImpl& exchanges, CacheManager& cache,
             ComputerId computerId, LocalUids localUids);

  // The record for a Lookup request. Throws "invalid user name", "invalid uid", UserNotFound,
  // or "uid not available in cache" for a uid the backend could not be asked about.
  nlohmann::json lookup(const nlohmann::json& msg);
  // The record when no exchange is needed: the domain's group, or a user the cache learned
  // online. nullopt otherwise. Throws as lookup does for invalid members.
  std::optional<nlohmann::json> lookupAtOnce(const nlohmann::json& msg);
  // The cached uid of the user id, or the one made up for it.
  std::string uidOf(const std::string& userId) const;

  // The uids of the local accounts in a passwd file's text.
  static std::set<unsigned long> passwdUids(const std::string& passwd);
  // The uids of the machine's local accounts, read from /etc/passwd itself: a name-service
  // look-up could come back to this daemon.
  static std::set<unsigned long> localUids();

private:
  std::string domain() const;
  nlohmann::json onlineLookup(const nlohmann::json& msg);
  nlohmann::json cachedLookup(const nlohmann::json& msg) const;
  std::string makeUpUid(const std::string& userId) const;

  const Settings& settings_;
  LoginImpl& exchanges_;
  CacheManager& cache_;
  ComputerId computerId_;
  LocalUids localUids_;
};

} // namespace quorvex::agent
