#pragma once
// What the engine and the store are asked when browsing data is cleared, and how each part reports back: a status
// byte, 5 done, 6 done but partly (something may remain), any other value a failure code in the order of the
// front-end's browsing-data errors (0 invalid, 1 unavailable, 2 capacity, 3 failed, 4 private).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/ipc/data_replies.hpp"

namespace nomvel::app {

inline constexpr std::uint8_t kBrowsingDataInvalid = 0;
inline constexpr std::uint8_t kBrowsingDataUnavailable = 1;
inline constexpr std::uint8_t kBrowsingDataFailed = 3;
inline constexpr std::uint8_t kBrowsingDataPrivate = 4;
inline constexpr std::uint8_t kBrowsingDataDone = 5;
inline constexpr std::uint8_t kBrowsingDataPartlyDone = 6;

// The engine's three browsing-data requests.
struct EngineListSites {
  friend bool operator==(const EngineListSites&, const EngineListSites&) = default;
};
// `since`: Unix seconds; none for all time.
struct EngineClearKinds {
  bool history = false;
  bool cookies = false;  // cookies and site data
  bool cache = false;
  std::optional<std::int64_t> since;
  friend bool operator==(const EngineClearKinds&, const EngineClearKinds&) = default;
};
struct EngineClearOrigins {
  std::vector<std::string> origins;
  // The site's domain: the cookies within it go as well.
  std::string site;
  friend bool operator==(const EngineClearOrigins&, const EngineClearOrigins&) = default;
};
using EngineBrowsingDataRequest = std::variant<EngineListSites, EngineClearKinds, EngineClearOrigins>;

struct EngineBrowsingDataAnswer {
  std::uint8_t status = kBrowsingDataDone;
  std::vector<ipc::SiteDataView> sites;  // for a list of sites
  bool sites_partial = false;
};
using EngineBrowsingDataCompletion = std::move_only_function<void(EngineBrowsingDataAnswer)>;
// Called once the download list is cleared.
using DownloadListCompletion = std::move_only_function<void()>;
// Whether the store did what it was asked.
using StoreDoneCompletion = std::move_only_function<void(bool)>;

}  // namespace nomvel::app
