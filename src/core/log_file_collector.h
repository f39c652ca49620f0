// Where the log's active file goes when it is rotated: renamed to "<name>.<N>" in its own
// directory, N counting on from the highest number already there (0 on a fresh directory), and
// the rotated files kept within the size and free-space limits.
#pragma once

#include <boost/log/sinks/text_file_backend.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvex::agent::detail {

class LogFileCollector : public boost::log::sinks::file::collector {
public:
  LogFileCollector(std::filesystem::path directory, std::string activeName, std::uintmax_t maxSize,
                   std::uintmax_t minFreeSpace);

  void store_file(const boost::filesystem::path& src) override;
  // Registers the rotated files already in the directory, so that they count towards the
  // limits. The pattern and counter of the backend are not used: rotated names have their own.
  std::uintmax_t scan_for_files(boost::log::sinks::file::scan_method method,
                                const boost::filesystem::path& pattern,
                                unsigned int* counter) override;

  // The number the next rotated file gets.
  unsigned long nextNumber() const;

private:
  std::filesystem::path directory_;
  std::string activeName_;
  boost::shared_ptr<boost::log::sinks::file::collector> limits_;
};

} // namespace quorvex::agent::detail
