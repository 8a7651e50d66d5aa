/*
 * Turns an error value into fixed English text by using its number as an index into a table, so
 * the order of the texts must follow the order of the enumerators.
 */
#include "nomvel/private_fs/error.hpp"

#include <array>

namespace nomvel::private_fs {

std::string_view private_fs_error_text(PrivateFsError error) {
  // Too few texts would still compile and leave empty views at the end, so a new enumerator needs
  // its text here.
  static constexpr std::array<std::string_view, kPrivateFsErrorCount> kTexts = {
      "private filesystem node was not found",
      "private filesystem component is reserved by the namespace",
      "private filesystem path or node is unsafe",
      "private filesystem namespace lock is unavailable",
      "private filesystem byte bound was exceeded",
      "private filesystem publication destination already exists",
      "private filesystem capabilities belong to different namespaces",
      "private filesystem directory is not empty",
      "private filesystem namespace is in use",
      "private filesystem identity became ambiguous",
      "private filesystem mutation settlement is unknown",
      "private filesystem namespace is quarantined",
      "private filesystem primitive is unavailable on this platform",
      "private filesystem I/O failed",
  };
  const auto index = static_cast<std::size_t>(error);
  // A value outside the enumeration gets the I/O text.
  return index < kTexts.size() ? kTexts[index] : kTexts[static_cast<std::size_t>(PrivateFsError::Io)];
}

}  // namespace nomvel::private_fs
