#include "core/log.h"

#include "core/journal_stream.h"
#include "core/log_file.h"
#include "core/log_file_collector.h"
#include "local_client/text_file.h"

#include <boost/log/attributes/mutable_constant.hpp>
#include <boost/log/core.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <vector>

namespace quorvex::agent {

namespace logging = boost::log;

namespace {

constexpr std::uintmax_t kRotationSize = 1024 * 1024;
constexpr std::uintmax_t kMaxRotatedSize = 100 * 1024 * 1024;
constexpr std::uintmax_t kMinFreeSpace = 100 * 1024 * 1024;
constexpr auto kLogFileMode = std::filesystem::perms::owner_read |
                              std::filesystem::perms::owner_write |
                              std::filesystem::perms::group_read;
constexpr const char* kSeverityNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};
// The syslog priority the journal files each severity's lines at: trace and debug at debug (7),
// fatal at critical (2).
constexpr int kSyslogPriorities[] = {7, 7, 6, 4, 3, 2};

// Until setLogging runs nothing is written: a process that did not ask for the log (a
// login-stack module) must stay silent.
std::atomic<bool> configured{false};
// The configured level, checked before anything else: a statement below it (most trace lines on
// the request path) costs no lock, no allocation and no formatting.
std::atomic<int> threshold{static_cast<int>(Severity::info)};

// Where written lines go: the lines not yet written out, in the order they were logged by every
// thread, and the sinks. One lock guards all of it.
struct Sinks {
  std::mutex mutex;
  std::string pending;
  std::unique_ptr<detail::LogFile> file;
  bool console = false;
  // While standard output is the journal, the console gets the pending lines from here instead:
  // the same lines, each with its priority in front.
  bool journal = false;
  std::string journalPending;
};

Sinks& sinks() {
  // Never destroyed: a thread may log while the process exits.
  static auto* instance = new Sinks;
  return *instance;
}

// Writes the pending lines to each sink in one write; the lock is held.
void writePending(Sinks& out) {
  if (out.pending.empty()) {
    return;
  }
  if (out.file) {
    out.file->write(out.pending);
  }
  if (out.console) {
    writeAll(STDOUT_FILENO, out.journal ? out.journalPending : out.pending);
  }
  out.pending.clear();
  out.journalPending.clear();
}

// The attributes of the logging core that setGetAttr reaches; registered by setLogging.
struct StatementAttributes {
  logging::attributes::mutable_constant<std::string> file{""};
  logging::attributes::mutable_constant<int> line{0};
  logging::attributes::mutable_constant<std::string> func{""};
};

StatementAttributes& statementAttributes() {
  static auto* attributes = new StatementAttributes;
  return *attributes;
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

std::unique_ptr<detail::LogFile> openLogFile(const std::string& directory) {
  const std::filesystem::path dir(directory);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto active = dir / "zeb-agent.log";
  auto collector = boost::make_shared<detail::LogFileCollector>(dir, active.filename().string(),
                                                                kMaxRotatedSize, kMinFreeSpace);
  // The rotated files already there count towards the limits.
  collector->scan_for_files(logging::sinks::file::scan_matching, boost::filesystem::path(),
                            nullptr);
  restrictLogFiles(dir);
  return std::make_unique<detail::LogFile>(active, kLogFileMode, kRotationSize,
                                           std::move(collector));
}

// The local time of a line, "%Y-%m-%d_%H:%M:%S.%f": the part up to the seconds is formatted
// once a second per thread, the microseconds by hand.
void appendTimeStamp(std::string& line) {
  thread_local std::time_t second = -1;
  thread_local char formatted[32] = {};
  thread_local std::size_t length = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != second) {
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    length = std::strftime(formatted, sizeof(formatted), "%Y-%m-%d_%H:%M:%S.", &local);
    second = now.tv_sec;
  }
  line.append(formatted, length);
  char micros[6];
  long value = now.tv_nsec / 1000;
  for (int i = 5; i >= 0; --i) {
    micros[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  line.append(micros, sizeof(micros));
}

} // namespace

// A line being written: its text and the stream that appends to it, kept by the thread from one
// statement to the next so that neither is allocated again.
struct LogStatement::Line : private std::streambuf {
  std::string text;
  std::ostream stream{this};
  std::ios_base::fmtflags defaultFlags = stream.flags();
  Severity severity = Severity::info;

  // Starts a fresh line with the statement's prefix, the stream as a new one would be.
  void begin(Severity level, const char* func) {
    severity = level;
    text.clear();
    stream.clear();
    stream.flags(defaultFlags);
    stream.precision(6);
    stream.width(0);
    stream.fill(' ');
    appendTimeStamp(text);
    text += ": <";
    text += kSeverityNames[static_cast<int>(level)];
    text += "> (";
    text += func;
    text += ") ";
  }

private:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
};

namespace {

// The depth of LogBatch scopes on this thread.
thread_local int batchDepth = 0;
// The thread's lines, one per statement being written at once (a value streamed into a line
// may log too), and how many are in use.
thread_local std::vector<std::unique_ptr<LogStatement::Line>> threadLines;
thread_local std::size_t linesInUse = 0;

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
  threshold = static_cast<int>(severityFromName(level));
  auto core = logging::core::get();
  auto& attributes = statementAttributes();
  core->add_global_attribute("file", attributes.file);
  core->add_global_attribute("line", attributes.line);
  core->add_global_attribute("func", attributes.func);
  {
    auto& out = sinks();
    const std::lock_guard<std::mutex> lock(out.mutex);
    if (file) {
      out.file = openLogFile(directory);
    }
    out.console = console;
    out.journal = console && stdoutIsJournal();
  }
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

LogStatement::LogStatement(const char*, int, const char* func, Severity severity) {
  if (!configured || static_cast<int>(severity) < threshold) {
    return;
  }
  if (linesInUse == threadLines.size()) {
    threadLines.push_back(std::make_unique<Line>());
  }
  line_ = threadLines[linesInUse++].get();
  line_->begin(severity, func);
}

LogStatement::~LogStatement() {
  if (line_ == nullptr) {
    return;
  }
  line_->text.push_back('\n');
  {
    auto& out = sinks();
    const std::lock_guard<std::mutex> lock(out.mutex);
    out.pending += line_->text;
    if (out.journal) {
      appendWithPriority(out.journalPending, line_->text,
                         kSyslogPriorities[static_cast<int>(line_->severity)]);
    }
    if (batchDepth == 0) {
      writePending(out);
    }
  }
  --linesInUse;
}

std::ostream& LogStatement::stream() {
  return line_->stream;
}

void writeLogOut() {
  if (!configured) {
    return;
  }
  auto& out = sinks();
  const std::lock_guard<std::mutex> lock(out.mutex);
  writePending(out);
}

bool logLinesWaiting() {
  auto& out = sinks();
  const std::lock_guard<std::mutex> lock(out.mutex);
  return !out.pending.empty();
}

LogBatch::LogBatch() {
  ++batchDepth;
}

LogBatch::~LogBatch() {
  if (--batchDepth == 0) {
    writeLogOut();
  }
}

void print_json(const nlohmann::json& value) {
  LOG(trace) << value.dump(2);
}

} // namespace quorvex::agent
