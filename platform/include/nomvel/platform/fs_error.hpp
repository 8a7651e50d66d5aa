#pragma once
// The one failure type of the file-system and key-store stand-ins: a kind the callers branch on and a message they
// pass on unchanged. Errors that come from the kernel keep their errno so that a caller can tell, for instance, a
// lock held elsewhere (EWOULDBLOCK) from every other failure.

#include <string>
#include <string_view>

namespace nomvel::platform {

enum class FsErrorKind : unsigned char {
  not_found,
  invalid_input,
  invalid_data,
  already_exists,
  storage_full,
  would_block,
  other,
  os,  // any other operating-system error; `os_code` holds it
};

struct FsError {
  FsErrorKind kind = FsErrorKind::other;
  int os_code = 0;  // errno, or 0 when the error did not come from the operating system
  std::string message;

  static FsError make(FsErrorKind kind, std::string message) { return FsError{kind, 0, std::move(message)}; }
  // The kernel's own text followed by " (os error N)"; the kind follows the errno where one fits.
  static FsError from_errno(int code);

  friend bool operator==(const FsError&, const FsError&) = default;
};

}  // namespace nomvel::platform
