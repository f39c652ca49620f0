// What the PAM module does, apart from libpam and the network: the four actions behind its entry
// points, written against ModuleHost (libpam, the name service, the daemon and syslog as seen by
// the module), and the pure mapping of the daemon's replies to PAM results and syslog lines. The
// module supplies the real host; tests supply their own, so every branch runs without libpam.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvex::agent::pam {

// A local account whose uid lies in the domain's range (protocol.h) is a domain account: the
// session actions act only for those.
bool isDomainUid(uid_t uid);

// One syslog record: a syslog priority (LOG_DEBUG or LOG_CRIT) and the text.
struct LogLine {
  int priority;
  std::string text;

  bool operator==(const LogLine& other) const {
    return priority == other.priority && text == other.text;
  }
};

// A PAM result with the lines that report it, in order.
struct Outcome {
  int result;
  std::vector<LogLine> lines;
};

// The daemon's reply to a Login request for user. A reply that is not an object with a boolean
// "status", or a refusal without a string "status_description", is a broken exchange:
// PAM_SERVICE_ERR, never success.
Outcome loginOutcome(const nlohmann::json& reply, const std::string& user);

// The daemon's reply to an OpenSession request; a reply without a boolean "status" gives
// PAM_SYSTEM_ERR.
Outcome openSessionOutcome(const nlohmann::json& reply);

// The daemon's reply to a Logout request: PAM_SUCCESS whatever it says.
Outcome logoutOutcome(const nlohmann::json& reply);

// The world as the module sees it. Every member may raise; the actions catch everything.
class ModuleHost {
public:
  virtual ~ModuleHost() = default;

  // The PAM user name; nullopt when libpam cannot give one.
  virtual std::optional<std::string> user() = 0;
  // The password in libpam's own buffer (never copied by the host); nullptr when libpam cannot
  // give one.
  virtual const char* password() = 0;
  // The uid of the local account named name; nullopt when the name service knows none.
  virtual std::optional<uid_t> uidOf(const std::string& name) = 0;
  // Sends one request to the daemon and returns its reply; nullopt when no daemon accepts the
  // connection. A broken exchange (write, read, reply not JSON) is raised.
  virtual std::optional<nlohmann::json> exchange(const nlohmann::json& request) = 0;
  // Writes one syslog record.
  virtual void log(int priority, const std::string& text) = 0;
};

// The results of the four entry points. None of them lets an exception out: a failure inside
// authentication gives PAM_SERVICE_ERR, inside session opening PAM_SYSTEM_ERR, and setting
// credentials and closing a session always succeed.
int authenticate(ModuleHost& host) noexcept;
int setCredentials(ModuleHost& host) noexcept;
int openSession(ModuleHost& host) noexcept;
int closeSession(ModuleHost& host) noexcept;

} // namespace quorvex::agent::pam
