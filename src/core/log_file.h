// The log's active file: text appended to it as it is handed over, one write each time, and the
// file rotated by size (moved aside through the collector, a fresh one opened) before a text
// that would take it past the rotation size. Failures to open or write drop the text: the log is
// never a reason for the daemon to stop. They are said once, on standard error (the journal,
// under systemd), when the file first cannot be written and again when it can.
//
// Not thread-safe: the log calls it under its own lock.
#pragma once

#include "core/log_file_collector.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvex::agent::detail {

class LogFile {
public:
  // The active file `active` (created with `mode` when missing, appended to otherwise), rotated
  // at rotationSize bytes into the collector.
  LogFile(std::filesystem::path active, std::filesystem::perms mode, std::uintmax_t rotationSize,
          boost::shared_ptr<LogFileCollector> collector);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write(std::string_view text);

private:
  void open();
  void rotate();
  // Says on standard error, once per episode, that the file cannot be written (errno's reason),
  // or that it can again.
  void failed();
  void succeeded();

  std::filesystem::path active_;
  std::filesystem::perms mode_;
  std::uintmax_t rotationSize_;
  boost::shared_ptr<LogFileCollector> collector_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
  bool failing_ = false;
};

} // namespace quorvex::agent::detail
