// Finds out which local user owns the other end of a TCP connection on this host, so that the
// daemon can tell root's requests from other users' and a client can tell the real daemon from
// an impostor on the same port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvex::agent {

class SocketOwner {
public:
  using Endpoint = boost::asio::ip::tcp::endpoint;

  // The uid owning the socket whose own end is `local` and whose peer is `remote`. Only an
  // ESTABLISHED socket counts, and only one that a process holds (non-zero inode): a socket
  // whose owner has closed it (or that is gone) reads as owned by uid 0 in the kernel's tables
  // and must not pass as root. A server's end (serverEnd) may still wait in its listener's
  // queue, with no inode yet and, on many kernels, uid 0 in the tables: its owner is then the
  // owner of the listener on `local`. nullopt when there is no such socket or the question
  // cannot be answered. Asked through one diagnostics socket that the process keeps open (one
  // question at a time; a forked child opens its own).
  static std::optional<uid_t> lookup(const Endpoint& local, const Endpoint& remote,
                                     bool serverEnd = false);

  // The same question through a diagnostics socket of its own, opened once: for a server that
  // asks about every connection it accepts. One thread at a time.
  SocketOwner();
  ~SocketOwner();
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;
  std::optional<uid_t> ownerOf(const Endpoint& local, const Endpoint& remote,
                               bool serverEnd = false);

  // The same question answered from the text of /proc/net/tcp or /proc/net/tcp6.
  static std::optional<uid_t> parseProcNet(const std::string& table, const Endpoint& local,
                                           const Endpoint& remote, bool serverEnd = false);

private:
  static std::optional<uid_t> ownerThrough(int fd, std::uint32_t& sequence, const Endpoint& local,
                                           const Endpoint& remote, bool serverEnd);

  int fd_;
  std::uint32_t sequence_ = 0;
};

} // namespace quorvex::agent
