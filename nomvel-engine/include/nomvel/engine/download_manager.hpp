#pragma once
// The engine's download manager on the UI thread: every download the content views take in, from its intake to its
// published file. A download starts pending; its staging folder is prepared in the chosen folder by a worker, its
// record reaches the store, and only then is the browser told to write the payload there. A finished payload is
// published by another worker with its mark of the web, and the record becomes terminal. Workers and the store
// never touch the tables: each sends one reply on the manager's channel, which the manager's tick drains.
//
// A finished file of a type that runs or installs something is held until the person keeps or discards it (an hour
// at most). Pause and resume go to the browser, which may refuse them.
//
// Open and Reveal hand a completed download's file, verified again on a worker, to the desktop. At creation the
// manager asks the store which profiles hold downloads, and each such profile (and each profile that starts a
// download) has the staging folders that earlier runs left behind removed, fifty records at a time, one profile at
// a time, where their writer is gone and the folder is still the one recorded.
//
// A site nobody decided about is asked about once per site and view; a download whose profile asks for a location
// waits for the save dialog, one dialog at a time.
//
// A profile's downloads, or all of them, are retired through the retirement log: those in scope are cancelled, and
// the request completes once they settled and the store answered. The closing notice interrupts every live
// download at the end of the run, leaving its staging folder to the next run's recovery. At shutdown both happen,
// and the engine host's teardown hears of the end through its gate.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/download_records.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/engine/download_calls.hpp"
#include "nomvel/engine/download_decisions.hpp"
#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/download_tasks.hpp"
#include "nomvel/engine/download_tick.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_shutdown.hpp"

namespace nomvel::engine {

// ---- The store as the manager reaches it ---------------------------------------------------------------------------

namespace download_store {
struct Save {
  core::DownloadRecord record;
};
// At most `limit` records of the profile; this run's (`session`) `active` downloads are left unfinished.
struct RecordPage {
  std::uint32_t limit = 0;
  core::ids::DownloadId session;
  std::vector<core::ids::DownloadId> active;
};
struct List : RecordPage {
  std::optional<core::ids::DownloadId> before;
};
struct Forget {
  core::ids::DownloadId id;
};
struct Clear {};
struct ClearSince {
  std::int64_t since = 0;
};
struct Read {
  core::ids::DownloadId id;
};
struct ReadPreferences {};
// The profiles whose downloads the store holds (the profile the request names is not used).
struct Profiles {};
// The profile's leftover staging records after `after`: of other runs, terminal, or not among `active`.
struct CleanupScan : RecordPage {
  std::optional<core::ids::DownloadId> after;
};
// The staging folder of the download was dealt with; the identity is the one found there.
struct CompleteCleanup {
  core::ids::DownloadId id;
  std::optional<core::FileIdentity> staging_identity;
};
struct WriteAskDestination {
  bool ask_destination = false;
};
// The download folder the person chose, with its identity.
struct WriteDirectory {
  std::string directory;
  std::string directory_identity;
};
}  // namespace download_store
using DownloadStoreCommand =
    std::variant<download_store::Save, download_store::List, download_store::Forget, download_store::Clear,
                 download_store::ClearSince, download_store::ReadPreferences, download_store::WriteAskDestination,
                 download_store::Read, download_store::Profiles, download_store::CleanupScan,
                 download_store::CompleteCleanup, download_store::WriteDirectory>;

// The store's answer: done, the records of a list or scan, the preferences, a refusal, the record read (none when
// the store holds none), or the profiles.
using DownloadStoreAnswer =
    std::variant<std::monostate, std::vector<core::DownloadRecord>, core::DownloadPreferences, DownloadError,
                 std::optional<core::DownloadRecord>, std::vector<ViewKey>>;
using DownloadStoreCallback = std::move_only_function<void(DownloadStoreAnswer)>;

// The named profiles' download store. `request` is true when the command was taken: `done` is then called exactly
// once, on any thread; false leaves it uncalled.
class DownloadRecordStore {
 public:
  virtual ~DownloadRecordStore() = default;
  virtual bool request(ViewKey profile, DownloadStoreCommand command, DownloadStoreCallback done) = 0;
};

// ---- The person's file actions -------------------------------------------------------------------------------------

// Opens a published file with the person's application for it, or shows it selected in their file manager. Called
// on the file-check worker after the file was verified (either may wait for the desktop); true when it was done.
class DownloadFileActions {
 public:
  virtual ~DownloadFileActions() = default;
  virtual bool open(const std::string& path) = 0;
  virtual bool reveal(const std::string& path) = 0;
};

// The save dialog a download's location is chosen in. `answered` is called once, later, on the UI thread, with the
// chosen path or none when the person cancelled.
class DownloadSaveDialog {
 public:
  using Answered = std::move_only_function<void(std::optional<std::string> path)>;
  virtual ~DownloadSaveDialog() = default;
  virtual void ask(std::string title, std::string folder, std::string name, Answered answered) = 0;
};

// The folder picker the download folder is chosen in; `answered` as for the save dialog.
class DownloadFolderPicker {
 public:
  using Answered = DownloadSaveDialog::Answered;
  virtual ~DownloadFolderPicker() = default;
  virtual void pick(std::string title, std::string start, Answered answered) = 0;
  // Closes the picker shown last, as cancelled; its answer, should one still come, is no longer heard. A picker the
  // desktop cannot close from outside stays on screen until the person closes it.
  virtual void close() {}
};

inline constexpr std::string_view kDownloadFolderPickerTitle = "Choose where Nomvel saves downloads";

// ---- The manager ---------------------------------------------------------------------------------------------------

inline constexpr std::size_t kDownloadRepliesPerTick = 64;
inline constexpr std::size_t kFinishedDownloadHistory = 64;
inline constexpr std::chrono::milliseconds kFastDownloadTick{200};
inline constexpr std::chrono::seconds kSlowDownloadTick{1};
// How long a download may take to get its folder and stored record before it is given up.
inline constexpr std::chrono::hours kDestinationWorkerWindow{24};
// How long a prepared folder waits for the record to be stored.
inline constexpr std::chrono::seconds kDestinationPreparedWindow{30};
// How long a download the engine paused for a retry may stay paused.
inline constexpr std::chrono::seconds kEnginePauseWindow{300};
// How long a finished file held for its type waits for Keep or Discard.
inline constexpr std::chrono::seconds kHeldDownloadWindow{3'600};
// Leftover staging records are checked this many at a time.
inline constexpr std::uint32_t kRecoveryBatch = 50;
// How long downloads wait for the person's answer to a site question.
inline constexpr std::chrono::seconds kSiteQuestionWindow{300};
// Resume is refused while this many replies are outstanding.
inline constexpr std::size_t kResumeReplyLimit = 32;

// What a download's deadline waits for.
enum class DownloadDeadline : std::uint8_t {
  NewDownload,          // its preferences and site check
  AwaitingLocation,     // the person's choice of a location
  DestinationRunning,   // the destination worker
  DestinationPrepared,  // the stored record of the prepared folder
  EnginePause,          // a retry after an interrupt
  UserPause,            // none: the person resumes
  Held,                 // Keep or Discard
};

using core::next_download_revision;

// The number of the site question after `counter`: it starts again at 1 after the largest, so 0 never names one.
constexpr std::uint32_t next_site_question_number(std::uint32_t counter) {
  return counter == std::numeric_limits<std::uint32_t>::max() ? 1 : counter + 1;
}

// The error a browser's interrupt reason stands for; a reason outside the list is the network's.
DownloadError download_interrupt_error(platform::webview2::DownloadInterruptReason reason);
// Reasons after which the browser can pick the transfer up where it stopped.
bool is_resumable_interrupt(platform::webview2::DownloadInterruptReason reason);
// Reasons after which the browser starts the transfer over by itself.
bool is_restarting_interrupt(platform::webview2::DownloadInterruptReason reason);

struct DownloadManagerOptions {
  platform::Clock* clock = nullptr;  // the real clock when none
  std::shared_ptr<DownloadRecordStore> store;
  // The folder a download goes to when the profile's preferences name none; none: such downloads fail with
  // `Destination`.
  std::function<std::optional<std::string>()> default_directory;
  // Told the profile whose downloads changed, on the UI thread.
  std::function<void(ViewKey)> changed;
  // Open and Reveal; none: both are answered unavailable.
  std::shared_ptr<DownloadFileActions> file_actions;
  // Where the person chooses a download's location; none: a download that must ask is cancelled unavailable.
  std::shared_ptr<DownloadSaveDialog> save_dialog;
  // Where the person chooses the download folder; none: ChooseDirectory answers the preferences unchanged.
  std::shared_ptr<DownloadFolderPicker> folder_picker;
};

// One request of the retirement log: one profile's downloads or all of them; `done` hears once whether they were
// released cleanly.
struct DownloadLifecycleEntry {
  bool one_profile = false;
  ViewKey profile;
  std::move_only_function<void(bool clean)> done;
};

class DownloadManager final : public DownloadIntakeHost,
                              public DownloadCallManager,
                              public DownloadTickOwner,
                              public ShutdownDownloads,
                              public std::enable_shared_from_this<DownloadManager> {
 public:
  static std::shared_ptr<DownloadManager> create(DownloadManagerOptions options);
  ~DownloadManager() override;

  // The profile's remembered site decisions (allowed or refused), replacing the earlier ones.
  void replace_site_rules(ViewKey profile, std::vector<DownloadSiteRule> rules);
  // The person's answer to site question `question` of `view`: its downloads go on, or are cancelled. Invalid for a
  // question the view does not have.
  std::optional<DownloadError> answer_site_question(ViewKey view, std::uint32_t question, bool allowed);
  // The record of a download still in the live table.
  std::optional<core::DownloadRecord> live_record(const core::ids::DownloadId& id) const;
  // What a live download's deadline waits for, and when it passes (none: it waits without one).
  struct LiveDeadline {
    DownloadDeadline kind;
    std::optional<platform::Clock::time_point> at;
  };
  std::optional<LiveDeadline> live_deadline(const core::ids::DownloadId& id) const;
  // The records of the finished downloads this run kept, oldest first.
  std::vector<core::DownloadRecord> finished_records() const;
  std::size_t outstanding_replies() const { return outstanding_; }
  // Whether the profile's leftovers are being (or are to be) recovered, and how its last recovery ended.
  struct RecoveryStatus {
    bool running = false;
    std::optional<DownloadError> error;
    friend bool operator==(const RecoveryStatus&, const RecoveryStatus&) = default;
  };
  RecoveryStatus profile_recovery_status(ViewKey profile) const {
    return RecoveryStatus{recovery_busy(profile), recovery_error(profile)};
  }
  // The private profiles' staging records this run still holds for recovery.
  std::size_t private_cleanup_records() const { return private_cleanup_.size(); }
  // The instant the armed tick was armed for; none while no tick is armed.
  std::optional<platform::Clock::time_point> armed_tick() const {
    return timer_ ? std::optional(timer_deadline_) : std::nullopt;
  }
  const core::ids::DownloadId& session() const { return session_; }
  // Waits until a worker or the store replied or `deadline` passed; true when a reply waits. For the tests and for
  // a caller that drives the tick itself.
  bool wait_for_reply(platform::Clock::time_point deadline);

  // Adds a retirement request: one profile's downloads (the profile takes no new ones from here on) or, with
  // `one_profile` clear, all of them (the manager is closing). Every live download in scope is cancelled and every
  // call in scope dropped unanswered; the request completes on a later tick, once nothing in scope is live or
  // waiting and no reply is outstanding.
  void record_download_lifecycle(bool one_profile, ViewKey profile, std::move_only_function<void(bool clean)> done);
  // The end of the run: every live download is interrupted (`failed`: failed with a runtime error).
  void send_closing_notice(bool failed);

  // ShutdownDownloads: the closing notice, then the retirement of all downloads, which lets go of the gate.
  void record_shutdown_lifecycle(SharedShutdownGate gate) override;
  std::vector<ParkedDownloadView> take_parked_views() override { return std::exchange(parked_, {}); }
  // The profile's downloads are retired (`record_download_lifecycle`) once, for its first erasure; the erasure
  // resumes when they have settled, at once when nothing of the profile is live or waiting.
  bool defer_profile_erasure(ViewKey profile, std::move_only_function<void()> resume) override;
  bool closing_view_keeps_downloads(ViewKey view) override;
  void keep_parked_view(ParkedDownloadView view) override;
  std::size_t parked_views() const { return parked_.size(); }

  // DownloadIntakeHost
  platform::Clock& clock() override { return *clock_; }
  bool profile_refuses_downloads(ViewKey profile) override;
  DownloadTableCounts download_counts() override;
  bool downloads_busy() const override;
  void arm_downloads_tick() override;
  bool has_decision_owner() override { return true; }
  DownloadSiteDecision download_site_rule(ViewKey profile, const DownloadInitiator& initiator,
                                          std::string_view origin) override;
  void insert_download(IntakeDownload download) override;
  void download_state_changed(const core::ids::DownloadId& id) override;
  void download_in_recovery(std::uint8_t view_class, bool class_flag, ViewKey profile) override;
  std::optional<core::DownloadPreferences> download_preferences(ViewKey profile) override;
  void start_download(const core::ids::DownloadId& id, const core::DownloadPreferences& preferences) override;
  bool ask_owner_for_preferences(const core::ids::DownloadId& id) override;
  void queue_download_cancellation(const core::ids::DownloadId& id) override;
  void cancel_platform_download(const core::ids::DownloadId& id, std::uint8_t reason) override;

  // DownloadCallManager
  bool closing() const override { return closing_; }
  bool profile_blocked(ViewKey) const override { return false; }
  bool in_recovery(ViewKey profile) override { return recovery_busy(profile); }
  core::downloads::response::Updates updates_snapshot(ViewKey profile, bool in_recovery) override;
  void retry_cleanup(ViewKey profile) override;
  std::optional<core::DownloadState> live_state(ViewKey profile, const core::ids::DownloadId& id) override;
  void mark_cancelling(ViewKey profile, const core::ids::DownloadId& id) override;
  void finish_held(ViewKey profile, const core::ids::DownloadId& id, std::uint8_t reason) override;
  std::uint8_t run_operation(DownloadOperationKind operation, ProfileStorageKind persistence, ViewKey profile,
                             const core::ids::DownloadId& id) override;
  std::optional<core::DownloadView> recent_record(ViewKey profile, const core::ids::DownloadId& id) override;
  void finish_with_record(std::uint64_t request, core::DownloadView record) override;
  core::downloads::response::Page memory_page(ViewKey profile, const core::downloads::call::List& list) override;
  void drop_finished(ViewKey profile, const core::downloads::DownloadCall& call) override;
  core::DownloadPreferences cached_preferences(ViewKey profile) override;
  void queue_storage(DownloadStorageRequest request) override;
  DownloadRequestTable& requests() override { return requests_; }

  // DownloadTickOwner
  std::optional<platform::win32::UINT_PTR> take_tick_timer() override;
  void run_periodic_work() override;

 private:
  struct Entry;
  // Replies travel through a channel of assignable values: the staging area rides behind a pointer.
  struct Prepared {
    core::ids::DownloadId id;
    std::shared_ptr<StagingArea> staging;
    DownloadError error = DownloadError::Destination;  // without a staging area
  };
  struct Stored {
    core::ids::DownloadId id;
    std::uint32_t revision = 0;
    std::optional<DownloadError> error;
  };
  struct Published {
    core::ids::DownloadId id;
    std::expected<PublishedFile, DownloadError> file;
  };
  struct PreferencesRead {
    core::ids::DownloadId id;
    ViewKey profile;
    std::expected<core::DownloadPreferences, DownloadError> preferences;
  };
  struct CallStored {
    std::uint64_t request = 0;
    DownloadStoreAnswer answer;
  };
  // A staging folder handed to a cleanup worker: its download and payload path, and whether it went.
  struct CleanedUp {
    core::ids::DownloadId id;
    std::string payload;
    bool removed = false;
  };
  struct FileChecked {
    std::uint64_t request = 0;
    std::optional<DownloadError> error;
  };
  struct DirectoryChecked {
    std::uint64_t request = 0;
    ViewKey profile;
    std::expected<ResolvedDownloadDirectory, DownloadError> directory;
  };
  struct StartListed {
    std::expected<std::vector<ViewKey>, DownloadError> profiles;
  };
  struct RecoveryBatch {
    ViewKey profile;
    std::expected<std::vector<core::DownloadRecord>, DownloadError> records;
  };
  struct RecoveryChecked {
    ViewKey profile;
    std::vector<RecoveredStaging> cleaned;
    std::uint8_t code = kDownloadTaskSucceeded;
    bool more = false;
    std::optional<core::ids::DownloadId> position;
  };
  struct RecoveryItem {
    ViewKey profile;
    std::optional<DownloadError> error;
  };
  // The closing notice, the only reply no job's counter waits for.
  struct ClosingNotice {
    bool failed = false;
  };
  using Reply = std::variant<Prepared, Stored, Published, PreferencesRead, CallStored, CleanedUp, FileChecked,
                             StartListed, RecoveryBatch, RecoveryChecked, RecoveryItem, DirectoryChecked,
                             ClosingNotice>;
  // A question to the person whether a site may download into the view; the downloads that wait on it.
  struct SiteQuestion {
    ViewKey view;
    std::weak_ptr<void> target;
    std::string site;
    std::vector<core::ids::DownloadId> waiting;
    // Asked for a download of a view that never shares its questions: no other download joins it.
    bool shareable = true;
  };
  // Where the recovery of the profile it works on stands.
  struct ActiveRecovery {
    ViewKey profile;
    bool more = false;
    std::optional<core::ids::DownloadId> position;
    std::size_t items = 0;
  };
  // A finished download this run kept, with its profile (the record does not name it).
  struct Finished {
    ViewKey profile;
    core::DownloadRecord record;
  };

  explicit DownloadManager(DownloadManagerOptions options);

  Entry* find(const core::ids::DownloadId& id);
  Entry* find_owned(ViewKey profile, const core::ids::DownloadId& id);
  Entry* find_held(ViewKey profile, const core::ids::DownloadId& id);
  bool is_private(ViewKey profile) const { return private_profiles_.contains(profile); }
  void send(Reply reply);
  template <class Body>
  bool start_worker(DownloadTask task, Body body);
  void clean_up_later(const core::ids::DownloadId& id, StagingArea area);
  void keep_private_cleanup(ViewKey profile, const core::DownloadRecord& record);
  bool private_cleanup_remains(std::optional<ViewKey> profile) const;

  void handle(Prepared reply);
  void handle(Stored reply);
  void handle(Published reply);
  void handle(PreferencesRead reply);
  void handle(CallStored reply);
  void handle(CleanedUp reply);
  void handle(FileChecked reply);
  void handle(StartListed reply);
  void handle(DirectoryChecked reply);
  void choose_directory(std::uint64_t request, ViewKey profile, const core::DownloadPreferences& current);
  void handle(RecoveryBatch reply);
  void handle(RecoveryChecked reply);
  void handle(RecoveryItem reply);
  void handle(ClosingNotice reply);
  bool in_scope(const DownloadLifecycleEntry& request, ViewKey profile) const;
  void settle_retirement_log();
  void ask_for_destination(const core::ids::DownloadId& id, const core::DownloadPreferences& preferences,
                           const std::optional<std::string>& directory);
  void save_dialog_answered(const core::ids::DownloadId& id, std::optional<std::string> path);
  void show_queued_dialog();
  void spawn_download_destination(const core::ids::DownloadId& id, std::string target,
                                  std::optional<std::string> identity);
  void ask_site_download(const core::ids::DownloadId& id, const core::DownloadPreferences& preferences);
  void withdraw_site_question(Entry& entry);
  void start_recovery_listing();
  std::optional<DownloadError> recovery_error(ViewKey profile) const;
  bool recovery_busy(ViewKey profile) const;
  void note_recovery_profile(ViewKey profile);
  bool recovery_allowed(ViewKey profile) const;
  void release_recovery_profile(ViewKey profile);
  void request_profile_recovery(ViewKey profile);
  void start_next_recovery();
  void continue_profile_recovery();
  void finish_profile_recovery(bool more, std::optional<core::ids::DownloadId> position);
  void check_and_act(std::uint64_t request, const std::optional<core::DownloadRecord>& record);
  void note_removed(ViewKey profile, const core::ids::DownloadId& id);
  // The page of `profile`'s downloads: `stored` merged with the live and the finished ones, newest first.
  core::downloads::response::Page merged_page(ViewKey profile, const std::vector<core::DownloadRecord>& stored,
                                              std::optional<std::uint32_t> limit) const;

  void cancel_download(const core::ids::DownloadId& id, std::optional<DownloadError> reason);
  std::optional<DownloadError> request_download_pause(ViewKey profile, const core::ids::DownloadId& id);
  bool confirm_download_paused(const core::ids::DownloadId& id);
  bool pause_download_for_retry(const core::ids::DownloadId& id, DownloadError error);
  std::optional<DownloadError> resume_download(ViewKey profile, const core::ids::DownloadId& id);
  std::optional<DownloadError> keep_held_download(ViewKey profile, const core::ids::DownloadId& id);
  std::optional<DownloadError> discard_held_download(ViewKey profile, const core::ids::DownloadId& id);
  void note_download_error(const core::ids::DownloadId& id, DownloadError error);
  void fail_interrupted_download(const core::ids::DownloadId& id, DownloadError error);
  void set_deadline(Entry& entry, DownloadDeadline kind, std::optional<platform::Clock::time_point::duration> wait);
  void finish_download(const core::ids::DownloadId& id, core::DownloadState state, std::optional<DownloadError> error);
  void complete_download_receiving(const core::ids::DownloadId& id);
  void persist_download(const core::ids::DownloadId& id);
  void notify(ViewKey profile);
  void poll_progress();
  void expire_deadlines();
  void answer_call(std::uint64_t request, DownloadStoreAnswer answer);
  bool work_in_flight() const;
  platform::Clock::time_point::duration slow_tick_wait() const;
  bool view_has_unsettled_download(ViewKey view) const;
  void release_settled_parked_views();

  platform::Clock* clock_;
  std::shared_ptr<DownloadRecordStore> store_;
  std::function<std::optional<std::string>()> default_directory_;
  std::function<void(ViewKey)> changed_;
  core::ids::DownloadId session_;
  std::map<core::ids::DownloadId, std::unique_ptr<Entry>> live_;
  std::shared_ptr<DownloadFileActions> file_actions_;
  std::shared_ptr<DownloadSaveDialog> save_dialog_;
  std::shared_ptr<DownloadFolderPicker> folder_picker_;
  // The folder a ChooseDirectory call writes, by its request, until the store answers.
  std::map<std::uint64_t, core::DownloadPreferences> directory_writes_;
  // A save dialog or the folder picker is open (for any download or call).
  bool dialog_open_ = false;
  // The call the open folder picker was shown for.
  std::optional<std::uint64_t> picker_request_;
  std::deque<Finished> finished_;
  // The downloads that left a profile's list (forgotten, cleared, or a private one pushed out of the history).
  std::deque<std::pair<ViewKey, core::ids::DownloadId>> removed_;
  // Start-up recovery of the named profiles' leftover staging folders: one profile at a time, each once a run
  // unless asked again.
  std::unordered_set<ViewKey, ViewKeyHash> recovery_seen_;
  std::deque<ViewKey> recovery_queue_;
  std::unordered_set<ViewKey, ViewKeyHash> recovery_rerun_;
  std::optional<ActiveRecovery> recovery_;
  std::unordered_map<ViewKey, DownloadError, ViewKeyHash> recovery_status_;
  // The profiles whose retirement waits for their recovery to finish: they may recover while retiring or closing.
  std::unordered_set<ViewKey, ViewKeyHash> recovery_released_;
  // A private profile's staging folders are known to this run alone: their records are kept here, never stored,
  // until recovery saw each folder gone.
  struct PrivateCleanup {
    ViewKey profile;
    core::DownloadRecord record;
  };
  std::map<core::ids::DownloadId, PrivateCleanup> private_cleanup_;
  bool degraded_ = false;
  // All downloads are being retired: no new one is taken in.
  bool closing_ = false;
  bool closing_notice_pending_ = false;
  std::vector<DownloadLifecycleEntry> lifecycle_;
  // The profiles whose downloads are being or were retired: they take no new ones.
  std::unordered_set<ViewKey, ViewKeyHash> retiring_;
  // The profiles whose downloads an erasure waited for and which were released: a later erasure goes on at once.
  std::unordered_set<ViewKey, ViewKeyHash> erasure_released_;
  std::unordered_map<ViewKey, core::DownloadPreferences, ViewKeyHash> preferences_;
  // Only the profiles' site rules are used here; the held requests are the site prompt's, not built.
  DownloadDecisionTables decisions_;
  std::map<std::uint32_t, SiteQuestion> questions_;
  std::uint32_t question_counter_ = 0;
  std::unordered_set<ViewKey, ViewKeyHash> private_profiles_;
  std::vector<core::ids::DownloadId> queued_cancellations_;
  DownloadRequestTable requests_;
  std::map<std::uint64_t, DownloadStorageRequest> storage_calls_;
  base::ChannelEnds<Reply> channel_;
  std::size_t outstanding_ = 0;
  std::vector<base::Thread> workers_;
  // The views of closed tabs that downloads still come from.
  std::vector<ParkedDownloadView> parked_;
  std::optional<platform::win32::UINT_PTR> timer_;
  platform::Clock::time_point timer_deadline_{};
  bool timer_fast_ = false;
};

// The port's download operations over the manager: the front-end's calls (operation 15 with a call envelope) and
// the profiles' site decisions (operation 10 with a list of `DownloadSiteRule`); every other task goes to `others`.
// It also hands the manager to the host's view construction before the first task runs, so that every view the
// host builds takes in its downloads.
class DownloadPortBodies final : public PortTaskBodies {
 public:
  DownloadPortBodies(std::shared_ptr<DownloadManager> manager, std::shared_ptr<PortTaskBodies> others)
      : manager_(std::move(manager)), others_(std::move(others)) {}
  void run_port_task(EngineHost& host, PortTask& task) override;
  bool performs(std::uint8_t operation) const override;

 private:
  std::shared_ptr<DownloadManager> manager_;
  std::shared_ptr<PortTaskBodies> others_;
};

}  // namespace nomvel::engine
