// Domain membership: joins the computer to a domain through the management backend, keeps the
// join tokens, configures the host for domain logins, and leaves the domain again.
#pragma once

#include "client_export.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>

namespace quorvex::agent {

class JoinManager {
public:
  ZEB_EXPORT static JoinManager& getInstance();
  JoinManager(const JoinManager&) = delete;
  JoinManager& operator=(const JoinManager&) = delete;

  // At daemon start: announces an existing membership or, with "AUTO_JOIN", joins.
  ZEB_EXPORT void onStart();
  // Throws on failure, with the computer's membership as it was (unless the host files could
  // not be written after the tokens and the domain were saved).
  void join(const std::string& domain, const std::string& id, const std::string& password);
  void disjoin();

  std::string getJoinToken() const;
  std::string getDomain() const;
  void setDomain(const std::string& domain);
  bool isJoined() const;

  // The backend's join request for these credentials (body and fields, no Host's port).
  static nlohmann::json joinBody(const std::string& id, const std::string& password);
  // The Join request the daemon makes by itself, from the auto-join settings.
  static nlohmann::json autoJoinRequest();

private:
  JoinManager();

  std::pair<std::string, std::string> joinRequest(const std::string& id,
                                                  const std::string& password);
  void onSuccess(const std::string& domain);
  void onJoined();
  void onDisjoined();
  void saveJoinTokens();
  void loadJoinTokens();
  void clearJoinTokens();
  void setJoinToken(const std::string& token);
  void setJoinGroupToken(const std::string& token);

  // Held for the whole of a join or a leave, so that they never overlap.
  std::mutex operationMutex_;
  // Guards tokens_ and domain_, which other threads read.
  mutable std::mutex stateMutex_;
  nlohmann::json tokens_;
  std::string domain_;
};

} // namespace quorvex::agent
