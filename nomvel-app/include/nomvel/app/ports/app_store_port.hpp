#pragma once
// The application core's way to storage; the store reader runs its read jobs against it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/composition_port.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

// One visit of a history page, newest first within the page.
struct HistoryPageVisit {
  std::int64_t id = 0;  // the cursor of the next page
  std::string url;
  std::string title;
  std::int64_t visited_at = 0;  // Unix seconds
};

// Why a history page read gave nothing, as the store's client tells it.
enum class HistoryPageReadFailure : std::uint8_t {
  refused = 0,      // the arguments were refused before sending
  not_served = 1,   // the reply was dropped
  unreachable = 2,  // the command could not be handed to the storage actor
  timed_out = 3,    // no answer within the store's wait
};

class AppStorePort : public CompositionPort {
 public:
  // The stored text of an application setting: nothing when there is no value, the key is refused or no answer came
  // within the store's two seconds. A port that does not serve settings answers nothing.
  virtual std::optional<std::string> read_application_setting(std::string_view key) {
    static_cast<void>(key);
    return std::nullopt;
  }

  // At most `limit` visits of the profile's whole history whose row id is below `before` (all without it), newest
  // first. A port that does not serve history refuses.
  virtual std::expected<std::vector<HistoryPageVisit>, HistoryPageReadFailure> read_history_page(
      core::ids::ProfileId profile, std::optional<std::int64_t> before, std::uint32_t limit) {
    static_cast<void>(profile);
    static_cast<void>(before);
    static_cast<void>(limit);
    return std::unexpected(HistoryPageReadFailure::refused);
  }

  // Stops the storage actor once every deferred write is written, waiting at most until `deadline`; whether that was
  // confirmed. A port without a storage actor never confirms.
  virtual bool stop_storage_actor(platform::Clock::time_point deadline) {
    static_cast<void>(deadline);
    return false;
  }
};

}  // namespace nomvel::app
