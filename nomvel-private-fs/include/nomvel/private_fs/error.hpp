#pragma once
// The one failure type of the private file system. Every value has one fixed text; callers log and show it
// unchanged.

#include <cstdint>
#include <string_view>

namespace nomvel::private_fs {

enum class PrivateFsError : std::uint8_t {
  NotFound = 0,
  ReservedComponent = 1,  // part of the type only: no operation raises it
  Unsafe = 2,
  LockUnavailable = 3,
  ByteBoundExceeded = 4,
  DestinationExists = 5,
  ForeignCapability = 6,  // part of the type only: no operation raises it
  DirectoryNotEmpty = 7,
  NamespaceInUse = 8,
  IdentityAmbiguous = 9,
  SettlementUnknown = 10,
  Quarantined = 11,
  Unsupported = 12,
  Io = 13,
};

inline constexpr std::size_t kPrivateFsErrorCount = 14;
// The byte that stands for success where a bare status byte is returned.
inline constexpr std::uint8_t kPrivateFsSuccess = 14;

// Every text begins "private filesystem ".
std::string_view private_fs_error_text(PrivateFsError error);

}  // namespace nomvel::private_fs
