#include "server/local_listener.h"

#include "local_client/daemon_socket.h"
#include "local_client/text_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorvex::agent {

namespace {

constexpr mode_t kFolderMode = 0755;
// Every local user may connect: what a caller may ask depends on its uid, as on the TCP port.
constexpr mode_t kSocketMode = 0666;

[[noreturn]] void cannotListen(const std::string& path, const std::string& why) {
  throw std::runtime_error("cannot listen on " + path + ": " + why);
}

[[noreturn]] void cannotListen(const std::string& path, const char* step, int error) {
  cannotListen(path, std::string(step) + ": " + std::strerror(error));
}

// Closes the descriptor unless it is released.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

void prepareFolder(const std::string& path) {
  const auto folder = folderOf(path);
  if (::mkdir(folder.c_str(), kFolderMode) == 0) {
    // Made by root, with the mode the umask may have narrowed or widened.
    if (::chmod(folder.c_str(), kFolderMode) != 0) {
      cannotListen(path, "chmod", errno);
    }
  } else if (errno != EEXIST) {
    cannotListen(path, ("mkdir " + folder).c_str(), errno);
  }
  const auto check = checkSocketFolder(path);
  if (check.place != SocketPlace::Trusted) {
    cannotListen(path, check.reason);
  }
}

// Removes a socket file that nobody listens on; raises when something else is there, or a
// listener (another daemon) is.
void removeStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return;
    }
    cannotListen(path, "lstat", errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    cannotListen(path, "it is not a socket");
  }
  const Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) {
    cannotListen(path, "socket", errno);
  }
  // A listener takes the connection, or has a full queue (EAGAIN): either way it is alive.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
      errno == EAGAIN) {
    cannotListen(path, std::strerror(EADDRINUSE));
  }
  if (errno != ECONNREFUSED) {
    cannotListen(path, "connect", errno);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    cannotListen(path, "unlink", errno);
  }
}

} // namespace

int openLocalListener(const std::string& path) {
  const auto address = socketAddress(path);
  if (!address) {
    cannotListen(path, std::strerror(ENAMETOOLONG));
  }
  prepareFolder(path);
  removeStaleSocket(path, *address);
  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) {
    cannotListen(path, "socket", errno);
  }
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    cannotListen(path, "bind", errno);
  }
  // Before listen: no client can connect until the file has its mode.
  if (::chmod(path.c_str(), kSocketMode) != 0) {
    cannotListen(path, "chmod", errno);
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    cannotListen(path, "listen", errno);
  }
  return listener.release();
}

} // namespace quorvex::agent
