// Domain membership: joins the computer to a domain through the management backend, keeps the
// join tokens, configures the host for domain logins, and leaves the domain again.
#pragma once

#include "core/client_export.h"
#include "core/document_store.h"
#include "local_client/requests.h"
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

class HttpExchange;
class Settings;

class ZEB_EXPORT JoinManager {
public:
  // What the manager uses. Everything referred to must outlive the manager.
  struct Dependencies {
    const Settings& settings;
    // Saves one configuration key (setting::Domain), whole or not at all; throws when it cannot.
    std::function<void(const std::string&, const nlohmann::json&)> saveSetting;
    // Sets one configuration key at once and saves it; when the file cannot be written, it is
    // written later, and the failure is thrown.
    std::function<void(const std::string&, const nlohmann::json&)> saveSettingEventually;
    // The backend is reached through it.
    HttpExchange& exchange;
    // Where "JOIN_TOKENS" is kept.
    DocumentStore& store;
    // The host whose files a join writes.
    HostConfiguration host;
    // Forgets what the agent kept for the domain's users (sign-in tokens, cache, offline records)
    // in memory at once, and removes it from the store in one transaction with `membership` (the
    // removal of the join's own documents); returns why the store did not take it, if it did not.
    std::function<std::optional<std::string>(DocumentChanges membership)> forgetUsers;
    // Opens the link to the backend, in the background.
    std::function<void()> connectLink;
    // Makes the automatic join as a Join request from a local client would be made.
    std::function<void(const JoinRequest&)> autoJoin;
    std::function<std::string()> machineId;
  };

  explicit JoinManager(Dependencies dependencies);
  JoinManager(const JoinManager&) = delete;
  JoinManager& operator=(const JoinManager&) = delete;

  // At daemon start: announces an existing membership or, with "AUTO_JOIN", joins.
  void onStart();
  // Throws on failure, with the computer's membership as it was (unless the host files could
  // not be written after the tokens and the domain were saved).
  void join(const std::string& domain, const std::string& id, const std::string& password);
  // Leaves the domain: the membership and the users' data go from memory at once, whatever the
  // store or the file system says; then the store (one transaction), sssd's configuration and
  // the configuration's domain follow, each step whatever the one before it did. What could not
  // be written is written later. With "AUTO_JOIN", joins again.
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
  JoinRequest autoJoinRequest() const;

private:
  std::pair<std::string, std::string> joinRequest(const std::string& id,
                                                  const std::string& password);
  void onSuccess(const std::string& domain);
  // At start, when joined: the host files a crash or an administrator removed are written again.
  void repairHostFiles();
  void onJoined();
  void onDisjoined();
  // The steps of a leave after memory; each step's failure is logged and the next one goes on.
  // A machine whose store no longer holds a membership while its configuration still names a
  // domain was stopped during a leave: the start-up finishes it.
  void leave();
  // The tokens and the time of the join, as kept.
  struct Membership {
    nlohmann::json tokens;
    std::optional<std::int64_t> since;
  };
  Membership membership() const;
  // Puts back the membership of before a join that failed after the backend accepted it.
  void restoreMembership(const Membership& previous);
  // The join's documents ("JOIN_TOKENS", "JOINED_SINCE") as memory holds them.
  DocumentChanges membershipDocuments() const;
  void saveJoinTokens();
  void loadJoinTokens();
  // A store written when the time of the join was a member of "JOIN_TOKENS" is brought to the
  // layout where it is a document of its own.
  void moveJoinTimeOutOfTokens(nlohmann::json& tokens);
  void setJoinToken(const std::string& token);
  void setJoinGroupToken(const std::string& token);
  void setJoinedSince(std::int64_t seconds);

  const Settings& settings_;
  std::function<void(const std::string&, const nlohmann::json&)> saveSetting_;
  std::function<void(const std::string&, const nlohmann::json&)> saveSettingEventually_;
  HttpExchange& exchange_;
  DocumentStore& store_;
  HostConfiguration host_;
  std::function<std::optional<std::string>(DocumentChanges)> forgetUsers_;
  std::function<void()> connectLink_;
  std::function<void(const JoinRequest&)> autoJoin_;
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
