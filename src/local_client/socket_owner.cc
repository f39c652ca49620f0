#include "local_client/socket_owner.h"

#include "local_client/text_file.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <sstream>

namespace quorvex::agent {

namespace {

constexpr int kEstablished = TCP_ESTABLISHED;
constexpr int kListen = TCP_LISTEN;

// The address as the kernel's tables hold it: four 32-bit words in network byte order.
std::array<std::uint32_t, 4> addressWords(const boost::asio::ip::address& address) {
  std::array<std::uint32_t, 4> words{};
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words.data(), bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  return words;
}

// One socket as the kernel's tables show it.
struct SocketRow {
  int state = 0;
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

// The owner a connection's row shows; `listener` finds the row of the listening socket on the
// connection's own end. A socket no process holds (inode 0) may read as owned by uid 0, so it
// counts only as a server's end still waiting in its listener's queue, and then the listener,
// which a process does hold, tells the owner.
template <typename FindListener>
std::optional<uid_t> ownerOf(const std::optional<SocketRow>& row, bool serverEnd,
                             FindListener listener) {
  if (!row || row->state != kEstablished) {
    return std::nullopt;
  }
  if (row->inode != 0) {
    return row->uid;
  }
  if (!serverEnd) {
    return std::nullopt;
  }
  const std::optional<SocketRow> listening = listener();
  if (!listening || listening->state != kListen || listening->inode == 0) {
    return std::nullopt;
  }
  return listening->uid;
}

std::optional<uid_t> readProcNet(const SocketOwner::Endpoint& local,
                                 const SocketOwner::Endpoint& remote, bool serverEnd) {
  const auto table = readTextFile(local.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) {
    return std::nullopt;
  }
  return SocketOwner::parseProcNet(*table, local, remote, serverEnd);
}

// "0100007F:2155": the address words as the host prints them, then the port. With
// anyAddress, the unspecified address matches too (a listener bound to all addresses).
bool endpointMatches(const std::string& field, const SocketOwner::Endpoint& endpoint,
                     bool anyAddress = false) {
  const auto colon = field.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  const auto words = addressWords(endpoint.address());
  const std::size_t count = endpoint.address().is_v4() ? 1 : 4;
  if (colon != count * 8) {
    return false;
  }
  bool same = true;
  bool unspecified = true;
  for (std::size_t i = 0; i < count; ++i) {
    const auto word = std::stoul(field.substr(i * 8, 8), nullptr, 16);
    same = same && word == words[i];
    unspecified = unspecified && word == 0;
  }
  return (same || (anyAddress && unspecified)) &&
         std::stoul(field.substr(colon + 1), nullptr, 16) == endpoint.port();
}

// The first row of the table whose ends match; a listener's remote end is all zeros.
std::optional<SocketRow> findProcNetRow(const std::string& table,
                                        const SocketOwner::Endpoint& local,
                                        const SocketOwner::Endpoint& remote, bool listener) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line); // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, state, queues, timer, retransmits, timeout;
    SocketRow row;
    if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >>
          row.uid >> timeout >> row.inode)) {
      continue;
    }
    try {
      if (endpointMatches(localField, local, listener) && endpointMatches(remoteField, remote)) {
        row.state = static_cast<int>(std::stoul(state, nullptr, 16));
        return row;
      }
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

// The address of a listener's remote end in the kernel's tables: unspecified, port 0.
SocketOwner::Endpoint nobody(const SocketOwner::Endpoint& local) {
  return {local.address().is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                  : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
          0};
}

// The payload of a netlink message: NLMSG_DATA without the macro's cast, which drops const.
template <typename Payload> const Payload* payloadOf(const nlmsghdr* header) {
  return reinterpret_cast<const Payload*>(reinterpret_cast<const char*>(header) + NLMSG_LENGTH(0));
}

// One question to the kernel's socket diagnostics: the socket with exactly these ends; with the
// remote end unspecified, the listener that would take a connection to `local`.
struct Question {
  SocketOwner::Endpoint local;
  SocketOwner::Endpoint remote;
};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest requestFor(const Question& question, std::uint32_t sequence) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  auto& req = message.request;
  req.sdiag_family = question.local.address().is_v4() ? AF_INET : AF_INET6;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0U;
  req.id.idiag_sport = htons(question.local.port());
  req.id.idiag_dport = htons(question.remote.port());
  const auto src = addressWords(question.local.address());
  const auto dst = addressWords(question.remote.address());
  std::memcpy(req.id.idiag_src, src.data(), sizeof(req.id.idiag_src));
  std::memcpy(req.id.idiag_dst, dst.data(), sizeof(req.id.idiag_dst));
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// Reads one answer into row: false when it is no answer the kernel could give.
bool readAnswer(const nlmsghdr* header, std::optional<SocketRow>& row) {
  if (header->nlmsg_type == NLMSG_ERROR) {
    // ENOENT: no such socket. Anything else: the kernel could not answer.
    return payloadOf<nlmsgerr>(header)->error == -ENOENT;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return false;
  }
  const auto* diag = payloadOf<inet_diag_msg>(header);
  row = SocketRow{diag->idiag_state, diag->idiag_inode, diag->idiag_uid};
  return true;
}

// Asks the N questions through the netlink socket fd in one message, numbered on from
// `sequence` (which is moved past them), and takes their answers in one receive where the kernel
// allows: it answers while it takes the message, so every answer is there when the send returns,
// and one that is not never comes. false when the kernel could not be asked or could not answer;
// otherwise rows[i] holds the answer to questions[i]. Answers are matched to questions by
// sequence number, so a socket that is asked again and again never takes an earlier answer for
// a later one.
template <std::size_t N>
bool askKernel(int fd, std::uint32_t& numbered, const std::array<Question, N>& questions,
               std::array<std::optional<SocketRow>, N>& rows) {
  const std::uint32_t sequence = numbered + 1;
  numbered += static_cast<std::uint32_t>(N);
  std::array<DiagRequest, N> requests{};
  for (std::size_t i = 0; i < N; ++i) {
    requests[i] = requestFor(questions[i], sequence + static_cast<std::uint32_t>(i));
    rows[i].reset();
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, requests.data(), sizeof(requests), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return false;
  }
  struct Datagram {
    alignas(nlmsghdr) char bytes[1024];
  };
  std::array<Datagram, N> datagrams;
  std::array<iovec, N> vectors{};
  std::array<mmsghdr, N> messages{};
  std::array<bool, N> answered{};
  while (std::find(answered.begin(), answered.end(), false) != answered.end()) {
    for (std::size_t i = 0; i < N; ++i) {
      vectors[i] = {datagrams[i].bytes, sizeof(datagrams[i].bytes)};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int received =
        ::recvmmsg(fd, messages.data(), static_cast<unsigned int>(N), MSG_DONTWAIT, nullptr);
    if (received <= 0) {
      return false;
    }
    for (int m = 0; m < received; ++m) {
      const auto length = messages[static_cast<std::size_t>(m)].msg_len;
      const auto* header =
          reinterpret_cast<const nlmsghdr*>(datagrams[static_cast<std::size_t>(m)].bytes);
      if (length < sizeof(nlmsghdr) || !NLMSG_OK(header, length)) {
        return false;
      }
      const std::uint32_t index = header->nlmsg_seq - sequence;
      if (index >= N || answered[index]) {
        continue; // the answer to an earlier question
      }
      if (!readAnswer(header, rows[index])) {
        return false;
      }
      answered[index] = true;
    }
  }
  return true;
}

int diagnosticsSocket() {
  return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// The diagnostics socket of a client process, opened at its first question and kept: opening
// and closing one costs more than the question itself, and a client asks at every connection.
// It is checked before each use, since the program that loaded the client may have closed its
// descriptor, or put another file in its place; a child of fork() opens a socket of its own
// rather than share the parent's (and read the parent's answers).
class ProcessDiagnostics {
public:
  static ProcessDiagnostics& instance() {
    // Never destroyed: the fork handlers may run at any fork for the life of the process.
    static auto* diagnostics = new ProcessDiagnostics;
    return *diagnostics;
  }

  template <typename Ask> auto ask(Ask&& question) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!stillOurs()) {
      open();
    }
    return question(fd_, sequence_);
  }

private:
  ProcessDiagnostics() {
    ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] {
                       auto& self = instance();
                       self.forget(true);
                       self.mutex_.unlock();
                     });
  }

  bool stillOurs() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

  void open() {
    forget(false);
    fd_ = diagnosticsSocket();
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }
  }

  // Closes the socket only when the descriptor still holds it.
  void forget(bool close) {
    if (close && stillOurs()) {
      ::close(fd_);
    }
    fd_ = -1;
    device_ = 0;
    inode_ = 0;
  }

  std::mutex mutex_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint32_t sequence_ = 0;
};

} // namespace

std::optional<uid_t> SocketOwner::lookup(const Endpoint& local, const Endpoint& remote,
                                         bool serverEnd) {
  return ProcessDiagnostics::instance().ask([&](int fd, std::uint32_t& sequence) {
    return ownerThrough(fd, sequence, local, remote, serverEnd);
  });
}

SocketOwner::SocketOwner() : fd_(diagnosticsSocket()) {}

SocketOwner::~SocketOwner() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::optional<uid_t> SocketOwner::ownerOf(const Endpoint& local, const Endpoint& remote,
                                          bool serverEnd) {
  return ownerThrough(fd_, sequence_, local, remote, serverEnd);
}

std::optional<uid_t> SocketOwner::ownerThrough(int fd, std::uint32_t& sequence,
                                               const Endpoint& local, const Endpoint& remote,
                                               bool serverEnd) {
  if (fd >= 0 && !serverEnd) {
    std::array<std::optional<SocketRow>, 1> rows;
    if (askKernel(fd, sequence, std::array<Question, 1>{{{local, remote}}}, rows)) {
      return quorvex::agent::ownerOf(rows[0], false, [] { return std::nullopt; });
    }
  } else if (fd >= 0) {
    // A server's end not yet accepted is answered for by its listener: both are asked at once,
    // as a client connecting usually asks before the server has accepted.
    std::array<std::optional<SocketRow>, 2> rows;
    if (askKernel(fd, sequence, std::array<Question, 2>{{{local, remote}, {local, nobody(local)}}},
                  rows)) {
      return quorvex::agent::ownerOf(rows[0], true, [&] { return rows[1]; });
    }
  }
  return readProcNet(local, remote, serverEnd);
}

std::optional<uid_t> SocketOwner::parseProcNet(const std::string& table, const Endpoint& local,
                                               const Endpoint& remote, bool serverEnd) {
  return quorvex::agent::ownerOf(findProcNetRow(table, local, remote, false), serverEnd,
                                 [&] { return findProcNetRow(table, local, nobody(local), true); });
}

} // namespace quorvex::agent
