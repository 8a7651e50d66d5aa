#pragma once
// The person's say over a download, on the UI thread: the path chosen in the save dialog, applied to the download
// the engine held at its start, and the decision about a site whose downloads were held until the person decided.
// What starts, resumes and interrupts a download is the download manager's, reached through `HeldDownloadActions`
// and `DownloadOutcomeRecorder`; the tables here are the manager's records of held requests, downloads and sites.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::platform::webview2 {
class Deferral;
class DownloadStartingEventArgs;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// ---- Save choice --------------------------------------------------------------------------------------------------

// The outcome recorded for a view whose download went without a path.
inline constexpr std::uint8_t kDownloadOutcomeNoPath = 5;
// The longest chosen path, in UTF-16 units, its terminating NUL left out.
inline constexpr std::size_t kMaxChosenPathUnits = 32'766;

class DownloadOutcomeRecorder {
 public:
  virtual ~DownloadOutcomeRecorder() = default;
  virtual void record_download_outcome(ViewKey view, std::uint8_t outcome) = 0;
};

// A download held at its start: its view, the event's arguments and deferral, and the manager.
struct DownloadStartingContext {
  ViewKey view;
  std::shared_ptr<platform::webview2::DownloadStartingEventArgs> args;
  std::shared_ptr<platform::webview2::Deferral> deferral;
  std::weak_ptr<DownloadOutcomeRecorder> manager;
};

// A chosen path the browser can take: 1 to 32,766 UTF-16 units of valid UTF-8 without a NUL.
bool chosen_download_path_fits(std::string_view path);
// The continuation of the save dialog: a path that fits is set and the download let run; without one, or when a
// call fails, the download is cancelled and outcome 5 recorded for its view. The deferral is completed either way,
// and the arguments and deferral are let go.
void apply_save_choice(DownloadStartingContext context, std::optional<std::string> path);

// ---- Held downloads and the site decision -----------------------------------------------------------------------

// The reason a held download is interrupted with when it may not go on: the download manager's own reason byte,
// which the download record's error codes (where 23 means no error) do not share.
inline constexpr std::uint8_t kHeldDownloadRefused = 23;
inline constexpr std::chrono::seconds kAllowedDownloadWindow{30};
inline constexpr std::size_t kMaxDownloadSites = 512;

// What the manager keeps to start a held download with; opaque here.
struct PendingDownloadStart {
  std::shared_ptr<void> state;
};

// A site's rule: the downloads of the site and its subdomains are allowed or not.
struct DownloadSiteRule {
  std::string site;
  bool allowed = false;
  friend bool operator==(const DownloadSiteRule&, const DownloadSiteRule&) = default;
};

struct HeldDownloadRecord {
  ViewKey profile;
  std::string site;
  std::optional<PendingDownloadStart> pending;  // absent once taken
  bool allowed = false;
  std::optional<platform::Clock::time_point> deadline;
};

// The downloads a site's request held, with the view that raised it and the view the downloads came from.
struct HeldSiteRequest {
  ViewKey view;
  ViewKey source;
  std::vector<core::ids::DownloadId> downloads;
};

struct DownloadDecisionTables {
  std::unordered_map<std::uint32_t, HeldSiteRequest> requests;
  std::map<core::ids::DownloadId, HeldDownloadRecord> downloads;
  ViewKeyMap<std::vector<DownloadSiteRule>> sites;  // per profile, at most 512
  ViewKeySet tombstoned;
};

class HeldDownloadActions {
 public:
  virtual ~HeldDownloadActions() = default;
  virtual void resume_held_download(const core::ids::DownloadId& id, PendingDownloadStart pending) = 0;
  virtual void interrupt_download(const core::ids::DownloadId& id, std::uint8_t reason) = 0;
};

// The rule of the first site the download's site lies within (equal, or a subdomain); none when no site names it.
std::optional<bool> download_site_rule(const std::vector<DownloadSiteRule>& rules, std::string_view site);

// The person's decision on the request: nothing for a cleared flag or a request unknown or of another view; else
// each held download is resumed (allowed by its site's rule, within its deadline, and allowed by the person), its
// next 30 seconds starting now, or interrupted with reason 23.
void site_decision_task(DownloadDecisionTables& tables, HeldDownloadActions& actions, platform::Clock& clock,
                        std::uint32_t request, ViewKey view, bool allowed,
                        const std::shared_ptr<std::atomic<bool>>& still_wanted);

// Replaces the profile's site rules with the first 512 of the list, unless the profile is tombstoned.
void set_download_sites_task(DownloadDecisionTables& tables, ViewKey profile, std::vector<DownloadSiteRule> sites);

// ---- The cleanup worker's messages -------------------------------------------------------------------------------

// Kind 5: a cleanup record the recovery hands over; kind 8: the shutdown notice.
struct CleanupRecordMessage {
  core::ids::DownloadId download;
  std::string staging_path;
};
struct CleanupShutdownMessage {
  bool immediate = false;
};
struct CleanupWorkerMessage {
  std::uint8_t kind = 0;
  std::optional<CleanupRecordMessage> record;
  std::optional<CleanupShutdownMessage> shutdown;
};
// Each sends one message and lets its sending end go; a full or closed channel drops the message (false).
bool send_cleanup_record(base::Sender<CleanupWorkerMessage> sender, CleanupRecordMessage record);
bool send_cleanup_shutdown(base::Sender<CleanupWorkerMessage> sender, bool immediate);

}  // namespace nomvel::engine
