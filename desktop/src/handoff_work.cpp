/*
 * Turns a page-assist handoff into running Work, by two routes. HandoffWorkRuns opens the
 * handoff's first usable web tab in a page client of its own on the engine's UI thread, while
 * HandoffWorkStart collects what the card brings along and passes a request to start_handoff_work.
 * The free functions between them look up, screen and word those brings and translate Work
 * replies. Open clients live in UiRuns, which posted tasks share, and HandoffWorkRecord reaches
 * them through a weak link so that shutdown can close them first and then wait for the count to
 * reach zero.
 */
#include "nomvel/desktop/handoff_work.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine_answer.hpp"
#include "nomvel/app/lookup/task_note.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/proposals.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/work_operations.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/work_page_client.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/page_assist/text_rules.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace pa = ipc::page_assist;

// The runs' resources, touched only in tasks on the engine's UI thread; the count is read from anywhere.
struct HandoffWorkRuns::UiRuns {
  std::map<std::string, std::shared_ptr<engine::WorkPageClient>, std::less<>> clients;
  // A copy of the map's size, so that other threads never have to touch the map itself.
  std::atomic<std::size_t> count{0};
  std::atomic<bool> closed{false};
  // Told each time the count changes, for a shutdown that waits for the runs to end.
  std::mutex counted;
  std::condition_variable recounted;

  void recount() {
    {
      // The count changes under the waiter's mutex. Otherwise a change could fall between a
      // waiter's test and its sleep, and the wake-up would be lost.
      std::lock_guard lock(counted);
      count.store(clients.size());
    }
    recounted.notify_all();
  }
  void drop(std::string_view work) {
    // An unknown id is no error: a callback may arrive after end_all has already emptied the map.
    if (const auto found = clients.find(work); found != clients.end()) clients.erase(found);
    recount();
  }
};

namespace {

std::optional<std::string> web_host_of(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || !core::is_web_scheme(parsed->scheme()) || !parsed->has_host() || parsed->host().empty()) {
    return std::nullopt;
  }
  return std::string(parsed->host());
}

}  // namespace

std::optional<MirroredTabAddress> handoff_page(const pa::PageAssistHandoffV1& handoff, const HandoffTabs& tabs,
                                               std::string_view profile) {
  if (!tabs.find) return std::nullopt;
  for (const pa::PageAssistBringV1& bring : handoff.brings) {
    if (bring.kind != pa::PageAssistBringKindV1::Tab || !bring.tab) continue;
    // The address comes from the live lookup, not from the handoff. A tab that is gone or shows no
    // web page is passed over, and the first one that qualifies wins.
    auto tab = tabs.find(profile, *bring.tab);
    if (tab && web_host_of(tab->address)) return tab;
  }
  return std::nullopt;
}

HandoffWorkRuns::HandoffWorkRuns(std::shared_ptr<engine::PageEngine> engine, std::function<bool()> gate)
    : engine_(std::move(engine)), gate_(std::move(gate)), runs_(std::make_shared<UiRuns>()) {}

HandoffWorkRuns::~HandoffWorkRuns() { static_cast<void>(end_all()); }

void HandoffWorkRuns::set_tabs(HandoffTabs tabs) {
  std::lock_guard lock(tabs_mutex_);
  tabs_ = std::move(tabs);
}

// A missing gate function counts as closed.
bool HandoffWorkRuns::work_gate_open() { return gate_ && gate_(); }

std::size_t HandoffWorkRuns::running() const { return runs_->count.load(); }

bool HandoffWorkRuns::end_all() {
  // True only means that the task was posted, not that the runs have ended; wait_until_ended tells
  // that. The task holds the shared state itself, so it may outlive this object, whose destructor
  // does not wait.
  if (!engine_) return false;
  // The resources end with their clients, on the thread whose host holds them.
  return engine_->post([runs = runs_](engine::PageEngine&) {
    // The map is emptied before the loop, so a drop that comes in while a client ends cannot erase
    // from the container being walked.
    auto ending = std::exchange(runs->clients, {});
    for (auto& [work, client] : ending) static_cast<void>(client->end());
    // Counted after the ends, so that a waiter sees none only once each resource was ended.
    runs->recount();
  });
}

bool HandoffWorkRuns::close() {
  // Set before the ending task is posted. A start whose task runs later sees the flag and creates
  // nothing, and one that ran earlier is in the map and gets ended.
  runs_->closed.store(true);
  return end_all();
}

// Must not be called on the engine's UI thread: the tasks that lower the count run there and would
// be blocked by the wait.
bool HandoffWorkRuns::wait_until_ended(platform::Clock& clock, platform::Clock::time_point deadline) const {
  std::unique_lock lock(runs_->counted);
  return clock.wait_until(lock, runs_->recounted, deadline, [&] { return runs_->count.load() == 0; });
}

asio::awaitable<std::optional<std::string>> HandoffWorkRuns::start_work_from_handoff(pa::PageAssistHandoffV1 handoff,
                                                                                      std::string profile_text) {
  if (!engine_ || runs_->closed.load() || !work_gate_open()) co_return std::nullopt;
  HandoffTabs tabs;
  {
    std::lock_guard lock(tabs_mutex_);
    // Copied so that the lookups run outside the lock and set_tabs can replace them meanwhile.
    tabs = tabs_;
  }
  const std::optional<MirroredTabAddress> page = handoff_page(handoff, tabs, profile_text);
  if (!page) co_return std::nullopt;
  const auto profile = core::ids::ProfileId::read_text(profile_text);
  const auto site = web_host_of(page->address);
  if (!profile || !site) co_return std::nullopt;
  // A private profile's pages stay in its own private storage, as its tabs do.
  const bool private_profile = tabs.is_private && tabs.is_private(profile_text);
  const engine::ProfileStorageKind storage = private_profile ? engine::ProfileStorageKind{2, 0}
                                                             : engine::ProfileStorageKind{1, 0};
  const auto work = core::work::ids::WorkId::generate();
  // The page resource is keyed by the new Work's id, so each run gets a resource of its own.
  const engine::ViewKey resource = engine::key_of(work.value());
  const engine::ViewKey profile_key = engine::key_of(profile->value());
  std::string address = page->address;
  co_return co_await ask_engine<std::optional<std::string>>(
      *engine_, std::nullopt,
      [runs = runs_, id = work.to_string(), resource, profile_key, storage, site = *site,
       address = std::move(address)](engine::PageEngine&, auto answer) mutable {
        // Tested again on the UI thread, where the map changes: two starts cannot both take the
        // last place, and a close that came after the first check is still noticed.
        if (runs->closed.load() || runs->clients.size() >= kHandoffWorkRunLimit) return answer->give(std::nullopt);
        auto client = std::make_shared<engine::WorkPageClient>(resource, profile_key, storage,
                                                               std::vector<std::string>{site});
        // Registered before it opens, so that a shutdown during the opening finds the client and
        // ends it.
        runs->clients.emplace(id, client);
        runs->recount();
        // The callback is handed to the client, so a strong reference in it could keep the client
        // alive through itself. If the client was ended meanwhile, the lock fails and the start
        // answers with nothing.
        const std::weak_ptr<engine::WorkPageClient> weak = client;
        client->open("about:blank", [runs, id, weak, address, answer](bool opened) {
          const auto held = weak.lock();
          if (!opened || !held) {
            runs->drop(id);
            return answer->give(std::nullopt);
          }
          held->browse(address, engine::kWorkBrowseLimitMs, [runs, id, answer](engine::WorkPageAnswer landed) {
            if (!landed) {
              runs->drop(id);
              return answer->give(std::nullopt);
            }
            // The client stays in the map after a successful landing; only end_all removes it from
            // here on.
            answer->give(id);
          });
        });
      });
}

void HandoffWorkLink::attach(std::weak_ptr<HandoffWorkRuns> runs) {
  std::lock_guard lock(mutex_);
  runs_ = std::move(runs);
}

// Returns a strong reference, so the runs cannot be destroyed while the caller is using them. Null
// means they are already gone or were never attached.
std::shared_ptr<HandoffWorkRuns> HandoffWorkLink::runs() const {
  std::lock_guard lock(mutex_);
  return runs_.lock();
}

HandoffWorkRecord::HandoffWorkRecord(std::shared_ptr<HandoffWorkLink> link, platform::Clock& clock)
    : link_(std::move(link)), clock_(clock) {}

bool HandoffWorkRecord::holds_resource() const {
  const auto runs = link_ ? link_->runs() : nullptr;
  return runs && runs->running() > 0;
}

bool HandoffWorkRecord::active() { return holds_resource(); }

void HandoffWorkRecord::begin_shutdown() {
  // Only the first call closes the runs; later ones do nothing.
  if (std::exchange(closing_, true)) return;
  // An engine that takes no task any more has ended its resources with its host.
  if (const auto runs = link_ ? link_->runs() : nullptr) static_cast<void>(runs->close());
}

void HandoffWorkRecord::wait_while_page_busy(platform::Clock::time_point deadline) {
  if (const auto runs = link_ ? link_->runs() : nullptr) static_cast<void>(runs->wait_until_ended(clock_, deadline));
}

}  // namespace nomvel::desktop

namespace nomvel::desktop {

namespace {

namespace pa = ipc::page_assist;
namespace fs = std::filesystem;

bool repository_part_is_valid(std::string_view part) {
  if (part.empty() || part.size() > kRepositoryNamePartMost) return false;
  // ASCII ranges are spelled out so that the answer does not depend on the locale. A slash is not
  // among them, which handoff_repository_bring relies on.
  return std::ranges::all_of(part, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Whether `path` is `root` or lies inside it, component by component.
bool is_at_or_inside(const fs::path& root, const fs::path& path) {
  return app::work_files::path_starts_with_ordinal(root.native(), path.native());
}

}  // namespace

namespace {

// Runs a blocking lookup of the application core on the blocking pool; its answer arrives in the reply.
HandoffLookupReply look_up_on_pool(std::function<std::optional<HandoffLookup>()> lookup) {
  auto ends = base::make_reply<std::optional<HandoffLookup>>();
  auto sender = std::make_shared<base::ReplySender<std::optional<HandoffLookup>>>(std::move(ends.sender));
  asio::post(process_blocking_pool(), [sender, lookup = std::move(lookup)] { sender->send(lookup()); });
  return std::move(ends.receiver);
}

}  // namespace

HandoffBringSources program_handoff_sources(
    std::function<std::optional<app::ShellActorHandle>()> shell,
    std::function<std::optional<MirroredTabAddress>(std::string_view profile, std::string tab)> tab) {
  using Lookup = std::function<HandoffLookupReply(std::string, std::string)>;
  // Wraps a lookup function and a converter into one callable, so that tasks and notes, with their
  // different result types, both arrive as a HandoffLookup.
  const auto lookup_of = [shell](auto look_up, auto to_item) -> Lookup {
    return [shell, look_up, to_item](std::string profile_text, std::string reference) {
      return look_up_on_pool([shell, look_up, to_item, profile_text = std::move(profile_text),
                              reference = std::move(reference)]() -> std::optional<HandoffLookup> {
        const auto profile = core::ids::ProfileId::read_text(profile_text);
        // The shell is asked for when the lookup runs, not when the sources are built, so a handle
        // that appears or disappears in between is respected.
        const auto handle = shell ? shell() : std::nullopt;
        if (!profile || !handle) return std::nullopt;
        // Counted from the moment the pool runs the task, so time spent waiting in the pool's
        // queue does not shorten the lookup.
        const auto deadline = platform::real_clock().now() + kHandoffLookupLimit;
        const auto found = look_up(reference, *profile, *handle, deadline);
        if (!found) return std::nullopt;
        return to_item(*found);
      });
    };
  };
  return HandoffBringSources{lookup_of(&app::lookup::look_up_task,
                                       [](const app::lookup::TaskLookupResult& task) {
                                         return HandoffLookup{task.title, task.due_label};
                                       }),
                             lookup_of(&app::lookup::look_up_note,
                                       [](const app::lookup::NoteLookupResult& note) {
                                         return HandoffLookup{note.title, std::nullopt};
                                       }),
                             std::move(tab)};
}

std::string handoff_tab_label(std::string_view address) {
  for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (address.starts_with(scheme)) {
      address.remove_prefix(scheme.size());
      break;
    }
  }
  address = address.substr(0, address.find_first_of("/?#"));
  if (address.starts_with("www.")) address.remove_prefix(4);
  return std::string(address);
}

void append_handoff_tab_brings(std::vector<pa::PageAssistBringV1>& brings, const HandoffRequest& request,
                               const HandoffBringSources& sources) {
  if (!sources.tab) return;
  // The limit counts tabs looked at, not brings added: if one of the first tabs is unknown, no
  // later tab takes its place.
  const std::size_t looked = std::min(request.tabs.size(), kHandoffTabsLooked);
  for (std::size_t i = 0; i < looked; ++i) {
    const auto tab = sources.tab(request.profile, request.tabs[i]);
    if (!tab) continue;
    brings.push_back({pa::PageAssistBringKindV1::Tab, handoff_tab_label(tab->address), std::string(kOpenTabDetail),
                      request.tabs[i]});
  }
}

std::optional<pa::PageAssistBringV1> handoff_repository_bring(std::string_view page) {
  if (!page.starts_with(kCodeHostRepositoryPrefix)) return std::nullopt;
  std::string_view rest = page.substr(kCodeHostRepositoryPrefix.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // Removed after the trailing slashes, so "owner/tool.git/" becomes "owner/tool". A deeper page
  // such as "owner/tool/issues" leaves "tool/issues" as the name, which is refused for its slash.
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = rest.substr(0, slash);
  const std::string_view name = rest.substr(slash + 1);
  if (!repository_part_is_valid(owner) || !repository_part_is_valid(name)) return std::nullopt;
  return pa::PageAssistBringV1{pa::PageAssistBringKindV1::Repository, std::string(rest), std::string(kCodeHostName),
                               std::nullopt};
}

std::optional<pa::PageAssistBringV1> handoff_folder_bring(std::string_view folder) {
  std::string_view rest;
  if (folder == "~") {
    rest = {};
  } else if (folder.starts_with("~/")) {
    rest = folder.substr(2);
  } else {
    return std::nullopt;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  std::error_code error;
  // HOME is resolved too, because the containment test below compares it with a resolved path; a
  // HOME reached through a link would otherwise never match.
  const fs::path home_path = fs::weakly_canonical(fs::path(home), error);
  if (error || !home_path.is_absolute()) return std::nullopt;
  // The folder text is the model's, which page text can steer: it is joined one plain name at a time, so that no
  // absolute part, empty part or dot can take the path out of HOME before its links are even looked at.
  while (rest.ends_with('/')) rest.remove_suffix(1);
  fs::path joined = home_path;
  // For "a/b" the parts are "a" at 0 and "b" at 2, then `at` becomes 4 and the loop ends. For
  // "~//etc" the rest is "/etc", whose first part is empty, so it is refused.
  for (std::size_t at = 0; !rest.empty() && at <= rest.size();) {
    const std::size_t end = std::min(rest.find('/', at), rest.size());
    const std::string_view part = rest.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    joined /= fs::path(part);
    at = end + 1;
  }
  // Links are followed before the containment test, so a link under HOME that leads outside it is
  // refused. A path that does not exist can still resolve here; the directory test turns it away.
  const fs::path resolved = fs::weakly_canonical(joined, error);
  if (error || !fs::is_directory(resolved, error) || error || !is_at_or_inside(home_path, resolved)) {
    return std::nullopt;
  }
  // The person's own folder admission screens what Work may be pointed at: no key, credential or program folder,
  // inside or around one; HOME itself only as "~".
  if (resolved != home_path) {
    if (app::work_files::path_has_protected_component(resolved.native())) return std::nullopt;
    for (const std::string& root : app::work_files::protected_work_roots(app::work_files::system_known_folders())) {
      // Tested in both directions, since a folder that contains a protected root would expose it
      // as much as one inside it.
      if (is_at_or_inside(fs::path(root), resolved) || is_at_or_inside(resolved, fs::path(root))) return std::nullopt;
    }
  }
  // Built from the requested text, not from the resolved path, so a linked folder keeps the name
  // it was asked for by. Trailing slashes are already gone: "~/docs//" is shown as "~/docs".
  const std::string label = rest.empty() ? std::string("~") : "~/" + std::string(rest);
  return pa::PageAssistBringV1{pa::PageAssistBringKindV1::Folder, label, std::string(kLocalFolderDetail), std::nullopt};
}

// The values are read through the intent's own JSON reader, so a field it does not accept gives a
// failure text here instead of a partly filled intent. The cost limit of 3000000 micro-dollars is
// 3 dollars, and the timeout is 30 minutes.
std::expected<core::work::runtime::WorkRuntimeIntent, std::string> default_handoff_intent() {
  const nlohmann::json intent = {
      {"kind", "begin_agent"},
      {"grant",
       {{"provider", "open_ai"}, {"model", "gpt-6-luna"}, {"max_turns", 10}, {"max_steps", 32}, {"browse_hops", 4}}},
      {"limits",
       {{"model_tokens", 1000000},
        {"cost_micro_usd", 3000000},
        {"operations", 256},
        {"timeout_seconds", 1800},
        {"max_workers", 4}}}};
  auto read = json::read<core::work::runtime::WorkRuntimeIntent>(intent.dump(), json::work_conventions);
  if (!read) return std::unexpected(handoff_failure_text(ipc::work::WorkFailureV1::Invalid));
  return std::move(*read);
}

std::string handoff_work_title(std::string_view objective) {
  return truncate_text_at_word(collapse_text_whitespace(objective), kHandoffTitleChars);
}

std::string handoff_failure_text(ipc::work::WorkFailureV1 failure) {
  // The cast carries the number over, so both enums must keep the same values in the same places;
  // a new failure has to be added to each.
  return std::string(core::work::to_string(static_cast<core::work::WorkRefusal>(failure)));
}

namespace {

// Each line made one clean line; the line feeds between them stay.
std::string clean_lines(std::string_view text) {
  std::string out;
  for (std::size_t at = 0;;) {
    // A final line feed leaves `at` equal to the size, where `substr` is still valid and gives an
    // empty last line, so the number of lines is kept.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out += collapse_text_whitespace(text.substr(at, end - at));
    if (end == text.size()) return out;
    out += '\n';
    at = end + 1;
  }
}

}  // namespace

std::string handoff_work_objective(std::string_view objective, std::span<const pa::PageAssistBringV1> brings,
                                   const HandoffBringSources& sources, std::string_view profile) {
  // The conversation is what follows the first marker: the card's title and summary come before it.
  const std::size_t marker = objective.find(page_assist::kHandOffConversationText);
  // The marker itself belongs to the lead, so trimming the conversation never removes it. Without
  // a marker the whole objective is lead and the conversation is empty.
  const std::size_t lead_end =
      marker == std::string_view::npos ? objective.size() : marker + page_assist::kHandOffConversationText.size();
  std::string text = clean_lines(objective.substr(0, lead_end));
  std::string conversation = clean_lines(objective.substr(lead_end));
  std::string named;
  for (const pa::PageAssistBringV1& bring : brings) {
    std::string line = collapse_text_whitespace(bring.label);
    // A tab is named by its page's address as the mirror holds it now, for the card's profile only.
    if (bring.kind == pa::PageAssistBringKindV1::Tab && bring.tab && sources.tab) {
      if (const auto tab = sources.tab(profile, *bring.tab)) line = collapse_text_whitespace(tab->address);
    }
    if (line.empty()) continue;
    if (bring.detail) line += " (" + collapse_text_whitespace(*bring.detail) + ")";
    named += "\n- " + line;
  }
  if (!named.empty()) named = "\n\nBrought along:" + named;
  const std::size_t fixed = text.size() + named.size();
  // The lead and the brings are kept whole where they fit, and the conversation gives way. With a
  // limit of 1000 bytes, a lead of 200, brings of 100 and a conversation of 900, `from` is 900 -
  // 700 = 200 and the last 700 bytes stay.
  if (fixed + conversation.size() > core::work::kCreateObjectiveBytes && fixed < core::work::kCreateObjectiveBytes) {
    // The conversation's end is kept, from a character's start.
    std::size_t from = conversation.size() - (core::work::kCreateObjectiveBytes - fixed);
    while (from < conversation.size() && (static_cast<unsigned char>(conversation[from]) & 0xC0) == 0x80) ++from;
    conversation.erase(0, from);
  }
  // Takes effect when the lead and the brings alone pass the limit; the trimming above is skipped
  // then, and the end of the joined text is cut instead.
  return page_assist::cut_text_at_space(text + conversation + named, core::work::kCreateObjectiveBytes);
}

std::expected<HandoffStartSteps, std::string> handoff_authored(const ipc::work::WorkReplyV1& reply) {
  namespace wr = ipc::work::work_reply;
  if (const auto* error = std::get_if<wr::Error>(&reply)) return std::unexpected(handoff_failure_text(error->error));
  const auto* applied = std::get_if<wr::AuthoringApplied>(&reply);
  if (!applied) return std::unexpected(std::string(kHandoffUnexpected));
  // The applied revision is kept because the run command has to name it as the revision it
  // expects.
  return HandoffStartSteps{applied->receipt.work, applied->receipt.applied_revision};
}

ipc::work::WorkOperationV1 handoff_run_operation(const HandoffStartSteps& at, core::work::ids::WorkCommandId command,
                                                 core::work::runtime::WorkRuntimeIntent intent) {
  ipc::work::WorkCommandV1 run;
  run.work = at.work;
  run.expected_revision = at.revision;
  run.command = command;
  run.intent = std::move(intent);
  return ipc::work::operation::Run{std::move(run), std::nullopt, ipc::work::signed_in::Declined{}};
}

// Only Refused and Unknown count as failures, so a state added to the variant later would be
// reported as a started Work unless it is handled here.
HandoffStarted handoff_started(const ipc::work::WorkOperationStateV1& state, const core::work::ids::WorkId& work) {
  namespace os = ipc::work::operation_state;
  if (const auto* refused = std::get_if<os::Refused>(&state))
    return std::unexpected(handoff_failure_text(refused->error));
  if (std::holds_alternative<os::Unknown>(state)) return std::unexpected(std::string(kHandoffUnexpected));
  // Pending, or already settled or planned: the Work's run was taken.
  return work.to_string();
}

std::expected<base::ReplyReceiver<WorkCallHeard>, ipc::work::WorkFailureV1> ProgramHandoffWorkCommands::submit(
    const CommandCall& person, const std::string& profile, ipc::work::WorkCallV1 call) {
  auto prepared = prepare_work_call_record(person, profile, std::move(call));
  // The reason for a failed preparation is not passed on; the caller sees only Unavailable.
  if (!prepared) return std::unexpected(ipc::work::WorkFailureV1::Unavailable);
  return submit_work_call(*prepared, platform::real_clock());
}

ipc::work::WorkOperationStateV1 ProgramHandoffWorkCommands::start_handed_over_operation(
    const CommandCall& person, asio::any_io_executor runtime, core::ids::ProfileId profile,
    core::work::ids::WorkCommandId id, const ipc::work::WorkOperationV1& operation) {
  return admit_work_operation(person, std::move(runtime), profile.to_string(), id, profile, operation).state;
}

HandoffWorkStart::HandoffWorkStart(std::function<bool()> gate, std::shared_ptr<HandoffWorkCommands> commands)
    : gate_(std::move(gate)), commands_(std::move(commands)) {}

void HandoffWorkStart::set_sources(HandoffBringSources sources) {
  std::lock_guard lock(sources_mutex_);
  sources_ = std::move(sources);
}

bool HandoffWorkStart::work_gate_open() { return gate_ && gate_(); }

asio::awaitable<std::vector<pa::PageAssistBringV1>> HandoffWorkStart::prepare_brings(HandoffRequest request) {
  HandoffBringSources sources;
  {
    // The lock ends with this block, before the coroutine suspends: it may resume on another
    // thread, and a mutex has to be released by the thread that locked it.
    std::lock_guard lock(sources_mutex_);
    sources = sources_;
  }
  co_return co_await gather_handoff_brings(std::move(request), std::move(sources));
}

// `person` and the commands are passed on by pointer and reference, so the caller has to keep both
// this object and `person` alive until the coroutine finishes.
asio::awaitable<HandoffStarted> HandoffWorkStart::start_work_from_handoff(pa::PageAssistHandoffV1 handoff,
                                                                          std::optional<std::string> objective,
                                                                          std::string profile,
                                                                          const CommandCall* person) {
  // The gate is asked here even if brings were prepared earlier, as prepare_brings does not
  // consult it.
  if (!commands_ || !work_gate_open())
    co_return std::unexpected(handoff_failure_text(ipc::work::WorkFailureV1::Unavailable));
  HandoffBringSources sources;
  {
    std::lock_guard lock(sources_mutex_);
    sources = sources_;
  }
  HandoffRequest request;
  request.profile = std::move(profile);
  // The card's Work is created under an identity of its own: the card leaves its offer only once, so it makes one
  // Work at most.
  request.card = core::work::ids::WorkCommandId::generate().to_string();
  // Read before the brings are moved into the call below.
  for (const pa::PageAssistBringV1& bring : handoff.brings) {
    if (bring.kind == pa::PageAssistBringKindV1::Tab && bring.tab) request.tabs.push_back(*bring.tab);
  }
  if (objective) {
    request.objective = std::move(*objective);
  } else {
    // A summary of nothing but white space counts as none: the title "Plan trip" then stands
    // alone, while the summary "Book hotel" makes it "Plan trip. Book hotel". An objective given
    // by the caller replaces both.
    const bool summarised = !collapse_text_whitespace(handoff.summary).empty();
    request.objective = summarised ? handoff.title + ". " + handoff.summary : handoff.title;
  }
  co_return co_await start_handoff_work(std::move(request), std::move(handoff.brings), person, *commands_,
                                        std::move(sources));
}

}  // namespace nomvel::desktop
