/*
 * Chooses the path of the metrics file and rewrites the file on a thread of its own.
 * configuredPath checks the setting through refusal(). The constructor starts run(), which calls
 * tick() and then waits on stop_ for interval_ after an attempted write, or for folderCheck_ when
 * the folder is missing. The destructor sets stopping_ under mutex_ and wakes the thread.
 */
#include "core/metrics_file.h"

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/settings.h"
#include "local_client/setting_keys.h"
#include "local_client/text_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace quorvex::agent {

namespace {

namespace fs = std::filesystem;

// Read by the node exporter, which runs as a user of its own.
constexpr mode_t kMetricsMode = 0644;

bool under(const fs::path& path, const fs::path& top) {
  // Paths are compared element by element, so /proc/1/x is under /proc while /process is not.
  const auto [end, ignored] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
  return end == top.end();
}

// Why the folder cannot hold the file: it is not the folder it is named (a symbolic link on the
// way leads elsewhere).
std::optional<std::string> folderRefusal(const fs::path& folder) {
  std::error_code error;
  // weakly_canonical resolves symbolic links on the existing part of the path. Any difference from
  // the already normal folder means a link leads elsewhere.
  const auto real = fs::weakly_canonical(folder, error);
  if (error) {
    return "its folder cannot be resolved: " + error.message();
  }
  if (real != folder) {
    return "its folder leads to " + real.string();
  }
  return std::nullopt;
}

bool folderExists(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::optional<std::string> MetricsFile::refusal(const std::string& path) {
  const fs::path named(path);
  if (!named.is_absolute()) {
    return std::string("is not an absolute path");
  }
  // lexically_normal folds ".." before the /proc test, so /var/../proc/x is tested as /proc/x.
  const auto normal = named.lexically_normal();
  // A path ending in a separator, such as /var/lib/, has no filename.
  if (!normal.has_filename()) {
    return std::string("names no file");
  }
  if (under(normal, "/proc") || under(normal, "/sys")) {
    return std::string("is under /proc or /sys");
  }
  return folderRefusal(normal.parent_path());
}

std::string MetricsFile::configuredPath(const Settings& settings) {
  const auto value = settings.getSetting(setting::MetricsFile);
  if (value.is_null()) {
    return kDefaultPath;
  }
  std::string why;
  if (!value.is_string()) {
    why = "has the wrong type";
  } else if (value.get<std::string>().empty()) {
    // An empty string turns the file off, and the constructor then starts no thread.
    return "";
  } else if (const auto refused = refusal(value.get<std::string>())) {
    why = *refused;
  } else {
    return value.get<std::string>();
  }
  LOG(warning) << "configuration key " << setting::MetricsFile << " " << why
               << ", using the default";
  return kDefaultPath;
}

MetricsFile::MetricsFile(std::string path, std::function<std::string()> text,
                         std::chrono::milliseconds interval, std::chrono::milliseconds folderCheck)
    : path_(fs::path(path).lexically_normal().string()), text_(std::move(text)),
      interval_(interval), folderCheck_(folderCheck) {
  if (!path.empty()) {
    thread_ = std::thread([this] { run(); });
  }
}

MetricsFile::~MetricsFile() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is set under the lock so that run() cannot test it just before waiting and then
    // miss the notification.
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void MetricsFile::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The lock is released during tick() so the destructor never waits on it for a write. The
    // wait's predicate then ends the loop at once.
    lock.unlock();
    const auto next = tick() ? interval_ : folderCheck_;
    lock.lock();
    stop_.wait_for(lock, next, [this] { return stopping_; });
  }
}

bool MetricsFile::tick() {
  const auto folder = folderOf(path_);
  // A missing folder is silent and selects the longer folderCheck_ delay.
  if (!folderExists(folder)) {
    return false;
  }
  try {
    // The folder is checked again at each write, not only when the setting was read.
    if (const auto refused = folderRefusal(folder)) {
      throw std::runtime_error("cannot write " + path_ + ": " + *refused);
    }
    replaceFile(path_, text_(), kMetricsMode);
  } catch (const std::exception& e) {
    // Only the first failure of a run is logged. failing_ holds the reason until a write succeeds.
    if (!failing_) {
      LOG(warning) << "the metrics file is not written: " << e.what()
                   << "; it is tried again at each update";
    }
    failing_ = e.what();
    // A failed write still returns true, so the retry comes after interval_ rather than
    // folderCheck_.
    return true;
  }
  if (failing_) {
    LOG(info) << "the metrics file " << path_ << " is written again";
    failing_.reset();
  }
  return true;
}

} // namespace quorvex::agent
