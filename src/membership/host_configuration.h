// The host changes that let a domain's users sign in: sssd's proxy domain, the gdm3 first-login
// wizard, polkit administrators and the domain's local group. Paths are relative to a root
// directory ("/" on a real host) so that the rewrites can be exercised on a copy.
#pragma once

#include "core/client_export.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvex::agent {

class HostConfiguration {
public:
  ZEB_EXPORT explicit HostConfiguration(std::string root = "/");

  // Every file is replaced whole (written aside, flushed, renamed over), keeping its owner and
  // mode; each writer throws a runtime error naming the file when it cannot be written. A writer
  // that changes a file records the change (HostRecord) for a purge of the package, and throws
  // when the record cannot be written.

  // Writes sssd.conf (mode 0600) for the domain; restartSssd() makes sssd read it.
  void configureSssd(const std::string& domain) const;
  // Flushes sssd's cache and restarts it.
  static void restartSssd();
  // Switches gdm3's initial-setup wizard off, unless the file already mentions the setting.
  // A missing or unreadable file is left alone.
  void configureGdm3() const;
  // Makes the domain's group polkit administrators, creating the rules folder (0755) when it is
  // missing. Throws naming the file when it cannot be written.
  void configurePolkit(const std::string& domain) const;
  // Adds the domain's group (gid 40000) to the group file unless a line names that group;
  // whether it added it. Both change the file under the account files' lock (lckpwdf).
  bool addGroupEntry(const std::string& domain) const;
  void removeGroupEntry(const std::string& domain) const;
  bool hasGroupEntry(const std::string& domain) const;
  // Removes sssd.conf (a missing file is fine) and records that the agent left none, then
  // flushes sssd's cache and restarts it. A record that cannot be written is logged.
  void removeSssd() const;
  // Has PAM create a domain user's home directory at the first sign-in: runs pam-auth-update,
  // which is slow, only when the common session stack does not already load pam_mkhomedir.
  ZEB_EXPORT void enableHomeCreation() const;

  // Whether a PAM stack's text loads pam_mkhomedir (in a line that is not a comment).
  static bool loadsMkhomedir(const std::string& stack);

  static std::string sssdText(const std::string& domain);
  static std::string polkitText(const std::string& domain);
  // The gdm3 file with "InitialSetupEnable = false" after every "[daemon]" line, every line
  // ending in a line feed; nullopt when the text already mentions InitialSetupEnable.
  static std::optional<std::string> gdm3Text(const std::string& current);

  static constexpr const char* kSssdConf = "etc/sssd/sssd.conf";
  static constexpr const char* kGdm3Conf = "etc/gdm3/daemon.conf";
  static constexpr const char* kPolkitConf = "etc/polkit-1/localauthority.conf.d/99-zeb.conf";
  static constexpr const char* kGroupFile = "etc/group";
  static constexpr const char* kCommonSession = "etc/pam.d/common-session";

  // A host file's path under the root.
  std::string path(const char* relative) const;

private:
  // Runs `change`, which may rewrite the host file at `relative`, and records what it changed.
  void recorded(const char* relative, const std::function<void()>& change) const;

  std::string root_;
};

} // namespace quorvex::agent
