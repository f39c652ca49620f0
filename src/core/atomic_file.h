// Replacing a file whole: readers see the old content or the new, never a mix, and a crash
// leaves one of the two on disk.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quorvex::agent {

// What an existing file's mode becomes: kept, or set to the given mode (for files whose readers
// insist on one, such as sssd.conf).
enum class ExistingMode { keep, set };

// Writes content to a temporary file in path's folder, flushes it to disk and renames it over
// path. An existing file keeps its owner, and its mode unless told otherwise; a new one gets mode
// and the caller's owner. Throws a runtime error naming path when any step fails, leaving no
// temporary file behind.
void replaceFile(const std::string& path, std::string_view content, mode_t mode,
                 ExistingMode existing = ExistingMode::keep);

} // namespace quorvex::agent
