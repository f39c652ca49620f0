/*
 * Renames a rotated log file to the next numbered name beside it. It then hands the file to a
 * Boost.Log file collector built with the size and free-space limits, which enforces them.
 * scan_for_files registers the numbered files already present with those same limits.
 */
#include "core/log_file_collector.h"

#include <cerrno>
#include <system_error>

namespace quorvex::agent::detail {

namespace sinks = boost::log::sinks;

LogFileCollector::LogFileCollector(std::filesystem::path directory, std::string activeName,
                                   std::uintmax_t maxSize, std::uintmax_t minFreeSpace)
    : directory_(std::move(directory)), activeName_(std::move(activeName)),
      limits_(sinks::file::make_collector(boost::log::keywords::target = directory_.string(),
                                          boost::log::keywords::max_size = maxSize,
                                          boost::log::keywords::min_free_space = minFreeSpace)) {}

// Example: with log.0 and log.7 in the directory, this returns 8. A directory that cannot be
// listed leaves the loop empty, and the result is 0.
unsigned long LogFileCollector::nextNumber() const {
  const std::string prefix = activeName_ + ".";
  unsigned long next = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    const auto name = entry.path().filename().string();
    // This skips the bare prefix, names with another start, and any suffix with a non-digit, such
    // as log.3.gz.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      continue;
    }
    try {
      next = std::max(next, std::stoul(name.substr(prefix.size())) + 1);
    } catch (const std::exception&) {
      continue; // a number too large to count on from
    }
  }
  return next;
}

void LogFileCollector::store_file(const boost::filesystem::path& src) {
  const auto target = directory_ / (activeName_ + "." + std::to_string(nextNumber()));
  std::error_code ec;
  std::filesystem::rename(src.string(), target, ec);
  // If the rename fails, the file is registered under its old path, so the limits still account
  // for it.
  limits_->store_file(ec ? src : boost::filesystem::path(target.string()));
}

std::uintmax_t LogFileCollector::scan_for_files(sinks::file::scan_method,
                                                const boost::filesystem::path&, unsigned int*) {
  // The %N placeholder makes the scan match only the active name followed by a number.
  return limits_->scan_for_files(sinks::file::scan_matching,
                                 (directory_ / (activeName_ + ".%N")).string(), nullptr);
}

} // namespace quorvex::agent::detail
