// Work runs started from hand-offs: which page a hand-off brings, and what a run answers when it cannot start or its
// page cannot be opened (here the engine's UI thread holds no engine host, so every Work resource is refused). The
// page landing in the run's resource is the real-browser case's.

#include "nomvel/desktop/handoff_work.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace handoff_work_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace pa = ipc::page_assist;

// Both ids are well formed, which matters because the start refuses a profile that does not
// decode. They differ in the last character alone, so a mix-up shows only through what each
// profile owns.
const std::string kProfile = "01J000000000000000000000P1";
const std::string kOtherProfile = "01J000000000000000000000P2";

// The label is the same for each kind and the detail is absent. In an objective such a bring reads
// "- brought", unless it is a tab with an address, which is named by that address.
pa::PageAssistBringV1 bring(pa::PageAssistBringKindV1 kind, std::optional<std::string> tab) {
  return pa::PageAssistBringV1{kind, "brought", std::nullopt, std::move(tab)};
}

// Title and summary are fixed: a start with no held objective joins them to "Book the trip.
// Compare and book", which a test further down expects word for word.
pa::PageAssistHandoffV1 handoff_of(std::vector<pa::PageAssistBringV1> brings) {
  return pa::PageAssistHandoffV1{"Book the trip", "Compare and book", std::move(brings), pa::handoff_state::Starting{}};
}

// The mirror as the program's lookup answers: a tab of `kProfile` with its address; the tab "t-other" belongs to
// another profile.
HandoffTabs tabs_of(std::map<std::string, std::optional<std::string>> addresses) {
  // The returned lookup captures this pointer by value, so the mirror lives on after the function
  // has returned.
  auto held = std::make_shared<PageAssistTabMirror>();
  for (const auto& [tab, address] : addresses) {
    ipc::TabView view;
    view.id = tab;
    view.url = address;
    static_cast<void>(held->upsert(view, tab == "t-other" ? &kOtherProfile : &kProfile, nullptr));
  }
  // The profile goes along with the tab, so the address of a tab held for another profile is not
  // given out. The cases with "t-other" rest on that.
  return HandoffTabs{[held](std::string_view profile, std::string tab) {
                       return held->item_address_for_profile(profile, std::move(tab));
                     },
                     [](std::string_view) { return false; }};
}

TEST(HandoffPage, TheFirstBroughtTabOnAWebPageIsTheRunsPage) {
  using Kind = pa::PageAssistBringKindV1;
  // t-web and t-loop qualify. The next three fail by their address (about:, file:, none at all),
  // and t-other fails by its owner alone, since its address is a good one.
  const HandoffTabs tabs = tabs_of({{"t-web", "https://shop.test/cart"},
                                    {"t-loop", "http://127.0.0.1:8080/work"},
                                    {"t-blank", "about:blank"},
                                    {"t-file", "file:///etc/passwd"},
                                    {"t-none", std::nullopt},
                                    {"t-other", "https://bank.test/account"}});
  struct Case {
    const char* name;
    std::vector<pa::PageAssistBringV1> brings;
    std::optional<std::string> address;
  };
  // The note names t-web, a tab that would qualify, to show that the kind of the bring counts and
  // not just its reference.
  const Case cases[] = {
      {"nothing brought", {}, std::nullopt},
      {"a task and a note only", {bring(Kind::Task, std::nullopt), bring(Kind::Note, "t-web")}, std::nullopt},
      {"a tab bring without its tab", {bring(Kind::Tab, std::nullopt)}, std::nullopt},
      {"a tab the mirror does not hold", {bring(Kind::Tab, "t-gone")}, std::nullopt},
      {"pages that are not web pages", {bring(Kind::Tab, "t-blank"), bring(Kind::Tab, "t-file"),
                                        bring(Kind::Tab, "t-none")}, std::nullopt},
      {"the first web page wins", {bring(Kind::Tab, "t-gone"), bring(Kind::Tab, "t-loop"), bring(Kind::Tab, "t-web")},
       "http://127.0.0.1:8080/work"},
      {"another profile's tab is never brought", {bring(Kind::Tab, "t-other"), bring(Kind::Tab, "t-web")},
       "https://shop.test/cart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = handoff_page(handoff_of(c.brings), tabs, kProfile);
    EXPECT_EQ(page ? std::optional(page->address) : std::nullopt, c.address);
  }
  // A default HandoffTabs has no lookup to call, and that has to end in no page.
  EXPECT_FALSE(handoff_page(handoff_of({bring(Kind::Tab, "t-web")}), HandoffTabs{}, kProfile)) << "no mirror yet";
  // The same bring gives a page under kProfile. The mirror holds the tab for that profile, so
  // under the other one the lookup finds nothing.
  EXPECT_FALSE(handoff_page(handoff_of({bring(Kind::Tab, "t-web")}), tabs, kOtherProfile));
}

// A run that does not start answers none and leaves no run behind, whether it stopped at the gate, found no page or
// was refused its Work resource on the engine's UI thread.
TEST(HandoffWorkRuns, ARunThatCannotOpenItsPageAnswersNoneAndKeepsNothing) {
  using Kind = pa::PageAssistBringKindV1;
  struct Case {
    const char* name;
    bool gate;
    std::vector<pa::PageAssistBringV1> brings;
  };
  // Each case gets one stage further: to the gate, to the choice of a page, to the engine. The
  // first brings a good tab, so the closed gate is the one thing that can stop it.
  const Case cases[] = {
      {"Work may not run", false, {bring(Kind::Tab, "t-web")}},
      {"no page brought", true, {bring(Kind::Task, std::nullopt)}},
      {"the engine refuses the resource", true, {bring(Kind::Tab, "t-web")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<engine::UiThreadEngine>();
    HandoffWorkRuns runs(engine, [open = c.gate] { return open; });
    runs.set_tabs(tabs_of({{"t-web", "https://shop.test/cart"}}));
    EXPECT_EQ(runs.work_gate_open(), c.gate);
    asio::io_context io;
    // The outer optional tells whether the coroutine finished at all, the inner one is its answer.
    // With one level, a run still waiting and a run that answered none would look alike.
    std::optional<std::optional<std::string>> started;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { started = co_await runs.start_work_from_handoff(handoff_of(c.brings), kProfile); },
        asio::detached);
    // Returns once the context has no work left, so the locals the coroutine captured by reference
    // outlive its use of them.
    io.run();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(*started, std::nullopt);
    engine->drain();
    EXPECT_EQ(runs.running(), 0u);
  }
}

// ---- What a hand-off brings, and its start -------------------------------------------------------------------------

using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using Kind = pa::PageAssistBringKindV1;

// Runs coroutines on an io_context whose timers follow the manual clock.
class ManualRun {
 public:
  // The source is one static pointer, so one ManualRun may exist at a time: a second would take
  // the clock over and clear it when destroyed. Tests that loop make theirs inside the loop's
  // body.
  ManualRun() { ManualAsioClock::source = &clock; }
  ~ManualRun() { ManualAsioClock::source = nullptr; }
  // Polls at once, so the coroutine has run up to its first wait when this returns. `into` is kept
  // by reference and has to stay alive while the context is polled; it is empty until the task
  // ends, which is how the tests tell a waiting start from a finished one.
  template <class T>
  void spawn(asio::awaitable<T> task, std::optional<T>& into) {
    asio::co_spawn(io, std::move(task), [&into](std::exception_ptr, T got) { into = std::move(got); });
    poll();
  }
  void advance(std::chrono::milliseconds by) {
    // The poll comes after the clock has moved, so timers that fall due within the step are
    // handled in the same call.
    clock.advance(by);
    poll();
  }
  void poll() {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing,
    // so it is restarted before each poll.
    io.restart();
    io.poll();
  }
  // Declared before `io` and so destroyed after it: coroutines still suspended in the context go
  // while the clock exists.
  platform::ManualClock clock;
  asio::io_context io;
};

// A lookup that answers when the test says so, or never.
struct HeldLookups {
  // The senders lie in the order the lookups were asked. A lookup stays unanswered while its
  // sender is held here unsent.
  std::vector<base::ReplySender<std::optional<HandoffLookup>>> waiting;
  std::vector<std::string> asked;
  // The function keeps `this`, so the HeldLookups must stay in place and outlive the sources made
  // from it. The profile is dropped; `asked` records kind and reference, as in "task:trip task".
  std::function<HandoffLookupReply(std::string, std::string)> source(std::string kind) {
    return [this, kind](std::string, std::string reference) {
      asked.push_back(kind + ":" + reference);
      auto ends = base::make_reply<std::optional<HandoffLookup>>();
      waiting.push_back(std::move(ends.sender));
      return std::move(ends.receiver);
    };
  }
};

// Without lookups the task and note sources stay unset, which suits the requests here that name
// neither a task nor a note.
HandoffBringSources mirror_sources(const HandoffTabs& tabs, HeldLookups* lookups = nullptr) {
  HandoffBringSources sources;
  sources.tab = tabs.find;
  if (lookups) {
    sources.task = lookups->source("task");
    sources.note = lookups->source("note");
  }
  return sources;
}

std::vector<std::string> kinds_and_labels(const std::vector<pa::PageAssistBringV1>& brings) {
  std::vector<std::string> shown;
  for (const auto& bring : brings) {
    // One line for each bring, so that whole lists can be compared: the kind as JSON with its
    // quotes, the label, the detail or "-", and the tab after "@", for example: "tab" shop.test /
    // Open tab @t1.
    shown.push_back(std::string(json::write(bring.kind)) + " " + bring.label + " / " + bring.detail.value_or("-") +
                    (bring.tab ? " @" + *bring.tab : ""));
  }
  return shown;
}

// The lookups run one after the other and each has its own limit, so a late task does not use up
// the note's time. A late lookup is left out, and the others keep their order: task, note, tabs,
// repository.
TEST(HandoffBrings, TheyComeInOrderAndALookupPastFourSecondsAddsNothing) {
  const HandoffTabs tabs = tabs_of({{"t1", "https://www.shop.test/cart"}});
  HandoffRequest request;
  request.profile = kProfile;
  request.task = "trip task";
  request.note = "packing note";
  request.tabs = {"t1"};
  request.page = "https://github.com/owner/repo";
  struct Case {
    const char* name;
    bool task_answers;
    bool note_answers;
    std::vector<std::string> shown;
  };
  const std::string tab = R"("tab" shop.test / Open tab @t1)";
  const std::string repository = R"("repository" owner/repo / GitHub)";
  const Case cases[] = {
      {"both answer", true, true, {R"("task" Book flights / This week)", R"("note" Packing / -)", tab, repository}},
      {"the task is late", false, true, {R"("note" Packing / -)", tab, repository}},
      {"the note is late", true, false, {R"("task" Book flights / This week)", tab, repository}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLookups lookups;
    ManualRun run;
    std::optional<std::vector<pa::PageAssistBringV1>> brings;
    // The timer given as template argument puts the limit on the manual clock, so waiting out four
    // seconds takes no real time.
    run.spawn(gather_handoff_brings<ManualTimer>(request, mirror_sources(tabs, &lookups)), brings);
    ASSERT_EQ(lookups.waiting.size(), 1U);
    if (c.task_answers) lookups.waiting[0].send(HandoffLookup{"Book flights", "This week"});
    // An answered lookup gets a small step, enough to resume the coroutine; an unanswered one gets
    // the full limit, so that its wait ends by timeout.
    run.advance(c.task_answers ? 10ms : kHandoffLookupLimit);
    ASSERT_EQ(lookups.waiting.size(), 2U) << "the note is looked up after the task";
    if (c.note_answers) lookups.waiting[1].send(HandoffLookup{"Packing", std::nullopt});
    run.advance(c.note_answers ? 10ms : kHandoffLookupLimit);
    ASSERT_TRUE(brings);
    EXPECT_EQ(kinds_and_labels(*brings), c.shown);
    // The late lookup was asked as well, so its absence from the result comes from the timeout and
    // not from a skipped step.
    EXPECT_EQ(lookups.asked, (std::vector<std::string>{"task:trip task", "note:packing note"}));
  }
}

// The cut to six comes before the filtering. Of the seven tabs named, t7 falls off; then t2 has no
// address, t-gone is not mirrored and t-other belongs to another profile, which leaves t1, t3 and
// t6. Filtering first would have let t7 in. t4 is mirrored but not named, so it is not brought.
TEST(HandoffBrings, OnlyTheFirstSixTabsMirroredForTheProfileWithAnAddressAreBrought) {
  const HandoffTabs tabs = tabs_of({{"t1", "https://a.test/"},
                                    {"t2", std::nullopt},
                                    {"t3", "https://c.test/"},
                                    {"t4", "https://d.test/"},
                                    {"t-other", "https://bank.test/"},
                                    {"t6", "https://f.test/"},
                                    {"t7", "https://g.test/"}});
  HandoffRequest request;
  request.profile = kProfile;
  request.tabs = {"t1", "t2", "t3", "t-gone", "t-other", "t6", "t7"};
  ManualRun run;
  std::optional<std::vector<pa::PageAssistBringV1>> brings;
  run.spawn(gather_handoff_brings<ManualTimer>(request, mirror_sources(tabs)), brings);
  // No lookup has to be waited for, so the result is there after the poll that spawn itself does.
  ASSERT_TRUE(brings);
  EXPECT_EQ(kinds_and_labels(*brings),
            (std::vector<std::string>{R"("tab" a.test / Open tab @t1)", R"("tab" c.test / Open tab @t3)",
                                      R"("tab" f.test / Open tab @t6)"}));

  const std::pair<const char*, const char*> labels[] = {
      {"http://www.example.com/a?b#c", "example.com"},
      {"https://docs.example.org:8443/x", "docs.example.org:8443"},
      {"https://www.x.example", "x.example"},
      {"https://q.example?x=1", "q.example"},
  };
  for (const auto& [address, label] : labels) EXPECT_EQ(handoff_tab_label(address), label) << address;
}

TEST(HandoffBrings, ARepositoryIsExactlyAnOwnerAndANameOnTheCodeHost) {
  // An owner of 100 characters is still accepted, so these two strings lie on either side of the
  // limit.
  const std::string owner101(101, 'o');
  const std::string owner100(100, 'o');
  // Trailing slashes go before the ".git" ending does, which is why "owner/repo.git/" gives
  // "owner/repo". After that exactly two parts must remain, neither empty: "owner", "/repo" and
  // "owner/repo/tree" are refused, as are a name with a space and one followed by a query.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://github.com/owner/repo", "owner/repo"},
      {"https://github.com/owner/repo.git/", "owner/repo"},
      {"https://github.com/Own-er_1/re.po//", "Own-er_1/re.po"},
      {"https://github.com/" + owner100 + "/r", owner100 + "/r"},
      {"https://github.com/" + owner101 + "/r", std::nullopt},
      {"https://github.com/owner/", std::nullopt},
      {"https://github.com/owner", std::nullopt},
      {"https://github.com//repo", std::nullopt},
      {"https://github.com/owner/repo/tree", std::nullopt},
      {"https://github.com/owner/re po", std::nullopt},
      {"https://github.com/owner/repo?tab=readme", std::nullopt},
      {"https://gitlab.example/owner/repo", std::nullopt},
  };
  for (const auto& [page, label] : cases) {
    const auto bring = handoff_repository_bring(page);
    // A refused page compares as nullopt, so accepted and refused pages go through the same check.
    EXPECT_EQ(bring ? std::optional(bring->label) : std::nullopt, label) << page;
    if (bring) EXPECT_EQ(bring->detail, "GitHub");
  }
}

// HOME set to a temporary folder with real folders and a link out of it, for the test's length.
class TemporaryHome {
 public:
  TemporaryHome() {
    // The process id keeps test processes that run side by side apart, and the removal below
    // clears what an earlier process with the same id may have left.
    root_ = std::filesystem::temp_directory_path() / ("handoff-home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    home_ = root_ / "home";
    std::filesystem::create_directories(home_ / "Projects" / "app");
    // A hidden folder that really exists, so its refusal cannot come from its being missing.
    std::filesystem::create_directories(home_ / ".ssh");
    std::filesystem::create_directories(root_ / "outside");
    // This link's name lies in the home folder but its target does not; link-in is the counterpart
    // whose target stays inside. Together they show that the target decides.
    std::filesystem::create_directory_symlink(root_ / "outside", home_ / "link-out");
    std::filesystem::create_directory_symlink(home_ / "Projects", home_ / "link-in");
    std::ofstream(home_ / "notes.txt") << "x";
    const char* old = std::getenv("HOME");
    // The value is copied before HOME is set, since setting it can invalidate the pointer from
    // getenv. An unset HOME stays apart from an empty one, because the destructor has to unset it
    // again in that case.
    if (old) old_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~TemporaryHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed is left behind.
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::optional<std::string> old_;
};

TEST(HandoffBrings, AFolderIsHomeOrAFolderInsideItThatNoPathTrickLeaves) {
  const TemporaryHome home;
  // The label is the folder as written, less a trailing slash. A "..", a "." or an empty part is
  // refused by the text alone, even where the path would end inside the home folder, as
  // "~/Projects/.." does. "~etc" begins with a tilde but not with "~/", so it is refused as well.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"~", "~"},
      {"~/", "~"},
      {"~/Projects/", "~/Projects"},
      {"~/Projects/app", "~/Projects/app"},
      {"~/link-in", "~/link-in"},
      {"~/a/../b", std::nullopt},
      {"~/Projects/..", std::nullopt},
      {"~//etc", std::nullopt},
      {"~/./Projects", std::nullopt},
      {"~/link-out", std::nullopt},
      {"~/.ssh", std::nullopt},
      {"~/missing", std::nullopt},
      {"~/notes.txt", std::nullopt},
      {"/etc", std::nullopt},
      {"~etc", std::nullopt},
  };
  for (const auto& [folder, label] : cases) {
    const auto bring = handoff_folder_bring(folder);
    EXPECT_EQ(bring ? std::optional(bring->label) : std::nullopt, label) << folder;
    if (bring) EXPECT_EQ(bring->detail, "Local folder");
  }
  ::unsetenv("HOME");
  // HOME is missing for this last check only; `home` puts the earlier value back when the test
  // ends.
  EXPECT_FALSE(handoff_folder_bring("~")) << "HOME unset";
}

TEST(HandoffStart, TheDefaultIntentReadsBackAndTheTitleIsCutAtAWord) {
  const auto intent = default_handoff_intent();
  ASSERT_TRUE(intent) << intent.error();
  const auto* begin = std::get_if<core::work::runtime::intent::BeginAgent>(&*intent);
  ASSERT_NE(begin, nullptr);
  // The default grant and limits are pinned value by value here, so a change to the default has to
  // be made in this test too.
  EXPECT_EQ(json::write(begin->grant.provider), R"("open_ai")");
  EXPECT_EQ(begin->grant.model, "gpt-6-luna");
  EXPECT_EQ(begin->grant.max_turns, 10);
  EXPECT_EQ(begin->grant.max_steps, 32);
  EXPECT_EQ(begin->grant.browse_hops, 4);
  EXPECT_EQ(begin->limits, (core::work::runtime::WorkExecutionLimits{1000000, 3000000, 256, 1800, 4}));

  std::string objective;
  while (objective.size() < 200) objective += "compare\tthe fares ";
  // The repeated text is 18 characters long, and eleven rounds make 198, so the text ends in "co"
  // and is far longer than a title may be.
  objective.resize(200);
  const std::string title = handoff_work_title(objective);
  // The ellipsis takes three bytes in UTF-8 and comes on top of the 80, so the bound is 83 bytes.
  EXPECT_LE(title.size(), 80U + std::string_view("…").size());
  EXPECT_TRUE(title.ends_with("…"));
  const std::string kept = title.substr(0, title.size() - std::string_view("…").size());
  EXPECT_EQ(kept.find('\t'), std::string::npos);
  // The kept part plus a space must begin the collapsed text, which holds only where a word ended.
  // A cut inside "fares", after "fa", would be followed by "r" and fail.
  EXPECT_TRUE(collapse_text_whitespace(objective).starts_with(kept + " ")) << "cut at a word: " << title;
}

// The Work commands as the start sends them: each call is kept, its reply end held for the test to answer.
class RecordedWorkCommands final : public HandoffWorkCommands {
 public:
  // Does not answer by itself: the sender goes into `replies` at the index its call has in
  // `calls`, and the start waits on the receiver until the test sends. A receiver is returned for
  // each call, so a submit refused outright is not played here.
  std::expected<base::ReplyReceiver<WorkCallHeard>, ipc::work::WorkFailureV1> submit(
      const CommandCall& person, const std::string& profile, ipc::work::WorkCallV1 call) override {
    persons.push_back(person.command.name);
    profiles.push_back(profile);
    calls.push_back(std::move(call));
    auto ends = base::make_reply<WorkCallHeard>();
    replies.push_back(std::move(ends.sender));
    return std::move(ends.receiver);
  }
  // Unlike submit, this answers at once with `operation_answer`, which a test has to set before
  // the start reaches the run. The executor and the command id are not recorded.
  ipc::work::WorkOperationStateV1 start_handed_over_operation(const CommandCall& person, asio::any_io_executor,
                                                              core::ids::ProfileId profile,
                                                              core::work::ids::WorkCommandId,
                                                              const ipc::work::WorkOperationV1& operation) override {
    persons.push_back(person.command.name);
    profiles.push_back(profile.to_string());
    operations.push_back(operation);
    return operation_answer;
  }
  // Both methods add to this list and to `profiles`, so a start that goes all the way leaves three
  // entries in each.
  std::vector<std::string> persons;
  std::vector<std::string> profiles;
  std::vector<ipc::work::WorkCallV1> calls;
  std::vector<base::ReplySender<WorkCallHeard>> replies;
  std::vector<ipc::work::WorkOperationV1> operations;
  ipc::work::WorkOperationStateV1 operation_answer;
};

// The reply to a create or an edit that went through. The texts must be well formed, since the
// parsed results are dereferenced; the revision is the one the next step has to name as expected.
WorkCallHeard authored(const std::string& work, std::int64_t revision) {
  core::work::authoring::WorkAuthoringReceipt receipt;
  receipt.command = core::work::ids::WorkCommandId::generate();
  receipt.work = *core::work::ids::WorkId::read_text(work);
  receipt.applied_revision = *core::work::WorkRevision::from_value(revision);
  return WorkCallHeard{std::nullopt,
                       store::work_call_answer::Authored{core::work::store::reply::AuthoringApplied{receipt}}};
}

// The accepting command, as the continue command's wrapper hands it on.
struct AcceptingCall {
  CommandEntry entry{"page_assist_continue", true, {}};
  platform::host::InvokeContext context{"main", nullptr, nullptr, nullptr, 0};
  platform::host::InvokeBody body{std::string("{}")};
  platform::host::InvokeResolver resolver{[](platform::host::InvokeAnswer) {}};
  // Built from the four members above, so it is declared last: members are initialised in the
  // order of their declaration. The name given to `entry` is the one RecordedWorkCommands notes in
  // `persons`.
  CommandCall call{entry, context, body, resolver};
};

// The start uses the card's id as the id of its create command, so this text has to decode as one.
// It has 26 characters, which the malformed cases below cut or spoil.
const std::string kCard = "01J00000000000000000000CRD";
const std::string kWork = "01J00000000000000000000WRK";

HandoffRequest start_request() {
  HandoffRequest request;
  request.profile = kProfile;
  request.card = kCard;
  // The double space and the line break tell title and objective apart: the title turns both into
  // single spaces, while the objective shortens the double space and keeps the line break.
  request.objective = "Plan the  trip\nto Lisbon";
  request.tabs = {"t1"};
  return request;
}

TEST(HandoffStart, WithoutThePersonsAcceptanceOrWithAMalformedCardNothingIsSent) {
  AcceptingCall accepting;
  struct Case {
    const char* name;
    std::string card;
    std::string profile;
    const CommandCall* person;
    std::string_view failure;
  };
  // The last three share one failure, because card and profile are both ids that have to decode.
  // Dropping the first character of kCard leaves 25 of its 26, and '!' is not in the id's
  // alphabet.
  const Case cases[] = {
      {"the page assistant's own call", kCard, kProfile, nullptr, kHandoffNoPerson},
      {"a card of 25 characters", kCard.substr(1), kProfile, &accepting.call, kHandoffBadCard},
      {"a card that does not decode", "01J00000000000000000000CR!", kProfile, &accepting.call, kHandoffBadCard},
      {"a malformed profile", kCard, "profile", &accepting.call, kHandoffBadCard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedWorkCommands commands;
    HandoffRequest request = start_request();
    request.card = c.card;
    request.profile = c.profile;
    ManualRun run;
    std::optional<HandoffStarted> started;
    run.spawn(start_handoff_work<ManualTimer>(request, {}, c.person, commands), started);
    // The answer is there without a step of the clock, so the refusal comes before anything is
    // waited for.
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, HandoffStarted(std::unexpected(std::string(c.failure))));
    EXPECT_TRUE(commands.calls.empty());
    EXPECT_TRUE(commands.operations.empty());
  }
}

// Plays the start one reply at a time, because each step needs the result of the one before: the
// objective names the Work and revision 1 from the create's receipt, and the run names revision 2
// from the objective's. Sent all at once, the later steps would have no revision to expect.
TEST(HandoffStart, TheWorkIsCreatedTitledGivenItsObjectiveThenRunAsThePersonsRequests) {
  AcceptingCall accepting;
  RecordedWorkCommands commands;
  // Pending is enough for success: the start ends once the registry has taken the run, without
  // waiting for the run's own end.
  commands.operation_answer = ipc::work::operation_state::Pending{*core::work::ids::WorkId::read_text(kWork)};
  const HandoffTabs tabs = tabs_of({{"t1", "https://shop.test/cart"}});
  const std::vector<pa::PageAssistBringV1> brings = {{Kind::Task, "Book flights", "This week", std::nullopt},
                                                     {Kind::Tab, "shop.test", "Open tab", "t1"}};
  ManualRun run;
  std::optional<HandoffStarted> started;
  run.spawn(start_handoff_work<ManualTimer>(start_request(), brings, &accepting.call, commands, mirror_sources(tabs)),
            started);
  ASSERT_EQ(commands.calls.size(), 1U);
  // The Work is created under the card's identity with its title.
  const auto* create = std::get_if<ipc::work::work_call::Author>(&commands.calls[0]);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->command.command.to_string(), kCard);
  const auto* made = std::get_if<core::work::authoring_intent::Create>(&create->command.intent);
  ASSERT_NE(made, nullptr);
  // The create carries the title in its `objective` field; the full text follows in the second
  // call.
  EXPECT_EQ(made->objective, "Plan the trip to Lisbon");
  commands.replies[0].send(authored(kWork, 1));
  run.advance(10ms);
  ASSERT_EQ(commands.calls.size(), 2U);
  // Then its objective, naming what the card brings, against the created revision.
  const auto* set = std::get_if<ipc::work::work_call::Author>(&commands.calls[1]);
  ASSERT_NE(set, nullptr);
  const auto* edit = std::get_if<core::work::authoring_intent::Edit>(&set->command.intent);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->work.to_string(), kWork);
  EXPECT_EQ(edit->expected_revision, *core::work::WorkRevision::from_value(1));
  const auto* objective = std::get_if<core::work::user_edit::SetObjective>(&edit->edit);
  ASSERT_NE(objective, nullptr);
  // A task is named by its label, with the detail in brackets. The tab is named by the address the
  // mirror holds for t1 and not by its label "shop.test".
  EXPECT_EQ(
      objective->objective,
      "Plan the trip\nto Lisbon\n\nBrought along:\n- Book flights (This week)\n- https://shop.test/cart (Open tab)");
  // The create has been answered but the objective has not, so there may be no result yet.
  EXPECT_FALSE(started);
  commands.replies[1].send(authored(kWork, 2));
  run.advance(10ms);
  // Last, the run through the operation registry, at the revision the objective made.
  ASSERT_EQ(commands.operations.size(), 1U);
  const auto* operation = std::get_if<ipc::work::operation::Run>(&commands.operations[0]);
  ASSERT_NE(operation, nullptr);
  EXPECT_EQ(operation->command.work.to_string(), kWork);
  EXPECT_EQ(operation->command.expected_revision, *core::work::WorkRevision::from_value(2));
  EXPECT_EQ(operation->command.intent, *default_handoff_intent());
  EXPECT_TRUE(std::holds_alternative<ipc::work::signed_in::Declined>(operation->signed_in));
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, HandoffStarted(kWork));
  // One entry each for create, objective and run, so all three were sent under the command the
  // person accepted with.
  EXPECT_EQ(commands.persons, std::vector<std::string>(3, "page_assist_continue"));
  EXPECT_EQ(commands.profiles, std::vector<std::string>(3, kProfile));
}

TEST(HandoffStart, AFailedStepEndsTheStartWithItsTextAndWhatWasDoneStaysDone) {
  AcceptingCall accepting;
  using F = ipc::work::WorkFailureV1;
  struct Case {
    const char* name;
    // The step that fails (0 create, 1 objective, 2 run) and how.
    std::size_t step;
    std::optional<WorkCallHeard> reply;  // none: never answered
    // Matters for step 2 only: a start that fails earlier does not reach the registry.
    ipc::work::WorkOperationStateV1 run;
    std::string failure;
  };
  // A failure can come as a bare code without an answer, as a Failure answer or as a Refused
  // state. In these cases each ends in the failure's name, and silence ends in "NoAnswer".
  const Case cases[] = {
      {"the create is refused", 0, WorkCallHeard{std::uint8_t{1}, std::nullopt}, {}, "Capacity"},
      {"the create is never answered", 0, std::nullopt, {}, "NoAnswer"},
      {"the objective is never answered", 1, std::nullopt, {}, "NoAnswer"},
      {"the objective answers another kind",
       1,
       WorkCallHeard{std::nullopt, store::work_call_answer::Failure{static_cast<std::uint8_t>(F::Conflict)}},
       {},
       "Conflict"},
      {"the registry refuses the run", 2, std::nullopt, ipc::work::operation_state::Refused{F::Capacity}, "Capacity"},
      {"the registry is shutting down", 2, std::nullopt, ipc::work::operation_state::Refused{F::Shutdown}, "Shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedWorkCommands commands;
    commands.operation_answer = c.run;
    ManualRun run;
    std::optional<HandoffStarted> started;
    run.spawn(start_handoff_work<ManualTimer>(start_request(), {}, &accepting.call, commands), started);
    // Answers the steps before the failing one, with revisions 1 and 2. The run has no reply to
    // send, as `operation_answer` decides it at once, so two is the most this loop does.
    for (std::size_t step = 0; step < std::min<std::size_t>(c.step, 2); ++step) {
      ASSERT_EQ(commands.replies.size(), step + 1);
      commands.replies[step].send(authored(kWork, static_cast<std::int64_t>(step) + 1));
      run.advance(10ms);
    }
    if (c.step < 2) {
      ASSERT_EQ(commands.replies.size(), c.step + 1);
      if (c.reply) {
        commands.replies[c.step].send(*c.reply);
        run.advance(10ms);
      } else {
        // Stops 10 ms short of the limit, then reaches it. For the objective step the clock has
        // already moved 10 ms, so a limit counted from the beginning of the whole start would be
        // reached here; the wait that still holds shows that each command has its own.
        run.advance(kHandoffCommandLimit - 10ms);
        EXPECT_FALSE(started) << "still waiting before 8 seconds";
        run.advance(10ms);
      }
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, HandoffStarted(std::unexpected(c.failure)));
    // The steps before the failing one were sent and stay; nothing after it is.
    EXPECT_EQ(commands.calls.size(), std::min<std::size_t>(c.step + 1, 2));
    EXPECT_EQ(commands.operations.size(), c.step == 2 ? 1U : 0U);
  }
}

// The page assistant's Work port: a card of the conversation's profile, the objective its reply held (or, with none
// held, its title and summary) the Work's objective, its brought tabs the tabs the start names; with Work off it sends
// nothing.
TEST(HandoffWorkStart, TheCardBecomesTheStartsRequestAndWorkOffSendsNothing) {
  AcceptingCall accepting;
  // The double space in "find  flights" shows what the objective tidies: it becomes a single
  // space, while line breaks and blank lines stay.
  const std::string held =
      "Book the trip\n\nCompare and book\n\nFrom the sidebar conversation:\n"
      "Person: find  flights\nNomvel: Found three.\n\nPerson: book the cheapest";
  struct Case {
    const char* name;
    bool gate;
    std::optional<std::string> objective;
    std::string title;
    std::string set;  // the objective the Work is given, before what it brings
  };
  // In the last case the title is the held text on one line. Up to "find" it has 74 characters,
  // and " flights" would make it 82, more than the 80 allowed, so the ellipsis follows "find".
  const Case cases[] = {
      {"Work is off", false, held, "", ""},
      {"nothing held for the card", true, std::nullopt, "Book the trip. Compare and book",
       "Book the trip. Compare and book"},
      {"the objective the reply held", true, held,
       "Book the trip Compare and book From the sidebar conversation: Person: find\u2026",
       "Book the trip\n\nCompare and book\n\nFrom the sidebar conversation:\n"
       "Person: find flights\nNomvel: Found three.\n\nPerson: book the cheapest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto commands = std::make_shared<RecordedWorkCommands>();
    HandoffWorkStart start([gate = c.gate] { return gate; }, commands);
    start.set_sources(mirror_sources(tabs_of({{"t1", "https://shop.test/cart"}})));
    EXPECT_EQ(start.work_gate_open(), c.gate);
    // Neither bring has a detail, so their lines in the objective have no brackets. The note has
    // no address either and shows its label, "brought".
    pa::PageAssistHandoffV1 card = handoff_of({bring(Kind::Tab, "t1"), bring(Kind::Note, std::nullopt)});
    // Declared after `start` and `commands`, so a coroutine still waiting for the second reply is
    // destroyed before them.
    ManualRun run;
    std::optional<HandoffStarted> started;
    run.spawn(start.start_work_from_handoff(card, c.objective, kProfile, &accepting.call), started);
    if (!c.gate) {
      ASSERT_TRUE(started);
      EXPECT_EQ(*started, HandoffStarted(std::unexpected(std::string("Unavailable"))));
      EXPECT_TRUE(commands->calls.empty());
      continue;
    }
    ASSERT_EQ(commands->calls.size(), 1U);
    const auto& create = std::get<ipc::work::work_call::Author>(commands->calls[0]).command;
    EXPECT_EQ(std::get<core::work::authoring_intent::Create>(create.intent).objective, c.title);
    commands->replies[0].send(authored(kWork, 1));
    // The program's port waits on the runtime's own timer.
    for (int polls = 0; polls < 200 && commands->calls.size() < 2; ++polls) {
      run.io.restart();
      run.io.run_for(10ms);
    }
    ASSERT_EQ(commands->calls.size(), 2U);
    const auto& edit = std::get<core::work::authoring_intent::Edit>(
        std::get<ipc::work::work_call::Author>(commands->calls[1]).command.intent);
    EXPECT_EQ(std::get<core::work::user_edit::SetObjective>(edit.edit).objective,
              c.set + "\n\nBrought along:\n- https://shop.test/cart\n- brought");
  }
}

// A Work's objective holds at most its longest: a conversation too long for it loses its start, from a character's
// start, and the card's lead, the latest question and what the Work brings stay. Without room for those, the whole
// is cut at its end.
TEST(HandoffWorkStart, AConversationTooLongForTheObjectiveLosesItsStart) {
  const std::string lead = "Book the trip\n\nCompare and book\n\nFrom the sidebar conversation:\n";
  const std::vector<pa::PageAssistBringV1> brings = {{Kind::Task, "Book flights", "This week", std::nullopt}};
  const std::string named = "\n\nBrought along:\n- Book flights (This week)";
  std::string earlier = "Person: ";
  for (int i = 0; i < 5'000; ++i) earlier += "\u00E9";  // two bytes each
  const std::string latest = "\n\nPerson: book the cheapest";
  const std::string fitted = handoff_work_objective(lead + earlier + latest, brings, {}, kProfile);
  // The lead, the latest question and the brought lines take 64, 27 and 43 bytes, 134 in all. The
  // rest is filled with characters of two bytes, so the size can equal the limit only if an even
  // number of bytes is left. Changing one of these texts by an odd number of bytes would leave one
  // byte unused.
  EXPECT_EQ(fitted.size(), core::work::kCreateObjectiveBytes);
  // The "Person: " that opened the conversation is gone with its start, and what follows the lead
  // is a whole character, not the second byte of one.
  EXPECT_TRUE(fitted.starts_with(lead + "\u00E9")) << "the conversation starts at a character";
  EXPECT_TRUE(fitted.ends_with(latest + named));

  const std::string short_one = lead + "Person: hi";
  // A text that fits comes back whole, with the brought lines added.
  EXPECT_EQ(handoff_work_objective(short_one, brings, {}, kProfile), short_one + named);

  // The title alone fills the limit, so neither the latest question nor the brought lines have
  // room, and the cut at the end leaves just the title.
  const std::string huge_title(core::work::kCreateObjectiveBytes, 'a');
  EXPECT_EQ(handoff_work_objective(huge_title + "\n\n" + lead + latest, brings, {}, kProfile), huge_title);
}

// Without the shell's handle the program's lookups answer nothing, on the blocking pool, and the tabs still come.
TEST(HandoffWorkStart, TheProgramsLookupsWithoutAShellAddNothing) {
  const HandoffTabs tabs = tabs_of({{"t1", "https://shop.test/cart"}});
  const HandoffBringSources sources =
      program_handoff_sources([] { return std::optional<app::ShellActorHandle>(); }, tabs.find);
  HandoffRequest request;
  request.profile = kProfile;
  request.task = "trip";
  request.note = "packing";
  request.tabs = {"t1"};
  asio::io_context io;
  std::optional<std::vector<pa::PageAssistBringV1>> brings;
  // No timer is named, so the default one is used and the context runs in real time. It has to run
  // until the coroutine is done, because the lookups' answers come from the pool's threads.
  asio::co_spawn(io, gather_handoff_brings(request, sources),
                 [&](std::exception_ptr, std::vector<pa::PageAssistBringV1> got) { brings = std::move(got); });
  io.run();
  ASSERT_TRUE(brings);
  // The task and the note leave no entry at all, not an entry without a label.
  EXPECT_EQ(kinds_and_labels(*brings), std::vector<std::string>{R"("tab" shop.test / Open tab @t1)"});
}

}  // namespace handoff_work_test
