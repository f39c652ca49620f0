// Domain membership: joins the computer to a domain through the management backend, keeps the
// join tokens, configures the host for domain logins, and leaves the domain again.
#pragma once

#include "core/client_export.h"
#include "local_client/setting_keys.h"
#include "membership/host_configuration.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvex::agent {

class DocumentStore;
class HttpExchange;
class Settings;

class ZEB_EXPORT JoinManager {
public:
  // What the manager uses. Everything referred to must outlive the manager.
  struct Dependencies {
    const Settings& settings;
    // Saves one configuration key (setting::Domain); throws when it cannot.
    std::function<void(const std::string&, const nlohmann::json&)> saveSetting;
    // The backend is reached through it.
    HttpExchange& exchange;
    // Where "JOIN_TOKENS" is kept.
    DocumentStore& store;
    // The host whose files a join writes.
    HostConfiguration host;
    // Forgets what the agent kept for the domain's users (sign-in tokens, cache, offline records).
    std::function<void()> forgetUsers;
    // Hands a request to the dispatcher, as a local client's would be (the reply is dropped).
    std::function<void(const nlohmann::json&)> dispatch;
    std::function<std::string()> machineId;
  };

  // The daemon's, as its wiring made it (install).
  static JoinManager& getInstance();
  static void install(JoinManager& manager);
  explicit JoinManager(Dependencies dependencies);
  JoinManager(const JoinManager&) = delete;
  JoinManager& operator=(const JoinManager&) = delete;

  // At daemon start: announces an existing membership or, with "AUTO_JOIN", joins.
  void onStart();
  // Throws on failure, with the computer's membership as it was (unless the host files could
  // not be written after the tokens and the domain were saved).
  void join(const std::string& domain, const std::string& id, const std::string& password);
  void disjoin();

  std::string getJoinToken() const;
  // When this machine joined, in seconds since the epoch; nullopt when it is not joined or
  // joined before the time was kept.
  std::optional<std::int64_t> joinedSince() const;
  std::string getDomain() const;
  void setDomain(const std::string& domain);
  bool isJoined() const;

  // The backend's join request for these credentials (body and fields, no Host's port).
  nlohmann::json joinBody(const std::string& id, const std::string& password) const;
  // The Join request the daemon makes by itself, from the auto-join settings.
  nlohmann::json autoJoinRequest() const;

private:
  std::pair<std::string, std::string> joinRequest(const std::string& id,
                                                  const std::string& password);
  void onSuccess(const std::string& domain);
  // At start, when joined: the host files a crash or an administrator removed are written again.
  void repairHostFiles();
  void onJoined();
  void onDisjoined();
  // The tokens and the time of the join, as kept.
  struct Membership {
    nlohmann::json tokens;
    std::optional<std::int64_t> since;
  };
  Membership membership() const;
  // Puts back the membership of before a join that failed after the backend accepted it.
  void restoreMembership(const Membership& previous);
  void saveJoinTokens();
  void loadJoinTokens();
  // A store written when the time of the join was a member of "JOIN_TOKENS" is brought to the
  // layout where it is a document of its own.
  void moveJoinTimeOutOfTokens(nlohmann::json& tokens);
  void clearJoinTokens();
  void setJoinToken(const std::string& token);
  void setJoinGroupToken(const std::string& token);
  void setJoinedSince(std::int64_t seconds);

  const Settings& settings_;
  std::function<void(const std::string&, const nlohmann::json&)> saveSetting_;
  HttpExchange& exchange_;
  DocumentStore& store_;
  HostConfiguration host_;
  std::function<void()> forgetUsers_;
  std::function<void(const nlohmann::json&)> dispatch_;
  std::function<std::string()> machineId_;

  // Held for the whole of a join or a leave, so that they never overlap.
  std::mutex operationMutex_;
  // Guards tokens_, joinedSince_ and domain_, which other threads read.
  mutable std::mutex stateMutex_;
  // Exactly "JOIN_TOKEN" and "JOIN_GROUP_TOKEN".
  nlohmann::json tokens_;
  std::optional<std::int64_t> joinedSince_;
  std::string domain_;
};

} // namespace quorvex::agent
