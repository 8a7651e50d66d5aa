#pragma once
// Work from the page assistant's hand-offs. A card the person accepts becomes a stored Work of the conversation's
// profile: created, given its objective and started on the lead's run through the Work operation registry, every
// command as the person's own request of the command that accepted the card (`HandoffWorkStart`, the assistant's
// Work port). What a card brings along is gathered for it from the application core's lookups, the tab mirror, the
// page's address and HOME.
//
// The page runs below open a brought tab's page in a Work resource of their own on the engine's UI thread, answered
// with an identifier once the page landed; they end there, and at the shell's shutdown through the resource record.
//
// Only the program and its tests include this header: it brings in Asio's coroutine support.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/desktop/work_call.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {
class PageEngine;
}

namespace nomvel::desktop {

// The engine host holds at most this many Work resources and agent contexts together; a run beyond it is not
// started.
inline constexpr std::size_t kHandoffWorkRunLimit = 8;

// What a run needs to know of a brought tab: its address when it is a tab of the given profile, and whether a
// profile is private.
struct HandoffTabs {
  std::function<std::optional<MirroredTabAddress>(std::string_view profile, std::string tab)> find;
  std::function<bool(std::string_view profile)> is_private;
};

// The page a hand-off of `profile`'s conversation brings, when it brings one: the first tab bring whose tab the
// lookup knows for that profile with a web page address. A tab of another profile is never brought.
std::optional<MirroredTabAddress> handoff_page(const ipc::page_assist::PageAssistHandoffV1& handoff,
                                               const HandoffTabs& tabs, std::string_view profile);

class HandoffWorkRuns final {
 public:
  // `gate` tells whether Work may run now; the tab lookup is given once the page assistant's mirror exists.
  HandoffWorkRuns(std::shared_ptr<engine::PageEngine> engine, std::function<bool()> gate);
  ~HandoffWorkRuns();
  HandoffWorkRuns(const HandoffWorkRuns&) = delete;
  HandoffWorkRuns& operator=(const HandoffWorkRuns&) = delete;

  void set_tabs(HandoffTabs tabs);

  bool work_gate_open();
  asio::awaitable<std::optional<std::string>> start_work_from_handoff(ipc::page_assist::PageAssistHandoffV1 handoff,
                                                                      std::string profile);

  // The runs that hold a resource (opening or open), as last counted on the UI thread.
  std::size_t running() const;
  // Ends every run's resource on the UI thread; false when the engine no longer takes tasks.
  bool end_all();
  // Ends every run as `end_all` does and starts no run afterwards (a run already asking the engine is ended there).
  bool close();
  // Waits until no run holds a resource or the deadline passes: whether none does.
  bool wait_until_ended(platform::Clock& clock, platform::Clock::time_point deadline) const;

  struct UiRuns;

 private:
  std::shared_ptr<engine::PageEngine> engine_;
  std::function<bool()> gate_;
  mutable std::mutex tabs_mutex_;
  HandoffTabs tabs_;
  std::shared_ptr<UiRuns> runs_;
};

// The hand-off runs as the shell's Work resource record: active while a run holds a resource, and at the shell's
// shutdown it closes the runs and waits, within the shutdown's deadline, until their resources ended. The runs come
// later than the shell (with the page assistant), so the record reaches them through a link the program attaches.
class HandoffWorkLink {
 public:
  void attach(std::weak_ptr<HandoffWorkRuns> runs);
  std::shared_ptr<HandoffWorkRuns> runs() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<HandoffWorkRuns> runs_;
};

class HandoffWorkRecord final : public app::AgentBrowserResources {
 public:
  HandoffWorkRecord(std::shared_ptr<HandoffWorkLink> link, platform::Clock& clock);

  bool active() override;
  void begin_shutdown() override;
  void step() override {}
  bool finished() override { return !holds_resource(); }
  bool waiting() override { return holds_resource(); }
  bool has_page() override { return holds_resource(); }
  bool page_busy() override { return holds_resource(); }
  bool has_pending_deadline() override { return false; }
  bool has_pending_cleanup_proof() override { return false; }
  bool prove_cleanup(platform::Clock::time_point) override { return true; }
  void wait_while_page_busy(platform::Clock::time_point deadline) override;

 private:
  bool holds_resource() const;

  std::shared_ptr<HandoffWorkLink> link_;
  platform::Clock& clock_;
  bool closing_ = false;
};

// ---- What a handed-over Work brings along, and its start ---------------------------------------------------------

// Of the conversation's tabs only the first six are looked at.
inline constexpr std::size_t kHandoffTabsLooked = 6;
// How long a task or note lookup, and each Work command of a start, is waited for.
inline constexpr std::chrono::seconds kHandoffLookupLimit{4};
inline constexpr std::chrono::seconds kHandoffCommandLimit{8};
// The code host's name as the brought item's detail (its pages' prefix is with the hand-off request).
inline constexpr std::string_view kCodeHostName = "GitHub";
// An owner or a repository name has 1 to 100 of the allowed characters.
inline constexpr std::size_t kRepositoryNamePartMost = 100;
// A handed-over Work is titled with at most this many characters of its objective.
inline constexpr std::size_t kHandoffTitleChars = 80;
inline constexpr std::string_view kOpenTabDetail = "Open tab";
inline constexpr std::string_view kLocalFolderDetail = "Local folder";

// A task or note lookup's answer: its label and the quiet detail beside it.
struct HandoffLookup {
  std::string label;
  std::optional<std::string> detail;
  friend bool operator==(const HandoffLookup&, const HandoffLookup&) = default;
};
using HandoffLookupReply = base::ReplyReceiver<std::optional<HandoffLookup>>;

// Where the brings are looked up; a missing one adds nothing.
struct HandoffBringSources {
  // The lookup of a task or note reference of the profile, answering in its reply.
  std::function<HandoffLookupReply(std::string profile, std::string reference)> task;
  std::function<HandoffLookupReply(std::string profile, std::string reference)> note;
  // The tab mirror's tab of the profile with its address.
  std::function<std::optional<MirroredTabAddress>(std::string_view profile, std::string tab)> tab;
};

// The program's: the application core's task and note lookups over the shell's handle (none: nothing is looked up),
// each run on the blocking pool until its 4 seconds pass, and the tab mirror's lookup.
HandoffBringSources program_handoff_sources(
    std::function<std::optional<app::ShellActorHandle>()> shell,
    std::function<std::optional<MirroredTabAddress>(std::string_view profile, std::string tab)> tab);

// The label of a brought tab: the address's host part ("https://" or "http://" off, cut before the first "/", "?"
// or "#", a leading "www." off).
std::string handoff_tab_label(std::string_view address);
// The Repository item of a page on the code host: exactly an owner and a repository name (trailing "/" and a final
// ".git" removed), each of 1 to 100 letters, digits, "-", "_" or "."; else none.
std::optional<ipc::page_assist::PageAssistBringV1> handoff_repository_bring(std::string_view page);
// The Folder item of "~" or a path under "~/": joined to HOME component by component (no empty component but a
// trailing one, no "." or ".."), its links followed, and then still HOME or inside it, outside the protected folders
// (HOME itself allowed for "~") and an existing folder; none otherwise, and none while HOME is unset.
std::optional<ipc::page_assist::PageAssistBringV1> handoff_folder_bring(std::string_view folder);
// The runtime intent of a handed-over Work's run, read back through the Work intent reader.
std::expected<core::work::runtime::WorkRuntimeIntent, std::string> default_handoff_intent();
// The objective as one clean line of at most 80 characters, cut at a word.
std::string handoff_work_title(std::string_view objective);

// The tab items of the request, appended; the mirror is read one tab at a time.
void append_handoff_tab_brings(std::vector<ipc::page_assist::PageAssistBringV1>& brings, const HandoffRequest& request,
                               const HandoffBringSources& sources);

// What the Work brings: the task, the note, the first six tabs that are mirrored for the profile with an address,
// the repository of the page and the folder, in that order. A lookup not answered within 4 seconds adds nothing.
template <class Timer = asio::steady_timer>
asio::awaitable<std::vector<ipc::page_assist::PageAssistBringV1>> gather_handoff_brings(HandoffRequest request,
                                                                                        HandoffBringSources sources) {
  namespace pa = ipc::page_assist;
  std::vector<pa::PageAssistBringV1> brings;
  const auto looked_up = [&](const auto& lookup, const std::optional<std::string>& reference,
                             pa::PageAssistBringKindV1 kind) -> asio::awaitable<void> {
    if (!lookup || !reference) co_return;
    auto reply = lookup(request.profile, *reference);
    auto found = co_await app::wait_for_reply_within<std::optional<HandoffLookup>, Timer>(reply, kHandoffLookupLimit);
    if (found && *found)
      brings.push_back({kind, std::move((*found)->label), std::move((*found)->detail), std::nullopt});
  };
  co_await looked_up(sources.task, request.task, pa::PageAssistBringKindV1::Task);
  co_await looked_up(sources.note, request.note, pa::PageAssistBringKindV1::Note);
  append_handoff_tab_brings(brings, request, sources);
  if (request.page) {
    if (auto repository = handoff_repository_bring(*request.page)) brings.push_back(std::move(*repository));
  }
  if (request.folder) {
    if (auto folder = handoff_folder_bring(*request.folder)) brings.push_back(std::move(*folder));
  }
  co_return brings;
}

// The Work commands a start sends, as the person's own requests: only the command by which the person accepted the
// card carries the person's origin, and a start without it sends nothing.
class HandoffWorkCommands {
 public:
  virtual ~HandoffWorkCommands() = default;
  // Sends one Work call for the profile: the end its one outcome arrives at, or the refusal before it went.
  virtual std::expected<base::ReplyReceiver<WorkCallHeard>, ipc::work::WorkFailureV1> submit(
      const CommandCall& person, const std::string& profile, ipc::work::WorkCallV1 call) = 0;
  // Runs the operation for the profile through the Work operation registry: its first state.
  virtual ipc::work::WorkOperationStateV1 start_handed_over_operation(const CommandCall& person,
                                                                      asio::any_io_executor runtime,
                                                                      core::ids::ProfileId profile,
                                                                      core::work::ids::WorkCommandId id,
                                                                      const ipc::work::WorkOperationV1& operation) = 0;
};

// The program's: `prepare_work_call_record` over the accepting call and the shell's Work gate, and
// `admit_work_operation`.
class ProgramHandoffWorkCommands final : public HandoffWorkCommands {
 public:
  std::expected<base::ReplyReceiver<WorkCallHeard>, ipc::work::WorkFailureV1> submit(
      const CommandCall& person, const std::string& profile, ipc::work::WorkCallV1 call) override;
  ipc::work::WorkOperationStateV1 start_handed_over_operation(const CommandCall& person, asio::any_io_executor runtime,
                                                              core::ids::ProfileId profile,
                                                              core::work::ids::WorkCommandId id,
                                                              const ipc::work::WorkOperationV1& operation) override;
};

// The failure texts of a start that sends nothing.
inline constexpr std::string_view kHandoffNoPerson = "Only the person can start a hand-off.";
inline constexpr std::string_view kHandoffBadCard = "The hand-off card is malformed.";
// The text of a failed reply: the failure's name ("Invalid", "Capacity", …), or "NoAnswer" for none in 8 seconds
// and "Unexpected" for a reply of another kind.
inline constexpr std::string_view kHandoffNoAnswer = "NoAnswer";
inline constexpr std::string_view kHandoffUnexpected = "Unexpected";
std::string handoff_failure_text(ipc::work::WorkFailureV1 failure);

// The new Work's identifier text, or the failure's text.
using HandoffStarted = std::expected<std::string, std::string>;

// What one start keeps between its steps.
struct HandoffStartSteps {
  core::work::ids::WorkId work;
  core::work::WorkRevision revision;
};
// The objective a handed-over Work is given: the card's objective, each of its lines made clean, with what it brings
// named after it, at most the Work's longest objective. When the whole does not fit, the sidebar conversation it
// carries gives way from its start, so that the latest question and what the Work brings stay.
std::string handoff_work_objective(std::string_view objective,
                                   std::span<const ipc::page_assist::PageAssistBringV1> brings,
                                   const HandoffBringSources& sources, std::string_view profile);
// The reply's created or edited Work and the revision it is at now; none for a reply of another kind.
std::expected<HandoffStartSteps, std::string> handoff_authored(const ipc::work::WorkReplyV1& reply);
// The run operation of the handed-over Work.
ipc::work::WorkOperationV1 handoff_run_operation(const HandoffStartSteps& at, core::work::ids::WorkCommandId command,
                                                 core::work::runtime::WorkRuntimeIntent intent);
// The operation's first state as the start's outcome.
HandoffStarted handoff_started(const ipc::work::WorkOperationStateV1& state, const core::work::ids::WorkId& work);

// Creates the Work and starts it, in order: the card's identifier decoded, the intent built, the Work created under
// the card's identifier with its title, its objective set (naming what the card brings), then its run through the
// operation registry. Each command is awaited at most 8 seconds; a step that fails ends the start with its text and
// the steps already done stay done.
template <class Timer = asio::steady_timer>
asio::awaitable<HandoffStarted> start_handoff_work(HandoffRequest request,
                                                   std::vector<ipc::page_assist::PageAssistBringV1> brings,
                                                   const CommandCall* person, HandoffWorkCommands& commands,
                                                   HandoffBringSources sources = {}) {
  namespace wc = ipc::work::work_call;
  namespace ai = core::work::authoring_intent;
  if (person == nullptr) co_return std::unexpected(std::string(kHandoffNoPerson));
  const auto card = core::work::ids::WorkCommandId::read_text(request.card);
  const auto profile = core::ids::ProfileId::read_text(request.profile);
  if (!card || !profile) co_return std::unexpected(std::string(kHandoffBadCard));
  auto intent = default_handoff_intent();
  if (!intent) co_return std::unexpected(std::move(intent).error());
  const auto send = [&](ipc::work::WorkCallV1 call) -> asio::awaitable<std::expected<HandoffStartSteps, std::string>> {
    auto reply = commands.submit(*person, request.profile, std::move(call));
    if (!reply) co_return std::unexpected(handoff_failure_text(reply.error()));
    auto heard = co_await app::wait_for_reply_within<WorkCallHeard, Timer>(*reply, kHandoffCommandLimit);
    if (!heard) co_return std::unexpected(std::string(kHandoffNoAnswer));
    co_return handoff_authored(work_call_reply(std::move(*heard)));
  };
  const auto created = co_await send(
      wc::Author{{ipc::work::kWorkContractVersion, *card, ai::Create{handoff_work_title(request.objective)}}});
  if (!created) co_return std::unexpected(created.error());
  const auto objective =
      co_await send(wc::Author{{ipc::work::kWorkContractVersion, core::work::ids::WorkCommandId::generate(),
                                ai::Edit{created->work, created->revision,
                                         core::work::user_edit::SetObjective{handoff_work_objective(
                                             request.objective, brings, sources, request.profile)}}}});
  if (!objective) co_return std::unexpected(objective.error());
  const auto command = core::work::ids::WorkCommandId::generate();
  const auto state =
      commands.start_handed_over_operation(*person, co_await asio::this_coro::executor, *profile, command,
                                           handoff_run_operation(*objective, command, std::move(*intent)));
  co_return handoff_started(state, objective->work);
}

// The page assistant's Work port: Work runs while AI is on; a hand-off's card becomes a stored Work of the
// conversation's profile, started on its run.
class HandoffWorkStart final : public PageAssistWorkPort {
 public:
  HandoffWorkStart(std::function<bool()> gate, std::shared_ptr<HandoffWorkCommands> commands);
  // The mirror the brought tabs' addresses are read from, once the page assistant's host exists.
  void set_sources(HandoffBringSources sources);
  bool work_gate_open() override;
  // `gather_handoff_brings` over the sources set.
  asio::awaitable<std::vector<ipc::page_assist::PageAssistBringV1>> prepare_brings(HandoffRequest request) override;
  asio::awaitable<HandoffStarted> start_work_from_handoff(ipc::page_assist::PageAssistHandoffV1 handoff,
                                                          std::optional<std::string> objective, std::string profile,
                                                          const CommandCall* person) override;

 private:
  std::function<bool()> gate_;
  std::shared_ptr<HandoffWorkCommands> commands_;
  mutable std::mutex sources_mutex_;
  HandoffBringSources sources_;
};

}  // namespace nomvel::desktop
