#include "pam/pam_actions.h"

#include "local_client/protocol.h"
#include "local_client/replies.h"
#include "local_client/requests.h"
#include "local_client/wiped_on_exit.h"

#include <boost/system/system_error.hpp>
#include <security/pam_modules.h>
#include <syslog.h>

#include <new>

namespace quorvex::agent::pam {

namespace {

using nlohmann::json;

std::string bracketed(const std::string& user) {
  return "[" + user + "]";
}

// Describes the exception being handled. The text never carries request content: a system error
// names the step and the reason, anything else only its kind (the JSON library's messages can
// quote bytes of the text they failed on, which may be the password).
std::string currentFailure() {
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return e.what();
  } catch (const nlohmann::json::parse_error&) {
    return "the reply is not JSON";
  } catch (const nlohmann::json::exception&) {
    return "the request or the reply is not valid JSON text";
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (...) {
    return "unexpected failure";
  }
}

// Logs the failure being handled, prefixed with what was being done; a failure to log is dropped.
void logCurrentFailure(ModuleHost& host, const std::string& doing) noexcept {
  try {
    host.log(LOG_CRIT, doing + " : " + currentFailure());
  } catch (...) {
  }
}

int report(ModuleHost& host, const Outcome& outcome) {
  for (const auto& line : outcome.lines) {
    host.log(line.priority, line.text);
  }
  return outcome.result;
}

// The PAM result of a refused sign-in, by the kind of its failure: an offline refusal is the
// service's failure, a locked account PAM_MAXTRIES; any other
// refusal is the identity server's word on the password.
int refusedSignIn(std::optional<FailureKind> kind) {
  if (kind == FailureKind::NetworkDisconnected) {
    return PAM_SERVICE_ERR;
  }
  if (kind == FailureKind::ExceedMaxLoginCount) {
    return PAM_MAXTRIES;
  }
  return PAM_AUTH_ERR;
}

} // namespace

bool isDomainUid(uid_t uid) {
  return uid >= kFirstDomainUid && uid <= kLastDomainUid;
}

Outcome loginOutcome(const json& reply, const std::string& user) {
  const std::string who = bracketed(user);
  const auto verdict = Verdict::fromJson(reply);
  if (!verdict) {
    return {PAM_SERVICE_ERR, {{LOG_CRIT, "login request returned a malformed reply for " + who}}};
  }
  if (verdict->ok) {
    return {PAM_SUCCESS, {{LOG_DEBUG, "login request returned TRUE for " + who}}};
  }
  Outcome outcome{PAM_AUTH_ERR, {{LOG_CRIT, "login request returned FALSE for " + who}}};
  if (!verdict->description) {
    outcome.result = PAM_SERVICE_ERR;
    outcome.lines.push_back({LOG_CRIT, "login request returned a malformed reply for " + who});
    return outcome;
  }
  outcome.result = refusedSignIn(verdict->kind());
  if (outcome.result != PAM_AUTH_ERR) {
    const json eaten = {
        {"eaten", true}, {"reason", *verdict->description}, {"type", "pam_authenticate"}};
    outcome.lines.push_back({LOG_CRIT, eaten.dump()});
  }
  return outcome;
}

Outcome openSessionOutcome(const json& reply) {
  const auto verdict = Verdict::fromJson(reply);
  if (!verdict) {
    return {PAM_SYSTEM_ERR, {{LOG_CRIT, "OpenSession service returned a malformed reply"}}};
  }
  if (!verdict->ok) {
    return {PAM_SERVICE_ERR, {{LOG_CRIT, "OpenSession service returned FALSE"}}};
  }
  return {PAM_SUCCESS, {{LOG_DEBUG, "pam_sm_open_session returned SUCCESS"}}};
}

Outcome logoutOutcome(const json& reply) {
  const auto verdict = Verdict::fromJson(reply);
  if (!verdict) {
    return {PAM_SUCCESS, {{LOG_CRIT, "logout request returned a malformed reply"}}};
  }
  if (!verdict->ok) {
    return {PAM_SUCCESS, {{LOG_CRIT, "logout request returned FALSE"}}};
  }
  return {PAM_SUCCESS, {{LOG_DEBUG, "pam_sm_close_session returned SUCCESS"}}};
}

int authenticate(ModuleHost& host) noexcept {
  std::string user;
  try {
    const auto name = host.user();
    if (!name) {
      host.log(LOG_DEBUG, "pam_get_user failed");
      return PAM_SYSTEM_ERR;
    }
    user = *name;
    host.log(LOG_DEBUG, "username " + bracketed(user) + " obtained");
    const char* password = host.password();
    if (password == nullptr) {
      host.log(LOG_CRIT, "pam_get_authtok failed for " + bracketed(user));
      return PAM_AUTHTOK_ERR;
    }

    // The password's copies, in the request and in its JSON, are wiped however this ends.
    LoginRequest typed;
    typed.username = user;
    typed.password.assign(password);
    json request = typed.toJson();
    const WipedOnExit wipe(request["password"].get_ref<std::string&>());

    const auto reply = host.exchange(request);
    if (!reply) {
      host.log(LOG_CRIT, "booct client connect failed for " + bracketed(user));
      return PAM_SERVICE_ERR;
    }
    return report(host, loginOutcome(*reply, user));
  } catch (...) {
    logCurrentFailure(host, "login request failed for " + bracketed(user));
    return PAM_SERVICE_ERR;
  }
}

int setCredentials(ModuleHost& host) noexcept {
  try {
    host.log(LOG_DEBUG, "pam_sm_setcred called");
  } catch (...) {
  }
  return PAM_SUCCESS;
}

int openSession(ModuleHost& host) noexcept {
  try {
    host.log(LOG_DEBUG, "pam_sm_open_session called");
    const auto name = host.user();
    if (!name) {
      // Without a name there is no telling whether a domain session needs preparing.
      host.log(LOG_CRIT, "pam_get_user failed");
      return PAM_SYSTEM_ERR;
    }
    host.log(LOG_DEBUG, "open session : username " + bracketed(*name) + " obtained");
    const auto uid = host.uidOf(*name);
    if (!uid || !isDomainUid(*uid)) {
      return PAM_SUCCESS;
    }
    const auto reply = host.exchange(OpenSessionRequest{}.toJson());
    if (!reply) {
      host.log(LOG_CRIT, "boost client connect returned FALSE");
      return PAM_SYSTEM_ERR;
    }
    return report(host, openSessionOutcome(*reply));
  } catch (...) {
    logCurrentFailure(host, "OpenSession request failed");
    return PAM_SYSTEM_ERR;
  }
}

int closeSession(ModuleHost& host) noexcept {
  try {
    host.log(LOG_DEBUG, "pam_sm_close_session called");
    const auto name = host.user();
    if (!name) {
      host.log(LOG_DEBUG, "pam_get_user failed");
      return PAM_SUCCESS;
    }
    host.log(LOG_DEBUG, "close session : username " + bracketed(*name) + " obtained");
    const auto uid = host.uidOf(*name);
    if (!uid || !isDomainUid(*uid)) {
      return PAM_SUCCESS;
    }
    const auto reply = host.exchange(LogoutRequest{}.toJson());
    if (!reply) {
      host.log(LOG_CRIT, "boost client connect returned false");
      return PAM_SUCCESS;
    }
    return report(host, logoutOutcome(*reply));
  } catch (...) {
    logCurrentFailure(host, "logout request failed");
    return PAM_SUCCESS;
  }
}

} // namespace quorvex::agent::pam
