#include "nomvel/core/download_records.hpp"

#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/download_response.hpp"

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::downloads {

namespace {
}  // namespace

NOMVEL_JSON_TYPE(DownloadError) {
  using E = DownloadError;
  static const auto& decl = json::enumeration<E>(modules::kDownloads, "DownloadError")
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
  static const auto& decl = json::record<DownloadCleanup>(modules::kDownloads, "DownloadCleanup")
                                .field("running", &DownloadCleanup::running, json::required)
                                .field("error", &DownloadCleanup::error, json::null_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

namespace response {

NOMVEL_JSON_TYPE(DownloadResponse) {
  static const auto& decl =
      json::tagged_union<DownloadResponse>(modules::kDownloads, "DownloadResponse", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Updates>("Updates", {},
                            json::fields<Updates>()
                                .field("entries", &Updates::entries, json::required)
                                .field("removed", &Updates::removed, json::required)
                                .field("cleanup", &Updates::cleanup, json::required)
                                .ignore_unknown_keys())
          .variant<Page>("Page", {},
                         json::fields<Page>()
                             .field("entries", &Page::entries, json::required)
                             .field("next", &Page::next, json::null_when_none)
                             .field("supported", &Page::supported, json::required)
                             .field("cleanup", &Page::cleanup, json::required)
                             .ignore_unknown_keys())
          .variant<Preferences>("Preferences", {},
                                json::fields<Preferences>()
                                    .field("preferences", &Preferences::preferences, json::required)
                                    .field("supported", &Preferences::supported, json::required)
                                    .field("site_downloads_require_confirmation",
                                           &Preferences::site_downloads_require_confirmation, json::required)
                                    .ignore_unknown_keys())
          .unit<Accepted>("Accepted")
          .unit<Applied>("Applied")
          .variant<Error>("Error", {},
                          json::fields<Error>().field("error", &Error::error, json::required).ignore_unknown_keys())
          .build();
  return decl;
}

}  // namespace response

}  // namespace nomvel::core::downloads

template class nomvel::base::OutOfLineVariant<nomvel::core::downloads::DownloadResponse::Union>;
