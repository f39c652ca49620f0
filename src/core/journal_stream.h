// The journal as the daemon's standard output: systemd names the stream it connected a
// service's output to in JOURNAL_STREAM ("DEVICE:INODE"), and a line that begins with a syslog
// priority ("<3>") is filed at that priority, so that `journalctl -p err` finds the errors.
#pragma once

#include <string>
#include <string_view>

namespace quorvex::agent {

// Whether standard output is the stream JOURNAL_STREAM names (its device and inode, as fstat
// gives them; see sd-daemon(3)).
bool stdoutIsJournal();

// Appends text (lines ending in '\n') to out with "<PRIORITY>" before each line.
void appendWithPriority(std::string& out, std::string_view text, int priority);

} // namespace quorvex::agent
