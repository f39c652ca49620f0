/*
 * Appends text to the active log file through a raw descriptor and counts its size. A text that
 * would take the file past rotationSize_ first makes the collector move the file aside, and the
 * same write then opens a fresh file. Failures to open or write drop the text and are reported on
 * standard error once per run of failures.
 */
#include "core/log_file.h"

#include "local_client/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvex::agent::detail {

LogFile::LogFile(std::filesystem::path active, std::filesystem::perms mode,
                 std::uintmax_t rotationSize, boost::shared_ptr<LogFileCollector> collector)
    : active_(std::move(active)), mode_(mode), rotationSize_(rotationSize),
      collector_(std::move(collector)) {
  open();
}

LogFile::~LogFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void LogFile::write(std::string_view text) {
  // The size_ > 0 test stops a text larger than rotationSize_ from rotating an empty file on every
  // write, so such a text goes into the fresh file whole. Example: rotationSize_ 100, size_ 90,
  // text 20 gives 110 > 100, so the file is rotated first.
  if (fd_ >= 0 && size_ > 0 && size_ + text.size() > rotationSize_) {
    rotate();
  }
  // This runs after a rotation or after an earlier failed open, so each write tries the open
  // again.
  if (fd_ < 0) {
    open();
    if (fd_ < 0) {
      failed();
      return;
    }
  }
  // A failed write leaves the count short at worst: the file is then rotated a little late.
  if (writeAll(fd_, text)) {
    size_ += text.size();
    succeeded();
  } else {
    failed();
  }
}

void LogFile::failed() {
  if (failing_) {
    return;
  }
  failing_ = true;
  const std::string line = "zeb-agent: the log file " + active_.string() +
                           " cannot be written: " + std::strerror(errno) +
                           "; its lines are lost until it can\n";
  writeAll(STDERR_FILENO, line);
}

void LogFile::succeeded() {
  if (!failing_) {
    return;
  }
  failing_ = false;
  const std::string line = "zeb-agent: the log file " + active_.string() + " is written again\n";
  writeAll(STDERR_FILENO, line);
}

void LogFile::open() {
  std::error_code ec;
  std::filesystem::create_directories(active_.parent_path(), ec);
  const auto mode = static_cast<mode_t>(mode_);
  // O_APPEND puts every write at the end of the file, and O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  fd_ = ::open(active_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd_ < 0) {
    return;
  }
  // A fresh file gets the log's mode whatever the umask; an existing one is tightened.
  ::fchmod(fd_, mode);
  struct stat st {};
  // An existing file's length counts toward rotation; if fstat fails, the count starts at 0.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

void LogFile::rotate() {
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  // After the rename, the next open in write() creates active_ anew.
  collector_->store_file(boost::filesystem::path(active_.string()));
}

} // namespace quorvex::agent::detail
