// Loads the built NSS module by its path, as glibc would (RTLD_NOW), finds its ten entry points
// and calls them in the order given, in one process, so that the module's in-process cache and
// enumeration can be observed. Used by the system tests.
//
//   nss_probe MODULE OPERATION...
//
// Operations (fields separated by commas; OFFSET, default 0, moves the caller's buffer that
// many bytes past a 16-byte boundary):
//   pwnam,NAME,SIZE[,OFFSET]  pwuid,UID,SIZE[,OFFSET]  pwent,SIZE[,OFFSET]  setpw  endpw
//   grnam,NAME,SIZE[,OFFSET]  grgid,GID,SIZE[,OFFSET]  grent,SIZE[,OFFSET]  setgr  endgr
//   threads                   (the number of threads this process has)
//   setuid,ID                 drops every group and takes ID as its group and user; prints "uid ID"
//   askinherited,PATH,PORT,TYPE
//                             sends {"type":"TYPE"} on every descriptor of this process that is a
//                             socket connected to the daemon (its Unix socket at PATH, or
//                             127.0.0.1:PORT) and prints "fd N REPLY" for each, joined by " ; ",
//                             or "none"
//   spawn,OPERATION           starts OPERATION on a thread of its own and prints "started"
//   join                      waits for that thread and prints OPERATION's line
//   pause                     reads one line from standard input and prints "go"
//   fork ... endfork          prints "forked" and forks; the child runs the operations up to
//                             "endfork" and exits with status 0, while the parent waits for it
//                             (10 s at most) and prints, at "endfork", "exit N" or "hung"
//
// Prints one line per operation: the operation, ": ", the status, and for the get functions the
// error number and either the entry as getent prints it (SUCCESS) or whether the result and
// the buffer were left "untouched". Anything wrong with a result (a string outside the buffer, a
// byte written outside it, a misplaced member list, a changed errno) is added as "BAD:<what>".
// Exit status 1 when the module cannot be loaded or lacks an entry point, 2 on bad usage.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <nss.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using GetPwNam = nss_status (*)(const char*, passwd*, char*, size_t, int*);
using GetPwUid = nss_status (*)(uid_t, passwd*, char*, size_t, int*);
using GetPwEnt = nss_status (*)(passwd*, char*, size_t, int*);
using GetGrNam = nss_status (*)(const char*, group*, char*, size_t, int*);
using GetGrGid = nss_status (*)(gid_t, group*, char*, size_t, int*);
using GetGrEnt = nss_status (*)(group*, char*, size_t, int*);
using SetEnt = nss_status (*)(int);
using EndEnt = nss_status (*)();

struct EntryPoints {
  GetPwNam getpwnam_r;
  GetPwUid getpwuid_r;
  GetPwEnt getpwent_r;
  SetEnt setpwent;
  EndEnt endpwent;
  GetGrNam getgrnam_r;
  GetGrGid getgrgid_r;
  GetGrEnt getgrent_r;
  SetEnt setgrent;
  EndEnt endgrent;
};

constexpr unsigned char kFill = 0xA5;
constexpr std::size_t kGuard = 64;
constexpr std::size_t kLargestBuffer = 1 << 16;
// An errno value no entry point has a reason to produce: the entry points must leave errno
// itself as it was and report through their error-number pointer.
constexpr int kCallerErrno = EXDEV;

alignas(16) unsigned char arena[kGuard + 16 + kLargestBuffer + kGuard];

template <typename T> T symbol(void* module, const char* name) {
  void* address = ::dlsym(module, name);
  if (address == nullptr) {
    std::cerr << "missing entry point " << name << "\n";
    std::exit(1);
  }
  return reinterpret_cast<T>(address);
}

const char* statusName(nss_status status) {
  switch (status) {
  case NSS_STATUS_TRYAGAIN:
    return "TRYAGAIN";
  case NSS_STATUS_UNAVAIL:
    return "UNAVAIL";
  case NSS_STATUS_NOTFOUND:
    return "NOTFOUND";
  case NSS_STATUS_SUCCESS:
    return "SUCCESS";
  case NSS_STATUS_RETURN:
    return "RETURN";
  }
  return "?";
}

std::string errorName(int error) {
  switch (error) {
  case 0:
    return "0";
  case ENOENT:
    return "ENOENT";
  case ERANGE:
    return "ERANGE";
  default:
    return std::to_string(error);
  }
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> fields;
  std::stringstream stream(text);
  for (std::string field; std::getline(stream, field, ',');) {
    fields.push_back(field);
  }
  return fields;
}

// The caller's buffer for one call: SIZE bytes OFFSET bytes past a 16-byte boundary, with
// guard bytes on both sides; everything is filled with kFill first.
struct Buffer {
  char* data;
  std::size_t size;

  Buffer(std::size_t length, std::size_t offset) : size(length) {
    if (length > kLargestBuffer || offset >= 16) {
      std::cerr << "buffer too large or offset not below 16\n";
      std::exit(2);
    }
    std::memset(arena, kFill, sizeof(arena));
    data = reinterpret_cast<char*>(arena + kGuard + offset);
  }

  bool untouched() const {
    for (std::size_t i = 0; i < size; ++i) {
      if (static_cast<unsigned char>(data[i]) != kFill) {
        return false;
      }
    }
    return true;
  }

  // Whether every byte outside the buffer is as it was filled.
  bool guardsKept() const {
    const auto* begin = reinterpret_cast<unsigned char*>(data);
    for (const unsigned char* p = arena; p < arena + sizeof(arena); ++p) {
      if ((p < begin || p >= begin + size) && *p != kFill) {
        return false;
      }
    }
    return true;
  }

  bool holds(const void* address, std::size_t length) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return address != nullptr && at >= begin && at + length <= begin + size;
  }

  // A whole zero-terminated string inside the buffer.
  bool holdsString(const char* text) const {
    if (!holds(text, 1)) {
      return false;
    }
    const std::size_t room = size - static_cast<std::size_t>(text - data);
    return std::memchr(text, '\0', room) != nullptr;
  }
};

template <typename Result> Result filled() {
  Result result;
  std::memset(&result, kFill, sizeof(result));
  return result;
}

template <typename Result> bool sameBytes(const Result& a, const Result& b) {
  return std::memcmp(&a, &b, sizeof(Result)) == 0;
}

std::string describe(const passwd& pw, const Buffer& buffer) {
  std::string problems;
  for (const char* text : {pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell}) {
    if (!buffer.holdsString(text)) {
      return " BAD:string-outside-buffer";
    }
  }
  std::ostringstream line;
  line << pw.pw_name << ':' << pw.pw_passwd << ':' << pw.pw_uid << ':' << pw.pw_gid << ':'
       << pw.pw_gecos << ':' << pw.pw_dir << ':' << pw.pw_shell;
  return " " + line.str();
}

std::string describe(const group& gr, const Buffer& buffer) {
  for (const char* text : {gr.gr_name, gr.gr_passwd}) {
    if (!buffer.holdsString(text)) {
      return " BAD:string-outside-buffer";
    }
  }
  std::ostringstream line;
  line << ' ' << gr.gr_name << ':' << gr.gr_passwd << ':' << gr.gr_gid << ':';
  if (reinterpret_cast<std::uintptr_t>(gr.gr_mem) % alignof(char*) != 0) {
    line << " BAD:member-list-misaligned";
  } else if (!buffer.holds(gr.gr_mem, sizeof(char*))) {
    line << " BAD:member-list-outside-buffer";
  } else {
    for (char** member = gr.gr_mem; *member != nullptr; ++member) {
      if (!buffer.holdsString(*member)) {
        line << " BAD:member-outside-buffer";
        break;
      }
      line << (member == gr.gr_mem ? "" : ",") << *member;
      if (!buffer.holds(member + 1, sizeof(char*))) {
        line << " BAD:member-list-outside-buffer";
        break;
      }
    }
  }
  return line.str();
}

// Calls one get function with a fresh buffer and result and describes what came back.
template <typename Result, typename Call>
std::string get(const std::vector<std::string>& fields, std::size_t sizeField, Call&& call) {
  if (fields.size() != sizeField + 1 && fields.size() != sizeField + 2) {
    std::cerr << "bad operation\n";
    std::exit(2);
  }
  const std::size_t offset = fields.size() > sizeField + 1 ? std::stoul(fields[sizeField + 1]) : 0;
  Buffer buffer(std::stoul(fields[sizeField]), offset);
  Result result = filled<Result>();
  const Result before = result;
  int error = -1;
  errno = kCallerErrno;
  const nss_status status = call(&result, buffer.data, buffer.size, &error);
  const bool errnoKept = errno == kCallerErrno;

  std::string text = std::string(statusName(status)) + " " + errorName(error);
  if (status == NSS_STATUS_SUCCESS) {
    text += describe(result, buffer);
  } else {
    text += sameBytes(result, before) && buffer.untouched() ? " untouched" : " touched";
  }
  if (!buffer.guardsKept()) {
    text += " BAD:write-outside-buffer";
  }
  if (!errnoKept) {
    text += " BAD:errno-changed";
  }
  return text;
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Whether fd is a socket connected to the daemon: its Unix socket at path, or 127.0.0.1:port.
bool connectedToDaemon(int fd, const std::string& path, unsigned port) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return false;
  }
  if (peer.ss_family == AF_UNIX) {
    const auto* local = reinterpret_cast<const sockaddr_un*>(&peer);
    return path ==
           std::string(local->sun_path, ::strnlen(local->sun_path, sizeof(local->sun_path)));
  }
  if (peer.ss_family == AF_INET) {
    const auto* inet = reinterpret_cast<const sockaddr_in*>(&peer);
    return inet->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(inet->sin_port) == port;
  }
  return false;
}

std::vector<int> daemonConnections(const std::string& path, unsigned port) {
  std::vector<int> found;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    std::cerr << "cannot list /proc/self/fd\n";
    std::exit(1);
  }
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(folder) && connectedToDaemon(fd, path, port)) {
      found.push_back(fd);
    }
  }
  ::closedir(folder);
  return found;
}

// The reply to request on fd as received, or what came instead (within 10 s).
std::string exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::string("send failed: ") + std::strerror(errno);
  }
  std::string reply;
  char buffer[4096];
  while (!nlohmann::json::accept(reply)) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) {
      return "no reply";
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      return "closed";
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

std::string askInherited(const std::vector<std::string>& fields) {
  if (fields.size() != 4) {
    std::cerr << "bad operation\n";
    std::exit(2);
  }
  const auto request = nlohmann::json{{"type", fields[3]}}.dump();
  std::string text;
  for (const int fd : daemonConnections(fields[1], static_cast<unsigned>(std::stoul(fields[2])))) {
    text += (text.empty() ? "fd " : " ; fd ") + std::to_string(fd) + " " + exchange(fd, request);
  }
  return text.empty() ? "none" : text;
}

std::string takeUser(const std::vector<std::string>& fields) {
  if (fields.size() != 2) {
    std::cerr << "bad operation\n";
    std::exit(2);
  }
  const auto id = static_cast<uid_t>(std::stoul(fields[1]));
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
    return std::string("FAILED ") + std::strerror(errno);
  }
  return "uid " + std::to_string(::getuid());
}

std::string run(const EntryPoints& nss, const std::string& operation) {
  const auto fields = split(operation);
  const std::string& what = fields.empty() ? operation : fields[0];
  if (what == "pwnam" && fields.size() >= 2) {
    return get<passwd>(fields, 2, [&](passwd* r, char* b, size_t n, int* e) {
      return nss.getpwnam_r(fields[1].c_str(), r, b, n, e);
    });
  }
  if (what == "pwuid" && fields.size() >= 2) {
    const auto uid = static_cast<uid_t>(std::stoul(fields[1]));
    return get<passwd>(fields, 2, [&](passwd* r, char* b, size_t n, int* e) {
      return nss.getpwuid_r(uid, r, b, n, e);
    });
  }
  if (what == "pwent") {
    return get<passwd>(fields, 1, nss.getpwent_r);
  }
  if (what == "grnam" && fields.size() >= 2) {
    return get<group>(fields, 2, [&](group* r, char* b, size_t n, int* e) {
      return nss.getgrnam_r(fields[1].c_str(), r, b, n, e);
    });
  }
  if (what == "grgid" && fields.size() >= 2) {
    const auto gid = static_cast<gid_t>(std::stoul(fields[1]));
    return get<group>(fields, 2, [&](group* r, char* b, size_t n, int* e) {
      return nss.getgrgid_r(gid, r, b, n, e);
    });
  }
  if (what == "grent") {
    return get<group>(fields, 1, nss.getgrent_r);
  }
  if (what == "setpw") {
    return statusName(nss.setpwent(0));
  }
  if (what == "endpw") {
    return statusName(nss.endpwent());
  }
  if (what == "setgr") {
    return statusName(nss.setgrent(0));
  }
  if (what == "endgr") {
    return statusName(nss.endgrent());
  }
  if (what == "threads") {
    return std::to_string(threadCount());
  }
  if (what == "setuid") {
    return takeUser(fields);
  }
  if (what == "askinherited") {
    return askInherited(fields);
  }
  std::cerr << "unknown operation " << operation << "\n";
  std::exit(2);
}

// The child's exit status, or "hung" when it has not ended within 10 s (it is then killed).
std::string waitForChild(pid_t pid) {
  for (int waited = 0; waited < 1000; ++waited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return "hung";
}

void print(const std::string& operation, const std::string& text) {
  // Flushed at once, so that anything else written to standard output (which the module must
  // not do) shows up between the lines where it happened, and a child inherits nothing unsaid.
  std::cout << operation + ": " + text + "\n" << std::flush;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: nss_probe MODULE OPERATION...\n";
    return 2;
  }
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::cerr << "cannot load " << argv[1] << ": " << ::dlerror() << "\n";
    return 1;
  }
  const EntryPoints nss{
      symbol<GetPwNam>(module, "_nss_zeb_getpwnam_r"),
      symbol<GetPwUid>(module, "_nss_zeb_getpwuid_r"),
      symbol<GetPwEnt>(module, "_nss_zeb_getpwent_r"),
      symbol<SetEnt>(module, "_nss_zeb_setpwent"),
      symbol<EndEnt>(module, "_nss_zeb_endpwent"),
      symbol<GetGrNam>(module, "_nss_zeb_getgrnam_r"),
      symbol<GetGrGid>(module, "_nss_zeb_getgrgid_r"),
      symbol<GetGrEnt>(module, "_nss_zeb_getgrent_r"),
      symbol<SetEnt>(module, "_nss_zeb_setgrent"),
      symbol<EndEnt>(module, "_nss_zeb_endgrent"),
  };
  std::thread spawned;
  std::string spawnedLine;
  pid_t child = -1;
  for (int i = 2; i < argc; ++i) {
    const std::string operation = argv[i];
    if (operation.rfind("spawn,", 0) == 0) {
      spawned = std::thread(
          [&nss, &spawnedLine, inner = operation.substr(6)] { spawnedLine = run(nss, inner); });
      print(operation, "started");
    } else if (operation == "join") {
      spawned.join();
      print(operation, spawnedLine);
    } else if (operation == "pause") {
      std::string line;
      std::getline(std::cin, line);
      print(operation, "go");
    } else if (operation == "fork") {
      print(operation, "forked");
      child = ::fork();
      if (child < 0) {
        std::cerr << "fork failed\n";
        return 1;
      }
      if (child > 0) {
        while (i + 1 < argc && std::string(argv[i + 1]) != "endfork") {
          ++i;
        }
      }
    } else if (operation == "endfork") {
      if (child == 0) {
        ::_exit(0);
      }
      print(operation, waitForChild(child));
    } else {
      print(operation, run(nss, operation));
    }
  }
  if (spawned.joinable()) {
    spawned.join();
  }
  return 0;
}
