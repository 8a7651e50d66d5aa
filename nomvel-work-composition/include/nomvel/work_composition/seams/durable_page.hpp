#pragma once
// What the durable page runtime asks of its neighbours beyond the page-run record: the Work run it belongs to (its
// state, activity, liveness, leases and page-read store), the page-run launch with the hand-over hold, the desktop's
// page-session attachment and page hand-over, the agent controller's task, the redirect the page side notes, and the
// sentence of a page-run failure code. The application implements them over its run handle, its resources and its
// desktop.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/ipc/work_activity.hpp"
#include "nomvel/work_composition/durable_runtime/decision_backend.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_work_compile.hpp"
#include "nomvel/work_composition/seams/page_run_record.hpp"
#include "nomvel/work_composition/seams/work_run.hpp"

namespace nomvel::work_composition::seams {

inline constexpr std::uint8_t kRunRunning = 7;

// While held, the Work run's active-time clock stands still; dropping it lets the clock run again.
class RunClockPause {
 public:
  virtual ~RunClockPause() = default;
};

// The person's answers to a consent question.
namespace person_answer {
inline constexpr std::uint8_t kConfirmed = 0;
inline constexpr std::uint8_t kConfirmedForTheRun = 1;
inline constexpr std::uint8_t kDeclined = 2;
inline constexpr std::uint8_t kNotAnswered = 3;
}  // namespace person_answer
// The state a declined question is marked with.
inline constexpr std::uint8_t kQuestionDeclined = 3;

// Where the person stands with a page the steward handed over, as the person channel's presence byte (0 to 4) says:
// the channel tells apart two ways of coming back with the page (1 and 2), which the runtime takes alike, and a
// person who will not take the page (3); any other value says nothing yet.
namespace person_presence {
inline constexpr std::uint8_t kBack = 1;
inline constexpr std::uint8_t kBackOther = 2;
inline constexpr std::uint8_t kRefused = 3;
}  // namespace person_presence

// The Work run's person channel, through which the person sees a page hold and answers consent questions.
class PagePersonChannel {
 public:
  virtual ~PagePersonChannel() = default;
  // 0, 1 or 2; stored only when it changed.
  virtual void set_person_hold_mode(std::uint8_t mode) = 0;
  // The question's number in the channel (its counter + 1).
  virtual std::uint32_t post_person_question(const open_objective::ConsentQuestion& question) = 0;
  // One of `person_answer`; an answer is removed when read.
  virtual std::uint8_t person_answer(std::uint32_t number) = 0;
  virtual void set_question_state(std::uint32_t number, std::uint8_t state) = 0;
  // What the page showed after the confirmed step of question `number` (a settle result of the steward's state).
  virtual void report_step_outcome(std::uint32_t number, std::uint8_t outcome) = 0;
  // Started, the channel shows the person the page they are to take; its presence byte (0 to 4) says where they
  // stand with it.
  virtual bool person_channel_started() = 0;
  virtual void start_person_channel() = 0;
  virtual std::uint8_t person_presence() = 0;
  virtual void clear_person_presence() = 0;
};

// The desktop's hand-over of a page to the person: it brings the page's view forward on the engine's UI thread and
// answers once, with a status (0 success) and the generation of the presentation it made.
inline constexpr std::uint8_t kHandOverPresented = 0;
struct PageHandOverReply {
  std::uint8_t status = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const PageHandOverReply&, const PageHandOverReply&) = default;
};
class PageHandOverService {
 public:
  virtual ~PageHandOverService() = default;
  virtual asio::awaitable<PageHandOverReply> hand_over_page(WorkRunIds run, std::string page_address) = 0;
};

// The page-pictures permission of the page's origin.
inline constexpr std::uint8_t kPicturesUnavailable = 0;
inline constexpr std::uint8_t kPicturesUndecided = 1;
inline constexpr std::uint8_t kPicturesAllowed = 3;
inline constexpr std::uint8_t kPicturesNoOrigin = 4;
class PicturesPermission {
 public:
  virtual ~PicturesPermission() = default;
  virtual std::uint8_t pictures_permission_state() = 0;
  // A resumed page task asks afresh.
  virtual void clear_pictures_origin() = 0;
};

// The Work run as its page tasks see it, read and written under the run's own locks.
class DurableWorkRun : public WorkRunContext {
 public:
  // 7 while the run is running.
  virtual std::uint8_t run_state() const = 0;
  virtual void set_run_status(ipc::work::WorkActivityV1 activity) = 0;
  // The store still holds this run as the current one; false when it does not or cannot say.
  virtual asio::awaitable<bool> confirm_run_current() = 0;
  virtual void publish_page_lease(const PageLease& lease) = 0;
  // True for a stored record, false for an empty success.
  virtual asio::awaitable<std::expected<bool, core::work::WorkRefusal>> store_page_read(const PageLease& lease,
                                                                                        std::string source_text) = 0;
  // `on_change` is called, from any thread, each time the run's state changes; an empty function stops the calls
  // and returns only once no call is running.
  virtual void watch_run_state(std::function<void()> on_change) = 0;
  virtual std::unique_ptr<RunClockPause> pause_run_clock() = 0;
};

// The hand-over hold of a page that may be given to a person; its resolution is 0 while unresolved.
class HandoverHold {
 public:
  virtual ~HandoverHold() = default;
  virtual std::uint8_t resolution() const = 0;
};

// The launch of the page run in the engine.
class PageRunLauncher {
 public:
  virtual ~PageRunLauncher() = default;
  // The error text, or the record; a null record: the launch attached nothing.
  virtual std::expected<std::shared_ptr<PageRunRecord>, std::string> launch_page_run(
      const open_objective::CompiledPageTask& task, const durable_runtime::PageDecisionBackend& decisions,
      std::optional<std::string_view> page_address) = 0;
  virtual std::expected<std::shared_ptr<HandoverHold>, core::work::WorkRefusal> create_handover_hold(
      std::optional<std::string_view> page_address, std::chrono::steady_clock::time_point hold_deadline) = 0;
};

// The desktop's page port of an attached page session; dropping it detaches. The application implements it over
// `register_page_port`, `refresh_page_port`, `person_can_complete_check` and `register_hand_over_wait` of its hand-over
// registry.
class PagePort {
 public:
  virtual ~PagePort() = default;
  // Publishes the port's current status to the desktop's page list; called once a tick.
  virtual void refresh() = 0;
  // Whether the person can do a human check on this page, not already doing one on another page of the run's site.
  virtual bool person_can_complete_check() = 0;
  // The hold window to use for the hold opened at `start`: the chosen one, plus any time the person asked for.
  virtual std::chrono::milliseconds adjust_hold_window(std::chrono::steady_clock::time_point start,
                                                       std::chrono::milliseconds window) = 0;
};

class PageSessions {
 public:
  virtual ~PageSessions() = default;
  virtual std::expected<std::unique_ptr<PagePort>, core::work::WorkRefusal> attach_page_session(
      PageRunRecord& record, const std::optional<PageLease>& lease) = 0;
  // The services context the record media store through; none only when an invariant of the desktop broke.
  virtual std::unique_ptr<RecordMediaServices> record_media_services(const std::optional<PageLease>& lease,
                                                                     DurableWorkRun& run) = 0;
};

// What the agent controller's task snapshot gives the runtime: the limits the run's usage is checked against, and the
// controller's hand-over hold of the page when it holds one.
struct ControllerTaskSnapshot {
  core::work::runtime::WorkExecutionLimits limits;
  std::shared_ptr<MediaHandOverHold> hold;
};

// The agent controller's side of the launched task.
class PageTaskController {
 public:
  virtual ~PageTaskController() = default;
  // None when the controller cannot produce it.
  virtual std::optional<ControllerTaskSnapshot> controller_task_snapshot() = 0;
  // Lets the controller set up its own hand-over hold for a page the task has no address of.
  virtual void prepare_controller_hold() = 0;
  virtual void register_task_observer(std::shared_ptr<HandoverHold> hold) = 0;
};

// The compiled task's page record, in which the page side notes a redirect of the page.
// What a resume asks beyond the first launch. The application implements it over the task's compile, the account
// store and the page-run launch.
class PageResumeServices {
 public:
  virtual ~PageResumeServices() = default;
  // The account fields of the session, resolved on the blocking pool; none when there are none.
  virtual asio::awaitable<std::optional<std::string>> resolve_account_fields(const core::Ulid& session) = 0;
  // Compiles the page task again with a page-agent setup built from the current model settings, the progress note
  // reporting its refusals.
  virtual open_objective::CompileResult recompile_page_task(const open_objective::PageTaskSpec& spec,
                                                            open_objective::DurableRunContext durable,
                                                            const open_objective::RefusalReporter& progress_note) = 0;
  // Registers the runtime as the compiled task's observer; false when the task refuses it.
  virtual bool observe_resumed_task(const open_objective::CompiledPageTask& task) = 0;
  // The launch record of the resumed task; none when it cannot be prepared.
  virtual std::unique_ptr<PreparedPageLaunch> prepare_resume_launch(
      const open_objective::CompiledPageTask& task, const durable_runtime::PageDecisionBackend& backend) = 0;
};

class PageRedirectWatch {
 public:
  virtual ~PageRedirectWatch() = default;
  virtual std::optional<std::string> read_page_redirect() = 0;
};

// The sentence of a page-run failure code, as the desktop words it.
using PageFailureText = std::function<std::string(std::uint8_t failure)>;

}  // namespace nomvel::work_composition::seams
