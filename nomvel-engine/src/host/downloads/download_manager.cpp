/*
 * Carries each browser download from intake to a published file in one table, live_, whose entries
 * are advanced by replies that workers and the store put on a channel. A download goes from
 * Pending through a staging folder and a first store write to Receiving, then Finalizing and an
 * end state. Its entry leaves the table once the reply to its last write is handled. A timer tick
 * takes the replies, polls progress, expires deadlines and re-arms itself, and outstanding_ counts
 * the replies still awaited. Retirement, closing and the recovery of leftover staging folders run
 * on the same tick and wait for that count to reach zero before they settle.
 */
#include "nomvel/engine/download_manager.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace download_manager {

namespace wv2 = platform::webview2;
using core::DownloadState;
using core::ids::DownloadId;

// Replies are few (each worker and store request sends one); the bound only keeps a runaway from growing memory.
constexpr std::size_t kReplyChannelCapacity = 1'024;

// Rests on the order of the enumerators: Completed and everything after it is an end state. A new
// state that still has work to do has to be placed before Completed, or its download is treated as
// over.
bool is_terminal(DownloadState state) { return state >= DownloadState::Completed; }

// Task codes share one byte with the errors: a value below kDownloadTaskSucceeded is an error's
// own number, and that value or a higher one means there is no error to report.
std::optional<DownloadError> error_of_reason(std::uint8_t reason) {
  if (reason >= kDownloadTaskSucceeded) return std::nullopt;
  return static_cast<DownloadError>(reason);
}

// Takes what follows the last slash. "/data/in/a.zip" gives "a.zip", a path without a slash is
// taken whole, and "/data/in/" leaves nothing, so the default name stands in.
std::string published_name(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return name.empty() ? std::string(kDefaultDownloadName) : name;
}

// A decision names a site by its origin or by its host; both are compared by host.
std::string host_of(std::string_view site) {
  const auto parsed = url::parse(site);
  // Text that does not parse, or parses without a host, is returned unchanged, so a bare host
  // still compares equal to the host taken out of a full origin.
  return parsed && parsed->has_host() ? std::string(parsed->host()) : std::string(site);
}

}  // namespace download_manager

using namespace download_manager;

// What the manager knows of one live download. Entries sit behind a unique_ptr in live_, so an
// Entry pointer stays good while other entries come and go; handle(Stored) is where an entry is
// erased.
struct DownloadManager::Entry {
  IntakeDownload intake;
  core::DownloadRecord record;
  // Filled by handle(Prepared) and emptied when the folder is handed to the publishing or the
  // cleaning worker. At any moment either the entry or a worker owns the folder, not both.
  std::optional<StagingArea> staging;
  // Empty means the download waits without a limit; expire_deadlines skips such an entry.
  std::optional<platform::Clock::time_point> deadline;
  // Says what the deadline is for. handle(Prepared) accepts a staging folder only while this is
  // DestinationRunning, so it takes part in decisions and is not just a label.
  DownloadDeadline deadline_kind = DownloadDeadline::NewDownload;
  // Set once by cancel_download and not cleared again. The steps that would move the download
  // forward check it, so a reply arriving after the cancellation cannot revive the download.
  bool cancel_requested = false;
  // Set as soon as a target path is handed to the destination worker. It keeps a second save
  // dialog answer or a repeated start_download from preparing another folder for the same
  // download.
  bool location_chosen = false;
  // The site question the download waits on, and the preferences it goes on with once allowed.
  std::optional<std::uint32_t> question;
  std::optional<core::DownloadPreferences> site_preferences;
  // The preferences of a save dialog that waits for another one to close.
  std::optional<core::DownloadPreferences> queued_destination;
  // Hold the finished file whatever its type; publish it without the type check once.
  bool hold_requested = false;
  bool keep = false;
  // A pause was asked of the browser and its report is awaited.
  bool pause_in_flight = false;
};

// Turns the browser's reason into the error the record carries. The switch has no default label,
// so a compiler that warns about unhandled enumerators can point at a new reason, while the return
// after it covers a value outside the enumeration.
DownloadError download_interrupt_error(wv2::DownloadInterruptReason reason) {
  using R = wv2::DownloadInterruptReason;
  switch (reason) {
    case R::FILE_FAILED:
    case R::FILE_NAME_TOO_LONG:
      return DownloadError::Destination;
    case R::FILE_ACCESS_DENIED:
      return DownloadError::Permission;
    case R::FILE_NO_SPACE:
      return DownloadError::DiskFull;
    case R::FILE_TOO_LARGE:
      return DownloadError::FileTooLarge;
    case R::FILE_MALICIOUS:
    case R::FILE_BLOCKED_BY_POLICY:
    case R::FILE_SECURITY_CHECK_FAILED:
      return DownloadError::Protection;
    case R::FILE_TRANSIENT_ERROR:
      return DownloadError::FileBusy;
    case R::NETWORK_TIMEOUT:
      return DownloadError::Timeout;
    case R::NETWORK_DISCONNECTED:
      return DownloadError::ConnectionLost;
    case R::NETWORK_INVALID_REQUEST:
    case R::SERVER_FAILED:
    case R::SERVER_BAD_CONTENT:
    case R::SERVER_UNEXPECTED_RESPONSE:
    case R::SERVER_CROSS_ORIGIN_REDIRECT:
      return DownloadError::Server;
    case R::SERVER_UNAUTHORIZED:
    case R::SERVER_FORBIDDEN:
      return DownloadError::Authentication;
    case R::SERVER_CERTIFICATE_PROBLEM:
      return DownloadError::Certificate;
    case R::SERVER_CONTENT_LENGTH_MISMATCH:
      return DownloadError::Integrity;
    // Cancelled is treated apart from the other errors: note_download_error does not record it,
    // and fail_interrupted_download ends the download as Cancelled instead of Failed.
    case R::USER_CANCELED:
      return DownloadError::Cancelled;
    case R::USER_SHUTDOWN:
    case R::DOWNLOAD_PROCESS_CRASHED:
      return DownloadError::Runtime;
    // A partial file, a failed hash, a lost transfer or a pause are all the network's doing as far as the person
    // can act on it; so is a reason this build does not know.
    case R::FILE_TOO_SHORT:
    case R::FILE_HASH_MISMATCH:
    case R::NETWORK_FAILED:
    case R::NETWORK_SERVER_DOWN:
    case R::SERVER_NO_RANGE:
    case R::USER_PAUSED:
    case R::NONE:
      return DownloadError::Network;
  }
  return DownloadError::Network;
}

// The reasons after which the transfer may go on from where it stopped. USER_PAUSED is left out
// because a pause is handled before this is asked, and resume_download names it separately. The
// browser's own get_CanResume has to agree as well.
bool is_resumable_interrupt(wv2::DownloadInterruptReason reason) {
  using R = wv2::DownloadInterruptReason;
  switch (reason) {
    case R::FILE_TRANSIENT_ERROR:
    case R::NETWORK_FAILED:
    case R::NETWORK_TIMEOUT:
    case R::NETWORK_DISCONNECTED:
    case R::NETWORK_SERVER_DOWN:
    case R::SERVER_CONTENT_LENGTH_MISMATCH:
      return true;
    default:
      return false;
  }
}

// After these reasons the browser begins the transfer again without being told, so neither
// download_state_changed nor cancel_download takes them for the end of the download.
bool is_restarting_interrupt(wv2::DownloadInterruptReason reason) {
  using R = wv2::DownloadInterruptReason;
  return reason == R::FILE_TOO_SHORT || reason == R::FILE_HASH_MISMATCH || reason == R::SERVER_NO_RANGE;
}

// Construction has two steps because the tick is scheduled with weak_from_this, which yields an
// empty pointer until a shared_ptr owns the object. The constructor can therefore not arm the
// timer itself.
std::shared_ptr<DownloadManager> DownloadManager::create(DownloadManagerOptions options) {
  auto manager = std::shared_ptr<DownloadManager>(new DownloadManager(std::move(options)));
  // Comes before the tick is armed: the listing raises outstanding_, and with nothing in flight
  // and no live download arm_downloads_tick would return without setting a timer.
  manager->start_recovery_listing();
  manager->arm_downloads_tick();
  return manager;
}

// A null clock selects the real one. The channel is built from *clock_, so clock_ has to be
// initialised before channel_, which depends on the order in which the members are declared.
// session_ is new for each manager and marks the records this run creates.
DownloadManager::DownloadManager(DownloadManagerOptions options)
    : clock_(options.clock != nullptr ? options.clock : &platform::real_clock()),
      store_(std::move(options.store)),
      default_directory_(std::move(options.default_directory)),
      changed_(std::move(options.changed)),
      session_(DownloadId::generate()),
      file_actions_(std::move(options.file_actions)),
      save_dialog_(std::move(options.save_dialog)),
      folder_picker_(std::move(options.folder_picker)),
      channel_(base::make_channel<Reply>(kReplyChannelCapacity, *clock_)) {}

DownloadManager::~DownloadManager() {
  if (timer_) cancel_download_tick(*timer_);
}

void DownloadManager::replace_site_rules(ViewKey profile, std::vector<DownloadSiteRule> rules) {
  // Rules are reduced to hosts once here, and download_site_rule reduces the asking site the same
  // way, so both sides of the comparison have the same form.
  for (DownloadSiteRule& rule : rules) rule.site = host_of(rule.site);
  set_download_sites_task(decisions_, profile, std::move(rules));
}

// Null means the download is not live. Callers look the entry up again after calling into the
// browser, because such a call may lead back into the manager and change the entry or its state.
DownloadManager::Entry* DownloadManager::find(const DownloadId& id) {
  const auto found = live_.find(id);
  return found == live_.end() ? nullptr : found->second.get();
}

// A download of another profile looks exactly like one that does not exist, so a call made for one
// profile can neither touch nor detect another's downloads.
DownloadManager::Entry* DownloadManager::find_owned(ViewKey profile, const DownloadId& id) {
  Entry* entry = find(id);
  return entry != nullptr && entry->intake.profile == profile ? entry : nullptr;
}

std::optional<core::DownloadRecord> DownloadManager::live_record(const DownloadId& id) const {
  const auto found = live_.find(id);
  if (found == live_.end()) return std::nullopt;
  return found->second->record;
}

// An empty result means there is no such live download; a result whose deadline is empty means a
// live one that does not expire.
std::optional<DownloadManager::LiveDeadline> DownloadManager::live_deadline(const DownloadId& id) const {
  const auto found = live_.find(id);
  if (found == live_.end()) return std::nullopt;
  return LiveDeadline{found->second->deadline_kind, found->second->deadline};
}

std::vector<core::DownloadRecord> DownloadManager::finished_records() const {
  std::vector<core::DownloadRecord> records;
  for (const Finished& finished : finished_) records.push_back(finished.record);
  return records;
}

// The list is bounded by the same limit as the finished history, and the oldest notes go first.
// updates_snapshot reports what is still in it.
void DownloadManager::note_removed(ViewKey profile, const DownloadId& id) {
  removed_.emplace_back(profile, id);
  if (removed_.size() > kFinishedDownloadHistory) removed_.pop_front();
}

// Waits until a reply is there without handling it, so no state and no counter changes here. False
// means that none could be received by the deadline.
bool DownloadManager::wait_for_reply(platform::Clock::time_point deadline) {
  auto reply = channel_.receiver.recv_until(deadline);
  if (!reply) return false;
  // Put back in front of the later ones: the tick takes them in order.
  std::vector<Reply> rest;
  while (auto more = channel_.receiver.try_recv()) rest.push_back(std::move(*more));
  (void)channel_.sender.try_send(std::move(*reply));
  for (auto& more : rest) (void)channel_.sender.try_send(std::move(more));
  return true;
}

void DownloadManager::send(Reply reply) {
  // The manager's own replies reach a receiver it holds; only a full channel could refuse, and then the reply's
  // counter is given back so that the manager does not wait for it.
  if (!channel_.sender.try_send(std::move(reply))) {
    base::write_log_line("engine: download reply channel is full; a reply was dropped");
    if (outstanding_ > 0) --outstanding_;
  }
}

// Runs body on a worker thread whose return value comes back as a reply on the channel. On false
// no reply will come, and what body captured has been moved away, so a caller that must get a
// staging folder back keeps its own shared pointer to it.
template <class Body>
bool DownloadManager::start_worker(DownloadTask task, Body body) {
  ++outstanding_;
  auto started = start_download_task<Reply>(task, std::move_only_function<Reply()>(std::move(body)), channel_.sender);
  if (!started) {
    --outstanding_;
    return false;
  }
  // Threads that have ended are dropped before the new one is added, so the list does not grow
  // with every task ever started.
  std::erase_if(workers_, [](const base::Thread& worker) { return worker.ended(); });
  workers_.push_back(std::move(*started));
  return true;
}

// Hands a staging folder to a worker for removal. The reply matters to private profiles, whose
// kept record must learn that the folder is gone; for other profiles handle(CleanedUp) finds no
// such record and does nothing.
void DownloadManager::clean_up_later(const DownloadId& id, StagingArea area) {
  // Copied before area is moved from. The path travels with the reply so that handle(CleanedUp)
  // can tell whether the kept record still means this folder.
  std::string payload = area.payload_path();
  // The optional is shared so that the folder can still be reached here when the worker does not
  // start, and so that the worker can let go of it as soon as the removal is done.
  auto held = std::make_shared<std::optional<StagingArea>>(std::move(area));
  if (!start_worker(DownloadTask::Cleanup, [held, id, payload]() -> Reply {
        bool removed = false;
        if (*held) removed = clean_up_download_staging(std::move(**held)).has_value();
        held->reset();
        return CleanedUp{id, payload, removed};
      })) {
    // Without a worker the folder is removed here: a rare stall beats a leftover.
    held->reset();
    handle(CleanedUp{id, payload, true});
  }
}

// A private record keeps its staging folder's name and identity until recovery saw the folder gone; a later record
// without a staging part (published or cleaned up) only updates its marks.
void DownloadManager::keep_private_cleanup(ViewKey profile, const core::DownloadRecord& record) {
  if (record.staging && record.staging_identity) {
    private_cleanup_.insert_or_assign(record.id, PrivateCleanup{profile, record});
    return;
  }
  const auto found = private_cleanup_.find(record.id);
  if (found == private_cleanup_.end()) return;
  core::DownloadRecord& kept = found->second.record;
  kept.state = record.state;
  kept.revision = record.revision;
  kept.writer_released = record.writer_released;
  // The staging path is overwritten, usually with nothing, while the kept staging_identity stays
  // as it was. handle(RecoveryChecked) compares that identity before it lets the record go.
  kept.staging = record.staging;
}

// Without a profile the question is about every private profile, which is what a closing manager
// needs to know.
bool DownloadManager::private_cleanup_remains(std::optional<ViewKey> profile) const {
  return std::ranges::any_of(private_cleanup_,
                             [&](const auto& kept) { return !profile || kept.second.profile == *profile; });
}

void DownloadManager::handle(CleanedUp reply) {
  const auto found = private_cleanup_.find(reply.id);
  // Nothing is marked when the removal failed, when no private record is kept, or when the record
  // names another payload by now. In the first and last case the record stays for a later
  // recovery.
  if (!reply.removed || found == private_cleanup_.end() || found->second.record.staging != reply.payload) return;
  // The folder is gone: recovery now finds nothing left to remove and lets the record go.
  found->second.record.staging.reset();
  request_profile_recovery(found->second.profile);
}

// ---- Intake ---------------------------------------------------------------------------------------------------------

bool DownloadManager::profile_refuses_downloads(ViewKey profile) { return closing_ || retiring_.contains(profile); }

bool DownloadManager::downloads_busy() const {
  return std::ranges::any_of(live_, [](const auto& live) {
    // Compares positions in the enumeration, so a state inserted at or before Finalizing counts as
    // busy.
    return static_cast<std::uint8_t>(live.second->record.state) <=
           static_cast<std::uint8_t>(core::DownloadState::Finalizing);
  });
}

// A finished download stays in live_ until its last write is answered and is counted as active
// until then. A private download with both a live entry and a kept record counts once: one such
// download plus one kept record without a live entry gives two.
DownloadTableCounts DownloadManager::download_counts() {
  DownloadTableCounts counts;
  counts.active = live_.size();
  counts.side_entries = outstanding_;
  for (const auto& [id, entry] : live_)
    if (is_private(entry->intake.profile)) ++counts.private_downloads;
  for (const auto& [id, kept] : private_cleanup_)
    if (!live_.contains(id)) ++counts.private_downloads;
  return counts;
}

// Prefers the site that started the download over the origin it comes from. A profile without
// rules and a site without a matching rule both give Confirm, so silence leads to a question and
// not to permission.
DownloadSiteDecision DownloadManager::download_site_rule(ViewKey profile, const DownloadInitiator& initiator,
                                                         std::string_view origin) {
  const auto rules = decisions_.sites.find(profile);
  if (rules == decisions_.sites.end()) return DownloadSiteDecision::Confirm;
  const auto allowed =
      engine::download_site_rule(rules->second, host_of(initiator.site ? std::string_view(*initiator.site) : origin));
  if (!allowed) return DownloadSiteDecision::Confirm;
  return *allowed ? DownloadSiteDecision::Allowed : DownloadSiteDecision::Refused;
}

void DownloadManager::insert_download(IntakeDownload download) {
  auto entry = std::make_unique<Entry>();
  core::DownloadRecord& record = entry->record;
  record.id = download.id;
  record.session = session_;
  // Each later change to the state raises the revision. A store reply carries the revision it was
  // asked for, which is how handle(Stored) recognises an outdated one.
  record.revision = 1;
  record.created_at = download.started_at;
  record.filename = core::safe_download_file_name(download.proposed_name, 240);
  // The cleaned name can come out empty when nothing of the proposed name is usable; the target
  // path needs a file name in any case.
  if (record.filename.empty()) record.filename = std::string(kDefaultDownloadName);
  record.source = download.origin;
  record.source_is_context = download.data_uri;
  record.state = DownloadState::Pending;
  record.total = download.total;
  record.writer = download.browser;
  record.insecure = download.unencrypted;
  entry->deadline = download.deadline;
  // Moved last, after the record and the deadline have been filled from it. The identifier is read
  // from the record below because download must no longer be relied on.
  entry->intake = std::move(download);
  const DownloadId id = entry->record.id;
  live_.insert_or_assign(id, std::move(entry));
}

void DownloadManager::download_in_recovery(std::uint8_t view_class, bool class_flag, ViewKey profile) {
  if (is_private_view(view_class, class_flag)) {
    // A private profile has nothing left from earlier runs: it recovers only what this run leaves.
    private_profiles_.insert(profile);
    // Marked as seen without asking for a recovery. release_recovery_profile ignores profiles it
    // has not seen, so without this mark a retirement would skip what this private profile left
    // behind.
    recovery_seen_.insert(profile);
  } else {
    note_recovery_profile(profile);
  }
}

// Answers from memory alone. The cache is filled by the store's replies, and an empty result means
// the profile's preferences have yet to be read.
std::optional<core::DownloadPreferences> DownloadManager::download_preferences(ViewKey profile) {
  const auto cached = preferences_.find(profile);
  if (cached == preferences_.end()) return std::nullopt;
  return cached->second;
}

// Asks the store and returns whether it took the request. The download stays Pending until
// handle(PreferencesRead) starts it or cancels it. The callback holds a sender and plain values,
// not the manager, so it does not matter to it whether the manager still exists.
bool DownloadManager::ask_owner_for_preferences(const DownloadId& id) {
  Entry* entry = find(id);
  if (entry == nullptr || !store_) return false;
  const ViewKey profile = entry->intake.profile;
  ++outstanding_;
  const bool taken = store_->request(
      profile, download_store::ReadPreferences{},
      [sender = channel_.sender, id, profile](DownloadStoreAnswer answer) mutable {
        // Starts out as a storage error, so an answer of an unexpected type is treated as a failed
        // read and not as default preferences.
        PreferencesRead read{id, profile, std::unexpected(DownloadError::Storage)};
        if (auto* preferences = std::get_if<core::DownloadPreferences>(&answer)) read.preferences = *preferences;
        else if (auto* error = std::get_if<DownloadError>(&answer)) read.preferences = std::unexpected(*error);
        (void)sender.try_send(std::move(read));
      });
  if (!taken) --outstanding_;
  return taken;
}

// The cancellation is only noted here; expire_deadlines carries it out on a later tick and gives
// Storage as the reason.
void DownloadManager::queue_download_cancellation(const DownloadId& id) { queued_cancellations_.push_back(id); }

void DownloadManager::cancel_platform_download(const DownloadId& id, std::uint8_t reason) {
  cancel_download(id, error_of_reason(reason));
}

// May run several times for one download: after the preferences were read, after a site question
// was allowed and when a waiting dialog gets its turn. The first check makes it do nothing once a
// location is chosen or the download has left Pending.
void DownloadManager::start_download(const DownloadId& id, const core::DownloadPreferences& preferences) {
  Entry* entry = find(id);
  if (entry == nullptr || entry->record.state != DownloadState::Pending || entry->cancel_requested ||
      entry->location_chosen) {
    return;
  }
  // A site the person has not decided about is asked about first.
  if (entry->intake.confirmation) {
    ask_site_download(id, preferences);
    return;
  }
  const auto directory = preferences.directory ? preferences.directory
                                               : (default_directory_ ? default_directory_() : std::nullopt);
  // The person chooses where the file goes when they asked to be asked, or when their folder can no longer be
  // told apart from another one of its name.
  if (preferences.ask_destination || (preferences.directory && !preferences.directory_identity)) {
    ask_for_destination(id, preferences, directory);
    return;
  }
  // Neither the preferences nor the default names a folder. The cancellation carries an error, so
  // the download ends as Failed and not as Cancelled.
  if (!directory) {
    cancel_download(id, DownloadError::Destination);
    return;
  }
  std::string target = *directory;
  // A folder "/data/in" and a file "a.zip" give "/data/in/a.zip"; a folder that already ends with
  // a slash does not get a second one.
  if (!target.ends_with('/')) target += '/';
  target += entry->record.filename;
  spawn_download_destination(id, std::move(target), preferences.directory_identity);
}

// One save dialog at a time: a download that wants one while another is open waits, and the tick shows it later.
void DownloadManager::ask_for_destination(const DownloadId& id, const core::DownloadPreferences& preferences,
                                          const std::optional<std::string>& directory) {
  Entry* entry = find(id);
  if (entry == nullptr) return;
  if (!save_dialog_) {
    cancel_download(id, DownloadError::Unavailable);
    return;
  }
  // The window starts once. A download whose dialog is queued passes here again on later ticks,
  // and setting the deadline each time would keep it waiting for ever.
  if (entry->deadline_kind != DownloadDeadline::AwaitingLocation) {
    set_deadline(*entry, DownloadDeadline::AwaitingLocation, kDestinationWorkerWindow);
  }
  // Waits in its entry, shown by a later tick once nothing else is asked and its window is in front.
  if (dialog_open_ || !download_window_in_front(entry->intake.window)) {
    entry->queued_destination = preferences;
    arm_downloads_tick();
    return;
  }
  // Set before the dialog is asked, so that an answer delivered during the call itself clears the
  // flag and is not overwritten afterwards.
  dialog_open_ = true;
  arm_downloads_tick();
  save_dialog_->ask("Save download from " + entry->record.source, directory.value_or(std::string()),
                    entry->record.filename,
                    [weak = weak_from_this(), id](std::optional<std::string> path) {
                      if (const auto manager = weak.lock()) manager->save_dialog_answered(id, std::move(path));
                    });
}

void DownloadManager::save_dialog_answered(const DownloadId& id, std::optional<std::string> path) {
  // Cleared before the entry is examined: the dialog is closed even when its download has gone or
  // was cancelled meanwhile, and a flag left set would block every later dialog.
  dialog_open_ = false;
  arm_downloads_tick();
  Entry* entry = find(id);
  if (entry == nullptr || entry->cancel_requested || entry->record.state != DownloadState::Pending ||
      entry->location_chosen) {
    return;
  }
  // The person cancelling the dialog cancels the download, without an error.
  if (!path) {
    cancel_download(id, std::nullopt);
    return;
  }
  // The person picked this path directly, so there is no stored folder identity to hold it
  // against.
  spawn_download_destination(id, std::move(*path), std::nullopt);
}

// Shows at most one waiting dialog per call and goes through start_download, so the checks made
// when the download was queued are made again.
void DownloadManager::show_queued_dialog() {
  if (dialog_open_) return;
  for (auto& [id, entry] : live_) {
    if (entry->record.state != DownloadState::Pending || entry->cancel_requested || !entry->queued_destination ||
        !download_window_in_front(entry->intake.window)) {
      continue;
    }
    // Taken out of the entry before the call, because start_download may queue the same download
    // again and its new value must not be erased afterwards.
    const core::DownloadPreferences preferences = *std::exchange(entry->queued_destination, std::nullopt);
    const DownloadId shown = id;
    start_download(shown, preferences);
    return;
  }
}

// Starts the worker that prepares the staging folder for target. With an identity the worker gets
// what it needs to check that the folder is still the one the person chose.
void DownloadManager::spawn_download_destination(const DownloadId& id, std::string target,
                                                 std::optional<std::string> identity) {
  Entry* entry = find(id);
  if (entry == nullptr || entry->cancel_requested) return;
  // Set before the worker starts, together with the DestinationRunning deadline, since
  // handle(Prepared) demands both before it accepts the folder.
  entry->location_chosen = true;
  set_deadline(*entry, DownloadDeadline::DestinationRunning, kDestinationWorkerWindow);
  // The worker gets copies of everything it uses and touches no manager state. An error travels
  // back as a reply with a null staging pointer.
  if (!start_worker(DownloadTask::Destination, [id, target, identity]() -> Reply {
        auto staged = prepare_download_staging(id, target, identity);
        if (!staged) return Prepared{id, nullptr, staged.error()};
        return Prepared{id, std::make_shared<StagingArea>(std::move(*staged))};
      })) {
    cancel_download(id, DownloadError::Unavailable);
  }
}

// Reacts to a state report from the browser. A completed transfer is held or published, a pause
// that was asked for is confirmed, a restarting transfer is left alone, a resumable one is paused
// for a retry, and whatever remains ends the download.
void DownloadManager::download_state_changed(const DownloadId& id) {
  Entry* entry = find(id);
  if (entry == nullptr || !entry->intake.operation) return;
  // A copy of its own keeps the operation usable even if one of the calls below leads to the entry
  // being changed or erased.
  const auto operation = entry->intake.operation;
  const auto state = operation->get_State();
  if (!state || *state == wv2::DownloadState::IN_PROGRESS) return;
  if (*state == wv2::DownloadState::COMPLETED) {
    complete_download_receiving(id);
    return;
  }
  const auto reason = operation->get_InterruptReason();
  // Only a pause the manager asked for is accepted here. Another USER_PAUSED report goes on below,
  // is not resumable by the list and ends the download with a network error.
  if (reason && *reason == wv2::DownloadInterruptReason::USER_PAUSED && confirm_download_paused(id)) return;
  // The browser starts the transfer over by itself; only a cancellation still waiting for it is repeated.
  if (reason && is_restarting_interrupt(*reason)) {
    if (const Entry* again = find(id); again != nullptr && again->cancel_requested) (void)operation->Cancel();
    return;
  }
  const DownloadError error = reason ? download_interrupt_error(*reason) : DownloadError::Network;
  if (reason && is_resumable_interrupt(*reason)) {
    // The reason alone is not enough: the browser must say that it can resume, and the entry must
    // still be fit for pausing. Otherwise the interruption is final.
    if (const auto resumable = operation->get_CanResume();
        resumable && *resumable && pause_download_for_retry(id, error)) {
      return;
    }
  }
  // Noted before Cancel, which may report back a cancellation of its own. finish_download prefers
  // the error already in the record, so the real cause survives.
  note_download_error(id, error);
  (void)operation->Cancel();
  fail_interrupted_download(id, error);
}

// A cancellation is not noted as an error: the entry's error would win over the cancelled state it ends in and
// make a cancelled download a failed one.
void DownloadManager::note_download_error(const DownloadId& id, DownloadError error) {
  Entry* entry = find(id);
  // The first error stays. A later one is often just a consequence of it, and an entry being
  // cancelled or already ended keeps what it has.
  if (entry == nullptr || error == DownloadError::Cancelled || entry->record.state > DownloadState::Cancelling ||
      entry->cancel_requested ||
      entry->record.error) {
    return;
  }
  entry->record.error = error;
}

void DownloadManager::fail_interrupted_download(const DownloadId& id, DownloadError error) {
  Entry* entry = find(id);
  if (entry == nullptr || entry->record.state > DownloadState::Cancelling) return;
  // With a cancellation under way the interruption is its result and brings no new error. If
  // cancel_download stored a reason such as Storage, finish_download still finds it in the record
  // and ends the download as Failed.
  if (error == DownloadError::Cancelled || entry->cancel_requested) {
    finish_download(id, DownloadState::Cancelled, std::nullopt);
  } else {
    finish_download(id, DownloadState::Failed, error);
  }
}

// Without a wait the deadline is removed, not left as it was. Callers use UserPause with no wait
// for any phase that may last as long as it likes, so that kind alone does not mean that the
// download is paused.
void DownloadManager::set_deadline(Entry& entry, DownloadDeadline kind,
                                   std::optional<platform::Clock::time_point::duration> wait) {
  entry.deadline_kind = kind;
  if (wait) entry.deadline = clock_->now() + *wait;
  else entry.deadline.reset();
}

// Asks the browser for a pause and changes no state: the download stays Receiving until the
// browser's report reaches confirm_download_paused. A null result therefore means that the request
// was made, not that the transfer has stopped.
std::optional<DownloadError> DownloadManager::request_download_pause(ViewKey profile, const DownloadId& id) {
  Entry* entry = find_owned(profile, id);
  if (entry == nullptr || entry->record.state != DownloadState::Receiving || !entry->staging ||
      entry->cancel_requested || is_terminal(entry->record.state) || entry->pause_in_flight ||
      !entry->intake.operation || entry->intake.event_target.expired()) {
    return DownloadError::Invalid;
  }
  // Set before Pause is called, because a report arriving during the call is accepted only with
  // this flag up. It is taken down again if the request fails.
  entry->pause_in_flight = true;
  const auto operation = entry->intake.operation;
  if (operation->Pause().failed()) {
    if (Entry* again = find(id)) again->pause_in_flight = false;
    return DownloadError::Unavailable;
  }
  return std::nullopt;
}

// Returns false when no pause was awaited, which sends download_state_changed on to treat the
// report as an ordinary interruption.
bool DownloadManager::confirm_download_paused(const DownloadId& id) {
  Entry* entry = find(id);
  if (entry == nullptr || !entry->pause_in_flight || entry->record.state != DownloadState::Receiving ||
      entry->cancel_requested || is_terminal(entry->record.state)) {
    return false;
  }
  entry->pause_in_flight = false;
  entry->record.state = DownloadState::Paused;
  entry->record.error.reset();
  // A pause the person asked for has no time limit, unlike the one the manager makes for a retry.
  set_deadline(*entry, DownloadDeadline::UserPause, std::nullopt);
  entry->record.revision = next_download_revision(entry->record.revision);
  persist_download(id);
  notify(entry->intake.profile);
  return true;
}

// Parks an interrupted download for a limited time instead of failing it. The cause stays in the
// record, and if nobody resumes in time expire_deadlines cancels with that same error. False means
// that the caller has to end the download itself.
bool DownloadManager::pause_download_for_retry(const DownloadId& id, DownloadError error) {
  Entry* entry = find(id);
  // A download whose view went has nobody left to resume it: it is not paused.
  if (entry == nullptr || entry->record.state != DownloadState::Receiving || !entry->staging ||
      entry->cancel_requested || is_terminal(entry->record.state) || entry->intake.event_target.expired()) {
    return false;
  }
  entry->record.state = DownloadState::Paused;
  entry->record.error = error;
  set_deadline(*entry, DownloadDeadline::EnginePause, kEnginePauseWindow);
  entry->record.revision = next_download_revision(entry->record.revision);
  persist_download(id);
  notify(entry->intake.profile);
  return true;
}

// Puts a paused download back to work if both the entry and the browser allow it. Invalid means
// the entry is not in a resumable condition, Unavailable that the browser cannot go on.
std::optional<DownloadError> DownloadManager::resume_download(ViewKey profile, const DownloadId& id) {
  // Refused while too many replies are awaited, before anything about the download is changed.
  if (outstanding_ >= kResumeReplyLimit) return DownloadError::Capacity;
  const auto resumable = [&](const Entry* entry) {
    return entry != nullptr && entry->intake.profile == profile && entry->record.state == DownloadState::Paused &&
           (!entry->deadline || clock_->now() <= *entry->deadline) && !entry->cancel_requested && entry->staging &&
           entry->intake.operation && !entry->intake.event_target.expired();
  };
  Entry* entry = find(id);
  if (!resumable(entry)) return DownloadError::Invalid;
  const auto operation = entry->intake.operation;
  const auto state = operation->get_State();
  const auto reason = operation->get_InterruptReason();
  const auto can_resume = operation->get_CanResume();
  if (!state || !reason || !can_resume || !*can_resume || *state != wv2::DownloadState::INTERRUPTED ||
      (!is_resumable_interrupt(*reason) && *reason != wv2::DownloadInterruptReason::USER_PAUSED)) {
    return DownloadError::Unavailable;
  }
  // The three calls above go into the browser and may have changed the table, so the entry is
  // looked up and judged again before it is modified.
  entry = find(id);
  if (!resumable(entry)) return DownloadError::Invalid;
  // Set before Resume: reports made during the call then meet a Receiving entry, and
  // pause_download_for_retry, which takes the download back if Resume fails, accepts no other
  // state.
  entry->record.state = DownloadState::Receiving;
  entry->record.error.reset();
  set_deadline(*entry, DownloadDeadline::UserPause, std::nullopt);
  // Makes a store reply still on its way for the paused state outdated, so handle(Stored) ignores
  // it.
  entry->record.revision = next_download_revision(entry->record.revision);
  if (operation->Resume().failed()) {
    (void)pause_download_for_retry(id, DownloadError::Unavailable);
    return DownloadError::Unavailable;
  }
  arm_downloads_tick();
  notify(profile);
  return std::nullopt;
}

DownloadManager::Entry* DownloadManager::find_held(ViewKey profile, const DownloadId& id) {
  Entry* entry = find_owned(profile, id);
  return entry != nullptr && entry->record.state == DownloadState::Held && !entry->cancel_requested ? entry : nullptr;
}

std::optional<DownloadError> DownloadManager::keep_held_download(ViewKey profile, const DownloadId& id) {
  Entry* entry = find_held(profile, id);
  if (entry == nullptr) return DownloadError::Invalid;
  // Lets the finished file past the type check in complete_download_receiving, which would
  // otherwise hold it again at once.
  entry->keep = true;
  // Goes back to Receiving because complete_download_receiving fails any other state. The transfer
  // itself is already over, and that call moves straight on to Finalizing.
  entry->record.state = DownloadState::Receiving;
  complete_download_receiving(id);
  return std::nullopt;
}

std::optional<DownloadError> DownloadManager::discard_held_download(ViewKey profile, const DownloadId& id) {
  if (find_held(profile, id) == nullptr) return DownloadError::Invalid;
  // The browser has nothing left to stop, so the download is finished directly, which also removes
  // its staging folder.
  finish_download(id, DownloadState::Cancelled, std::nullopt);
  return std::nullopt;
}

// ---- Transitions ----------------------------------------------------------------------------------------------------

void DownloadManager::cancel_download(const DownloadId& id, std::optional<DownloadError> reason) {
  Entry* entry = find(id);
  // A second cancellation changes nothing, so the reason given first is the one that stays. The
  // comparison again depends on the order of the states.
  if (entry == nullptr || entry->cancel_requested || entry->record.state > DownloadState::Cancelling) return;
  // The transfer of a held file is complete, so there is no browser report to wait for.
  if (entry->record.state == DownloadState::Held) {
    finish_download(id, DownloadState::Cancelled, reason);
    return;
  }
  // The flag and the state are in place before the browser is called, since its cancellation may
  // be reported during that call and must find the entry already cancelling.
  entry->cancel_requested = true;
  entry->record.state = DownloadState::Cancelling;
  // Decides how the download ends although the calls below pass Cancelled without an error. With
  // Storage here, finish_download picks it up and ends in Failed; with no reason it ends in
  // Cancelled.
  entry->record.error = reason;
  entry->record.revision = next_download_revision(entry->record.revision);
  notify(entry->intake.profile);
  const auto operation = entry->intake.operation;
  if (entry->intake.deferral) {
    // The browser has not been told where to write: completed without a path, the download is dropped.
    if (operation) (void)operation->Cancel();
    (void)entry->intake.deferral->Complete();
    entry->intake.deferral.reset();
    entry->intake.args.reset();
    finish_download(id, DownloadState::Cancelled, std::nullopt);
    return;
  }
  if (!operation) {
    finish_download(id, DownloadState::Cancelled, std::nullopt);
    return;
  }
  (void)operation->Cancel();
  // A restarting interrupt is not an end: the browser goes on, and the state-change handler cancels it again.
  const auto state = operation->get_State();
  // The browser has not stopped yet, or its state cannot be read. The entry stays in Cancelling
  // and a later state report finishes it.
  if (!state || *state == wv2::DownloadState::IN_PROGRESS) return;
  if (*state == wv2::DownloadState::INTERRUPTED) {
    if (const auto why = operation->get_InterruptReason(); why && is_restarting_interrupt(*why)) return;
  }
  finish_download(id, DownloadState::Cancelled, std::nullopt);
}

// The common way into an end state. It releases what the browser and the disk still hold for the
// download and then writes the record. The entry remains in live_ until that write is answered,
// and the change is notified there.
void DownloadManager::finish_download(const DownloadId& id, DownloadState state, std::optional<DownloadError> error) {
  Entry* entry = find(id);
  if (entry == nullptr) return;
  // Comes before the check for an end state, so a question is not left on screen for a download
  // that is already over.
  withdraw_site_question(*entry);
  if (is_terminal(entry->record.state)) return;
  // The error in the record wins over the argument, and any error turns Cancelled into Failed.
  // Called with Cancelled and no error while the record holds DiskFull, the download ends as
  // Failed with DiskFull.
  if (entry->record.error) error = entry->record.error;
  if (state == DownloadState::Cancelled && error) state = DownloadState::Failed;
  entry->record.state = state;
  entry->record.error = error;
  entry->record.revision = next_download_revision(entry->record.revision);
  if (entry->intake.operation) {
    (void)entry->intake.operation->remove_StateChanged(entry->intake.state_token);
  }
  // A browser still waiting to hear where to write is released; without this its request would
  // stay open after the download is over.
  if (entry->intake.deferral) {
    (void)entry->intake.deferral->Complete();
    entry->intake.deferral.reset();
    entry->intake.args.reset();
  }
  if (entry->staging) {
    StagingArea area = std::move(*entry->staging);
    entry->staging.reset();
    clean_up_later(id, std::move(area));
  }
  set_deadline(*entry, DownloadDeadline::UserPause, std::nullopt);
  persist_download(id);
}

// Runs when the browser has all bytes, and again when the person keeps a held file. It holds the
// file, or moves to Finalizing and lets a worker publish it out of the staging folder.
void DownloadManager::complete_download_receiving(const DownloadId& id) {
  Entry* entry = find(id);
  // A repeated completion report must not start a second publishing worker for the same folder.
  if (entry == nullptr || is_terminal(entry->record.state) || entry->record.state == DownloadState::Finalizing) return;
  if (entry->cancel_requested) {
    finish_download(id, DownloadState::Cancelled, std::nullopt);
    return;
  }
  if (entry->record.state != DownloadState::Receiving) {
    finish_download(id, DownloadState::Failed, DownloadError::Invalid);
    return;
  }
  // A file of a type that runs or installs something waits for the person's Keep or Discard.
  const bool hold =
      !entry->keep && (entry->hold_requested || core::is_dangerous_download_extension(entry->record.filename, true));
  if (hold) {
    entry->record.state = DownloadState::Held;
    entry->record.revision = next_download_revision(entry->record.revision);
    set_deadline(*entry, DownloadDeadline::Held, kHeldDownloadWindow);
    // The size is only shown while the file is held, so a failed read is ignored here. Before
    // publishing it is read again and then has to succeed.
    if (const auto received = entry->intake.operation->get_BytesReceived(); received && *received >= 0) {
      entry->record.received = static_cast<std::uint64_t>(*received);
    }
    persist_download(id);
    notify(entry->intake.profile);
    return;
  }
  entry->record.state = DownloadState::Finalizing;
  entry->record.revision = next_download_revision(entry->record.revision);
  if (!entry->staging) {
    finish_download(id, DownloadState::Failed, DownloadError::Destination);
    return;
  }
  const auto received = entry->intake.operation->get_BytesReceived();
  if (!received || *received < 0) {
    // A readable but negative count points at the transfer and becomes Integrity; a count that
    // cannot be read at all becomes Runtime.
    entry->record.error = received ? DownloadError::Integrity : DownloadError::Runtime;
    finish_download(id, DownloadState::Failed, entry->record.error);
    return;
  }
  entry->record.received = static_cast<std::uint64_t>(*received);
  notify(entry->intake.profile);
  // From here the folder belongs to the worker. Sharing the optional lets the manager take it back
  // below when the worker does not start.
  auto held = std::make_shared<std::optional<StagingArea>>(std::move(*entry->staging));
  entry->staging.reset();
  const auto size = static_cast<std::uint64_t>(*received);
  const std::string origin = entry->record.source;
  if (!start_worker(DownloadTask::Publish, [id, held, size, origin]() -> Reply {
        auto published = publish_download(**held, size, origin);
        // The payload is out; the emptied staging folder goes now.
        (void)clean_up_download_staging(std::move(**held));
        held->reset();
        return Published{id, std::move(published)};
      })) {
    // Put back into the entry so that finish_download finds it and has it removed like any other
    // staging folder.
    entry->staging.emplace(std::move(**held));
    finish_download(id, DownloadState::Failed, DownloadError::Unavailable);
  }
}

// Each call brings one Stored reply, whoever gives it, and is counted for it. The revision is
// taken now because the record may change again before the answer arrives.
void DownloadManager::persist_download(const DownloadId& id) {
  Entry* entry = find(id);
  if (entry == nullptr) return;
  const std::uint32_t revision = entry->record.revision;
  ++outstanding_;
  if (is_private(entry->intake.profile) || !store_) {
    // A private profile's downloads are never written; the manager answers its own write.
    if (is_private(entry->intake.profile)) keep_private_cleanup(entry->intake.profile, entry->record);
    // Goes through the channel even though the answer is known already. handle(Stored) may erase
    // the entry, and callers go on using their pointer to it after this returns.
    send(Stored{id, revision, std::nullopt});
    return;
  }
  const bool taken = store_->request(entry->intake.profile, download_store::Save{entry->record},
                                     [sender = channel_.sender, id, revision](DownloadStoreAnswer answer) mutable {
                                       std::optional<DownloadError> error;
                                       if (const auto* refused = std::get_if<DownloadError>(&answer)) error = *refused;
                                       (void)sender.try_send(Stored{id, revision, error});
                                     });
  if (!taken) send(Stored{id, revision, DownloadError::Storage});
}

void DownloadManager::notify(ViewKey profile) {
  if (changed_) changed_(profile);
}

// ---- Replies --------------------------------------------------------------------------------------------------------

void DownloadManager::handle(Prepared reply) {
  Entry* entry = find(reply.id);
  // The folder is accepted only if the download still waits for this very result: not cancelled,
  // not past its deadline, with the browser still holding its request open and no other folder in
  // place.
  const bool wanted = entry != nullptr && entry->record.state == DownloadState::Pending && !entry->cancel_requested &&
                      entry->deadline_kind == DownloadDeadline::DestinationRunning && entry->deadline &&
                      clock_->now() <= *entry->deadline && entry->location_chosen && entry->intake.deferral &&
                      !entry->staging;
  if (!reply.staging) {
    cancel_download(reply.id, reply.error);
    return;
  }
  // A folder that came too late was created all the same, so it is removed and not merely dropped.
  if (!wanted) {
    clean_up_later(reply.id, std::move(*reply.staging));
    return;
  }
  // The staging path and identity go into the record before it is written, so the stored row names
  // the folder and a later recovery can find it if this run ends first.
  entry->record.staging = reply.staging->payload_path();
  entry->record.staging_identity = reply.staging->identity();
  entry->record.destination = reply.staging->target_path();
  entry->staging.emplace(std::move(*reply.staging));
  set_deadline(*entry, DownloadDeadline::DestinationPrepared, kDestinationPreparedWindow);
  entry->record.revision = next_download_revision(entry->record.revision);
  persist_download(reply.id);
}

void DownloadManager::handle(Stored reply) {
  Entry* entry = find(reply.id);
  // The record has changed since this write was asked for. Acting on the old answer could, for
  // example, name the result file for a download that was cancelled meanwhile; the newer change
  // has its own way on.
  if (entry == nullptr || entry->record.revision != reply.revision) return;
  // A download whose record cannot be stored is not continued, since a later run would know
  // nothing of its staging folder.
  if (reply.error && !is_terminal(entry->record.state)) {
    cancel_download(reply.id, DownloadError::Storage);
    return;
  }
  // A terminal download leaves the table even when its last write failed: the store interrupts a row this run
  // left unfinished when it next lists, and the table must not fill with downloads that are over.
  if (is_terminal(entry->record.state)) {
    // Copied because the entry is erased a few lines below and the profile is needed after that.
    const ViewKey profile = entry->intake.profile;
    // Its staging record may now be cleaned up.
    request_profile_recovery(profile);
    finished_.push_back(Finished{profile, entry->record});
    // The history is bounded, so the oldest summary makes room for the new one.
    if (finished_.size() > kFinishedDownloadHistory) {
      // The store still lists a named profile's download; a private one leaves the list with its summary.
      if (is_private(finished_.front().profile)) note_removed(finished_.front().profile, finished_.front().record.id);
      finished_.pop_front();
    }
    live_.erase(reply.id);
    notify(profile);
    return;
  }
  // The record is stored before the browser writes a byte: now it may.
  if (entry->record.state != DownloadState::Pending || !entry->intake.deferral || !entry->staging ||
      entry->cancel_requested) {
    return;
  }
  // Has to come before the deferral is completed: completing it lets the browser go on, and the
  // path can no longer be chosen then.
  const wv2::Hr named = entry->intake.args->put_ResultFilePath(entry->staging->payload_path());
  if (named.failed()) {
    cancel_download(reply.id, DownloadError::Unavailable);
    return;
  }
  // State and deferral are settled before Complete is called, because the browser may start and
  // report at once. The reply to the write below then finds no Pending entry and changes nothing.
  entry->record.state = DownloadState::Receiving;
  entry->record.revision = next_download_revision(entry->record.revision);
  const auto deferral = std::move(entry->intake.deferral);
  entry->intake.deferral.reset();
  entry->intake.args.reset();
  set_deadline(*entry, DownloadDeadline::UserPause, std::nullopt);
  (void)deferral->Complete();
  persist_download(reply.id);
  notify(entry->intake.profile);
}

void DownloadManager::handle(Published reply) {
  Entry* entry = find(reply.id);
  if (entry == nullptr) return;
  if (!reply.file) {
    // The staging folder is already with the worker, so finish_download has none to clean up here
    // and just records the failure.
    finish_download(reply.id, DownloadState::Failed, reply.file.error());
    return;
  }
  // The name is taken from the path that was really published, which need not be the proposed one.
  entry->record.filename = published_name(reply.file->path);
  entry->record.destination = reply.file->path;
  entry->record.identity = reply.file->identity;
  entry->record.received = reply.file->identity.bytes;
  // The published record points at no staging folder any more. For a private profile
  // keep_private_cleanup copies this and recovery can let its kept record go.
  entry->record.staging.reset();
  entry->record.staging_identity.reset();
  entry->record.writer_released = true;
  finish_download(reply.id, DownloadState::Completed, std::nullopt);
}

void DownloadManager::handle(PreferencesRead reply) {
  if (!reply.preferences) {
    cancel_download(reply.id, DownloadError::Storage);
    return;
  }
  // Cached for the profile, so later readers of download_preferences get an answer without going
  // to the store.
  preferences_[reply.profile] = *reply.preferences;
  start_download(reply.id, *reply.preferences);
}

// ---- The tick -------------------------------------------------------------------------------------------------------

bool DownloadManager::work_in_flight() const {
  // A retirement request or a closing notice waits for the tick even with nothing live.
  if (outstanding_ > 0 || recovery_ || !recovery_queue_.empty() || !requests_.waiting.empty() ||
      !queued_cancellations_.empty() || !lifecycle_.empty() || closing_notice_pending_) {
    return true;
  }
  // An ended entry that still waits for its last write counts as work, as does a cancelled one.
  // Pending, paused and held downloads wait for a person or a deadline, for which the slow tick is
  // enough.
  return std::ranges::any_of(live_, [](const auto& item) {
    const Entry& entry = *item.second;
    return entry.cancel_requested ||
           (entry.record.state != DownloadState::Pending && entry.record.state != DownloadState::Paused &&
            entry.record.state != DownloadState::Held);
  });
}

// Picks the wait when nothing is in flight. The tick may sleep until the earliest deadline, but
// never less than the slow interval.
platform::Clock::time_point::duration DownloadManager::slow_tick_wait() const {
  using Duration = platform::Clock::time_point::duration;
  const Duration slow = std::chrono::duration_cast<Duration>(kSlowDownloadTick);
  std::optional<platform::Clock::time_point> earliest;
  for (const auto& [id, entry] : live_) {
    // A pending download needs regular looks at its window and its question, which no deadline
    // announces.
    if (entry->record.state == DownloadState::Pending) return slow;
    if (entry->deadline && (!earliest || *entry->deadline < *earliest)) earliest = entry->deadline;
  }
  if (!earliest) return slow;
  // A deadline already passed gives a negative difference, and the slow interval replaces it.
  return std::max(slow, std::chrono::duration_cast<Duration>(*earliest - clock_->now()));
}

// Called after anything that may need a tick. It sets no timer when there is neither work nor a
// live download, so an idle manager does not wake up.
void DownloadManager::arm_downloads_tick() {
  const bool fast = work_in_flight();
  if (!fast && live_.empty()) return;
  const platform::Clock::time_point::duration wait =
      fast ? std::chrono::duration_cast<platform::Clock::time_point::duration>(kFastDownloadTick) : slow_tick_wait();
  const auto deadline = clock_->now() + wait;
  // A timer of the same speed that fires no later is kept. Replacing it on each call would push
  // the tick back again and again while calls keep coming.
  if (timer_ && timer_fast_ == fast && timer_deadline_ <= deadline) return;
  if (timer_) cancel_download_tick(*timer_);
  timer_ = schedule_download_tick(wait, weak_from_this());
  // Without its tick nothing the manager waits for is ever handled: retirements report it as unclean.
  if (!timer_ && download_ticks_bound()) degraded_ = true;
  timer_deadline_ = deadline;
  timer_fast_ = fast;
}

// The timer is forgotten here without being cancelled. After this arm_downloads_tick sees none and
// sets a new one.
std::optional<platform::win32::UINT_PTR> DownloadManager::take_tick_timer() {
  return std::exchange(timer_, std::nullopt);
}

void DownloadManager::poll_progress() {
  for (auto& [id, entry] : live_) {
    if (entry->record.state != DownloadState::Receiving || !entry->intake.operation) continue;
    const auto received = entry->intake.operation->get_BytesReceived();
    const auto total = entry->intake.operation->get_TotalBytesToReceive();
    if (!received || !total) continue;
    // Negative counts become zero, and the total counts as known only above zero. A total of -1 is
    // thus passed on as unknown with the value 0.
    if (core::download_progress_update(entry->record, static_cast<std::uint64_t>(std::max<std::int64_t>(*received, 0)),
                                       *total > 0, static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0)))) {
      notify(entry->intake.profile);
    }
  }
}

// Collects first and acts afterwards, because ending a download calls out to the browser and to
// listeners and must not happen while live_ is being walked.
void DownloadManager::expire_deadlines() {
  const auto now = clock_->now();
  std::vector<std::pair<DownloadId, DownloadError>> expired;
  std::vector<DownloadId> held;
  for (const auto& [id, entry] : live_) {
    // A question whose view went, or whose controller no longer serves the page that asked, is not answered any
    // more.
    if (entry->question && (entry->intake.event_target.expired() ||
                            (entry->intake.controller && !download_controller_unchanged(*entry->intake.controller)))) {
      expired.emplace_back(id, DownloadError::Unavailable);
      continue;
    }
    // Nobody can choose a location for a download whose window went.
    if (entry->record.state == DownloadState::Pending && !entry->location_chosen && !entry->cancel_requested &&
        !download_window_shown(entry->intake.window)) {
      expired.emplace_back(id, DownloadError::Unavailable);
      continue;
    }
    // The exact moment of the deadline still counts as in time, the same way resume_download and
    // handle(Prepared) compare it.
    if (!entry->deadline || now <= *entry->deadline) continue;
    switch (entry->record.state) {
      case DownloadState::Pending: expired.emplace_back(id, DownloadError::Unavailable); break;
      // A download paused for a retry ends with the error that interrupted it; Timeout stands in
      // when none was recorded.
      case DownloadState::Paused: expired.emplace_back(id, entry->record.error.value_or(DownloadError::Timeout)); break;
      case DownloadState::Held: held.push_back(id); break;
      default: break;
    }
  }
  for (const auto& [id, error] : expired) cancel_download(id, error);
  // The list is taken out first, so a cancellation queued while these run is kept for the next
  // tick.
  for (const DownloadId& id : std::exchange(queued_cancellations_, {})) cancel_download(id, DownloadError::Storage);
  // A held file nobody kept within the hour is discarded.
  for (const DownloadId& id : held) finish_download(id, DownloadState::Cancelled, std::nullopt);
}

// One tick. Replies come first, so deadlines and retirements are judged by what has already
// arrived, and re-arming comes last, when it is known what is left to wait for.
void DownloadManager::run_periodic_work() {
  // The number of replies per tick is limited so that a burst cannot keep the thread busy; the
  // rest waits for the next tick.
  for (std::size_t taken = 0; taken < kDownloadRepliesPerTick; ++taken) {
    auto reply = channel_.receiver.try_recv();
    if (!reply) break;
    // Lowered before the reply is handled, because handlers start new work and count it
    // themselves. The closing notice was not counted when it was sent.
    if (outstanding_ > 0 && !std::holds_alternative<ClosingNotice>(*reply)) --outstanding_;
    std::visit([this](auto& r) { handle(std::move(r)); }, *reply);
  }
  poll_progress();
  expire_deadlines();
  show_queued_dialog();
  std::erase_if(workers_, [](const base::Thread& worker) { return worker.ended(); });
  release_settled_parked_views();
  settle_retirement_log();
  arm_downloads_tick();
}

// ---- Parked views ------------------------------------------------------------------------------------------------

bool DownloadManager::view_has_unsettled_download(ViewKey view) const {
  // An ended download still waiting for its last write no longer needs its view.
  return std::ranges::any_of(live_, [&view](const auto& live) {
    return live.second->intake.view == view && !is_terminal(live.second->record.state);
  });
}

// Tells whether a closing view has to be kept for transfers still running. Paused downloads are
// cancelled before the question is asked, so a view with nothing but paused ones can go once their
// cancellation is through.
bool DownloadManager::closing_view_keeps_downloads(ViewKey view) {
  // A paused download of a closed view has nobody left to resume it.
  std::vector<std::pair<DownloadId, DownloadError>> paused;
  for (const auto& [id, entry] : live_) {
    if (entry->intake.view == view && entry->record.state == DownloadState::Paused)
      paused.emplace_back(id, entry->record.error.value_or(DownloadError::Unavailable));
  }
  for (const auto& [id, error] : paused) cancel_download(id, error);
  return !closing_ && view_has_unsettled_download(view);
}

void DownloadManager::keep_parked_view(ParkedDownloadView view) {
  parked_.push_back(std::move(view));
  // Parked views are released by the tick, so one has to be running from now on.
  arm_downloads_tick();
}

void DownloadManager::release_settled_parked_views() {
  // While closing the teardown takes the parked views itself.
  if (closing_) return;
  std::vector<ParkedDownloadView> released;
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (view_has_unsettled_download(it->view)) {
      ++it;
      continue;
    }
    released.push_back(std::move(*it));
    it = parked_.erase(it);
  }
  // Closed only once out of the list: closing a view may call back into the manager.
  static_cast<void>(close_parked_views(std::move(released)));
}

// ---- Retirement and the closing notice -----------------------------------------------------------------------------

bool DownloadManager::in_scope(const DownloadLifecycleEntry& request, ViewKey profile) const {
  // A request for the whole manager ignores the profile stored with it.
  return !request.one_profile || request.profile == profile;
}

void DownloadManager::record_download_lifecycle(bool one_profile, ViewKey profile,
                                                std::move_only_function<void(bool clean)> done) {
  // The refusal is in force before anything is cancelled, so no new download can slip in behind
  // the list made below.
  if (one_profile) {
    retiring_.insert(profile);
  } else {
    closing_ = true;
  }
  lifecycle_.push_back(DownloadLifecycleEntry{one_profile, profile, std::move(done)});
  const DownloadLifecycleEntry& request = lifecycle_.back();
  // Identifiers are gathered first because cancelling may change the table being walked.
  std::vector<DownloadId> cancelled;
  for (const auto& [id, entry] : live_) {
    if (in_scope(request, entry->intake.profile)) cancelled.push_back(id);
  }
  for (const DownloadId& id : cancelled) cancel_download(id, std::nullopt);
  // Their callers see the answer channel close; a folder picker shown for one of them is closed as cancelled.
  if (picker_request_) {
    const auto shown = requests_.waiting.find(*picker_request_);
    if (shown != requests_.waiting.end() && in_scope(request, shown->second.profile)) {
      picker_request_.reset();
      dialog_open_ = false;
      if (folder_picker_) folder_picker_->close();
    }
  }
  std::erase_if(requests_.waiting, [&](const auto& waiting) { return in_scope(request, waiting.second.profile); });
  // A store answer to one of these calls may still arrive; answer_call then finds no call under
  // its number and drops it.
  std::erase_if(storage_calls_, [&](const auto& call) { return in_scope(request, call.second.profile); });
  std::erase_if(finished_, [&](const Finished& finished) { return in_scope(request, finished.profile); });
  std::erase_if(removed_, [&](const auto& removed) { return in_scope(request, removed.first); });
  std::erase_if(preferences_, [&](const auto& cached) { return in_scope(request, cached.first); });
  // The retirement waits for the recovery of what it cancelled: the profile's own, or every private profile's.
  if (one_profile) {
    release_recovery_profile(profile);
  } else {
    const std::vector<ViewKey> privates(private_profiles_.begin(), private_profiles_.end());
    for (const ViewKey seen : privates) release_recovery_profile(seen);
  }
  arm_downloads_tick();
}

// False means that the erasure may go ahead now. True means that it waits, and resume is called
// once the profile's downloads are settled, whether cleanly or not. That can happen before this
// function returns.
bool DownloadManager::defer_profile_erasure(ViewKey profile, std::move_only_function<void()> resume) {
  if (erasure_released_.contains(profile)) return false;
  record_download_lifecycle(true, profile, [this, profile, resume = std::move(resume)](bool) mutable {
    // Marked before resume runs, so an erasure that asks again from there gets false instead of a
    // second retirement.
    erasure_released_.insert(profile);
    if (resume) resume();
  });
  // Nothing of the profile may be in flight: then the erasure need not wait for a tick.
  settle_retirement_log();
  return true;
}

// Answers the retirement and closing requests that nothing holds back any more. One waits while a
// live download, an unanswered call or a recovery lies in its scope.
void DownloadManager::settle_retirement_log() {
  // A reply still on its way may yet change what is in scope.
  if (outstanding_ > 0) return;
  std::vector<DownloadLifecycleEntry> settled;
  // Settled requests are moved out before any callback runs, because a callback may add requests
  // or settle the log again.
  std::erase_if(lifecycle_, [&](DownloadLifecycleEntry& request) {
    const auto scoped = [&](ViewKey profile) { return in_scope(request, profile); };
    const bool waits =
        std::ranges::any_of(live_, [&](const auto& item) { return scoped(item.second->intake.profile); }) ||
        std::ranges::any_of(requests_.waiting, [&](const auto& waiting) { return scoped(waiting.second.profile); }) ||
        (request.one_profile ? recovery_busy(request.profile) : (recovery_ || !recovery_queue_.empty()));
    if (waits) return false;
    settled.push_back(std::move(request));
    return true;
  });
  for (DownloadLifecycleEntry& request : settled) {
    std::erase_if(finished_, [&](const Finished& finished) { return in_scope(request, finished.profile); });
    std::erase_if(preferences_, [&](const auto& cached) { return in_scope(request, cached.first); });
    // Clean means that nothing is known to be left behind: the manager is not degraded, no
    // recovery error stands and no private folder remains.
    bool clean = !degraded_;
    if (request.one_profile) {
      clean = clean && !recovery_error(request.profile) && !private_cleanup_remains(request.profile);
      // The recovery notes are dropped only after a clean end. After an unclean one the error
      // stays where recovery_error can still report it.
      if (clean) {
        recovery_status_.erase(request.profile);
        recovery_rerun_.erase(request.profile);
        recovery_released_.erase(request.profile);
      }
    } else {
      clean = clean && !private_cleanup_remains(std::nullopt);
    }
    if (request.done) request.done(clean);
  }
}

void DownloadManager::send_closing_notice(bool failed) {
  // It travels behind the replies already sent, so that what they report is applied first.
  closing_notice_pending_ = true;
  // Not added to outstanding_; the pending flag keeps the fast tick running for it instead.
  send(ClosingNotice{failed});
  arm_downloads_tick();
}

// Ends whatever is still live. After a failure each download is ended as a runtime failure, or as
// cancelled if that was already under way. Otherwise the rest is marked Interrupted and written.
void DownloadManager::handle(ClosingNotice reply) {
  closing_notice_pending_ = false;
  std::vector<DownloadId> ids;
  for (const auto& [id, entry] : live_) ids.push_back(id);
  if (reply.failed) {
    for (const DownloadId& id : ids) {
      note_download_error(id, DownloadError::Runtime);
      fail_interrupted_download(id, DownloadError::Runtime);
    }
    return;
  }
  degraded_ = true;
  for (const DownloadId& id : ids) {
    Entry& entry = *live_.at(id);
    // A file being published is left to its worker, whose reply will still finish it.
    if (is_terminal(entry.record.state) || entry.record.state == DownloadState::Finalizing) continue;
    withdraw_site_question(entry);
    entry.record.state = DownloadState::Interrupted;
    entry.record.error = DownloadError::Unavailable;
    entry.record.revision = next_download_revision(entry.record.revision);
    if (entry.intake.operation) (void)entry.intake.operation->remove_StateChanged(entry.intake.state_token);
    if (entry.intake.deferral) {
      (void)entry.intake.deferral->Complete();
      entry.intake.deferral.reset();
      entry.intake.args.reset();
    }
    // A named profile's partial file stays where it is: the next run's recovery finds it in the store and removes it
    // once its writer is gone. A private profile's is known to this run alone, so it goes now.
    if (entry.staging && is_private(entry.intake.profile)) {
      StagingArea area = std::move(*entry.staging);
      entry.staging.reset();
      clean_up_later(id, std::move(area));
    }
    // The folder is disarmed before the area is dropped, so that letting go of it here does not
    // take the partial file along.
    if (entry.staging) entry.staging->disarm();
    entry.staging.reset();
    set_deadline(entry, DownloadDeadline::UserPause, std::nullopt);
    persist_download(id);
    notify(entry.intake.profile);
  }
}

void DownloadManager::record_shutdown_lifecycle(SharedShutdownGate gate) {
  // The notice is queued before everything is cancelled, but it is handled on a later tick.
  // Downloads the cancellation could finish are over by then, and the notice deals with those that
  // could not be.
  send_closing_notice(false);
  record_download_lifecycle(false, ViewKey{}, [gate = std::move(gate)](bool) {
    if (gate) gate->release_downloads();
  });
}

// ---- The download folder --------------------------------------------------------------------------------------------

// The folder picker shares the one-dialog rule with the save dialog: while any is open the call answers capacity.
// The chosen folder is checked on a worker and stored with its identity before the call is answered.
void DownloadManager::choose_directory(std::uint64_t request, ViewKey profile,
                                       const core::DownloadPreferences& current) {
  namespace dl = core::downloads;
  if (dialog_open_) {
    complete_download_request(requests_, request, dl::response::Error{DownloadError::Capacity});
    return;
  }
  dialog_open_ = true;
  // Names the call the picker was opened for. A retirement that closes the picker clears it, which
  // is how the callback knows that its answer is no longer wanted.
  picker_request_ = request;
  const auto start = current.directory ? current.directory : (default_directory_ ? default_directory_() : std::nullopt);
  folder_picker_->pick(std::string(kDownloadFolderPickerTitle), start.value_or(std::string()),
                       [weak = weak_from_this(), request, profile](std::optional<std::string> path) {
                         const auto manager = weak.lock();
                         // A picker the retirement closed answers no one.
                         if (!manager || manager->picker_request_ != request) return;
                         manager->picker_request_.reset();
                         manager->dialog_open_ = false;
                         manager->arm_downloads_tick();
                         // The call may have ended while the picker was open; the dialog slot is
                         // given back above in any case.
                         if (!manager->requests_.waiting.contains(request)) return;
                         if (!path) {
                           complete_download_request(manager->requests_, request,
                                                     core::downloads::response::Error{DownloadError::Cancelled});
                           return;
                         }
                         if (!manager->start_worker(DownloadTask::Directory, [request, profile, chosen = *path]() {
                               return Reply{DirectoryChecked{request, profile, resolve_download_directory(chosen)}};
                             })) {
                           complete_download_request(manager->requests_, request,
                                                     core::downloads::response::Error{DownloadError::Unavailable});
                         }
                       });
}

void DownloadManager::handle(DirectoryChecked reply) {
  namespace dl = core::downloads;
  if (!requests_.waiting.contains(reply.request)) return;
  if (!reply.directory) {
    complete_download_request(requests_, reply.request, dl::response::Error{reply.directory.error()});
    return;
  }
  // Starts from the known preferences, so changing the folder keeps the other settings.
  core::DownloadPreferences chosen = cached_preferences(reply.profile);
  chosen.directory = reply.directory->path;
  chosen.directory_identity = reply.directory->identity;
  // Kept under the request number: queue_storage reads the folder from here to build the write,
  // and answer_call falls back on it when the store confirms without returning preferences.
  directory_writes_.insert_or_assign(reply.request, chosen);
  queue_storage(DownloadStorageRequest{reply.request, DownloadStorageKind::WriteDirectory, reply.profile,
                                       core::downloads::call::ChooseDirectory{}});
}

// ---- Site questions -------------------------------------------------------------------------------------------------

namespace download_manager {

// The pointer is typed void, so whoever stores a target must have made it from a ViewEventTarget.
// If the view has gone, the event is dropped.
void emit_question_event(const std::weak_ptr<void>& target, EngineEvent event) {
  if (const auto held = target.lock()) {
    emit_view_event(*std::static_pointer_cast<ViewEventTarget>(held), std::move(event));
  }
}

}  // namespace download_manager

// Downloads of one site in one view wait on one question; a view asks one question at a time, so a second site's
// download there is refused without asking.
void DownloadManager::ask_site_download(const DownloadId& id, const core::DownloadPreferences& preferences) {
  Entry* entry = find(id);
  // A download already linked to a question is not asked about twice.
  if (entry == nullptr || entry->question || !entry->intake.confirmation) return;
  entry->site_preferences = preferences;
  const std::string site = entry->intake.confirmation->site;
  const ViewKey view = entry->intake.view;
  const auto link = [&](std::uint32_t number) {
    entry->question = number;
    // Joining a question gives the download the full question window of its own, even if the
    // question has been open for a while.
    set_deadline(*entry, DownloadDeadline::NewDownload, kSiteQuestionWindow);
  };
  // A question is shared only within the same view object: a view rebuilt under the same key is another one.
  const auto same_target = [&](const std::weak_ptr<void>& target) {
    // Two weak pointers belong to the same object when neither orders before the other. This
    // compares ownership without locking, and an expired target matches nothing.
    return !target.expired() && !target.owner_before(entry->intake.event_target) &&
           !entry->intake.event_target.owner_before(target);
  };
  // With question 1 open for site A in a view, another download from A joins it, while one from
  // site B reaches the check below and is cancelled without an error.
  if (!entry->intake.no_sharing) {
    for (auto& [number, question] : questions_) {
      if (question.shareable && question.view == view && same_target(question.target) && question.site == site) {
        question.waiting.push_back(id);
        link(number);
        return;
      }
    }
  }
  if (std::ranges::any_of(questions_, [&](const auto& item) { return item.second.view == view; })) {
    cancel_download(id, std::nullopt);
    return;
  }
  question_counter_ = next_site_question_number(question_counter_);
  const std::uint32_t number = question_counter_;
  questions_.insert_or_assign(number,
                              SiteQuestion{view, entry->intake.event_target, site, {id}, !entry->intake.no_sharing});
  link(number);
  ViewReport report = view_report_for(view);
  report.number = number;
  report.text = site;
  report.flags[0] = entry->intake.no_sharing ? 1 : 0;
  report.flags[1] = entry->intake.presented ? 0 : 1;
  report.record = EngineRecord::of(core::DownloadRequest{number, entry->record.filename, site, false, false});
  emit_question_event(entry->intake.event_target,
                      EngineEvent::of<EngineEventKind::DownloadRequested>(std::move(report)));
}

// Takes one download off its question. The person sees the question end only when the last
// download waiting on it has gone.
void DownloadManager::withdraw_site_question(Entry& entry) {
  // Cleared at once, so a second call for the same entry does nothing.
  const auto number = std::exchange(entry.question, std::nullopt);
  if (!number) return;
  const auto found = questions_.find(*number);
  if (found == questions_.end()) return;
  std::erase(found->second.waiting, entry.record.id);
  if (!found->second.waiting.empty()) return;
  // Copied because the question is erased before the event is sent.
  const auto target = found->second.target;
  const ViewKey view = found->second.view;
  questions_.erase(found);
  ViewReport report = view_report_for(view);
  report.number = *number;
  emit_question_event(target, EngineEvent::of<EngineEventKind::DownloadRequestEnded>(std::move(report)));
}

// An unknown number and a question of another view both give Invalid, so a view can answer only
// its own questions.
std::optional<DownloadError> DownloadManager::answer_site_question(ViewKey view, std::uint32_t question,
                                                                   bool allowed) {
  const auto found = questions_.find(question);
  if (found == questions_.end() || found->second.view != view) return DownloadError::Invalid;
  // The answered question is over: nothing is withdrawn from the person any more.
  const std::vector<DownloadId> waiting = std::move(found->second.waiting);
  // Erased before the downloads are handled. Refusing them goes through withdraw_site_question,
  // which must not announce the end of a question that was just answered.
  questions_.erase(found);
  for (const DownloadId& id : waiting) {
    Entry* entry = find(id);
    if (entry == nullptr || entry->question != question) continue;
    entry->question.reset();
    if (!allowed) {
      cancel_download(id, std::nullopt);
      continue;
    }
    // Without this start_download would ask about the same site again instead of going on to the
    // destination.
    entry->intake.confirmation.reset();
    set_deadline(*entry, DownloadDeadline::NewDownload, kDownloadDecisionWindow);
    start_download(id, entry->site_preferences.value_or(core::DownloadPreferences{}));
  }
  arm_downloads_tick();
  return std::nullopt;
}

// ---- Recovery -------------------------------------------------------------------------------------------------------

// The store names the profiles it holds downloads of; each has its leftovers checked.
void DownloadManager::start_recovery_listing() {
  ++outstanding_;
  const bool taken = store_ && store_->request(ViewKey{}, download_store::Profiles{},
                                               [sender = channel_.sender](DownloadStoreAnswer answer) mutable {
                                                 StartListed listed{std::unexpected(DownloadError::Storage)};
                                                 if (auto* profiles = std::get_if<std::vector<ViewKey>>(&answer))
                                                   listed.profiles = std::move(*profiles);
                                                 else if (auto* error = std::get_if<DownloadError>(&answer))
                                                   listed.profiles = std::unexpected(*error);
                                                 (void)sender.try_send(std::move(listed));
                                               });
  if (!taken) {
    if (store_) send(StartListed{std::unexpected(DownloadError::Storage)});
    else --outstanding_;
  }
}

void DownloadManager::handle(StartListed reply) {
  if (!reply.profiles) {
    // It is unknown which profiles have leftovers, so retirements can no longer be called clean.
    degraded_ = true;
    return;
  }
  for (const ViewKey profile : *reply.profiles) note_recovery_profile(profile);
}

void DownloadManager::note_recovery_profile(ViewKey profile) {
  // Each profile is noted once per run; later recoveries are asked for directly.
  if (!recovery_seen_.insert(profile).second) return;
  // The retirement came before this profile was seen, so its own release passed over it. The
  // release is made up for here, or the profile could not recover while it retires.
  if (retiring_.contains(profile) && std::ranges::any_of(lifecycle_, [&](const DownloadLifecycleEntry& request) {
        return request.one_profile && request.profile == profile;
      })) {
    recovery_released_.insert(profile);
  }
  request_profile_recovery(profile);
}

// A closing manager lets only the private profiles a retirement released recover: nothing of theirs outlives the
// run. A retiring profile recovers only once its retirement released it.
bool DownloadManager::recovery_allowed(ViewKey profile) const {
  const bool released = recovery_released_.contains(profile);
  if (closing_) return is_private(profile) && released;
  return !retiring_.contains(profile) || released;
}

void DownloadManager::release_recovery_profile(ViewKey profile) {
  if (!recovery_seen_.contains(profile)) return;
  recovery_released_.insert(profile);
  request_profile_recovery(profile);
}

// Recovery runs for one profile at a time. A request for the running one is remembered as a rerun,
// since its batches may already be past the new record, and a profile already queued is not queued
// twice.
void DownloadManager::request_profile_recovery(ViewKey profile) {
  if (!recovery_allowed(profile)) return;
  if (recovery_ && recovery_->profile == profile) {
    recovery_rerun_.insert(profile);
  } else if (std::ranges::find(recovery_queue_, profile) == recovery_queue_.end()) {
    recovery_queue_.push_back(profile);
  }
  start_next_recovery();
  arm_downloads_tick();
}

bool DownloadManager::recovery_busy(ViewKey profile) const {
  return (recovery_ && recovery_->profile == profile) ||
         std::ranges::find(recovery_queue_, profile) != recovery_queue_.end();
}

// The profile's own result comes first; a degraded manager reports Storage for profiles that have
// none.
std::optional<DownloadError> DownloadManager::recovery_error(ViewKey profile) const {
  if (const auto found = recovery_status_.find(profile); found != recovery_status_.end()) return found->second;
  if (degraded_) return DownloadError::Storage;
  return std::nullopt;
}

void DownloadManager::retry_cleanup(ViewKey profile) {
  if (!is_private(profile)) request_profile_recovery(profile);
}

void DownloadManager::start_next_recovery() {
  if (recovery_) return;
  while (!recovery_queue_.empty()) {
    const ViewKey profile = recovery_queue_.front();
    recovery_queue_.pop_front();
    // Asked again because the manager may have begun to close, or the profile to retire, while it
    // stood in the queue.
    if (!recovery_allowed(profile)) continue;
    recovery_ = ActiveRecovery{profile, false, std::nullopt, 0};
    // The result of the earlier recovery gives way to what this one finds.
    recovery_status_.erase(profile);
    continue_profile_recovery();
    return;
  }
}

// Fetches the next batch after the saved position, from private_cleanup_ for a private profile and
// from the store for another. Both come back as a RecoveryBatch, so the steps after it are the
// same.
void DownloadManager::continue_profile_recovery() {
  if (!recovery_) return;
  const ViewKey profile = recovery_->profile;
  if (is_private(profile)) {
    // The records are this run's own, in identifier order.
    std::vector<core::DownloadRecord> batch;
    for (const auto& [id, kept] : private_cleanup_) {
      // private_cleanup_ is walked in identifier order, so everything up to the last position has
      // been dealt with in an earlier batch.
      if (kept.profile != profile || (recovery_->position && id <= *recovery_->position)) continue;
      batch.push_back(kept.record);
      if (batch.size() == kRecoveryBatch) break;
    }
    ++outstanding_;
    // Sent even when it is empty: an empty batch is what ends the recovery.
    send(RecoveryBatch{profile, std::move(batch)});
    return;
  }
  download_store::CleanupScan scan;
  scan.limit = kRecoveryBatch;
  scan.session = session_;
  scan.after = recovery_->position;
  // The live downloads are named to the store so that folders still in use are not offered for
  // cleaning.
  for (const auto& [id, entry] : live_)
    if (entry->intake.profile == profile && scan.active.size() < kMaxActiveDownloads) scan.active.push_back(id);
  ++outstanding_;
  auto answered = [sender = channel_.sender, profile](DownloadStoreAnswer answer) mutable {
    RecoveryBatch batch{profile, std::unexpected(DownloadError::Storage)};
    if (auto* records = std::get_if<std::vector<core::DownloadRecord>>(&answer)) batch.records = std::move(*records);
    else if (auto* error = std::get_if<DownloadError>(&answer)) batch.records = std::unexpected(*error);
    (void)sender.try_send(std::move(batch));
  };
  const bool taken = store_ && store_->request(profile, std::move(scan), std::move(answered));
  if (!taken) send(RecoveryBatch{profile, std::unexpected(DownloadError::Storage)});
}

void DownloadManager::handle(RecoveryBatch reply) {
  if (!recovery_ || recovery_->profile != reply.profile) return;
  // Permission can be lost while the batch was on its way, for instance when a retirement began.
  if (!recovery_allowed(reply.profile)) {
    finish_profile_recovery(false, std::nullopt);
    return;
  }
  if (!reply.records) {
    recovery_status_[reply.profile] = reply.records.error();
    finish_profile_recovery(false, std::nullopt);
    return;
  }
  if (reply.records->empty()) {
    finish_profile_recovery(false, std::nullopt);
    return;
  }
  // A full batch suggests that more may follow. With a batch size of 2 and five records the
  // batches hold 2, 2 and 1; with four records a third, empty one ends the scan.
  const bool more = reply.records->size() >= kRecoveryBatch;
  // Taken before the records are moved into the worker below.
  const std::optional<DownloadId> position = more ? std::optional(reply.records->back().id) : std::nullopt;
  if (!start_worker(DownloadTask::Recovery, [profile = reply.profile, records = std::move(*reply.records), more,
                                            position]() mutable -> Reply {
        // The record names the payload inside its staging folder; the folder is what is checked and removed.
        for (core::DownloadRecord& record : records) {
          if (record.staging && record.staging->ends_with(std::string("/") + std::string(kPayloadFileName))) {
            // Cuts the payload's name and the slash before it: with a payload named p,
            // "/data/box/p" loses two characters and becomes "/data/box".
            record.staging->resize(record.staging->size() - kPayloadFileName.size() - 1);
          }
        }
        StagingRecovery recovered = recover_download_staging(records);
        return RecoveryChecked{profile, std::move(recovered.cleaned), recovered.code, more, position};
      })) {
    recovery_status_[reply.profile] = DownloadError::Unavailable;
    finish_profile_recovery(false, std::nullopt);
  }
}

void DownloadManager::handle(RecoveryChecked reply) {
  if (!recovery_ || recovery_->profile != reply.profile) return;
  // The error is remembered but does not stop the recovery; the folders that were cleaned are
  // still completed below.
  if (reply.code != kDownloadTaskSucceeded) recovery_status_[reply.profile] = static_cast<DownloadError>(reply.code);
  recovery_->more = reply.more;
  recovery_->position = reply.position;
  // Counts the answers to wait for, one per cleaned folder. It is set before the first is asked
  // for, and the last one to arrive moves the recovery on.
  recovery_->items = reply.cleaned.size();
  if (reply.cleaned.empty()) {
    finish_profile_recovery(reply.more, reply.position);
    return;
  }
  for (const RecoveredStaging& cleaned : reply.cleaned) {
    ++outstanding_;
    if (is_private(reply.profile)) {
      // Let go only of the record the worker checked: one replaced meanwhile is not this folder's.
      const auto kept = private_cleanup_.find(cleaned.id);
      const bool same = kept != private_cleanup_.end() && kept->second.record.staging_identity == cleaned.identity &&
                        kept->second.record.writer == cleaned.writer;
      if (same) private_cleanup_.erase(kept);
      // A record that changed meanwhile stays and counts as an error, so the profile is not taken
      // for clean. The answer goes through the channel to keep the countdown in one place.
      send(RecoveryItem{reply.profile, same ? std::nullopt : std::optional(DownloadError::ChangedFile)});
      continue;
    }
    const bool taken = store_ && store_->request(reply.profile,
                                                 download_store::CompleteCleanup{cleaned.id, cleaned.identity},
                                                 [sender = channel_.sender, profile = reply.profile](
                                                     DownloadStoreAnswer answer) mutable {
                                                   std::optional<DownloadError> error;
                                                   if (auto* refused = std::get_if<DownloadError>(&answer))
                                                     error = *refused;
                                                   (void)sender.try_send(RecoveryItem{profile, error});
                                                 });
    if (!taken) send(RecoveryItem{reply.profile, DownloadError::Storage});
  }
}

void DownloadManager::handle(RecoveryItem reply) {
  // An answer belonging to another recovery, or one more than expected, must not bring the count
  // below zero.
  if (!recovery_ || recovery_->profile != reply.profile || recovery_->items == 0) return;
  // Whatever the cause, the profile's status becomes Storage here, replacing an error noted
  // earlier in the same recovery.
  if (reply.error) recovery_status_[reply.profile] = DownloadError::Storage;
  if (--recovery_->items == 0) finish_profile_recovery(recovery_->more, recovery_->position);
}

// Ends a batch, not always the recovery: with more to come it goes on from position. Otherwise the
// next profile gets its turn.
void DownloadManager::finish_profile_recovery(bool more, std::optional<DownloadId> position) {
  if (!recovery_) return;
  const ViewKey profile = recovery_->profile;
  if (more && recovery_allowed(profile)) {
    recovery_->position = position;
    continue_profile_recovery();
    return;
  }
  recovery_.reset();
  // A rerun goes to the back of the queue, so one busy profile does not keep the others waiting.
  if (recovery_rerun_.erase(profile) > 0 && recovery_allowed(profile)) recovery_queue_.push_back(profile);
  notify(profile);
  start_next_recovery();
}

// ---- Calls ----------------------------------------------------------------------------------------------------------

core::downloads::response::Updates DownloadManager::updates_snapshot(ViewKey profile, bool in_recovery) {
  // Shows live downloads before finished ones and adds the identifiers that have left the list.
  // The caller says whether a recovery runs; the error is looked up here.
  core::downloads::response::Updates updates;
  for (const auto& [id, entry] : live_)
    if (entry->intake.profile == profile) updates.entries.push_back(core::download_view(entry->record));
  for (const Finished& finished : finished_)
    if (finished.profile == profile) updates.entries.push_back(core::download_view(finished.record));
  for (const auto& [owner, id] : removed_)
    if (owner == profile) updates.removed.push_back(id.to_string());
  updates.cleanup.running = in_recovery;
  updates.cleanup.error = recovery_error(profile);
  return updates;
}

std::optional<core::DownloadState> DownloadManager::live_state(ViewKey profile, const DownloadId& id) {
  const Entry* entry = find_owned(profile, id);
  if (entry == nullptr) return std::nullopt;
  return entry->record.state;
}

void DownloadManager::mark_cancelling(ViewKey profile, const DownloadId& id) {
  if (find_owned(profile, id) != nullptr) cancel_download(id, std::nullopt);
}

// The reason is a task code: one that stands for an error makes the download end as Failed, the
// success code as Cancelled.
void DownloadManager::finish_held(ViewKey profile, const DownloadId& id, std::uint8_t reason) {
  if (find_owned(profile, id) != nullptr) finish_download(id, DownloadState::Cancelled, error_of_reason(reason));
}

// Returns the outcome as a task code, where success and errors share one byte.
std::uint8_t DownloadManager::run_operation(DownloadOperationKind operation, ProfileStorageKind, ViewKey profile,
                                            const DownloadId& id) {
  switch (operation) {
    case DownloadOperationKind::Pause: return download_task_code(request_download_pause(profile, id));
    case DownloadOperationKind::Resume: return download_task_code(resume_download(profile, id));
    case DownloadOperationKind::Keep: return download_task_code(keep_held_download(profile, id));
    case DownloadOperationKind::Discard: return download_task_code(discard_held_download(profile, id));
  }
  // Reached only by a value outside the enumeration.
  return static_cast<std::uint8_t>(DownloadError::Invalid);
}

std::optional<core::DownloadView> DownloadManager::recent_record(ViewKey profile, const DownloadId& id) {
  for (const Finished& finished : finished_)
    if (finished.profile == profile && finished.record.id == id) return core::download_view(finished.record);
  return std::nullopt;
}

void DownloadManager::finish_with_record(std::uint64_t request, core::DownloadView view) {
  std::optional<core::DownloadRecord> record;
  // The view names its download by text, so the full record is looked up again in the finished
  // list. If it has dropped out meanwhile, check_and_act answers with MissingFile.
  for (const Finished& finished : finished_)
    if (finished.record.id.to_string() == view.id) record = finished.record;
  check_and_act(request, record);
}

// Open and Reveal of a stored or recent record: only a completed download's published file, verified again on
// the file-check worker, is handed to the person's application or file manager.
void DownloadManager::check_and_act(std::uint64_t request, const std::optional<core::DownloadRecord>& record) {
  namespace dl = core::downloads;
  const auto waiting = requests_.waiting.find(request);
  if (waiting == requests_.waiting.end()) return;
  const bool reveal = std::holds_alternative<dl::call::Reveal>(waiting->second.call);
  // The first refusal that applies is the answer, and the later tests rely on the earlier ones
  // having passed, such as reading the state only when there is a record.
  std::optional<DownloadError> refusal;
  if (!record) refusal = DownloadError::MissingFile;
  else if (record->state != DownloadState::Completed) refusal = DownloadError::Invalid;
  else if (!record->destination || !record->identity) refusal = DownloadError::MissingFile;
  else if (!file_actions_) refusal = DownloadError::Unavailable;
  if (refusal) {
    complete_download_request(requests_, request, dl::response::Error{*refusal});
    return;
  }
  // The record and the file actions are captured by value, so the worker does not depend on the
  // manager's tables while it checks and opens the file.
  if (!start_worker(DownloadTask::FileCheck, [request, reveal, record = *record, actions = file_actions_]() -> Reply {
        // Open reads the file, so its mark is put back when it went; Reveal only shows it.
        if (auto checked = check_download_file(*record.destination, *record.identity, reveal, record.source);
            !checked) {
          return FileChecked{request, checked.error()};
        }
        const bool done = reveal ? actions->reveal(*record.destination) : actions->open(*record.destination);
        return FileChecked{request, done ? std::nullopt : std::optional(DownloadError::Unavailable)};
      })) {
    complete_download_request(requests_, request, dl::response::Error{DownloadError::Unavailable});
  }
}

void DownloadManager::handle(FileChecked reply) {
  namespace dl = core::downloads;
  if (reply.error) complete_download_request(requests_, reply.request, dl::response::Error{*reply.error});
  else complete_download_request(requests_, reply.request, dl::response::Accepted{});
}

core::downloads::response::Page DownloadManager::memory_page(ViewKey profile,
                                                            const core::downloads::call::List& list) {
  // With no stored rows the page consists of the finished and live downloads alone.
  return merged_page(profile, {}, list.limit);
}

// Applies Forget, Clear or ClearSince to the finished downloads in memory. Any other call is
// ignored, and so is a Forget whose identifier cannot be read.
void DownloadManager::drop_finished(ViewKey profile, const core::downloads::DownloadCall& call) {
  namespace dl = core::downloads;
  std::optional<DownloadId> one;
  std::optional<std::int64_t> since;
  if (const auto* forget = std::get_if<dl::call::Forget>(&call)) {
    const auto id = core::parse_identifier_text(forget->id);
    if (!id) return;
    one = DownloadId(*id);
  } else if (const auto* bound = std::get_if<dl::call::ClearSince>(&call)) {
    since = bound->since;
  } else if (!std::holds_alternative<dl::call::Clear>(call)) {
    return;
  }
  std::erase_if(finished_, [&](const Finished& finished) {
    // Clear leaves both conditions empty and matches the whole profile. ClearSince includes a
    // download created exactly at the bound.
    const bool dropped = finished.profile == profile && (!one || finished.record.id == *one) &&
                         (!since || finished.record.created_at >= *since);
    if (dropped && !one) note_removed(profile, finished.record.id);
    return dropped;
  });
  // Noted even when the download was not in the finished list, because it may have been listed
  // from the store. Noting it here and not in the loop keeps it from appearing twice.
  if (one) note_removed(profile, *one);
  notify(profile);
}

core::downloads::response::Page DownloadManager::merged_page(ViewKey profile,
                                                             const std::vector<core::DownloadRecord>& stored,
                                                             std::optional<std::uint32_t> limit) const {
  namespace dl = core::downloads;
  // Sorted by descending identifier. Later insertions replace earlier ones, so a stored row gives
  // way to the finished summary and that to the live record, which is the most recent.
  std::map<DownloadId, core::DownloadView, std::greater<>> merged;
  for (const auto& record : stored) merged.insert_or_assign(record.id, core::download_view(record));
  for (const Finished& finished : finished_)
    if (finished.profile == profile) merged.insert_or_assign(finished.record.id, core::download_view(finished.record));
  for (const auto& [id, entry] : live_)
    if (entry->intake.profile == profile) merged.insert_or_assign(id, core::download_view(entry->record));
  dl::response::Page page;
  page.supported = true;
  const RecoveryStatus status = profile_recovery_status(profile);
  page.cleanup.running = status.running;
  page.cleanup.error = status.error;
  const std::size_t cut = limit ? *limit : merged.size();
  for (auto& [id, view] : merged) {
    // With a limit of 2 and five downloads, the third one ends the loop and next names the second
    // entry. With exactly two downloads the loop runs out and next stays empty.
    if (page.entries.size() == cut) {
      page.next = page.entries.back().id;
      break;
    }
    page.entries.push_back(std::move(view));
  }
  return page;
}

core::DownloadPreferences DownloadManager::cached_preferences(ViewKey profile) {
  return download_preferences(profile).value_or(core::DownloadPreferences{});
}

// Turns a call into a store command. The call is remembered under its number, and answer_call
// continues it when the reply arrives.
void DownloadManager::queue_storage(DownloadStorageRequest request) {
  namespace dl = core::downloads;
  const std::uint64_t number = request.request;
  std::optional<DownloadStoreCommand> command;
  switch (request.kind) {
    case DownloadStorageKind::List: {
      const auto* list = std::get_if<dl::call::List>(&request.call);
      download_store::List listing;
      listing.limit = list != nullptr ? list->limit : 1;
      listing.session = session_;
      for (const auto& [id, entry] : live_) {
        if (entry->intake.profile == request.profile && listing.active.size() < kMaxActiveDownloads)
          listing.active.push_back(id);
      }
      if (list != nullptr && list->before) {
        // A position that cannot be read is left out, so the listing starts from the beginning.
        if (const auto before = core::parse_identifier_text(*list->before)) listing.before = DownloadId(*before);
      }
      command = std::move(listing);
      break;
    }
    case DownloadStorageKind::Forget:
      if (const auto* forget = std::get_if<dl::call::Forget>(&request.call)) {
        if (const auto id = core::parse_identifier_text(forget->id)) command = download_store::Forget{DownloadId(*id)};
      }
      break;
    case DownloadStorageKind::Clear: command = download_store::Clear{}; break;
    case DownloadStorageKind::ClearSince:
      if (const auto* since = std::get_if<dl::call::ClearSince>(&request.call))
        command = download_store::ClearSince{since->since};
      break;
    case DownloadStorageKind::Preferences: command = download_store::ReadPreferences{}; break;
    case DownloadStorageKind::WriteAskDestination:
      if (const auto* ask = std::get_if<dl::call::SetAskDestination>(&request.call))
        command = download_store::WriteAskDestination{ask->enabled};
      break;
    case DownloadStorageKind::Lookup:
      if (const auto id = download_call_target(request.call)) command = download_store::Read{*id};
      break;
    case DownloadStorageKind::WriteDirectory:
      if (const auto found = directory_writes_.find(number);
          found != directory_writes_.end() && found->second.directory && found->second.directory_identity) {
        command = download_store::WriteDirectory{*found->second.directory, *found->second.directory_identity};
      }
      break;
  }
  // An empty command means that the call's data did not fit its kind or an identifier could not be
  // read. The caller is answered at once and nothing is left waiting.
  if (!command || !store_) {
    complete_download_request(requests_, number, dl::response::Error{DownloadError::Unavailable});
    return;
  }
  storage_calls_.insert_or_assign(number, request);
  ++outstanding_;
  const bool taken = store_->request(request.profile, std::move(*command),
                                     [sender = channel_.sender, number](DownloadStoreAnswer answer) mutable {
                                       (void)sender.try_send(CallStored{number, std::move(answer)});
                                     });
  if (!taken) send(CallStored{number, DownloadError::Storage});
}

void DownloadManager::handle(CallStored reply) { answer_call(reply.request, std::move(reply.answer)); }

void DownloadManager::answer_call(std::uint64_t request, DownloadStoreAnswer answer) {
  namespace dl = core::downloads;
  // Taken out of the table, so a call is answered at most once. A retirement may have removed it
  // already, and then the answer is dropped.
  const auto call = storage_calls_.extract(request);
  if (call.empty()) return;
  // The profile's preferences become these and are the call's answer.
  const auto answer_preferences = [&](ViewKey profile, core::DownloadPreferences preferences) {
    preferences_[profile] = preferences;
    dl::response::Preferences answered;
    answered.preferences = std::move(preferences);
    answered.supported = true;
    complete_download_request(requests_, request, std::move(answered));
  };
  const DownloadStorageRequest& asked = call.mapped();
  if (const auto* error = std::get_if<DownloadError>(&answer)) {
    complete_download_request(requests_, request, dl::response::Error{*error});
    return;
  }
  switch (asked.kind) {
    case DownloadStorageKind::List: {
      const auto* records = std::get_if<std::vector<core::DownloadRecord>>(&answer);
      if (records == nullptr) break;
      const auto* list = std::get_if<dl::call::List>(&asked.call);
      complete_download_request(requests_, request,
                                merged_page(asked.profile, *records,
                                            list != nullptr ? std::optional(list->limit) : std::nullopt));
      return;
    }
    case DownloadStorageKind::Preferences:
    case DownloadStorageKind::WriteAskDestination: {
      // Serves as the base when the store answers a write without returning preferences: the
      // changed flag is then applied to what is known.
      core::DownloadPreferences preferences = cached_preferences(asked.profile);
      if (const auto* read = std::get_if<core::DownloadPreferences>(&answer)) {
        preferences = *read;
      } else if (const auto* ask = std::get_if<dl::call::SetAskDestination>(&asked.call)) {
        preferences.ask_destination = ask->enabled;
      }
      // ChooseDirectory goes on from the current preferences to the folder picker.
      if (std::holds_alternative<dl::call::ChooseDirectory>(asked.call) && folder_picker_) {
        preferences_[asked.profile] = preferences;
        choose_directory(request, asked.profile, preferences);
        return;
      }
      answer_preferences(asked.profile, std::move(preferences));
      return;
    }
    case DownloadStorageKind::WriteDirectory: {
      // The store answers a write with the preferences it now holds.
      auto written = directory_writes_.extract(request);
      if (written.empty()) break;
      core::DownloadPreferences preferences = written.mapped();
      if (const auto* stored = std::get_if<core::DownloadPreferences>(&answer)) preferences = *stored;
      else if (!std::holds_alternative<std::monostate>(answer)) break;
      answer_preferences(asked.profile, std::move(preferences));
      return;
    }
    case DownloadStorageKind::Forget:
    case DownloadStorageKind::Clear:
    case DownloadStorageKind::ClearSince:
      notify(asked.profile);
      complete_download_request(requests_, request, dl::response::Applied{});
      return;
    case DownloadStorageKind::Lookup:
      if (const auto* read = std::get_if<std::optional<core::DownloadRecord>>(&answer)) {
        check_and_act(request, *read);
        return;
      }
      break;
  }
  // Reached when the answer's type does not fit the kind of the call, so the caller still gets a
  // reply.
  complete_download_request(requests_, request, dl::response::Error{DownloadError::Unavailable});
}

// These three numbers are the ones run_port_task handles itself, so the two have to be changed
// together. The rest is up to the next set of bodies, if there is one.
bool DownloadPortBodies::performs(std::uint8_t operation) const {
  return operation == 10 || operation == 15 || operation == 82 || (others_ && others_->performs(operation));
}

void DownloadPortBodies::run_port_task(EngineHost& host, PortTask& task) {
  // The host gets the manager with the first task that passes here; one already set is left alone.
  if (!host.view_construction().downloads) host.view_construction().downloads = manager_;
  if (task.operation == 15) {
    // A task whose payload has another type is not handled here and goes on to the next set of
    // bodies at the end.
    if (auto* envelope = task.call.payload.get<DownloadCallEnvelope>()) {
      run_download_call(manager_.get(), std::move(*envelope));
      return;
    }
  }
  if (task.operation == 82) {
    (void)manager_->answer_site_question(task.call.view, task.call.value, task.call.flag);
    return;
  }
  if (task.operation == 10) {
    if (auto* rules = task.call.payload.get<std::vector<DownloadSiteRule>>()) {
      manager_->replace_site_rules(task.call.profile, std::move(*rules));
      return;
    }
  }
  if (others_) others_->run_port_task(host, task);
}

}  // namespace nomvel::engine
