// libzeb_pam: the PAM service module. libpam loads it into the process that authenticates a user
// or opens a session; each entry point hands the call to the daemon over the local request link
// and maps the reply to a PAM result (pam_actions). Only the four entry points are exported.
#include "local_client/client.h"
#include "pam/pam_actions.h"

#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#define ZEB_PAM_EXPORT __attribute__((visibility("default")))

namespace quorvex::agent::pam {
namespace {

// The longest buffer offered to getpwnam_r for one account.
constexpr std::size_t kMaxAccountBuffer = 1 << 20;

// The host of the actions inside a process that libpam runs the module in.
class LibpamHost final : public ModuleHost {
public:
  explicit LibpamHost(pam_handle_t* pamh) : pamh_(pamh) {}

  std::optional<std::string> user() override {
    const char* name = nullptr;
    if (pam_get_user(pamh_, &name, nullptr) != PAM_SUCCESS || name == nullptr) {
      return std::nullopt;
    }
    return std::string(name);
  }

  const char* password() override {
    const char* token = nullptr;
    if (pam_get_authtok(pamh_, PAM_AUTHTOK, &token, nullptr) != PAM_SUCCESS) {
      return nullptr;
    }
    return token;
  }

  std::optional<uid_t> uidOf(const std::string& name) override {
    // The reentrant look-up: libpam may run in a process with several threads.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
      if (error == ERANGE && buffer.size() < kMaxAccountBuffer) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (error != 0 || found == nullptr) {
        return std::nullopt;
      }
      return found->pw_uid;
    }
  }

  std::optional<nlohmann::json> exchange(const nlohmann::json& request) override {
    return askDaemon(request);
  }

  void log(int priority, const std::string& text) override {
    pam_syslog(pamh_, priority, "%s", text.c_str());
  }

private:
  pam_handle_t* pamh_;
};

} // namespace
} // namespace quorvex::agent::pam

using quorvex::agent::pam::LibpamHost;

// Flags and module arguments are not used.
extern "C" {

ZEB_PAM_EXPORT int pam_sm_authenticate(pam_handle_t* pamh, int, int, const char**) {
  LibpamHost host(pamh);
  return quorvex::agent::pam::authenticate(host);
}

ZEB_PAM_EXPORT int pam_sm_setcred(pam_handle_t* pamh, int, int, const char**) {
  LibpamHost host(pamh);
  return quorvex::agent::pam::setCredentials(host);
}

ZEB_PAM_EXPORT int pam_sm_open_session(pam_handle_t* pamh, int, int, const char**) {
  LibpamHost host(pamh);
  return quorvex::agent::pam::openSession(host);
}

ZEB_PAM_EXPORT int pam_sm_close_session(pam_handle_t* pamh, int, int, const char**) {
  LibpamHost host(pamh);
  return quorvex::agent::pam::closeSession(host);
}

} // extern "C"
