#pragma once
// The person's choice about the reputation checking of pages and downloads, read once at launch with a short bound
// so that a slow store cannot hold the UI thread, and the front-end's notice that a device policy manages it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::app {
class AppStorePort;
}
namespace nomvel::engine {
class ReputationPreference;
}
namespace nomvel::platform {
class Clock;
}

namespace nomvel::desktop {

inline constexpr std::string_view kReputationSetting = "privacy.smartscreen";
inline constexpr std::chrono::milliseconds kReputationReadWait{100};
inline constexpr std::string_view kReputationReaderThreadName = "nomvel-reputation-preference";
inline constexpr std::string_view kReputationManagedEvent = "nomvel:windows-reputation-managed";

enum class ReputationReading : std::uint8_t { On, Off, Unavailable };

// Reads the setting on a thread of its own and waits for it at most 100 ms on `clock`: exactly "false" is off, any
// other value or none is on, a failed read, no answer in time or a reader that could not start is unavailable. The
// reader is not joined; its late answer is dropped.
ReputationReading read_reputation_preference(std::shared_ptr<app::AppStorePort> store, platform::Clock& clock);

// Holds the reading of the launch; only the first fill reads.
class ReputationPreferenceCell {
 public:
  // The reading when this call filled the cell; none when another call fills it or filled it already (`read` is not
  // called then).
  std::optional<ReputationReading> fill(const std::function<ReputationReading()>& read);
  std::optional<ReputationReading> reading() const;

 private:
  mutable std::mutex mutex_;
  bool taken_ = false;
  std::optional<ReputationReading> reading_;
};

// Holds the callable that tells the front-end the setting is managed; the first registration is kept and it runs at
// most once per run, however often the engine reports.
class ReputationManagedNotifier {
 public:
  bool register_once(std::function<void()> notify);
  // True when this call ran the callable.
  bool notify();

 private:
  std::mutex mutex_;
  std::function<void()> notify_;
  bool notified_ = false;
};

// What windows_reputation_managed reads (managed state): this launch's reading, the notifier, and the engine's own
// record of the choice with its managed flag.
struct ReputationCells {
  ReputationPreferenceCell launch;
  ReputationManagedNotifier notifier;
  engine::ReputationPreference* engine = nullptr;
};

// windows_reputation_managed's answer: "null" while this launch's reading is missing or unavailable, "false" until
// the engine recorded its choice, then whether the engine found the setting managed.
std::string reputation_managed_answer(std::optional<ReputationReading> launch, bool engine_recorded, bool managed);

class ProjectionHost;

// Projects the DOM event "nomvel:windows-reputation-managed" with the detail true to the web view "main"; false when
// it could not be sent.
bool notify_reputation_managed(ProjectionHost& host);

struct ReputationStart {
  ReputationPreferenceCell& cell;
  ReputationManagedNotifier& notifier;
  engine::ReputationPreference& engine;
  platform::Clock& clock;
  // A line for standard error, which the diagnostic log captures.
  std::function<void(std::string_view)> standard_error;
};

// Registers `notify_managed` with the notifier (and the notifier with the engine), fills the cell from `store` and
// hands the engine on when the reading is unavailable (saying so on standard error), else the reading. An engine
// that holds a value already keeps it, and that is said on standard error too.
void start_reputation_preference(const ReputationStart& start, std::function<void()> notify_managed,
                                 std::shared_ptr<app::AppStorePort> store);

}  // namespace nomvel::desktop
