#include "nomvel/core/download_records.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::core::downloads {

namespace {
constexpr std::string_view kModule = "nomvel_core::downloads";
}  // namespace

NOMVEL_JSON_TYPE(DownloadError) {
  using E = DownloadError;
  static const auto& decl = json::enumeration<E>(kModule, "DownloadError")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Invalid, "Invalid")
                                .value(E::Unavailable, "Unavailable")
                                .value(E::Unsupported, "Unsupported")
                                .value(E::Capacity, "Capacity")
                                .value(E::Storage, "Storage")
                                .value(E::Destination, "Destination")
                                .value(E::Permission, "Permission")
                                .value(E::Network, "Network")
                                .value(E::ConnectionLost, "ConnectionLost")
                                .value(E::Timeout, "Timeout")
                                .value(E::Authentication, "Authentication")
                                .value(E::Certificate, "Certificate")
                                .value(E::Server, "Server")
                                .value(E::Source, "Source")
                                .value(E::FileBusy, "FileBusy")
                                .value(E::FileTooLarge, "FileTooLarge")
                                .value(E::Integrity, "Integrity")
                                .value(E::Runtime, "Runtime")
                                .value(E::DiskFull, "DiskFull")
                                .value(E::Protection, "Protection")
                                .value(E::MissingFile, "MissingFile")
                                .value(E::ChangedFile, "ChangedFile")
                                .value(E::Cancelled, "Cancelled")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(DownloadCleanup) {
  static const auto& decl = json::record<DownloadCleanup>(kModule, "DownloadCleanup")
                                .field("running", &DownloadCleanup::running, json::required)
                                .field("error", &DownloadCleanup::error, json::null_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

}  // namespace nomvel::core::downloads
