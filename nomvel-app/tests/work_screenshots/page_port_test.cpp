/*
 * Checks how a page's screenshot port admits a request, turns a stored answer into a grant and
 * reports a verdict for the page's current address. A test first admits a request, which leaves an
 * undecided lease for the origin in the run's record, and then either rewrites that lease's state
 * or plays an answer through record_screenshot_answer. An answer without an admitted request
 * yields nothing, so the order matters. The fixture's reset() rebuilds the page, the site table
 * and the stored answers, so a port must be taken again after it; the manual clock alone carries
 * over.
 */
#include "nomvel/app/work_screenshots/page_port.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "nomvel/platform/fakes.hpp"

namespace page_port_test {

using namespace nomvel::app::work_screenshots;
using namespace std::chrono_literals;
namespace runtime = nomvel::app::work_runtime;
namespace wc = nomvel::app::work_context;

constexpr std::string_view kOrigin = "https://a.example";

// Runs the slot check with an empty action, so admits() gives back the check's own result and adds
// no refusal. start() calls done before it returns, which leaves no work outstanding for a test to
// wait on.
class SlotCapability final : public PageScreenshotCapability {
 public:
  bool admits(const SlotCheck& slot_current) override {
    return slot_current([] {});
  }
  void start(std::function<void()> done) override { done(); }
};

// Both coroutines finish without suspending. The defaults, stored 1 and owned true, let an answer
// through, so a test changes one field to see that condition refuse.
class StoredAnswers final : public PageScreenshotAnswers {
 public:
  asio::awaitable<std::optional<std::uint8_t>> stored_answer_state() override { co_return stored; }
  asio::awaitable<bool> run_owned() override { co_return owned; }
  std::optional<std::uint8_t> stored = 1;
  bool owned = true;
};

struct PortFixture : ::testing::Test {
  PortFixture() { reset(); }
  // Also called between table rows, so that no lease, pending request or closed flag from one row
  // reaches the next.
  void reset() {
    table = std::make_unique<ScreenshotSiteTable>();
    answers = std::make_shared<StoredAnswers>();
    page = std::make_shared<PageRunContext>();
    page->profile = nomvel::core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();
    page->identity = {nomvel::core::Ulid{1, 1}, nomvel::core::Ulid{2, 2}, nomvel::core::Ulid{3, 3}};
    page->run = runtime::open_run_clock(clock, clock.now() + 1h);
    page->clock = &clock;
    page->capability = new_access_switch(kSwitchOn);
    page->registry = std::make_shared<RunScreenshotRecord>(page->profile, page->capability);
    page->page_capability = std::make_shared<SlotCapability>();
    page->answers = answers;
    // A plain pointer: the fixture keeps ownership, so the table has to stay alive for as long as
    // this page is used.
    page->sites = table.get();
  }
  ScreenshotRequestKey key() const { return {page->identity}; }
  // Plays one answer to its end on a private io_context: run() returns once the coroutine has
  // finished, and the completion handler has filled out by then. The exception pointer is ignored,
  // so a coroutine that throws gives null, the same as a refusal.
  std::shared_ptr<PageScreenshotGrant> answer(std::uint64_t generation, std::uint8_t flag) {
    asio::io_context io;
    std::shared_ptr<PageScreenshotGrant> out;
    asio::co_spawn(io, page_screenshot_port(page).record_screenshot_answer(generation, key(), flag)(),
                   [&](std::exception_ptr, std::shared_ptr<PageScreenshotGrant> grant) { out = std::move(grant); });
    io.run();
    return out;
  }
  // Writes the state straight into the recorded lease, past the normal transitions. The origin
  // needs a lease already, from an admitted request, because at() throws for a missing key.
  void set_lease_state(std::string_view origin, std::uint8_t state) {
    auto lease = page->registry->leases.with([&](auto& leases) { return leases.at(std::string(origin)); }).value();
    (void)lease->flags.with([&](ScreenshotLeaseFlags& flags) { flags.state = state; });
  }
  // Throwing inside with() leaves the record unreadable for later calls. The exception is
  // swallowed here because the tests look at what the port answers afterwards.
  void poison_record() {
    try {
      (void)page->record.with([](PageRunRecord&) -> int { throw std::runtime_error("broken"); });
    } catch (const std::exception&) {
    }
  }

  nomvel::platform::ManualClock clock;
  std::unique_ptr<ScreenshotSiteTable> table;
  std::shared_ptr<StoredAnswers> answers;
  std::shared_ptr<PageRunContext> page;
};

TEST_F(PortFixture, PermissionSlotsRefuseWithoutTheCapabilityOrARecord) {
  const PageScreenshotPort port = page_screenshot_port(page);
  EXPECT_TRUE(port.screenshots_allowed_now());
  // A new page has no address yet. The next line sets one, so that the refusal expected after the
  // switch goes off comes from the switch and not from a missing address.
  EXPECT_EQ(port.page_screenshot_verdict(), kPortNoAddress);
  (void)page->record.with([](PageRunRecord& record) { record.address = std::string(kOrigin); });
  ASSERT_TRUE(settle_switch(*page->capability, *begin_switch_change(*page->capability), false));
  EXPECT_FALSE(port.screenshots_allowed_now());
  EXPECT_EQ(port.admit_page_screenshot_request(1, key(), kOrigin, true), kPortRefused);
  EXPECT_EQ(port.page_screenshot_verdict(), kPortRefused);

  reset();
  const PageScreenshotPort poisoned = page_screenshot_port(page);
  poison_record();
  // An unreadable record disallows screenshots, while the verdict falls back to the no-address
  // answer instead of a refusal.
  EXPECT_FALSE(poisoned.screenshots_allowed_now());
  EXPECT_EQ(poisoned.page_screenshot_verdict(), kPortNoAddress);
}

TEST_F(PortFixture, RequestsAreAdmittedOnceForThisPageOnly) {
  const PageScreenshotPort port = page_screenshot_port(page);
  EXPECT_EQ(port.admit_page_screenshot_request(1, key(), kOrigin, true), kPortAsk);
  EXPECT_EQ(screenshot_lease_state(*page->registry, kOrigin), kLeaseUndecided);
  // Repeating generation 1 while its request is still pending is refused, and does not ask a
  // second time.
  EXPECT_EQ(port.admit_page_screenshot_request(1, key(), kOrigin, true), kPortRefused);

  ScreenshotRequestKey other = key();
  // One differing id out of the three is enough to make the key another page's.
  other.ids[2] = nomvel::core::Ulid{9, 9};
  struct Row {
    const char* name;
    ScreenshotRequestKey key;
    std::string origin;
    std::function<void()> before;
  };
  // Each row spoils one thing: the key, the origin text, or the state that before() sets up. The
  // lambdas reach page and table through the fixture, so they act on the objects made by the reset
  // just ahead of them. In the last row the begun change is discarded at once, which leaves the
  // site unconfirmed.
  const Row rows[] = {
      {"another page's key", other, std::string(kOrigin), {}},
      {"an origin with a path", key(), "https://b.example/path", {}},
      {"a closed page", key(), "https://b.example",
       [&] { (void)page->record.with([](PageRunRecord& record) { record.closed = true; }); }},
      {"an entry decision still awaited", key(), "https://b.example",
       [&] { (void)page->record.with([](PageRunRecord& record) { record.exchange = wc::new_page_exchange(); }); }},
      {"a slot changing meanwhile", key(), "https://b.example",
       [&] {
         (void)begin_screenshot_site_change(*table->entry(page->profile, "https://b.example"), kSiteChangeAnyway, 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    if (row.before) row.before();
    EXPECT_EQ(page_screenshot_port(page).admit_page_screenshot_request(2, row.key, row.origin, true), kPortRefused);
  }

  // An origin already granted answers 3; the verdict follows the current address's lease.
  reset();
  const PageScreenshotPort again = page_screenshot_port(page);
  ASSERT_EQ(again.admit_page_screenshot_request(1, key(), kOrigin, true), kPortAsk);
  set_lease_state(kOrigin, kLeaseGranted);
  EXPECT_EQ(again.admit_page_screenshot_request(2, key(), kOrigin, true), kPortGranted);
  (void)page->record.with([](PageRunRecord& record) { record.address = std::string(kOrigin); });
  // The same lease is rewritten for each pair, so undecided and asking are both seen to read as
  // pending.
  const std::pair<std::uint8_t, std::uint8_t> verdicts[] = {{kLeaseUndecided, kPortPending},
                                                            {kLeaseAsking, kPortPending},
                                                            {kLeaseGranted, kPortGranted},
                                                            {kLeaseClosed, kPortRefused}};
  for (const auto& [state, verdict] : verdicts) {
    set_lease_state(kOrigin, state);
    EXPECT_EQ(again.page_screenshot_verdict(), verdict);
  }
  (void)page->record.with([](PageRunRecord& record) { record.address = std::string("https://none.example"); });
  // An address without a lease is refused, unlike a page without an address, which has its own
  // code.
  EXPECT_EQ(again.page_screenshot_verdict(), kPortRefused);
}

TEST_F(PortFixture, AnswersGrantOnlyWhatThePersonStored) {
  struct Row {
    const char* name;
    std::uint64_t generation;
    std::uint8_t flag;
    std::function<void()> before;
    bool granted;
  };
  // before() runs between admission and answer, so it shows what is checked again when the answer
  // arrives. The request is admitted as generation 1, which is why answering generation 2 grants
  // nothing.
  const Row rows[] = {
      {"an allowing answer", 1, 0, {}, true},
      {"another generation", 2, 0, {}, false},
      {"a stopped run", 1, 0, [&] { runtime::finish_run_clock(*page->run, 2); }, false},
      {"the Work not read", 1, 0, [&] { answers->stored.reset(); }, false},
      {"a stored answer that does not allow", 1, 0, [&] { answers->stored = 0; }, false},
      {"a run no longer owned", 1, 0, [&] { answers->owned = false; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    ASSERT_EQ(page_screenshot_port(page).admit_page_screenshot_request(1, key(), kOrigin, true), kPortAsk);
    if (row.before) row.before();
    const auto grant = answer(row.generation, row.flag);
    EXPECT_EQ(grant != nullptr, row.granted);
    // The level on the page has to agree with the returned grant, so a refused answer leaves no
    // level behind.
    EXPECT_EQ(screenshot_level_granted(*page), row.granted);
    if (grant) EXPECT_EQ(grant->origin, kOrigin);
    // The request is consumed either way.
    EXPECT_FALSE(page->record.with([](const PageRunRecord& record) { return record.pending.has_value(); }).value());
  }
  // No request pending: nothing.
  reset();
  EXPECT_EQ(answer(1, 0), nullptr);

  // A later answer of the same request yields the page's grant again; a flag of 1 leaves the level at 2.
  reset();
  const PageScreenshotPort port = page_screenshot_port(page);
  ASSERT_EQ(port.admit_page_screenshot_request(1, key(), kOrigin, true), kPortAsk);
  const auto first = answer(1, 0);
  ASSERT_NE(first, nullptr);
  // The first answer consumed its request, so generation 2 can be asked even though the page
  // already holds a grant.
  ASSERT_EQ(port.admit_page_screenshot_request(2, key(), kOrigin, true), kPortAsk);
  // Compares shared pointers, so the second answer must return the very same grant object, not an
  // equal copy.
  EXPECT_EQ(answer(2, 1), first);
  EXPECT_TRUE(port.screenshot_level_granted());
}

}  // namespace page_port_test
