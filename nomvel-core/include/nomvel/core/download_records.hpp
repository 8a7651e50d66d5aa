#pragma once
// What the download manager tells the front-end beside its download views: why a download or the background
// clean-up failed, and where that clean-up stands.

#include <cstdint>
#include <optional>

#include "nomvel/json/json.hpp"

namespace nomvel::core::downloads {

enum class DownloadError : std::uint8_t {
  Invalid,
  Unavailable,
  Unsupported,
  Capacity,
  Storage,
  Destination,
  Permission,
  Network,
  ConnectionLost,
  Timeout,
  Authentication,
  Certificate,
  Server,
  Source,
  FileBusy,
  FileTooLarge,
  Integrity,
  Runtime,
  DiskFull,
  Protection,
  MissingFile,
  ChangedFile,
  Cancelled,
};

// Also sent when no clean-up ever ran: then not running and without an error.
struct DownloadCleanup {
  bool running = false;
  std::optional<DownloadError> error;
  friend bool operator==(const DownloadCleanup&, const DownloadCleanup&) = default;
};

NOMVEL_JSON_TYPE(DownloadError);
NOMVEL_JSON_TYPE(DownloadCleanup);

}  // namespace nomvel::core::downloads
