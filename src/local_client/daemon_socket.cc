/*
 * Vets the daemon's socket path before any connection is made, then builds its address and names
 * the peer once connected. checkSocketPlace runs checkSocketFolder first and examines the file
 * only when the folder is Trusted, so a folder fault is what gets reported. Both use lstat, so a
 * symbolic link is judged as itself and never followed. Each check ends as Absent, Untrusted with
 * a reason, or Trusted with an empty reason.
 */
#include "local_client/daemon_socket.h"

#include "local_client/text_file.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quorvex::agent {

namespace {

SocketPlaceCheck untrusted(const std::string& what, const std::string& why) {
  return {SocketPlace::Untrusted, what + " " + why};
}

} // namespace

SocketPlaceCheck checkSocketFolder(const std::string& path) {
  const auto folder = folderOf(path);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // A missing folder, or a path part that is not a directory, reads as Absent, so the caller may
    // fall back to the TCP port. Any other lstat failure is Untrusted.
    if (errno == ENOENT || errno == ENOTDIR) {
      return {SocketPlace::Absent, folder + " does not exist"};
    }
    return untrusted(folder, std::string("cannot be examined: ") + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return untrusted(folder, "is not a directory");
  }
  if (st.st_uid != 0) {
    return untrusted(folder, "belongs to uid " + std::to_string(st.st_uid) + ", not root");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return untrusted(folder, "is writable by others than root");
  }
  return {SocketPlace::Trusted, {}};
}

SocketPlaceCheck checkSocketPlace(const std::string& path) {
  if (auto folder = checkSocketFolder(path); folder.place != SocketPlace::Trusted) {
    return folder;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {SocketPlace::Absent, path + " does not exist"};
    }
    return untrusted(path, std::string("cannot be examined: ") + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return untrusted(path, "is not a socket");
  }
  if (st.st_uid != 0) {
    return untrusted(path, "belongs to uid " + std::to_string(st.st_uid) + ", not root");
  }
  return {SocketPlace::Trusted, {}};
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused, so the zeroed array keeps a terminating null byte after
  // the copied path.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // A reply shorter than a full ucred is taken as the kernel not saying.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials)) {
    return std::nullopt;
  }
  return credentials.uid;
}

} // namespace quorvex::agent
