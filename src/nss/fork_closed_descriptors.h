// Descriptors a forked child must not keep.
#pragma once

namespace quorvex::agent {

// The module's connections to the daemon, which the daemon authorised as this process's user
// when it accepted them: a child of a root process that then takes another uid could still
// write root's requests on a copy. A pthread_atfork child handler closes the child's copy of
// every registered descriptor; the parent's stay open. (Each is also close-on-exec, so no
// program a process runs keeps one either.)
class ForkClosedDescriptors {
public:
  // Registers fd until it is closed by close(); the fork handlers are installed on the first call.
  static void add(int fd);
  // Unregisters fd and closes it at once: no fork falls between, to leave a child a copy nobody
  // knows of, or to have the child close a number reused meanwhile. A negative fd is ignored.
  static void close(int fd);
};

} // namespace quorvex::agent
