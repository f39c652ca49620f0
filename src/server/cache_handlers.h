// The work of the requests about what the agent keeps of domain users: Users lists it, Forget
// removes one user. Both are root's, and neither ever shows a verifier or any part of one.
#pragma once

#include "core/client_export.h"
#include "local_client/replies.h"
#include "local_client/requests.h"

namespace quorvex::agent {

class LoginManager;
class Settings;
class UserStore;

// {"type":"Users"} -> every user something is kept for, sorted by name.
UsersReply listUsers(const UserStore& users, const Settings& settings);
// {"type":"Forget",...}: forgets the user's record, verifiers and failed-attempt records and has
// sssd forget its copy; a user nothing is kept about is a success. Also the backend's revoke.
ZEB_EXPORT Verdict forgetUser(LoginManager& login, const ForgetRequest& request);

} // namespace quorvex::agent
