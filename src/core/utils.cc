/*
 * Reads facts about the host. The machine id and host name are read once and cached for the
 * process, each under its own mutex. The OS release and the addresses are read again on every
 * call. When the machine id or host name cannot be read, the process ends through fatalExit.
 */
#include "core/utils.h"

#include "core/log.h"
#include "local_client/text_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quorvex::agent {

namespace {

// Fills a process-wide cache once a reader succeeds; an empty result is not cached.
std::string cached(std::string& cache, std::mutex& mutex, std::string (*read)()) {
  // The reader runs with the lock held, so callers arriving together at first use read only once.
  // An empty result leaves the cache empty, so the next call reads again.
  std::lock_guard<std::mutex> lock(mutex);
  if (cache.empty()) {
    cache = read();
  }
  return cache;
}

std::string readHostname() {
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the name
  // ends with a zero byte even when it is cut short.
  char name[65] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    fatalExit("gethostname failed!");
  }
  return name;
}

} // namespace

void fatalExit(const std::string& text) {
  // Standard output is flushed first because _Exit runs no atexit handlers and flushes no stdio
  // buffers; otherwise earlier output could be lost or appear after this message.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

namespace detail {

std::string readMachineId(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fatalExit("/etc/mahcine-id open failed.");
  }
  // At most 32 bytes are read, so for a file holding a 32-character id and its newline, the
  // newline is not included.
  char buffer[32];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  if (n < 0) {
    fatalExit("/etc/mahcine-id read failed.");
  }
  // An empty file gives "", which cached() does not keep.
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string readOsVersion(const char* path) {
  std::ifstream file(path);
  if (!file) {
    LOG(trace) << path << " open failed.";
    return "Unknown";
  }
  static const std::string key = "VERSION_ID=";
  std::string result;
  for (std::string line; std::getline(file, line);) {
    // The key itself, not a longer key ending in it ("SYSEXT_VERSION_ID=") or a comment.
    if (line.rfind(key, 0) != 0) {
      continue;
    }
    std::string value = line.substr(key.size());
    // Drop the enclosing quotes: the first and the last character.
    result = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
    break;
  }
  LOG(trace) << "osversion : " << result;
  return result;
}

} // namespace detail

std::string get_machine_id() {
  static std::string cache;
  static std::mutex mutex;
  // The lambda captures nothing, so it converts to the function pointer that cached() takes.
  return cached(cache, mutex, [] { return detail::readMachineId("/etc/machine-id"); });
}

std::string get_hostname() {
  static std::string cache;
  static std::mutex mutex;
  return cached(cache, mutex, readHostname);
}

std::string get_osversion() {
  return detail::readOsVersion("/etc/os-release");
}

std::string get_hostip() {
  ifaddrs* list = nullptr;
  std::string result;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      // Skips entries with no address, or whose address is not IPv4 (IPv6, for example).
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) {
        continue;
      }
      char text[INET_ADDRSTRLEN] = {};
      const auto* addr = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      // Loopback addresses are dropped: with lo and two IPv4 interfaces, the result is the two
      // addresses joined by one space.
      if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) == nullptr ||
          std::string(text).rfind("127.", 0) == 0) {
        continue;
      }
      result += (result.empty() ? "" : " ") + std::string(text);
    }
    // Freed only when getifaddrs succeeded; on failure there is no list to free.
    freeifaddrs(list);
  }
  return result.empty() ? "Unkown IP" : result;
}

} // namespace quorvex::agent
