#include "cli/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace quorvex::zebctl {

namespace {

// The terminal settings to put back if a signal ends the program while echo is off.
termios savedTerminal{};
volatile sig_atomic_t echoIsOff = 0;

void restoreTerminalAndStop(int number) {
  if (echoIsOff) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  }
  ::signal(number, SIG_DFL);
  ::raise(number);
}

// One line from standard input, without its line end; nullopt at the end of input.
std::optional<std::string> readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

} // namespace

std::optional<std::string> readPassword(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    return readLine();
  }
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::signal(number, restoreTerminalAndStop);
  }
  echoIsOff = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  // Asked only once echo is off, so an answer typed right after the prompt is neither shown
  // nor flushed away.
  std::cerr << prompt << std::flush;
  auto password = readLine();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  echoIsOff = 0;
  return password;
}

} // namespace quorvex::zebctl
