/*
 * Holds the help text that zebctl prints for --help and after every usage error. It is one raw
 * string literal, so its line breaks and column alignment are printed exactly as written, and the
 * description column must be kept aligned by hand when a line is edited.
 */
#include "cli/usage_error.h"

namespace quorvex::zebctl {

// Only a reader ever sees this text; no code reads it to dispatch. Adding or renaming a command in
// buildRequest or run therefore needs a matching edit here. The exit statuses listed are plain
// text and are not taken from the kSucceeded or kUsage constants that main returns.
const char* const kUsageText = R"(usage: zebctl COMMAND [ARGUMENT...]

Sends one request to the zeb-agent daemon on 127.0.0.1:8549 and prints its answer.

commands:
  join DOMAIN USER     join this machine to DOMAIN with the domain administrator USER; the
                       password is asked for on the terminal, or read as one line from
                       standard input when that is not a terminal
  leave                leave the domain
  lookup NAME|UID      look up a domain user by name, or by uid when the argument is all digits
  update               download pending operating-system updates
  install PACKAGE...   install Debian packages
  send JSON            send JSON as the request and print the reply
  status [--json]      show the domain, since when the machine is joined, the backend link and
                       since when it is up or down, whether the identity server is reachable,
                       the cached users, the users locked out offline, the daemon's version and
                       its health (look-ups by source and their latency, sign-ins by outcome,
                       link drops, pushed messages, store writes); with --json as one JSON
                       object on one line
  users [--json]       list the cached domain users, one line each: name, uid, gid, when the
                       backend last confirmed the record, the age of the offline verifier,
                       failed offline sign-ins in a row and any lock-out; with --json as one
                       JSON object on one line
  forget USER@DOMAIN   forget a cached user: record, offline verifier and failed sign-ins, here
                       and in sssd's cache
  check                check the login stack as installed (sssd, the name service, the PAM
                       stacks, the domain group and how fast it is answered, the daemon), one
                       line per step
  --help               show this text
  --version            show the version

exit status: 0 done, 1 the daemon answered with a failure or gave no usable reply, or a check
failed, 2 usage error, 3 the daemon is not running, 4 the daemon refuses this user (run as root)
)";

} // namespace quorvex::zebctl
