/*
 * Writes the host's sssd, gdm3, polkit, group and PAM session settings under root_; a root of "/"
 * means the live system. Each change to the sssd, gdm3 and polkit files goes through recorded,
 * which reads the file's HostFileState before and after the change and hands both to HostRecord.
 * Enabling home creation is reported to HostRecord separately, before pam-auth-update runs. The
 * group file is edited by reading it, changing the lines and rewriting it whole, under the shadow
 * tools' lock on the live system. The text builders are static and touch no files, so they can be
 * used apart from any root.
 */
#include "membership/host_configuration.h"

#include "core/atomic_file.h"
#include "core/command_runner.h"
#include "core/log.h"
#include "local_client/protocol.h"
#include "local_client/text_file.h"
#include "membership/host_record.h"

#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvex::agent {

namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
[[noreturn]] void fail(const std::string& path) {
  throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// Whether a group file line is the group's own: its name field is exactly the name.
bool isGroupLine(std::string_view line, std::string_view group) {
  // The size check keeps line[group.size()] in range. With group "dom", "dom:x:5:" matches, but
  // "domain:x:5:" does not, because its fourth character is 'a' and not ':'.
  return line.size() > group.size() && line.compare(0, group.size(), group) == 0 &&
         line[group.size()] == ':';
}

// The group file's lines, each without its line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Every line gets a line feed, so a file whose last line lacked one gains it on rewrite, and no
// lines give an empty text.
std::string textOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

// Holds the lock that the shadow tools (useradd, groupadd, ...) take before they rewrite the
// account files, so that neither side loses the other's change. A copy of the files under
// another root has no other writers and is not locked.
class GroupFileLock {
public:
  // The lock is taken only when real; a failure to take it throws, so no edit runs unlocked on the
  // live system.
  GroupFileLock(bool real, const std::string& path) : locked_(real) {
    if (locked_ && ::lckpwdf() != 0) {
      throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
    }
  }
  ~GroupFileLock() {
    if (locked_) {
      ::ulckpwdf();
    }
  }
  GroupFileLock(const GroupFileLock&) = delete;
  GroupFileLock& operator=(const GroupFileLock&) = delete;

private:
  bool locked_;
};

// Creates the folders on the way to path that do not exist yet, each 0755: a stock system may
// lack the polkit rules folder, which only the package of the local-authority backend creates.
void createFoldersFor(const std::string& path) {
  // The search starts at index 1 so the leading slash of "/" is not made into an empty folder. For
  // "/a/b/c.conf" it creates "/a" and then "/a/b", and never the last part.
  for (auto slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const auto folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) == 0) {
      ::chmod(folder.c_str(), 0755); // whatever the umask
    } else if (errno != EEXIST) {
      fail(path);
    }
  }
}

} // namespace

HostConfiguration::HostConfiguration(std::string root) : root_(std::move(root)) {
  // Ending root_ with '/' lets path append a relative name directly; an empty root becomes "/",
  // which addGroupEntry treats as the live system.
  if (root_.empty() || root_.back() != '/') {
    root_ += '/';
  }
}

std::string HostConfiguration::path(const char* relative) const {
  return root_ + relative;
}

std::string HostConfiguration::sssdText(const std::string& domain) {
  return "[sssd]\n"
         "reconnection_retries = 3\n"
         "domains = " +
         domain +
         "\n"
         "config_file_version = 2\n"
         "services = nss, pam\n"
         "\n"
         "[domain/" +
         domain +
         "]\n"
         "id_provider = proxy\n"
         "proxy_lib_name = zeb\n"
         "pwfield = \"*\"\n"
         "default_shell = /bin/bash\n"
         "use_fully_qualified_names = true\n"
         "cache_credentials = true\n"
         "full_name_format = %1$s\n"
         "auth_provider = proxy\n"
         "proxy_pam_target = zeb_pam";
}

std::string HostConfiguration::polkitText(const std::string& domain) {
  return "[Configuration]\nAdminIdentities=unix-group:" + domain + "\n";
}

// Any mention of the key, even a commented one, means no change. Otherwise the setting goes after
// every line that contains "[daemon]": "[daemon]\nX=1" becomes "[daemon]\nInitialSetupEnable =
// false\nX=1\n".
std::optional<std::string> HostConfiguration::gdm3Text(const std::string& current) {
  if (current.find("InitialSetupEnable") != std::string::npos) {
    return std::nullopt;
  }
  std::istringstream lines(current);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    result += line + "\n";
    if (line.find("[daemon]") != std::string::npos) {
      result += "InitialSetupEnable = false\n";
    }
  }
  return result;
}

void HostConfiguration::restartSssd() {
  CommandRunner::run({"sss_cache", "-E"});
  CommandRunner::run({"systemctl", "restart", "sssd"});
}

void HostConfiguration::configureSssd(const std::string& domain) const {
  LOG(trace) << "configureSssd"
             << " called";
  recorded(kSssdConf, [this, &domain] {
    // Private: sssd refuses a configuration that others can read.
    replaceFile(path(kSssdConf), sssdText(domain), 0600, ExistingMode::set);
  });
}

void HostConfiguration::configureGdm3() const {
  LOG(trace) << "configureGdm3"
             << " called";
  const auto file = path(kGdm3Conf);
  // A missing file or an unneeded change writes nothing. A failed write is only logged, so
  // recorded still reports the state after it.
  recorded(kGdm3Conf, [&file] {
    const auto current = readTextFile(file);
    if (!current) {
      return;
    }
    const auto updated = gdm3Text(*current);
    if (!updated) {
      return;
    }
    try {
      replaceFile(file, *updated, 0644);
    } catch (const std::exception& e) {
      LOG(error) << e.what();
    }
  });
}

void HostConfiguration::configurePolkit(const std::string& domain) const {
  LOG(trace) << "configurePolkit"
             << " called";
  recorded(kPolkitConf, [this, &domain] {
    // The folders must exist before replaceFile can write the rules file into them.
    createFoldersFor(path(kPolkitConf));
    replaceFile(path(kPolkitConf), polkitText(domain), 0644);
  });
}

bool HostConfiguration::addGroupEntry(const std::string& domain) const {
  LOG(trace) << "addGroupEntry"
             << " called";
  const auto file = path(kGroupFile);
  // Held across the read and the rewrite, so a shadow tool cannot change the file between them.
  const GroupFileLock lock(root_ == "/", file);
  auto lines = linesOf(readTextFile(file).value_or(""));
  for (const auto& line : lines) {
    if (isGroupLine(line, domain)) {
      return false;
    }
  }
  // Appends the entry with an empty member list; returns false, writing nothing, when a line for
  // the group is already there.
  lines.push_back(domain + ":x:" + std::to_string(kDomainGid) + ":");
  replaceFile(file, textOf(lines), 0644);
  return true;
}

void HostConfiguration::removeGroupEntry(const std::string& domain) const {
  const auto file = path(kGroupFile);
  const GroupFileLock lock(root_ == "/", file);
  auto lines = linesOf(readTextFile(file).value_or(""));
  // Drops every line of the group, and rewrites the file only when at least one was dropped.
  const auto kept = std::remove_if(lines.begin(), lines.end(), [&domain](const std::string& line) {
    return isGroupLine(line, domain);
  });
  if (kept != lines.end()) {
    lines.erase(kept, lines.end());
    replaceFile(file, textOf(lines), 0644);
  }
}

bool HostConfiguration::hasGroupEntry(const std::string& domain) const {
  // Takes no lock and only reads; a missing file gives false.
  const auto lines = linesOf(readTextFile(path(kGroupFile)).value_or(""));
  return std::any_of(lines.begin(), lines.end(),
                     [&domain](const std::string& line) { return isGroupLine(line, domain); });
}

void HostConfiguration::removeSssd() const {
  try {
    // A failure to record is only logged, so the domain still leaves sssd through the restart
    // below.
    recorded(kSssdConf, [this] { ::unlink(path(kSssdConf).c_str()); });
  } catch (const std::exception& e) {
    // sssd must still forget the domain.
    LOG(error) << e.what() << ": a purge of the package will leave sssd.conf as it is";
  }
  restartSssd();
}

void HostConfiguration::recorded(const char* relative, const std::function<void()>& change) const {
  // If change throws, the exception propagates and nothing is recorded.
  const auto before = HostFileState::at(path(relative));
  change();
  HostRecord(root_).changed(relative, before, HostFileState::at(path(relative)));
}

void HostConfiguration::enableHomeCreation() const {
  // A module already in the stack is left unrecorded, so a purge does not switch off home creation
  // it did not switch on.
  if (loadsMkhomedir(readTextFile(path(kCommonSession)).value_or(""))) {
    return;
  }
  try {
    HostRecord(root_).homeCreationEnabled();
  } catch (const std::exception& e) {
    // Home creation matters more at sign-in than its undoing at a purge.
    LOG(error) << e.what() << ": a purge of the package will leave home creation on";
  }
  CommandRunner::run({"pam-auth-update", "--enable", "mkhomedir"});
}

bool HostConfiguration::loadsMkhomedir(const std::string& stack) {
  static const std::string module = "pam_mkhomedir.so";
  std::istringstream lines(stack);
  for (std::string line; std::getline(lines, line);) {
    // Text after '#' is a comment and is ignored. "pam_mkhomedir.so" and
    // "/lib/security/pam_mkhomedir.so" match, while "xpam_mkhomedir.so" and "pam_mkhomedir.so.bak"
    // do not.
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string word; words >> word;) {
      // The module by its name or by a path ending in it.
      const auto at = word.rfind(module);
      if (at != std::string::npos && at + module.size() == word.size() &&
          (at == 0 || word[at - 1] == '/')) {
        return true;
      }
    }
  }
  return false;
}

} // namespace quorvex::agent
