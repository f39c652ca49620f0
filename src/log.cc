#include "log.h"

#include "detail/log_file_collector.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/mutable_constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace quorvex::agent {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;
using trivial_level = logging::trivial::severity_level;

namespace {

constexpr std::uintmax_t kRotationSize = 1024 * 1024;
constexpr std::uintmax_t kMaxRotatedSize = 100 * 1024 * 1024;
constexpr std::uintmax_t kMinFreeSpace = 100 * 1024 * 1024;
constexpr auto kLogFileMode = std::filesystem::perms::owner_read |
                              std::filesystem::perms::owner_write |
                              std::filesystem::perms::group_read;

// Until setLogging runs nothing is written: the library's default sink would print to the
// console of whatever process loaded us (a login-stack module must stay silent).
std::atomic<bool> configured{false};
// The configured level, checked before anything else: a statement below it (most trace lines on
// the request path) costs no lock, no allocation and no attribute update.
std::atomic<int> threshold{static_cast<int>(Severity::info)};

// Held from setting the three attributes to opening the record (see LogStatement).
std::mutex& statementMutex() {
  static std::mutex mutex;
  return mutex;
}

// The attributes every statement sets, held here: a statement sets them directly instead of
// finding them in a copy of the global attribute set (three copies per statement otherwise).
struct StatementAttributes {
  logging::attributes::mutable_constant<std::string> file{""};
  logging::attributes::mutable_constant<int> line{0};
  logging::attributes::mutable_constant<std::string> func{""};
};

StatementAttributes& statementAttributes() {
  static auto* attributes = new StatementAttributes;
  return *attributes;
}

logging::sources::severity_logger_mt<trivial_level>& logger() {
  return logging::trivial::logger::get();
}

logging::formatter lineFormat() {
  return expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                          "%Y-%m-%d_%H:%M:%S.%f")
                      << ": <" << logging::trivial::severity << "> ("
                      << expr::attr<std::string>("func") << ") " << expr::smessage;
}

void restrictLogFiles(const std::filesystem::path& directory) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.is_regular_file(ec) &&
        entry.path().filename().string().rfind("zeb-agent.log", 0) == 0) {
      std::filesystem::permissions(entry.path(), kLogFileMode, ec);
    }
  }
}

void addFileSink(const std::string& directory) {
  const std::filesystem::path dir(directory);
  const auto active = dir / "zeb-agent.log";
  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = active.string(),
      keywords::open_mode = std::ios_base::out | std::ios_base::app,
      // Written out by the statements themselves (see LogBatch), not record by record here.
      keywords::rotation_size = kRotationSize, keywords::auto_flush = false,
      // The daemon is only ever killed; rotating at an orderly exit (a failed start) would move
      // the active file aside and break appending across restarts.
      keywords::enable_final_rotation = false);
  backend->set_file_collector(boost::make_shared<detail::LogFileCollector>(
      dir, active.filename().string(), kMaxRotatedSize, kMinFreeSpace));
  backend->scan_for_files();
  // A freshly created active file gets the log's mode, not the umask's.
  backend->set_open_handler([active](std::ostream&) {
    std::error_code ec;
    std::filesystem::permissions(active, kLogFileMode, ec);
  });
  restrictLogFiles(dir);

  auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
  sink->set_formatter(lineFormat());
  logging::core::get()->add_sink(sink);
}

void addConsoleSink() {
  auto backend = boost::make_shared<sinks::text_ostream_backend>();
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));
  // Standard output is a pipe to the journal when the daemon runs as a service, and the daemon
  // is only ever killed: every statement (or batch of them) is written out before it ends.
  backend->auto_flush(false);
  auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
  sink->set_formatter(lineFormat());
  logging::core::get()->add_sink(sink);
}

} // namespace

Severity severityFromName(const std::string& level) {
  static const std::pair<const char*, Severity> names[] = {
      {"trace", Severity::trace},     {"debug", Severity::debug}, {"info", Severity::info},
      {"warning", Severity::warning}, {"error", Severity::error}, {"fatal", Severity::fatal}};
  for (const auto& [name, severity] : names) {
    if (level == name) {
      return severity;
    }
  }
  return Severity::info;
}

void setLogging(bool file, bool console, std::string level, const std::string& directory) {
  auto core = logging::core::get();
  const auto severity = severityFromName(level);
  threshold = static_cast<int>(severity);
  core->set_filter(logging::trivial::severity >= static_cast<trivial_level>(severity));

  auto& attributes = statementAttributes();
  core->add_global_attribute("file", attributes.file);
  core->add_global_attribute("line", attributes.line);
  core->add_global_attribute("func", attributes.func);

  if (file) {
    addFileSink(directory);
  }
  if (console) {
    addConsoleSink();
  }
  logging::add_common_attributes();
  configured = file || console;
}

std::string pathToFilename(const std::string& path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

template <typename T> T setGetAttr(const char* name, T value) {
  auto attrs = logging::core::get()->get_global_attributes();
  auto it = attrs.find(name);
  if (it == attrs.end()) {
    return value;
  }
  auto attr = logging::attribute_cast<logging::attributes::mutable_constant<T>>(it->second);
  if (!attr) {
    return value;
  }
  attr.set(std::move(value));
  return attr.get();
}

template std::string setGetAttr<std::string>(const char*, std::string);
template int setGetAttr<int>(const char*, int);

struct LogStatement::Impl {
  logging::record record;
  logging::record_ostream stream;
  explicit Impl(logging::record&& rec) : record(std::move(rec)), stream(record) {}
};

LogStatement::LogStatement(const char* file, int line, const char* func, Severity severity) {
  if (!configured || static_cast<int>(severity) < threshold) {
    return;
  }
  std::lock_guard<std::mutex> lock(statementMutex());
  auto& attributes = statementAttributes();
  attributes.file.set(pathToFilename(file));
  attributes.line.set(line);
  attributes.func.set(func);
  auto record = logger().open_record(keywords::severity = static_cast<trivial_level>(severity));
  if (record) {
    impl_ = std::make_unique<Impl>(std::move(record));
  }
}

namespace {

// The depth of LogBatch scopes on this thread.
thread_local int batchDepth = 0;

} // namespace

void writeLogOut() {
  if (configured) {
    logging::core::get()->flush();
  }
}

LogStatement::~LogStatement() {
  if (impl_) {
    impl_->stream.flush();
    logger().push_record(std::move(impl_->stream.get_record()));
    if (batchDepth == 0) {
      writeLogOut();
    }
  }
}

LogBatch::LogBatch() {
  ++batchDepth;
}

LogBatch::~LogBatch() {
  if (--batchDepth == 0) {
    writeLogOut();
  }
}

std::ostream& LogStatement::stream() {
  return impl_->stream.stream();
}

} // namespace quorvex::agent
