#pragma once
// The download manager's answer to a download call. Every key is written, optional ones as null; unknown keys are
// skipped on reading.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/download_records.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::downloads {

namespace response {
// What changed since the front-end last asked.
struct Updates {
  std::vector<DownloadView> entries;
  std::vector<std::string> removed;  // the ids of downloads that left the list
  DownloadCleanup cleanup;
  friend bool operator==(const Updates&, const Updates&) = default;
};
struct Page {
  std::vector<DownloadView> entries;
  std::optional<std::string> next;  // none on the last page
  bool supported = false;
  DownloadCleanup cleanup;
  friend bool operator==(const Page&, const Page&) = default;
};
struct Preferences {
  DownloadPreferences preferences;
  bool supported = false;
  bool site_downloads_require_confirmation = false;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};
struct Accepted {
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Applied {
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Error {
  DownloadError error = DownloadError::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace response

// Copied, moved, compared and destroyed out of line (download_records.cpp), like the call it answers.
using DownloadResponse = base::OutOfLineVariant<std::variant<response::Updates, response::Page, response::Preferences,
                                                             response::Accepted, response::Applied, response::Error>>;

namespace response {
// Beside the alternatives, where lookup through the union's type finds it.
NOMVEL_JSON_TYPE(DownloadResponse);
}  // namespace response

}  // namespace nomvel::core::downloads

// Compiled once, in download_records.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::downloads::DownloadResponse::Union>;
