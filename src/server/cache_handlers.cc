/*
 * Serves Users and Forget: listing converts each stored entry into a reply user, and forgetting
 * passes the name and a reason to LoginManager.
 */
#include "server/cache_handlers.h"

#include "core/wall_clock.h"
#include "local_client/protocol.h"
#include "sign_in/login_manager.h"
#include "sign_in/offline_sign_in_policy.h"
#include "sign_in/user_store.h"

namespace quorvex::agent {

namespace {

UsersReply::User listed(const UserStore::Listed& entry) {
  UsersReply::User user;
  user.name = entry.userId;
  // An entry without a uid leaves the reply's uid at its default; gid is always the domain's.
  if (entry.uid) {
    user.uid = *entry.uid;
  }
  user.gid = kDomainGid;
  user.confirmed = entry.confirmed;
  user.verifier = entry.verifier;
  user.verifierSince = entry.verifierSince;
  user.failures = entry.failures;
  user.lockedUntil = entry.lockedUntil;
  return user;
}

} // namespace

UsersReply listUsers(const UserStore& users, const Settings& settings) {
  UsersReply reply;
  for (const auto& entry :
       users.list(OfflineSignInPolicy::fromSettings(settings), secondsSinceEpoch())) {
    reply.users.push_back(listed(entry));
  }
  return reply;
}

Verdict forgetUser(LoginManager& login, const ForgetRequest& request) {
  login.forget(request.name, request.revoked ? ForgetReason::Revoked : ForgetReason::Administrator);
  return Verdict::success();
}

} // namespace quorvex::agent
