// zebctl's exit statuses, as its usage text lists them.
#pragma once

namespace quorvex::zebctl {

enum ExitStatus : int {
  kSucceeded = 0,
  kFailed = 1,
  kUsage = 2,
  kNoDaemon = 3,
  kRefused = 4,
};

} // namespace quorvex::zebctl
