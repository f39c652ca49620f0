#include "pam/pam_actions.h"

#include "local_client/protocol.h"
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

// The boolean "status" of a reply object; nullopt when the reply has none.
std::optional<bool> statusOf(const json& reply) {
  if (!reply.is_object()) {
    return std::nullopt;
  }
  const auto status = reply.find("status");
  if (status == reply.end() || !status->is_boolean()) {
    return std::nullopt;
  }
  return status->get<bool>();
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

json requestOfType(std::string_view type) {
  json request = json::object();
  request["type"] = std::string(type);
  return request;
}

} // namespace

bool isDomainUid(uid_t uid) {
  return uid >= kFirstDomainUid && uid <= kLastDomainUid;
}

Outcome loginOutcome(const json& reply, const std::string& user) {
  const std::string who = bracketed(user);
  const auto status = statusOf(reply);
  if (!status) {
    return {PAM_SERVICE_ERR, {{LOG_CRIT, "login request returned a malformed reply for " + who}}};
  }
  if (*status) {
    return {PAM_SUCCESS, {{LOG_DEBUG, "login request returned TRUE for " + who}}};
  }
  Outcome outcome{PAM_AUTH_ERR, {{LOG_CRIT, "login request returned FALSE for " + who}}};
  const auto description = reply.find("status_description");
  if (description == reply.end() || !description->is_string()) {
    outcome.result = PAM_SERVICE_ERR;
    outcome.lines.push_back({LOG_CRIT, "login request returned a malformed reply for " + who});
    return outcome;
  }
  const auto& text = description->get_ref<const std::string&>();
  if (text == failure_text::NetworkDisconnected) {
    outcome.result = PAM_SERVICE_ERR;
  } else if (text == failure_text::ExceedMaxLoginCount) {
    outcome.result = PAM_MAXTRIES;
  } else {
    return outcome;
  }
  const json eaten = {{"eaten", true}, {"reason", text}, {"type", "pam_authenticate"}};
  outcome.lines.push_back({LOG_CRIT, eaten.dump()});
  return outcome;
}

Outcome openSessionOutcome(const json& reply) {
  const auto status = statusOf(reply);
  if (!status) {
    return {PAM_SYSTEM_ERR, {{LOG_CRIT, "OpenSession service returned a malformed reply"}}};
  }
  if (!*status) {
    return {PAM_SERVICE_ERR, {{LOG_CRIT, "OpenSession service returned FALSE"}}};
  }
  return {PAM_SUCCESS, {{LOG_DEBUG, "pam_sm_open_session returned SUCCESS"}}};
}

Outcome logoutOutcome(const json& reply) {
  const auto status = statusOf(reply);
  if (!status) {
    return {PAM_SUCCESS, {{LOG_CRIT, "logout request returned a malformed reply"}}};
  }
  if (!*status) {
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

    json request = requestOfType(request_type::Login);
    request["username"] = user;
    request["password"] = std::string();
    auto& secret = request["password"].get_ref<std::string&>();
    const WipedOnExit wipe(secret);
    secret.assign(password);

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
    const auto reply = host.exchange(requestOfType(request_type::OpenSession));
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
    const auto reply = host.exchange(requestOfType(request_type::Logout));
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
