// The process-wide log: severities, the statement macro and the set-up of the sinks.
//
// A statement is written as   LOG(info) << "text" << value;
// Its line carries the time, the severity and the bare function name of the statement. A
// statement below the configured level costs one comparison. One that is written formats its
// line once, on a stream the thread keeps for it, and the line goes to the sinks in the same
// write as the lines logged with it (see LogBatch): no record objects, attribute copies or time
// formatting per sink.
#pragma once

#include "core/client_export.h"
#include "local_client/paths.h"

#include <nlohmann/json_fwd.hpp>

#include <ostream>
#include <string>

namespace quorvex::agent {

enum class Severity { trace = 0, debug, info, warning, error, fatal };

// Adds the file sink and/or the console sink at the given level ("trace" ... "fatal"; any other
// text means info). Called once per process. The directory is fixed in the daemon; tests pass
// their own.
void setLogging(bool file, bool console, std::string level,
                const std::string& directory = kLogDirectory);

// The threshold a level name selects (exact, case-sensitive; anything else is info).
Severity severityFromName(const std::string& level);

// Text after the last '/' or '\' of a path.
std::string pathToFilename(const std::string& path);

// Replaces the value of a process-wide log attribute ("file", "line", "func") and returns the
// value now held. Instantiated for std::string and int.
template <typename T> T setGetAttr(const char* name, T value);

// One log statement. Its line is written on a stream of the thread's own (one per nesting
// level: a value streamed into a line may log too), so it always carries its own statement's
// function, whatever other threads log meanwhile.
class ZEB_EXPORT LogStatement {
public:
  LogStatement(const char* file, int line, const char* func, Severity severity);
  ~LogStatement();
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;

  bool enabled() const { return line_ != nullptr; }
  std::ostream& stream();

  struct Line;

private:
  Line* line_ = nullptr;
};

// While one lives on a thread, the records that thread logs are written out together when the
// outermost one ends or writeLogOut() is called, rather than each at once: the request server's
// thread writes the lines of a request it answers in one go, just before the reply. Records of
// other threads are written at once, as always, and take any waiting ones with them.
class ZEB_EXPORT LogBatch {
public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

// Writes out every record logged so far, in a batch or not.
ZEB_EXPORT void writeLogOut();

// Logs a JSON value at trace, indented by two spaces.
void print_json(const nlohmann::json& value);

// Whether lines logged in a batch wait to be written out.
bool logLinesWaiting();

} // namespace quorvex::agent

#define LOG(severity)                                                                              \
  if (::quorvex::agent::LogStatement zeb_log_statement_{__FILE__, __LINE__, __func__,              \
                                                        ::quorvex::agent::Severity::severity};     \
      !zeb_log_statement_.enabled()) {                                                             \
  } else                                                                                           \
    zeb_log_statement_.stream()
