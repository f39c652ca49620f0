// What one log line costs the thread that writes it, with the sinks the daemon uses: the file
// (in a temporary folder) and, when asked, standard output (sent to /dev/null). Lines are written
// as the request server's thread writes a request's lines, in batches of ten written out
// together, and one by one; a trace line below the level (info) is timed too. Figures only:
//
//   build/tests/log_bench [--console] [--lines 200000]
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quorvex::agent::LogBatch;

constexpr int kBatch = 10;
constexpr int kRounds = 5;

// A request server's kind of line: a fixed text and a value or two.
void typicalLine(int i) {
  LOG(info) << "BoostService Session received msg[type]: \"Lookup\" for request " << i;
}

void belowTheLevel(int i) {
  LOG(trace) << "never written " << i;
}

template <typename Write> double nanosecondsPerLine(int lines, Write write) {
  std::vector<double> rounds;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    write(lines);
    rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                     lines);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  bool console = false;
  int lines = 200000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--console") {
      console = true;
    } else if (arg == "--lines" && i + 1 < argc) {
      lines = std::max(kBatch, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: log_bench [--console] [--lines N]\n");
      return 2;
    }
  }
  char pattern[] = "/tmp/zeb-log-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const std::string directory = pattern;
  // The figures go to the real standard output; the console sink writes to /dev/null.
  const int out = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);

  quorvex::agent::setLogging(true, console, "info", directory);
  const double batched = nanosecondsPerLine(lines, [](int n) {
    for (int i = 0; i < n; i += kBatch) {
      const LogBatch batch;
      for (int j = 0; j < kBatch; ++j) {
        typicalLine(i + j);
      }
    }
  });
  const double alone = nanosecondsPerLine(lines / kBatch, [](int n) {
    for (int i = 0; i < n; ++i) {
      typicalLine(i);
    }
  });
  const double below = nanosecondsPerLine(lines, [](int n) {
    for (int i = 0; i < n; ++i) {
      belowTheLevel(i);
    }
  });

  std::error_code ec;
  std::filesystem::remove_all(directory, ec);
  char text[256];
  const int length =
      std::snprintf(text, sizeof(text),
                    "file%s: %.0f ns a line in batches of %d, %.0f ns a line "
                    "alone; %.1f ns a line below the level\n",
                    console ? " and standard output" : "", batched, kBatch, alone, below);
  (void)!::write(out, text, static_cast<std::size_t>(length));
  return 0;
}
