#include "nomvel/engine/agent_navigation_items.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/work_seed_store.hpp"
#include "nomvel/platform/fakes.hpp"

namespace agent_navigation_items_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "https://shop.example/";
constexpr wv::Hr kFailed{0x80004005u};

struct SeedRoot {
  std::string path;
  SeedRoot() {
    std::string pattern = (fs::temp_directory_path() / "item-seed-XXXXXX").string();
    path = fs::canonical(::mkdtemp(pattern.data())).string();
  }
  ~SeedRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The view's cookie manager: lookups wait until the test answers them; a refused call is injected.
class LookupManager final : public wv::CookieManager {
 public:
  bool refuse = false;
  std::vector<wv::GetCookiesCompleted> lookups;
  wv::Result<wv::Cookie> CreateCookie(std::string, std::string, std::string, std::string) override {
    return std::unexpected(kFailed);
  }
  wv::Result<wv::Cookie> CopyCookie(const wv::Cookie&) override { return std::unexpected(kFailed); }
  wv::Hr AddOrUpdateCookie(wv::Cookie) override { return kFailed; }
  wv::Hr DeleteCookie(const wv::Cookie&) override { return kFailed; }
  wv::Hr DeleteAllCookies() override { return kFailed; }
  wv::Hr GetCookies(std::string, wv::GetCookiesCompleted completed) override {
    if (refuse) return kFailed;
    lookups.push_back(std::move(completed));
    return {};
  }
  void answer(std::size_t cookies, wv::Hr hr = {}) {
    ASSERT_FALSE(lookups.empty());
    auto completed = std::move(lookups.back());
    lookups.pop_back();
    std::vector<wv::Cookie> list(cookies, wv::Cookie{"a", "b", "shop.example"});
    completed(hr, std::move(list));
  }
};

// The carry stands in for the agent's cookie transfer task: it records what it was given and is completed by hand.
struct Carry final : CarryTask {
  bool done = false;
  std::uint8_t current_phase = kCarryPhaseRunning;
  bool finished() const override { return done; }
  std::uint8_t phase() const override { return current_phase; }
  void set_phase(std::uint8_t p) override { current_phase = p; }
  void finish() override { done = true; }
};

struct Started {
  CarryRequest request;
  CarryCompletion completion;
  std::shared_ptr<Carry> task;
};

struct Fixture {
  SeedRoot root;
  std::optional<WorkSeedStore> store = open_work_seed_store(root.path);
  nomvel::platform::ManualClock clock;
  std::shared_ptr<LookupManager> manager = std::make_shared<LookupManager>();
  SharedSeedOwner owner = std::make_shared<WorkSeedOwner>();
  SharedItemContext context = make_agent_item_context([this] { return manager_answer; });
  std::shared_ptr<wv::CookieManager> manager_answer = manager;
  std::vector<Started> carries;
  std::vector<ItemOutcome> outcomes;
  CarryEnd owner_object = std::make_shared<LookupManager>();
  CarryEnd source_object = std::make_shared<LookupManager>();

  Fixture() {
    owner->context_id = "work-1";
    owner->store = store ? &*store : nullptr;
    owner->clock = &clock;
    owner->cookie_object = owner_object;
    owner->start_carry = [this](CarryRequest request, CarryCompletion completion) {
      auto task = std::make_shared<Carry>();
      carries.push_back({std::move(request), std::move(completion), task});
      return task;
    };
  }
  AgentNavigationItem item(std::chrono::seconds left = 60s, bool with_source = true, std::size_t urls = 1) {
    AgentNavigationItem made;
    made.target_url = std::string(kTarget);
    made.carry_urls.assign(urls, "https://login.example/");
    made.deadline = clock.now() + left;
    made.callback = [this](ItemOutcome outcome) { outcomes.push_back(outcome); };
    made.serial = 77;
    if (with_source) made.source = source_object;
    return made;
  }
  void queue(AgentNavigationItem made) { queue_agent_navigation_item(context, owner, std::move(made)); }
  bool stamped() const { return check_address_stamp(*store, owner->context_id, kTarget) == SeedStamp::Valid; }
  void stamp() const { ASSERT_TRUE(write_seed_stamp(*store, *address_stamp_name(owner->context_id, kTarget))); }
  void complete_carry(std::uint8_t result, std::uint8_t state) {
    ASSERT_FALSE(carries.empty());
    auto completion = std::move(carries.back().completion);
    carries.back().task->done = true;
    completion(result, state);
  }
};

std::vector<ItemOutcome> once(std::uint8_t outcome, std::uint64_t reason = 0) { return {{outcome, reason}}; }

TEST(AgentNavigationItemStart, WaitsForItsOwnerAndFailsWhatCannotBeLookedUp) {
  {
    Fixture f;
    f.queue(f.item(0s));
    EXPECT_EQ(f.outcomes, once(kItemFailure)) << "a deadline already passed fails at once";
    EXPECT_TRUE(f.manager->lookups.empty());
  }
  {
    Fixture f;
    f.owner->busy = true;
    f.queue(f.item());
    EXPECT_TRUE(f.manager->lookups.empty()) << "a busy owner starts nothing";
    f.owner->busy = false;
    drain_agent_context_items(f.owner);
    EXPECT_EQ(f.manager->lookups.size(), 1u) << "the wake starts it";
    EXPECT_TRUE(f.owner->busy && f.context->busy);
  }
  {
    Fixture f;
    f.context->cancelled = true;
    auto [sender, receiver] = nomvel::base::make_reply<ItemOutcome>(f.clock);
    auto made = f.item();
    made.reply = std::move(sender);
    f.queue(std::move(made));
    EXPECT_TRUE(f.outcomes.empty() && f.manager->lookups.empty()) << "a cancelled context drops its item";
    EXPECT_EQ(receiver.try_recv().error(), nomvel::base::ReplyError::Closed);
  }
  struct Case {
    const char* what;
    void (*prepare)(Fixture&);
  };
  const Case failing[] = {
      {"no store to look the stamp up in", [](Fixture& f) { f.owner->store = nullptr; }},
      {"an address no stamp can name", [](Fixture& f) { f.owner->context_id.clear(); }},
      {"no cookie manager for the carry", [](Fixture& f) { f.manager_answer = nullptr; }},
      {"GetCookies refused", [](Fixture& f) { f.manager->refuse = true; }},
  };
  for (const Case& c : failing) {
    Fixture f;
    c.prepare(f);
    // A second context waits behind the owner; the failure must wake it.
    auto waiting = make_agent_item_context([&f] { return f.manager_answer; });
    waiting->owner = f.owner;
    f.owner->waiters.push_back(waiting);
    f.queue(f.item());
    EXPECT_EQ(f.outcomes, once(kItemFailure)) << c.what;
    EXPECT_FALSE(f.owner->busy || f.context->busy) << c.what;
    EXPECT_TRUE(f.owner->waiters.empty()) << c.what << ": the owner is drained";
  }
}

TEST(AgentNavigationItemStart, ADisplacedItemClosesItsWaiterWithoutRunningItsCallback) {
  Fixture f;
  f.owner->busy = true;
  auto [sender, receiver] = nomvel::base::make_reply<ItemOutcome>(f.clock);
  int displaced_runs = 0;
  auto first = f.item();
  first.callback = [&](ItemOutcome) { ++displaced_runs; };
  first.reply = std::move(sender);
  f.queue(std::move(first));
  f.queue(f.item());
  EXPECT_EQ(receiver.try_recv().error(), nomvel::base::ReplyError::Closed);
  f.stamp();
  f.owner->active = 1;
  f.owner->busy = false;
  drain_agent_context_items(f.owner);
  f.manager->answer(0);
  EXPECT_EQ(displaced_runs, 0);
  EXPECT_EQ(f.outcomes, once(kItemSuccess));
}

TEST(AgentNavigationItemLookup, EachAnswerLeadsWhereItShould) {
  enum Active : bool { kNoneActive = false, kActive = true };
  struct Case {
    const char* what;
    std::size_t cookies;
    wv::Hr hr;
    bool stamped_before;
    Active active;
    bool source;
    std::optional<std::uint8_t> outcome;  // none: the item did not end
    bool stamped_after;
    std::size_t carries;
  };
  const Case cases[] = {
      {"8,192 cookies proceed", 8'192, {}, false, kActive, true, kItemSuccess, true, 0},
      {"8,193 cookies fail", 8'193, {}, false, kActive, true, kItemFailure, false, 0},
      {"an error fails", 1, kFailed, false, kActive, true, kItemFailure, false, 0},
      {"a stamped address proceeds without cookies", 0, {}, true, kActive, true, kItemSuccess, true, 0},
      {"an unknown address without cookies waits", 0, {}, false, kActive, true, std::nullopt, false, 0},
      {"nobody active: a source starts a carry", 0, {}, false, kNoneActive, true, std::nullopt, false, 1},
      {"nobody active and no source: done by the clock", 3, {}, false, kNoneActive, false, kItemSuccess, false, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.stamped_before) f.stamp();
    f.owner->active = c.active ? 1 : 0;
    f.owner->carry_flag = true;
    f.owner->retries = 2;
    f.queue(f.item(60s, c.source));
    f.manager->answer(c.cookies, c.hr);
    EXPECT_EQ(f.outcomes.empty() ? std::nullopt : std::optional(f.outcomes[0].outcome), c.outcome) << c.what;
    EXPECT_LE(f.outcomes.size(), 1u) << c.what;
    EXPECT_EQ(f.stamped(), c.stamped_after) << c.what;
    EXPECT_EQ(f.owner->stamped.contains(std::string(kTarget)), c.stamped_after) << c.what;
    EXPECT_EQ(f.carries.size(), c.carries) << c.what;
    if (c.outcome == kItemFailure) EXPECT_FALSE(f.owner->carry_flag || f.owner->retries) << c.what;
    if (!c.outcome && !c.carries) {
      EXPECT_TRUE(f.context->pending.has_value()) << c.what << ": back in the pending cell";
      f.owner->active = 0;
      drain_agent_context_items(f.owner);
      EXPECT_TRUE(f.owner->waiters.empty());
    }
  }
  // A waiting item is started again by a drain.
  Fixture f;
  f.owner->active = 1;
  f.queue(f.item());
  f.manager->answer(0);
  ASSERT_TRUE(f.context->pending);
  f.owner->waiters.push_back(f.context);
  drain_agent_context_items(f.owner);
  EXPECT_EQ(f.manager->lookups.size(), 1u);

  // A cancelled context fails its answer; the clock passing meanwhile fails the stamp's ending.
  Fixture cancelled;
  cancelled.owner->active = 1;
  cancelled.queue(cancelled.item());
  cancelled.context->cancelled = true;
  cancelled.manager->answer(1);
  EXPECT_EQ(cancelled.outcomes, once(kItemFailure));
  Fixture late;
  late.owner->active = 1;
  late.queue(late.item(5s));
  late.clock.advance(5s);
  late.manager->answer(1);
  EXPECT_EQ(late.outcomes, once(kItemFailure));
  EXPECT_FALSE(late.stamped());
}

TEST(AgentNavigationItemCarry, FormsOrderTheObjectsAndAnswerTheirCompletions) {
  // The carry is chosen: the second form only when the view holds cookies and the carry flag is set.
  for (const auto& [cookies, flag, form] : {std::tuple{1, true, 2}, {0, true, 1}, {1, false, 1}}) {
    Fixture f;
    f.owner->carry_flag = flag;
    f.queue(f.item());
    f.manager->answer(cookies);
    ASSERT_EQ(f.carries.size(), 1u);
    const CarryRequest& request = f.carries[0].request;
    EXPECT_EQ(request.from, form == 1 ? f.source_object : f.owner_object);
    EXPECT_EQ(request.to, form == 1 ? f.owner_object : f.source_object);
    EXPECT_EQ(request.serial, 77u);
    EXPECT_EQ(request.urls->size(), 1u);
  }
  // No transfer for nine URLs or under ten seconds left: the item ends by the clock without a stamp.
  for (const auto& [urls, left] : {std::pair{9, 60s}, {0, 60s}, {1, 9s}}) {
    Fixture f;
    f.queue(f.item(left, true, urls));
    f.manager->answer(0);
    EXPECT_TRUE(f.carries.empty());
    EXPECT_EQ(f.outcomes, once(kItemSuccess));
    EXPECT_FALSE(f.stamped());
  }
  struct Case {
    const char* what;
    bool second_form;
    std::uint8_t retries_before;
    std::uint8_t result;
    std::uint8_t state;
    std::optional<std::uint8_t> outcome;
    bool stamped;
    bool carry_flag;
    std::uint8_t retries;
    bool first_form_started;
  };
  const Case cases[] = {
      {"first form abandoned", false, 0, 0, 2, kItemFailure, false, false, 0, false},
      {"first form copied", false, 0, 0, 0, kItemSuccess, true, false, 0, false},
      {"first form other result", false, 0, 4, 0, kItemSuccess, false, false, 0, false},
      {"second form abandoned", true, 2, 0, 2, kItemFailure, false, true, 0, false},
      {"second form copied", true, 2, 0, 0, std::nullopt, false, false, 0, true},
      {"second form first miss", true, 0, 4, 0, kItemSuccess, false, true, 1, false},
      {"second form second miss", true, 1, 4, 0, kItemSuccess, false, true, 2, false},
      {"second form third miss", true, 2, 4, 0, std::nullopt, false, false, 0, true},
      {"a saturated counter", true, 255, 4, 0, std::nullopt, false, false, 0, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.owner->carry_flag = c.second_form;
    f.owner->retries = c.retries_before;
    f.queue(f.item());
    f.manager->answer(1);
    ASSERT_EQ(f.carries.size(), 1u) << c.what;
    f.complete_carry(c.result, c.state);
    EXPECT_EQ(f.outcomes.empty() ? std::nullopt : std::optional(f.outcomes[0].outcome), c.outcome) << c.what;
    EXPECT_EQ(f.stamped(), c.stamped) << c.what;
    EXPECT_EQ(f.owner->carry_flag, c.carry_flag) << c.what;
    EXPECT_EQ(f.owner->retries, c.retries) << c.what;
    EXPECT_EQ(f.carries.size(), c.first_form_started ? 2u : 1u) << c.what;
    if (c.first_form_started) {
      EXPECT_EQ(f.carries[1].request.from, f.source_object) << c.what;
      EXPECT_TRUE(f.carries[0].task->done) << c.what;
      EXPECT_EQ(f.owner->transfer, f.carries[1].task) << c.what;
      f.complete_carry(0, 0);
      EXPECT_EQ(f.outcomes, once(kItemSuccess)) << c.what;
      EXPECT_TRUE(f.stamped()) << c.what;
    }
  }
  // A new transfer finishes the one stored; one that finished at once is never stored.
  Fixture f;
  auto running = std::make_shared<Carry>();
  f.owner->transfer = running;
  f.queue(f.item());
  f.manager->answer(0);
  EXPECT_TRUE(running->done);
  EXPECT_EQ(f.owner->transfer, f.carries[0].task);
  Fixture quick;
  quick.owner->start_carry = [](CarryRequest, CarryCompletion completion) {
    auto task = std::make_shared<Carry>();
    task->done = true;
    completion(1, 0);
    return task;
  };
  quick.queue(quick.item());
  quick.manager->answer(0);
  EXPECT_EQ(quick.outcomes, once(kItemSuccess));
  EXPECT_EQ(quick.owner->transfer, nullptr);
}

TEST(AgentNavigationItemContext, CountingAndCancellingFollowTheContextsCells) {
  Fixture f;
  EXPECT_TRUE(count_agent_context_active(*f.context)) << "no owner yet";
  f.context->owner = f.owner;
  f.context->run_state = 0;
  EXPECT_FALSE(count_agent_context_active(*f.context)) << "not ready";
  f.context->run_state = 1;
  f.owner->busy = true;
  EXPECT_FALSE(count_agent_context_active(*f.context)) << "owner busy";
  f.owner->busy = false;
  auto transfer = std::make_shared<Carry>();
  f.context->transfers[0] = transfer;
  EXPECT_FALSE(count_agent_context_active(*f.context)) << "its first transfer runs";
  transfer->done = true;
  EXPECT_TRUE(count_agent_context_active(*f.context));
  EXPECT_TRUE(count_agent_context_active(*f.context));
  EXPECT_EQ(f.owner->active, 1u) << "counted once";

  f.context->busy = true;
  EXPECT_FALSE(cancel_agent_context_items(*f.context)) << "a lookup in flight";
  EXPECT_TRUE(f.context->cancelled);
  f.context->busy = false;
  auto second = std::make_shared<Carry>();
  f.context->transfers = {std::make_shared<Carry>(), second};
  f.context->transfers[0]->set_phase(7);
  EXPECT_FALSE(cancel_agent_context_items(*f.context));
  EXPECT_TRUE(f.context->transfers[0]->finished() && second->finished());
  EXPECT_EQ(second->phase(), kCarryPhaseStopping);
  EXPECT_EQ(f.context->transfers[0]->phase(), 7);
  EXPECT_TRUE(cancel_agent_context_items(*f.context)) << "nothing left to finish";

  EXPECT_FALSE(settle_agent_context_callback(*f.context, 3));
  std::optional<std::uint8_t> settled;
  f.context->pending_callback = [&](std::uint8_t code) { settled = code; };
  EXPECT_TRUE(settle_agent_context_callback(*f.context, 3));
  EXPECT_EQ(settled, 3);
  EXPECT_FALSE(settle_agent_context_callback(*f.context, 4));
}

}  // namespace agent_navigation_items_test
