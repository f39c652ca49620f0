// The metrics file for the node exporter's textfile collector ("METRICS_FILE", default
// /var/lib/prometheus/node-exporter/zeb-agent.prom; "" turns it off): replaced whole every 15 s
// while its folder exists (written aside, flushed, renamed over). Without the folder nothing is
// written and nothing is said, and the folder is looked for again every 5 minutes, so a daemon
// on a machine without a node exporter hardly wakes for it. A folder that cannot be written is
// said once at warning, and once at info when it can be again; the daemon goes on either way.
// The writes run on a thread of their own, which sleeps between them.
#pragma once

#include "core/client_export.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvex::agent {

class Settings;

class ZEB_EXPORT MetricsFile {
public:
  static constexpr const char* kDefaultPath = "/var/lib/prometheus/node-exporter/zeb-agent.prom";
  static constexpr std::chrono::seconds kInterval{15};
  static constexpr std::chrono::seconds kFolderCheckInterval{300};

  // The file "METRICS_FILE" names: the default when the key is absent, "" when it is "" (off).
  // A value that is no string, no absolute path, a path under /proc or /sys, or one whose folder
  // leads elsewhere (a symbolic link on its way) is refused with one warning, and the default
  // used.
  static std::string configuredPath(const Settings& settings);
  // Why `path` cannot be the metrics file; nullopt when it can.
  static std::optional<std::string> refusal(const std::string& path);

  // Writes text() to path now and every `interval` while its folder exists, looking for a
  // missing folder every `folderCheck`; an empty path writes nothing and starts no thread.
  MetricsFile(std::string path, std::function<std::string()> text,
              std::chrono::milliseconds interval = kInterval,
              std::chrono::milliseconds folderCheck = kFolderCheckInterval);
  // Stops the thread (a write under way ends first).
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

private:
  // One tick: false when the folder is missing (nothing written, nothing said).
  bool tick();
  void run();

  const std::string path_;
  std::function<std::string()> text_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds folderCheck_;
  // Why the last write failed, while writes fail.
  std::optional<std::string> failing_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace quorvex::agent
