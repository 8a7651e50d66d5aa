#pragma once
// Writing a file the person chose (an export, a desktop entry) so that a reader never sees it half written: the
// text goes to a new temporary file beside the target, is flushed to disk and then renamed over the target in one
// step, and the folder is flushed after it. On any failure before the rename the temporary file is removed and the
// target is left as it was. The sealed credential file is replaced the same way.

#include <expected>
#include <string>
#include <string_view>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform {

// The temporary file is ".tmp" followed by this many random letters and digits.
inline constexpr std::size_t kExportTemporaryLetters = 6;
// Names tried before giving up when each one is taken.
inline constexpr int kExportTemporaryTries = 16;
inline constexpr std::string_view kMissingExportDirectory = "missing export directory";
inline constexpr std::string_view kTooManyTemporaryFiles = "too many temporary files exist";

// Flushes the folder's entries (a rename into it, a new name) to disk; the folder is opened without following a
// final link.
std::expected<void, FsError> sync_directory(const std::string& path);

// Blocking. Fails with kMissingExportDirectory when `target` has no parent folder, kTooManyTemporaryFiles when
// every temporary name tried exists, otherwise with the system's own text.
std::expected<void, FsError> write_export_file(FileSystem& files, const std::string& target, std::string_view text);

}  // namespace nomvel::platform
