#include "nomvel/platform/fs_error.hpp"

#include <cerrno>
#include <cstring>

namespace nomvel::platform {

namespace {

FsErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return FsErrorKind::not_found;
    case EEXIST: return FsErrorKind::already_exists;
    case ENOSPC:
    case EDQUOT: return FsErrorKind::storage_full;
    case EWOULDBLOCK: return FsErrorKind::would_block;
    default: return FsErrorKind::os;
  }
}

}  // namespace

FsError FsError::from_errno(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return FsError{kind_of_errno(code), code, std::string(text) + " (os error " + std::to_string(code) + ")"};
}

}  // namespace nomvel::platform
