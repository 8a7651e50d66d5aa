// The person's hand-over commands in a real host, invoked as the program does, on the manual clock: the test plays
// the shell (the Work read that confirms the profile) and the hand-over registry, a fake that keeps the rules the
// commands rely on and records what it is asked, when, and whether its lock is held.

#include "nomvel/desktop/work_human.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "nomvel/desktop/work_attention.hpp"
#include "nomvel/desktop/work_hand_over_registry.hpp"
#include "nomvel/desktop/work_operations.hpp"
#include "work_read_rig.hpp"

namespace work_human_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using ipc::work::WorkFailureV1;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using Outcome = human::WorkHumanCheckOutcomeV1;
using work_read_rig::held_work;
using work_read_rig::kOtherProfile;
using work_read_rig::kProfile;
using work_read_rig::kWork;
using work_read_rig::profile_id;
using work_read_rig::work_id;
// Tests the hand-over commands on two levels. With the fake registry, a command confirms the
// profile through a Work read and then reaches one fake page, whose fields a test sets to force an
// outcome and whose records show what was asked. With ProgramHandOver, the same commands run
// against the program's own registry, and a recording lease takes the page's side. A command sent
// from a window that may use it waits for the test to answer its read, and a check that polls also
// needs the manual clock advanced.
const core::work::ids::WorkAttemptId kAttempt(core::Ulid{0x0197'0000'0000'0001, 1});
const core::work::ids::WorkStepId kStep(core::Ulid{0x0197'0000'0000'0002, 2});
constexpr std::uint32_t kGeneration = 3;

// The defaults name the one page both rigs hold. Passing a generation changes only that part, so
// attempt and step still match.
human::WorkHumanPageIdV1 page_id(std::uint32_t generation = kGeneration) { return {kAttempt, kStep, generation}; }
std::string page_json(std::uint32_t generation = kGeneration) { return json::write(page_id(generation)); }

// The rest is pasted in before the closing brace and has to bring its own leading comma. Nothing
// is checked here, so malformed profiles and works can be sent.
std::string human_body(std::string_view rest = "", std::string_view profile = kProfile,
                       std::string_view work = kWork) {
  return R"({"expectedProfile":")" + std::string(profile) + R"(","work":")" + std::string(work) + "\"" +
         std::string(rest) + "}";
}

// ---- The fake registry ------------------------------------------------------------------------------------------

struct Probe final : HumanProbe {
  platform::Clock::time_point started;
};

// One handed-over page; its probe answers `probe_answer` once `probe_after` has passed on the manual clock, and
// "unavailable" (3) once 2 seconds passed without an answer.
struct FakePage final : HandOverPage {
  explicit FakePage(platform::ManualClock& clock) : clock(clock) {}
  bool released() const override { return entry_released; }
  bool resource_ended() const override { return ended; }
  HumanHold read_hold() const override { return hold; }
  // Null means that the page has no channel or the generation is not the hold's. Otherwise the
  // first call starts the probe and later ones get the same object, which is how two checks share
  // it. It is never reset, so a page starts at most one.
  std::shared_ptr<HumanProbe> start_probe(std::uint32_t generation) override {
    if (!has_probe_channel || generation != hold.generation) return nullptr;
    if (!running) {
      ++probes_started;
      running = std::make_shared<Probe>();
      running->started = clock.now();
    }
    return running;
  }
  // An answer that is due wins over the time limit. With probe_after at 300 ms, a poll at 290 ms
  // gets kHumanProbeNoAnswer and one at 300 ms gets probe_answer. A probe this page did not start
  // gets 3.
  std::uint8_t poll_probe(std::uint32_t, const HumanProbe& probe) override {
    ++polls;
    if (&probe != running.get()) return 3;
    const auto waited = clock.now() - running->started;
    if (probe_answer && waited >= probe_after) return *probe_answer;
    return waited >= 2s ? 3 : kHumanProbeNoAnswer;
  }

  platform::ManualClock& clock;
  // The check decides by the hold, while the listing shows the view. They are set separately, so
  // changing one does not change the other.
  HumanHold hold;
  human::WorkHumanPageV1 view;
  bool entry_released = false;
  bool ended = false;
  bool has_probe_channel = true;
  // Left empty, the probe never answers and runs into its 2 seconds.
  std::optional<std::uint8_t> probe_answer;
  std::chrono::milliseconds probe_after{0};
  std::shared_ptr<Probe> running;
  int probes_started = 0;
  int polls = 0;
};

// One operation flattened for comparison: kind is its index in the variant, from 0 for the listing
// to 4 for extend, and the other members stay empty where the operation has none.
struct Applied {
  std::size_t kind = 0;
  std::optional<human::WorkHumanPageIdV1> page;
  std::optional<human::WorkHumanRegionV1> region;
  std::optional<human::WorkHumanAccountV1> account;
  friend bool operator==(const Applied&, const Applied&) = default;
};

class FakeHandOverPages final : public HandOverPages {
 public:
  explicit FakeHandOverPages(platform::ManualClock& clock) : page(std::make_shared<FakePage>(clock)) {}

  std::expected<bool, WorkFailureV1> apply(core::ids::ProfileId profile, core::work::ids::WorkId work,
                                           const WorkHumanOperation& operation) override {
    // Noted before broken is looked at, so a failing registry still shows that it was asked, while
    // applied stays empty.
    profiles.push_back(profile);
    EXPECT_EQ(work, work_id());
    if (broken) return std::unexpected(WorkFailureV1::Unavailable);
    Applied recorded{operation.index(), {}, {}, {}};
    std::visit(
        [&](const auto& o) {
          // Each member is copied only if the operation's type has it, so one lambda serves every
          // kind.
          if constexpr (requires { o.page; }) recorded.page = o.page;
          if constexpr (requires { o.region; }) recorded.region = o.region;
          if constexpr (requires { o.account; }) recorded.account = o.account;
        },
        operation);
    applied.push_back(recorded);
    // Only the listing names no page. It applies nothing, and false becomes an answer that is not
    // accepted.
    if (!recorded.page) return false;
    // Only a known page of the generation named, not given back, before its deadline.
    const HumanHold& hold = page->hold;
    if (!hold.deadline || page->entry_released || recorded.page->generation != hold.generation ||
        !(page->clock.now() < *hold.deadline)) {
      return std::unexpected(WorkFailureV1::Invalid);
    }
    if (recorded.region) {
      const auto& r = *recorded.region;
      // The sums are made in 64 bits so that a large offset cannot wrap to a small one. The far
      // edge may touch 8,192: x 8000 with width 192 passes, while 193 makes 8,193 and is refused.
      if (r.width < 64 || r.height < 64 || std::uint64_t{r.x} + r.width > 8'192 ||
          std::uint64_t{r.y} + r.height > 8'192) {
        return std::unexpected(WorkFailureV1::Invalid);
      }
    }
    // Given back, the page no longer waits for the person.
    if (std::holds_alternative<human_operation::Release>(operation)) page->entry_released = true;
    return true;
  }
  std::expected<std::vector<human::WorkHumanPageV1>, WorkFailureV1> list_pages(core::ids::ProfileId,
                                                                                 core::work::ids::WorkId) override {
    if (empty) return std::vector<human::WorkHumanPageV1>{};
    std::vector<human::WorkHumanPageV1> out;
    if (!page->entry_released) out.push_back(page->view);
    out.insert(out.end(), others.begin(), others.end());
    return out;
  }
  // Counts the look before anything can refuse it, so visits at 0 proves that none was tried. The
  // generation is not compared here; start_probe does that.
  bool visit(const human::WorkHumanPageIdV1& id, const std::function<void(HandOverPage&)>& visit) override {
    ++visits;
    if (broken || id.attempt != kAttempt || id.step != kStep) return false;
    EXPECT_FALSE(locked) << "the registry's lock is taken once at a time";
    // A plain flag instead of a lock: a look started inside another is reported as a failure
    // rather than hanging the test.
    locked = true;
    // The parameter hides the method of the same name, so this calls the function handed in.
    visit(*page);
    locked = false;
    return true;
  }

  std::shared_ptr<FakePage> page;
  // Pages of other steps that wait too; no operation in these tests touches them.
  std::vector<human::WorkHumanPageV1> others;
  bool broken = false;
  bool empty = false;
  bool locked = false;
  int visits = 0;
  std::vector<core::ids::ProfileId> profiles;
  std::vector<Applied> applied;
};

// ---- The rig ----------------------------------------------------------------------------------------------------

template <class Operation>
asio::awaitable<CommandAnswer> manual_operation(const CommandCall& call) {
  // The body has nothing bound to it and finds its rig through current, so the rig has to be alive
  // while the command runs.
  return work_human_operation_command<Operation, ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}
asio::awaitable<CommandAnswer> manual_check(const CommandCall& call) {
  return work_human_check_command<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}

AsyncCommandBody manual_body(std::string_view command) {
  namespace op = human_operation;
  if (command == "work_human_pages") return &manual_operation<op::List>;
  if (command == "work_human_present") return &manual_operation<op::Present>;
  if (command == "work_human_continue") return &manual_operation<op::Continue>;
  if (command == "work_human_release") return &manual_operation<op::Release>;
  if (command == "work_human_extend") return &manual_operation<op::Extend>;
  return &manual_check;
}

// Registers the fake as HandOverPages, the type it is looked up by. The page starts presented,
// with 60 seconds left and a hold and view that agree, so a test states only what differs.
struct HandOver : work_read_rig::WorkReadRig {
  explicit HandOver(std::string_view command) : WorkReadRig(command, manual_body(command)) {
    host.state().manage(std::shared_ptr<HandOverPages>(registry));
    FakePage& p = *registry->page;
    p.hold = HumanHold{clock.now() + 60s, 7, kGeneration, HumanHoldPhase::Presented, human::WorkHumanReasonV1::Challenge};
    p.view.id = page_id();
    p.view.phase = human::WorkHumanPhaseV1::Presented;
    p.view.reason = human::WorkHumanReasonV1::Challenge;
    p.view.remaining_millis = 60'000;
    p.view.can_extend = true;
  }

  std::shared_ptr<FakeHandOverPages> registry = std::make_shared<FakeHandOverPages>(clock);
};

// Reads the registry as it stands at the call, so the expected answer has to be built after the
// command ran: a page just given back is then missing from it too. With an error the pages stay
// empty.
human::WorkHumanResponseV1 human_answer(const HandOver& t, bool accepted, std::optional<WorkFailureV1> error,
                                        std::string_view profile = kProfile) {
  human::WorkHumanResponseV1 out;
  out.profile = std::string(profile);
  out.work = work_id();
  out.accepted = accepted;
  if (!error) {
    if (!t.registry->page->entry_released) out.pages.push_back(t.registry->page->view);
    out.pages.insert(out.pages.end(), t.registry->others.begin(), t.registry->others.end());
  }
  out.error = error;
  return out;
}
InvokeAnswer answered(const human::WorkHumanResponseV1& response) { return {true, json::write(response)}; }

// ---- The five listing and operation commands ---------------------------------------------------------------------

TEST(WorkHumanOperations, EachCommandHandsItsOperationToTheRegistryAndAnswersItsPagesUnchanged) {
  struct Case {
    std::string_view command;
    std::string rest;
    Applied applied;
  };
  const human::WorkHumanRegionV1 region{10, 20, 640, 480};
  const Case cases[] = {
      {"work_human_pages", "", {0, {}, {}, {}}},
      {"work_human_present", R"(,"page":)" + page_json() + R"(,"region":{"x":10,"y":20,"width":640,"height":480})",
       {1, page_id(), region, {}}},
      {"work_human_continue", R"(,"page":)" + page_json() + R"(,"account":"signed_in_public_only")",
       {2, page_id(), {}, human::WorkHumanAccountV1::SignedInPublicOnly}},
      {"work_human_release", R"(,"page":)" + page_json(), {3, page_id(), {}, {}}},
      {"work_human_extend", R"(,"page":)" + page_json(), {4, page_id(), {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    HandOver t(c.command);
    // The same page under another step shows that the answer lists everything that waits and not
    // just the page acted on.
    human::WorkHumanPageV1 other = t.registry->page->view;
    other.id.step = core::work::ids::WorkStepId(core::Ulid{0x0197'0000'0000'0002, 9});
    t.registry->others = {other};
    t.invoke("browser-2", human_body(c.rest));
    EXPECT_TRUE(t.host.answers().empty()) << "the profile is confirmed with the store first";
    EXPECT_TRUE(t.registry->applied.empty());
    t.answer_read();
    EXPECT_EQ(t.registry->applied, std::vector<Applied>{c.applied});
    EXPECT_EQ(t.registry->profiles, std::vector<core::ids::ProfileId>{profile_id()});
    // A listing applies nothing; an applied operation is accepted. A page given back is no longer listed, the
    // other waiting page still is.
    EXPECT_EQ(t.registry->page->entry_released, c.command == "work_human_release");
    // Only the listing has kind 0, so the other four rows expect an accepted answer.
    EXPECT_EQ(t.host.answers(), std::vector{answered(human_answer(t, c.applied.kind != 0, std::nullopt))});
  }

  // Each of the five refuses the panel before the store or the registry hears of it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    HandOver t(c.command);
    t.invoke("panel", human_body(c.rest));
    EXPECT_EQ(t.shell.queued(), 0u);
    EXPECT_TRUE(t.registry->applied.empty());
    EXPECT_EQ(t.host.answers(), std::vector{answered(human_answer(t, false, WorkFailureV1::Unavailable))});
  }
}

// The first table uses the listing, which names no page, so its refusals come from the window, the
// profile, the shutdown, the read or the registry. Operations that the page's own state refuses
// follow in a second table.
TEST(WorkHumanOperations, EveryRefusalIsAnErrorWithoutPagesAndNoRefusalRejectsTheInvoke) {
  enum class Store { NotAsked, Snapshot, OtherProfile, RefusesProfile, Silent };
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string body;
    Store store;
    WorkFailureV1 error;
    // True only where the registry itself fails; every earlier refusal must end the command before
    // it gets there.
    bool registry_asked = false;
    std::string_view profile = kProfile;
    work_read_rig::WorkReadRig::Before before = work_read_rig::WorkReadRig::Before::Nothing;
    bool broken = false;
  };
  using Before = work_read_rig::WorkReadRig::Before;
  const std::string present = R"(,"page":)" + page_json() + R"(,"region":{"x":0,"y":0,"width":63,"height":480})";
  const std::string past_edge = R"(,"page":)" + page_json() + R"(,"region":{"x":8000,"y":0,"width":193,"height":64})";
  const std::string other_generation = R"(,"page":)" + page_json(kGeneration + 1);
  const Case cases[] = {
      {"the panel", "panel", human_body(), Store::NotAsked, WorkFailureV1::Unavailable},
      {"a browser window that is not open", "browser-9", human_body(), Store::NotAsked, WorkFailureV1::Unavailable},
      {"a profile in lower case", "main", human_body("", "01hzx3k5q8m4n7p2r9s6t1v0wy"), Store::NotAsked,
       WorkFailureV1::Invalid, false, "01hzx3k5q8m4n7p2r9s6t1v0wy"},
      {"a profile of 25 characters", "main", human_body("", "abc"), Store::NotAsked, WorkFailureV1::Invalid, false,
       "abc"},
      {"once the shutdown began", "main", human_body(), Store::NotAsked, WorkFailureV1::Shutdown, false, kProfile,
       Before::ShutdownBegun},
      {"a profile the gate refuses", "main", human_body(), Store::RefusesProfile, WorkFailureV1::ProfileUnavailable},
      {"a snapshot of another profile", "main", human_body(), Store::OtherProfile, WorkFailureV1::ProfileUnavailable},
      {"no reply within 8 s", "main", human_body(), Store::Silent, WorkFailureV1::Unavailable},
      {"a broken registry", "main", human_body(), Store::Snapshot, WorkFailureV1::Unavailable, true, kProfile,
       Before::Nothing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOver t("work_human_pages");
    t.set_up(c.before);
    t.registry->broken = c.broken;
    t.invoke(c.label, c.body);
    switch (c.store) {
      case Store::NotAsked: EXPECT_EQ(t.shell.queued(), 0u); break;
      case Store::Snapshot: t.answer_read(); break;
      // A complete snapshot, but of another profile: the command has to compare the profile in it
      // and not just accept any reply.
      case Store::OtherProfile: t.answer_read(held_work(kOtherProfile)); break;
      case Store::RefusesProfile: t.refuse_next(app::kWorkGateProfileUnusable); break;
      case Store::Silent: t.hold_read(); break;
    }
    EXPECT_EQ(!t.registry->profiles.empty(), c.registry_asked);
    EXPECT_EQ(t.host.answers(), std::vector{answered(human_answer(t, false, c.error, c.profile))});
  }

  // Operations the page's state does not allow: "invalid", nothing listed.
  const std::pair<std::string_view, std::string> refused[] = {
      {"work_human_present", present},
      {"work_human_present", past_edge},
      {"work_human_extend", other_generation},
      {"work_human_release", other_generation},
      {"work_human_continue", other_generation + R"(,"account":"anonymous")"},
  };
  // Two rows fail on their region and three on a generation of 4 against the hold's 3. The
  // deadline and the phase are left valid, so nothing else can refuse them.
  for (const auto& [command, rest] : refused) {
    SCOPED_TRACE(rest);
    HandOver t(command);
    t.invoke("main", human_body(rest));
    t.answer_read();
    EXPECT_EQ(t.host.answers(), std::vector{answered(human_answer(t, false, WorkFailureV1::Invalid))});
  }

  // A Work with no handed-over page lists nothing, without an error.
  HandOver t("work_human_pages");
  t.registry->empty = true;
  t.invoke("main", human_body());
  t.answer_read();
  // The page still exists in the fake, so the helper lists it, and the expected pages have to be
  // cleared by hand.
  auto none = human_answer(t, false, std::nullopt);
  none.pages.clear();
  EXPECT_EQ(t.host.answers(), std::vector{answered(none)});
}

// A malformed profile gets a normal answer with an error inside, but a malformed Work rejects the
// invoke itself. Neither the store nor the registry may hear of it.
TEST(WorkHumanOperations, AWorkInLowerCaseIsRejectedBeforeAnythingRuns) {
  const std::string lower = "01hzx3k5q8m4n7p2r9s6t1v0w1";
  for (std::string_view command : {"work_human_pages", "work_human_release", "work_human_check"}) {
    SCOPED_TRACE(command);
    HandOver t(command);
    const std::string rest = command == "work_human_pages" ? "" : R"(,"page":)" + page_json();
    t.invoke("main", human_body(rest, kProfile, lower));
    ASSERT_EQ(t.host.answers().size(), 1u);
    EXPECT_FALSE(t.host.answers().front().ok);
    EXPECT_NE(t.host.answers().front().json.find("invalid WorkId"), std::string::npos) << t.host.answers().front().json;
    EXPECT_EQ(t.shell.queued(), 0u);
    EXPECT_EQ(t.registry->visits, 0);
    EXPECT_TRUE(t.registry->applied.empty());
  }
}

// ---- The check --------------------------------------------------------------------------------------------------

InvokeAnswer check_answer(Outcome outcome, std::uint32_t generation = kGeneration) {
  human::WorkHumanCheckResponseV1 out;
  out.profile = std::string(kProfile);
  out.work = work_id();
  out.page = page_id(generation);
  out.outcome = outcome;
  return {true, json::write(out)};
}

// Rows with 0 probes must end without one being started, so the page is not disturbed when the
// hold already decides. From the probe, 1 means waiting and 2 clear; a value it has no meaning
// for, here 9, counts as unavailable.
TEST(WorkHumanCheck, TheHoldDecidesBeforeAnyProbeAndTheProbeAnswersWithinTwoSeconds) {
  struct Case {
    std::string_view name;
    std::string_view label = "main";
    std::function<void(FakePage&)> arrange;
    Outcome outcome;
    int probes = 0;
    std::uint32_t generation = kGeneration;
  };
  const Case cases[] = {
      {"the panel", "panel", [](FakePage&) {}, Outcome::Unavailable},
      {"a page waiting for the person", "main",
       [](FakePage& p) { p.hold.phase = HumanHoldPhase::WaitingForPerson; }, Outcome::OpenPage},
      {"a page being presented", "main", [](FakePage& p) { p.hold.phase = HumanHoldPhase::Presenting; },
       Outcome::OpenPage},
      {"a permission hand-over", "main", [](FakePage& p) { p.hold.kind = human::WorkHumanReasonV1::Permission; },
       Outcome::Unavailable},
      {"another generation", "main", [](FakePage&) {}, Outcome::Unavailable, 0, kGeneration + 1},
      {"a hold without a deadline", "main", [](FakePage& p) { p.hold.deadline.reset(); }, Outcome::Unavailable},
      {"a released entry", "main", [](FakePage& p) { p.entry_released = true; }, Outcome::Unavailable},
      {"a closed resource", "main", [](FakePage& p) { p.ended = true; }, Outcome::Unavailable},
      {"a page without a probe channel", "main", [](FakePage& p) { p.has_probe_channel = false; },
       Outcome::Unavailable},
      {"a continuing page", "main", [](FakePage& p) { p.hold.phase = HumanHoldPhase::Continuing; },
       Outcome::Unavailable, 1},
      {"a probe that finds the check", "main",
       [](FakePage& p) {
         p.probe_answer = 1;
         p.probe_after = 100ms;
       },
       Outcome::Waiting, 1},
      {"a probe that finds the page clear", "main", [](FakePage& p) { p.probe_answer = 2; }, Outcome::Clear, 1},
      {"a probe that answers nonsense", "main", [](FakePage& p) { p.probe_answer = 9; }, Outcome::Unavailable, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOver t("work_human_check");
    c.arrange(*t.registry->page);
    t.invoke(c.label, human_body(R"(,"page":)" + page_json(c.generation)));
    // The panel is refused before a read is sent, so there is none to answer.
    if (c.label != "panel") t.answer_read();
    // Long enough for the probe that answers after 100 ms and far short of the 2-second limit. The
    // continuing page has no probe answer set, so its outcome at this point comes from the hold's
    // phase and not from the limit.
    t.advance(200ms);
    EXPECT_EQ(t.host.answers(), std::vector{check_answer(c.outcome, c.generation)});
    EXPECT_EQ(t.registry->page->probes_started, c.probes);
  }
}

// No probe answer is set, so each poll says to wait until 2 seconds have passed. The lower bound
// on the polls catches a check that looks too rarely, the upper one a check that spins.
TEST(WorkHumanCheck, AProbeThatNeverAnswersEndsUnavailableAfterTwoSecondsPollingEvery25ms) {
  HandOver t("work_human_check");
  t.invoke("main", human_body(R"(,"page":)" + page_json()));
  t.answer_read();
  t.advance(1'900ms);
  EXPECT_TRUE(t.host.answers().empty());
  // A pause of 25 ms between polls, never less: at most 76 polls in 1.9 s (63 when each pause ends on the rig's next
  // 10 ms step).
  EXPECT_GE(t.registry->page->polls, 60);
  // 1,900 / 25 gives 76 pauses, and one more poll is allowed for a look before the first of them.
  EXPECT_LE(t.registry->page->polls, 77);
  t.advance(200ms);
  EXPECT_EQ(t.host.answers(), std::vector{check_answer(Outcome::Unavailable)});
}

// The deadline at 500 ms lies well inside the probe's 2 seconds, so an answer by 600 ms has to
// come from it. At 400 ms the check must still be polling.
TEST(WorkHumanCheck, TheHoldsDeadlinePassingEndsThePolling) {
  HandOver t("work_human_check");
  t.registry->page->hold.deadline = t.clock.now() + 500ms;
  t.invoke("main", human_body(R"(,"page":)" + page_json()));
  t.answer_read();
  t.advance(400ms);
  EXPECT_TRUE(t.host.answers().empty());
  t.advance(200ms);
  EXPECT_EQ(t.host.answers(), std::vector{check_answer(Outcome::Unavailable)});
}

TEST(WorkHumanCheck, TwoChecksOfOnePageShareTheProbeAndNeitherHoldsTheLockAcrossItsWait) {
  HandOver t("work_human_check");
  FakePage& page = *t.registry->page;
  page.probe_answer = 2;
  page.probe_after = 300ms;
  t.invoke("main", human_body(R"(,"page":)" + page_json()));
  t.answer_read();
  t.advance(100ms);
  // The first check is waiting between polls: the second one's looks proceed meanwhile (the fake fails a look
  // taken while another holds its lock).
  t.invoke("browser-2", human_body(R"(,"page":)" + page_json()));
  // The second check confirms the profile with a read of its own; only the probe is shared.
  t.answer_read();
  EXPECT_FALSE(t.registry->locked);
  t.advance(300ms);
  EXPECT_EQ(t.host.answers(), (std::vector{check_answer(Outcome::Clear), check_answer(Outcome::Clear)}));
  // This count proves the sharing, which the times alone would not: a second probe, started at
  // about 100 ms, could also have answered by 400 ms.
  EXPECT_EQ(page.probes_started, 1);
}

// ---- The program's registry ---------------------------------------------------------------------------------------

// A lease that takes a request in the state asked for while its deadline lies ahead, and records it.
class RecordingLease final : public app::work_resources::HandOverLease {
 public:
  RecordingLease(platform::ManualClock& clock, app::work_resources::PageLeaseFacts facts)
      : clock_(clock), facts(facts) {}
  app::work_resources::PageLeaseFacts page_lease_facts() override { return facts; }
  // Refuses without recording, so requests holds only what was taken. The caller names the state
  // it expects, and a lease in any other state turns the request down.
  bool hand_page_lease_request(std::uint32_t generation, std::uint8_t expected_state,
                               const app::work_resources::PageLeaseRequest& request) override {
    if (facts.released || facts.state != expected_state || facts.generation != generation || !facts.deadline ||
        clock_.now() >= *facts.deadline) {
      return false;
    }
    requests.push_back(request);
    return true;
  }
  void set_released() override { facts.released = true; }

 private:
  platform::ManualClock& clock_;

 public:
  app::work_resources::PageLeaseFacts facts;
  std::vector<app::work_resources::PageLeaseRequest> requests;
};

// Runs the commands with the program's registry in place of the fake. The constructor enters one
// page under profile, work, attempt and step, the parts by which it is found again, with the
// recording lease as its other end.
struct ProgramHandOver : work_read_rig::WorkReadRig {
  explicit ProgramHandOver(std::string_view command, std::uint8_t state = app::work_resources::kLeaseWaitingForPerson)
      : WorkReadRig(command, manual_body(command)),
        registry(install_hand_over_registry(host.state(), clock)),
        lease(std::make_shared<RecordingLease>(
            clock, app::work_resources::PageLeaseFacts{clock.now() + 60s, 12, kGeneration, true, state, 6, false})) {
    app::work_resources::HandOverEntry entry;
    entry.lease = lease;
    entry.shell = shell.owner.weak();
    EXPECT_TRUE(app::work_resources::enter_hand_over(
        registry, {{profile_id().value(), work_id().value(), kAttempt.value(), kStep.value()}}, std::move(entry)));
  }
  // The expected pages are read from the registry at the call. This shows that the answer equals
  // the registry's view, not that the view is right, so the test checks the page's id and reason
  // separately.
  InvokeAnswer answer(bool accepted, std::optional<WorkFailureV1> error) {
    human::WorkHumanResponseV1 out;
    out.profile = std::string(kProfile);
    out.work = work_id();
    out.accepted = accepted;
    if (!error) out.pages = app::work_resources::hand_over_views(*registry, profile_id().value(), work_id().value());
    out.error = error;
    return answered(out);
  }

  std::shared_ptr<app::work_resources::HandOverRegistry> registry;
  std::shared_ptr<RecordingLease> lease;
};

// Each row starts the lease in a given state and looks at what reached it. An accepted present or
// continue hands over one request and a refused operation none, while a release marks the lease
// and sends no request.
TEST(WorkHumanRegistry, TheCommandsReachTheProgramsRegistryByProfileWorkAndPage) {
  const std::string fits = R"(,"page":)" + page_json() + R"(,"region":{"x":10,"y":20,"width":640,"height":480})";
  const std::string too_small = R"(,"page":)" + page_json() + R"(,"region":{"x":10,"y":20,"width":63,"height":480})";
  struct Case {
    std::string_view command;
    std::string rest;
    std::uint8_t state;
    std::optional<WorkFailureV1> error;
    std::size_t lease_requests;
    bool lease_released;
  };
  using app::work_resources::kLeasePresented;
  using app::work_resources::kLeaseWaitingForPerson;
  const Case cases[] = {
      {"work_human_pages", "", kLeaseWaitingForPerson, std::nullopt, 0, false},
      {"work_human_present", fits, kLeaseWaitingForPerson, std::nullopt, 1, false},
      {"work_human_present", too_small, kLeaseWaitingForPerson, WorkFailureV1::Invalid, 0, false},
      {"work_human_present", fits, kLeasePresented, WorkFailureV1::Invalid, 0, false},
      {"work_human_continue", R"(,"page":)" + page_json() + R"(,"account":"anonymous")", kLeasePresented, std::nullopt,
       1, false},
      {"work_human_release", R"(,"page":)" + page_json(), kLeasePresented, std::nullopt, 0, true},
      {"work_human_release", R"(,"page":)" + page_json(kGeneration + 1), kLeasePresented, WorkFailureV1::Invalid, 0,
       false},
      {"work_human_extend", R"(,"page":)" + page_json(), kLeaseWaitingForPerson, WorkFailureV1::Invalid, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + c.rest);
    ProgramHandOver t(c.command, c.state);
    t.invoke("main", human_body(c.rest));
    t.answer_read();
    const bool accepted = !c.error && c.command != "work_human_pages";
    EXPECT_EQ(t.host.answers(), std::vector{t.answer(accepted, c.error)});
    EXPECT_EQ(t.lease->requests.size(), c.lease_requests);
    EXPECT_EQ(t.lease->facts.released, c.lease_released);
    const auto views = app::work_resources::hand_over_views(*t.registry, profile_id().value(), work_id().value());
    // The page stays listed even after a release, unlike in the fake, which drops it.
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].id, page_id());
    EXPECT_EQ(views[0].reason, human::WorkHumanReasonV1::Challenge);
  }
}

// The badge and the notices hear of every change of the program's hand-overs, and read what still waits.
TEST(WorkHumanRegistry, AChangeOfThePagesTellsTheAttentionWhatStillWaits) {
  // The constructor enters the page before the sink exists, so only the two calls below are told.
  ProgramHandOver t("work_human_pages");
  std::vector<std::vector<WorkWaitingPage>> told;
  // The sink is not told what changed and reads the registry itself. Its empty second reading
  // shows that the page is gone before the sink is called.
  ASSERT_TRUE(t.host.state().manage(std::make_shared<WorkAttentionSink>(
      WorkAttentionSink{[&] { told.push_back(waiting_work_pages(*t.registry)); }})));
  const app::work_resources::HandOverKey key{
      {profile_id().value(), work_id().value(), kAttempt.value(), kStep.value()}};
  // With an empty attempt and step the key does not match the entered page, so the page stays, yet
  // the sink is told.
  app::work_resources::forget_hand_over({t.registry, {{profile_id().value(), work_id().value(), {}, {}}}});
  app::work_resources::forget_hand_over({t.registry, key});
  ASSERT_EQ(told.size(), 2u);
  ASSERT_EQ(told[0].size(), 1u) << "another page went: this one still waits";
  EXPECT_EQ(told[0][0].reason, human::WorkHumanReasonV1::Challenge);
  EXPECT_FALSE(told[0][0].site.has_value());
  EXPECT_TRUE(told[1].empty());
}

// Calls begin_human_check directly, without a command, to see its first decision on the program's
// registry.
TEST(WorkHumanRegistry, TheCheckReadsTheHoldOfTheProgramsRegistry) {
  ProgramHandOver t("work_human_check");
  const auto pages = t.host.state().try_state<HandOverPages>();
  ASSERT_TRUE(pages);
  // Still waiting for the person: nothing is on the page to check yet.
  EXPECT_EQ(begin_human_check(*pages, page_id(), t.clock.now()).error(), Outcome::OpenPage);
  // The page is waiting here too, yet the outcome is not OpenPage: a wrong generation counts
  // before the phase.
  EXPECT_EQ(begin_human_check(*pages, page_id(kGeneration + 1), t.clock.now()).error(), Outcome::Unavailable);
}

// Calls the work host directly, without a command. The lease is marked released, but the page
// stays in the registry with its phase changed, so a view can still show that it was given back.
TEST(WorkHumanRegistry, HidingTheWorkPaneGivesBackThePresentedPage) {
  ProgramHandOver t("work_human_pages", app::work_resources::kLeasePresented);
  const auto host = registry_work_host(std::make_shared<WorkOperationRegistry>(), t.registry);
  host->end_active_hand_overs();
  EXPECT_TRUE(t.lease->facts.released);
  const auto views = app::work_resources::hand_over_views(*t.registry, profile_id().value(), work_id().value());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].phase, human::WorkHumanPhaseV1::Released);
}

}  // namespace work_human_test
