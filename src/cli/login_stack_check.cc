/*
 * Defines zebctl's login stack checks as a fixed, ordered table of names and functions. Each
 * function returns a CheckOutcome holding a pass flag and a detail text. The checks cover sssd's
 * configuration, the name service and PAM files, a domain group look-up, and whether the daemon
 * answers on its socket and port, and who owns the port. runLoginStackChecks runs every check in
 * table order, printing an "ok" or "FAIL" line for each. A failure never stops the later checks;
 * it only turns the exit status to kFailed.
 */
#include "cli/login_stack_check.h"

#include "cli/daemon_exchange.h"
#include "cli/daemon_port_owner.h"
#include "cli/exit_status.h"
#include "cli/login_stack_texts.h"
#include "core/command_runner.h"
#include "local_client/client.h"
#include "local_client/daemon_socket.h"
#include "local_client/paths.h"
#include "local_client/protocol.h"
#include "local_client/requests.h"
#include "local_client/setting_keys.h"
#include "local_client/text_file.h"

#include <grp.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>

namespace quorvex::zebctl {

namespace {

using quorvex::agent::readTextFile;

constexpr const char* kSssdConf = "/etc/sssd/sssd.conf";
constexpr const char* kNsswitchConf = "/etc/nsswitch.conf";
const std::string kPamDirectory = "/etc/pam.d/";

// The items for which `has` is false, separated by commas; empty when there is none.
std::string missingOf(const std::vector<std::string>& items,
                      const std::function<bool(const std::string&)>& has) {
  std::string missing;
  for (const auto& item : items) {
    if (!has(item)) {
      // With items {"passwd", "group"} and both missing, the result is "passwd, group".
      missing += (missing.empty() ? "" : ", ") + item;
    }
  }
  return missing;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  // Any status that did not come from an exit is read as an end by signal.
  return "ended by signal " + std::to_string(WTERMSIG(status));
}

CheckOutcome sssdConfPresent() {
  struct stat info {};
  // errno is read right after stat fails, so the reason it gives is stat's.
  if (::stat(kSssdConf, &info) != 0) {
    return {false, std::string(kSssdConf) + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(info.st_mode)) {
    return {false, std::string(kSssdConf) + " is not a regular file"};
  }
  return {true, kSssdConf};
}

// sssd's own reading of the file, as at its start, which refuses one that does not parse or whose
// owner or mode sssd does not accept; sssctl's check where only the tools are installed. sssctl's
// validators are stricter than sssd itself: they refuse "pwfield" in a domain section, which
// sssd honours there and the join writes.
CheckOutcome sssdAcceptsConf() {
  if (::access(kSssdConf, F_OK) != 0) {
    return {false, "there is no sssd.conf to check"};
  }
  const std::vector<std::string> checkers[] = {{"sssd", "--genconf"}, {"sssctl", "config-check"}};
  for (const auto& argv : checkers) {
    // The first checker that can be started decides the outcome; when sssd cannot be started,
    // sssctl is tried next.
    const int status = quorvex::agent::CommandRunner::run(argv, {{}, true});
    if (status == quorvex::agent::CommandRunner::kNotStarted) {
      continue;
    }
    const auto command = argv[0] + " " + argv[1];
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      return {true, command};
    }
    // A checker that ran and failed ends the search; the other checker is not asked.
    return {false, command + " " + describeWaitStatus(status)};
  }
  return {false, "neither sssctl nor sssd is installed"};
}

CheckOutcome nsswitchNamesSss() {
  const auto text = readTextFile(kNsswitchConf);
  if (!text) {
    return {false, std::string("cannot read ") + kNsswitchConf};
  }
  const auto missing = missingOf({"passwd", "group"}, [&](const std::string& database) {
    // Both databases must name sss; the detail lists whichever ones do not.
    return nsswitchNamesService(*text, database, "sss");
  });
  if (!missing.empty()) {
    return {false, "no sss for " + missing};
  }
  return {true, kNsswitchConf};
}

CheckOutcome stacksName(const std::vector<std::string>& stacks, const std::string& module) {
  const auto missing = missingOf(stacks, [&](const std::string& stack) {
    const auto text = readTextFile(kPamDirectory + stack);
    // A stack file that cannot be read counts as not naming the module.
    return text && pamStackNamesModule(*text, module);
  });
  if (!missing.empty()) {
    return {false, module + " is not in " + missing};
  }
  return {true, ""};
}

CheckOutcome pamStacksNamePamSss() {
  return stacksName({"common-auth", "common-account", "common-session"}, "pam_sss.so");
}

CheckOutcome sessionStackNamesAgentModule() {
  return stacksName({"common-session"}, "libzeb_pam.so");
}

// "DOMAIN" of the agent's configuration; empty when the machine is not joined.
std::string configuredDomain() {
  const auto text = readTextFile(quorvex::agent::kConfigPath);
  if (!text) {
    throw std::runtime_error(std::string("cannot read ") + quorvex::agent::kConfigPath);
  }
  // Parsing without exceptions gives a non-object for text that is not JSON, so such a file reads
  // as having no domain.
  const auto config = nlohmann::json::parse(*text, nullptr, false);
  const auto domain =
      config.is_object() ? config.find(quorvex::agent::setting::Domain) : config.end();
  return domain != config.end() && domain->is_string() ? domain->get<std::string>() : "";
}

// The check of the joined domain; a failure when the configuration names none.
CheckOutcome ofJoinedDomain(const std::function<CheckOutcome(const std::string&)>& check) {
  std::string domain;
  try {
    domain = configuredDomain();
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  if (domain.empty()) {
    return {false, "this machine is not joined to a domain"};
  }
  return check(domain);
}

CheckOutcome domainGroupFound(const std::string& domain) {
  const group* found = ::getgrnam(domain.c_str());
  if (found == nullptr) {
    return {false, "getgrnam(\"" + domain + "\") finds no group"};
  }
  // The group must exist and must also carry kDomainGid.
  if (found->gr_gid != static_cast<gid_t>(quorvex::agent::kDomainGid)) {
    return {false, domain + " has gid " + std::to_string(found->gr_gid) + ", not " +
                       std::to_string(quorvex::agent::kDomainGid)};
  }
  return {true, domain + ", gid " + std::to_string(found->gr_gid)};
}

CheckOutcome domainGroupResolves() {
  return ofJoinedDomain(domainGroupFound);
}

// A look-up of the domain's group is answered within this, or the check fails.
constexpr std::chrono::seconds kLookupBound{1};

std::string secondsText(std::chrono::steady_clock::duration taken) {
  char text[32];
  // A duration of a quarter second prints as "0.250 s".
  std::snprintf(text, sizeof(text), "%.3f s", std::chrono::duration<double>(taken).count());
  return text;
}

// The whole road of a domain look-up, timed: glibc's name service switch, sssd, the agent's module
// and the daemon. The group is asked for in full form, as sssd's domain knows it; its plain name
// is answered from /etc/group before sssd is asked.
CheckOutcome domainGroupTimed(const std::string& domain) {
  // For domain "d", the name asked for is "d@d".
  const auto name = domain + "@" + domain;
  const auto started = std::chrono::steady_clock::now();
  const group* found = ::getgrnam(name.c_str());
  const auto taken = std::chrono::steady_clock::now() - started;
  if (found == nullptr) {
    return {false, "getgrnam(\"" + name + "\") finds no group (" + secondsText(taken) + ")"};
  }
  // Failing to find the group is reported before slowness; a group that is found but takes longer
  // than the bound fails.
  if (taken > kLookupBound) {
    return {false, name + " took " + secondsText(taken) + ", more than 1 s"};
  }
  return {true, name + " in " + secondsText(taken)};
}

CheckOutcome domainGroupAnsweredInTime() {
  return ofJoinedDomain(domainGroupTimed);
}

// Root's Status request on a connected client: the daemon's version when it answers.
CheckOutcome statusThrough(quorvex::agent::BoostClient& client) {
  try {
    const auto reply = client.send(quorvex::agent::StatusRequest{}.toJson());
    // The client is closed once a reply has arrived, before the reply is judged.
    client.close();
    if (!isSuccess(reply)) {
      return {false, "the daemon's reply: " + reply.dump()};
    }
    // A successful reply without "version" reports "version unknown".
    return {true, "version " + reply.value("version", std::string("unknown"))};
  } catch (const std::exception& e) {
    return {false, std::string("no usable reply: ") + e.what()};
  }
}

CheckOutcome daemonAnswersOnSocket() {
  using quorvex::agent::BoostClient;
  const std::string socket = quorvex::agent::kDaemonSocketPath;
  std::ostringstream said;
  BoostClient client(BoostClient::kMaxTimeout, &said);
  switch (client.connectLocal(socket)) {
  case BoostClient::LocalConnect::Connected:
    // Only a Connected socket is asked for the status; Absent fails at once.
    return statusThrough(client);
  case BoostClient::LocalConnect::Absent:
    return {false, "nothing listens on " + socket};
  case BoostClient::LocalConnect::Refused:
    break;
  }
  // The client's line, without its prefix and line end.
  auto reason = said.str();
  const std::string prefix = "boost client connect error : ";
  if (reason.rfind(prefix, 0) == 0) {
    // Keeps the detail to the reason alone, for example a line reading "boost client connect error
    // : x\n" becomes "x".
    reason.erase(0, prefix.size());
  }
  while (!reason.empty() && reason.back() == '\n') {
    reason.pop_back();
  }
  return {false, "refused: " + reason};
}

CheckOutcome daemonAnswersOnPort() {
  try {
    quorvex::agent::BoostClient client(quorvex::agent::BoostClient::kMaxTimeout, nullptr);
    // No message stream is given here, so a failed connection prints nothing and only the fixed
    // text below is reported.
    if (!client.connect(quorvex::agent::kDaemonAddress,
                        std::to_string(quorvex::agent::BOOST_SERVICE_PORT))) {
      return {false, "nothing answers as root on 127.0.0.1:8549"};
    }
    return statusThrough(client);
  } catch (const std::exception& e) {
    return {false, std::string("no usable reply: ") + e.what()};
  }
}

CheckOutcome daemonPortOwnedByRoot() {
  try {
    const auto owner = daemonPortOwner();
    if (!owner) {
      return {false, "the owner of the port cannot be told"};
    }
    // The port passes only when uid 0 owns it; a port whose owner cannot be told fails as well.
    if (*owner != 0) {
      return {false, "held by uid " + std::to_string(*owner)};
    }
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

} // namespace

const std::vector<LoginStackCheck>& loginStackChecks() {
  // The table's order is the order in which the checks run and are printed.
  static const std::vector<LoginStackCheck> checks = {
      {"sssd.conf is present", sssdConfPresent},
      {"sssd accepts sssd.conf", sssdAcceptsConf},
      {"nsswitch.conf names sss for passwd and group", nsswitchNamesSss},
      {"the PAM stacks name pam_sss", pamStacksNamePamSss},
      {"the session stack names the agent's module", sessionStackNamesAgentModule},
      {"the domain group resolves through the name service", domainGroupResolves},
      {"the domain group is answered through sssd within 1 s", domainGroupAnsweredInTime},
      {"the daemon answers on /run/zeb-agent/socket", daemonAnswersOnSocket},
      {"the daemon answers on 127.0.0.1:8549", daemonAnswersOnPort},
      {"root owns port 8549", daemonPortOwnedByRoot},
  };
  return checks;
}

int runLoginStackChecks(std::ostream& out) {
  int status = kSucceeded;
  for (const auto& check : loginStackChecks()) {
    const auto outcome = check.run();
    if (outcome.passed) {
      // For example, "ok   sssd.conf is present (/etc/sssd/sssd.conf)"; an empty detail adds no
      // parentheses.
      out << "ok   " << check.what << (outcome.detail.empty() ? "" : " (" + outcome.detail + ")");
    } else {
      out << "FAIL " << check.what << ": " << outcome.detail;
      status = kFailed;
    }
    // Each line is flushed as soon as its check ends, so the results appear while a slow check is
    // still running.
    out << "\n" << std::flush;
  }
  return status;
}

} // namespace quorvex::zebctl
