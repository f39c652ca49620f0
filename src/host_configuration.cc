#include "host_configuration.h"

#include "command_runner.h"
#include "log.h"
#include "protocol.h"
#include "text_file.h"
#include "utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvex::agent {

namespace {

[[noreturn]] void fail(const std::string& path) {
  throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// Replaces the file's content; a new file gets `mode`, an existing one is set to it.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    fail(path);
  }
  const bool ok = ::fchmod(fd, mode) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    errno = saved;
    fail(path);
  }
}

// Creates the folders on the way to path that do not exist yet, each 0755: a stock system may
// lack the polkit rules folder, which only the package of the local-authority backend creates.
void createFoldersFor(const std::string& path) {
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
  // Created private: sssd refuses a configuration that others can read.
  writeFile(path(kSssdConf), sssdText(domain), 0600);
  restartSssd();
}

void HostConfiguration::configureGdm3() const {
  LOG(trace) << "configureGdm3"
             << " called";
  const auto file = path(kGdm3Conf);
  const auto current = readTextFile(file);
  if (!current) {
    return;
  }
  const auto updated = gdm3Text(*current);
  if (!updated) {
    return;
  }
  struct stat st {};
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // Written aside and renamed over the original, so the file is never missing or half written.
  const auto temp = file + ".temp";
  try {
    writeFile(temp, *updated, mode);
  } catch (const std::exception& e) {
    ::unlink(temp.c_str());
    LOG(error) << e.what();
    return;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    LOG(error) << "cannot replace " << file << ": " << std::strerror(errno);
    ::unlink(temp.c_str());
  }
}

void HostConfiguration::configurePolkit(const std::string& domain) const {
  LOG(trace) << "configurePolkit"
             << " called";
  createFoldersFor(path(kPolkitConf));
  writeFile(path(kPolkitConf), polkitText(domain), 0644);
}

void HostConfiguration::addGroupEntry(const std::string& domain) const {
  LOG(trace) << "addGroupEntry"
             << " called";
  const auto file = path(kGroupFile);
  const auto current = readTextFile(file).value_or("");
  // Domain names hold no line feed: a match anywhere is a match within a line.
  if (current.find(domain) != std::string::npos) {
    return;
  }
  std::ofstream out(file, std::ios::app);
  // A last line without its line feed would otherwise absorb the new entry.
  if (!current.empty() && current.back() != '\n') {
    out << '\n';
  }
  out << domain << ":x:" << kDomainGid << ":\n";
  if (!out.flush()) {
    LOG(error) << "cannot append to " << file;
  }
}

void HostConfiguration::removeSssd() const {
  ::unlink(path(kSssdConf).c_str());
  restartSssd();
}

void HostConfiguration::enableHomeCreation() const {
  if (loadsMkhomedir(readTextFile(path(kCommonSession)).value_or(""))) {
    return;
  }
  CommandRunner::run({"pam-auth-update", "--enable", "mkhomedir"});
}

bool HostConfiguration::loadsMkhomedir(const std::string& stack) {
  static const std::string module = "pam_mkhomedir.so";
  std::istringstream lines(stack);
  for (std::string line; std::getline(lines, line);) {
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
