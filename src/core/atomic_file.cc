#include "core/atomic_file.h"

#include "local_client/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorvex::agent {

namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

// The rename is only durable once the folder's entry is on disk too.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

} // namespace

void replaceFile(const std::string& path, std::string_view content, mode_t mode,
                 ExistingMode existing) {
  struct stat current {};
  const bool exists = ::stat(path.c_str(), &current) == 0;
  // mkstemp's name ends in six random letters: no configuration folder reads such a name as one
  // of its own files (sssd and polkit read "*.conf").
  std::string temporary = path + ".zeb-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    fail(path, errno);
  }
  if (exists && existing == ExistingMode::keep) {
    mode = current.st_mode & 07777;
  }
  bool ok = ::fchmod(fd, mode) == 0 &&
            (!exists || ::fchown(fd, current.st_uid, current.st_gid) == 0) &&
            writeAll(fd, content) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    fail(path, error);
  }
  syncFolder(folderOf(path));
}

} // namespace quorvex::agent
