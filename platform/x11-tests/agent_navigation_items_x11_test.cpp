// An agent navigation item on Debian's browser: the target has no stamp and the agent's profile no cookies for it,
// so the person's seeded cookie is carried into the agent's profile, the agent's view then lists it, and the
// address stamp is written into a real work seed store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/agent_navigation_items.hpp"
#include "nomvel/engine/cookie_batch.hpp"
#include "nomvel/engine/work_seed_store.hpp"
#include "nomvel/platform/clock.hpp"
#include "real_browser.hpp"

namespace agent_navigation_items_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace engine = nomvel::engine;
namespace fs = std::filesystem;

// Opens a view on the named profile and hands back its cookie manager, or null when the call is
// refused, no answer comes within 30 seconds or the answer is a failure. The controller goes out
// through `kept`, so the view stays open in the caller's hands after the return. The three checks
// run in this order because `*hr` may be read only once the wait has seen it filled.
std::shared_ptr<CookieManager> cookies_in_profile(x11_tests::RealBrowser& browser, const std::string& profile,
                                                  std::shared_ptr<Controller>& kept) {
  ControllerOptions options;
  options.profile_name = profile;
  std::optional<Hr> hr;
  if ((*browser.environment().as_Environment10())
              ->CreateCoreWebView2ControllerWithOptions(browser.container(), options,
                                                        [&](Hr result, std::shared_ptr<Controller> created) {
                                                          hr = result;
                                                          kept = std::move(created);
                                                        }) != S_OK ||
      !browser.wait([&] { return hr.has_value(); }, 30s) || *hr != S_OK) {
    return nullptr;
  }
  return *(*(*kept->get_CoreWebView2())->as_WebView_2())->get_CookieManager();
}

// The cookie transfer as the item's carry: its outcome is the carry's result byte (0 when copied).
struct TransferCarry final : engine::CarryTask {
  // The task owns the transfer while the transfer's sink holds the task only weakly, so the two
  // form no ownership cycle.
  engine::SharedCookieBatchTransfer transfer;
  bool done = false;
  bool finished() const override { return done; }
  std::uint8_t phase() const override { return engine::kCarryPhaseRunning; }
  void set_phase(std::uint8_t) override {}
  // Only marks the task as done; the transfer itself is not stopped here.
  void finish() override { done = true; }
};

TEST(RealAgentNavigationItem, CarriesASeededCookieIntoTheAgentProfileAndStampsTheAddress) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  x11_tests::RealBrowser browser("agent-items");
  ASSERT_TRUE(browser.ready());
  std::shared_ptr<Controller> person_view;
  std::shared_ptr<Controller> agent_view;
  const auto person = cookies_in_profile(browser, "", person_view);
  const auto agent = cookies_in_profile(browser, "agent-items", agent_view);
  ASSERT_NE(person, nullptr);
  ASSERT_NE(agent, nullptr);
  Cookie seeded;
  seeded.name = "sid";
  seeded.value = "signed-in";
  // The leading dot makes this a domain cookie, which matches shop.test and its subdomains; being
  // secure, it also needs an https address such as the item's target.
  seeded.domain = ".shop.test";
  seeded.expires = 2'000'000'000;
  seeded.is_secure = true;
  ASSERT_EQ(person->AddOrUpdateCookie(seeded), S_OK);

  std::string pattern = (fs::temp_directory_path() / "agent-items-XXXXXX").string();
  // `mkdtemp` replaces the six X characters in place, so it needs the writable buffer of `pattern`
  // rather than a constant.
  const std::string root = fs::canonical(::mkdtemp(pattern.data())).string();
  auto store = engine::open_work_seed_store(root);
  ASSERT_TRUE(store);

  auto owner = std::make_shared<engine::WorkSeedOwner>();
  owner->context_id = "work-x11";
  // A plain pointer into the local `store`: the owner must not use it after the reset at the end
  // of the test.
  owner->store = &*store;
  owner->clock = &real_clock();
  owner->cookie_object = agent;
  int carries = 0;
  owner->start_carry = [&](engine::CarryRequest request, engine::CarryCompletion completion) {
    ++carries;
    auto task = std::make_shared<TransferCarry>();
    auto transfer = std::make_shared<engine::CookieTransfer>();
    transfer->source = request.from;
    transfer->destination = request.to;
    transfer->sources = *request.urls;
    // One attempt for each address, so 1 for this item's single carry address.
    transfer->attempt_limit = static_cast<std::uint32_t>(request.urls->size());
    transfer->clock = &real_clock();
    transfer->deadline = request.deadline;
    // Copies of the sink share this one completion, and the sink can call it although its own
    // captures are const.
    auto shared_completion = std::make_shared<engine::CarryCompletion>(std::move(completion));
    // The task is marked done before the completion runs, so code reached from the completion
    // already sees `finished()` as true. If the task is gone, the completion is still called. The
    // success kind becomes 0 and every other kind becomes 1.
    transfer->sink = [weak = std::weak_ptr(task), shared_completion](const engine::CookieTransferOutcome& outcome) {
      if (const auto held = weak.lock()) held->done = true;
      (*shared_completion)(outcome.kind == engine::kCookieOutcomeSuccess ? 0 : 1, 0);
    };
    // Stored before the request starts, so the task is whole even if the sink were to run during
    // the request.
    task->transfer = transfer;
    engine::request_cookie_batch(transfer);
    return task;
  };

  auto context = engine::make_agent_item_context([agent] { return agent; });
  engine::AgentNavigationItem item;
  item.target_url = "https://shop.test/";
  item.carry_urls = {"https://shop.test/"};
  item.deadline = real_clock().now() + 30s;
  item.source = person;
  std::optional<engine::ItemOutcome> outcome;
  item.callback = [&](engine::ItemOutcome o) { outcome = o; };
  engine::queue_agent_navigation_item(context, owner, std::move(item));
  ASSERT_TRUE(browser.wait([&] { return outcome.has_value(); }, 30s));
  EXPECT_EQ(outcome->outcome, engine::kItemSuccess);
  // Exactly one carry: the success above came through `start_carry`, and it was not started a
  // second time.
  EXPECT_EQ(carries, 1);

  // Empty means no answer yet, while an empty list is an answer. A failed listing therefore ends
  // the wait at once and fails the comparison below instead of using up the 20 seconds.
  std::optional<std::vector<std::string>> listed;
  // Every cookie of the agent's profile: the carried one and nothing else.
  ASSERT_EQ(agent->GetCookies("",
                              [&](Hr hr, std::vector<Cookie> cookies) {
                                listed.emplace();
                                if (hr == S_OK) {
                                  for (const Cookie& cookie : cookies)
                                    listed->push_back(cookie.name + "=" + cookie.value);
                                }
                              }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return listed.has_value(); }, 20s));
  EXPECT_EQ(*listed, std::vector<std::string>{"sid=signed-in"});
  EXPECT_EQ(engine::check_address_stamp(*store, owner->context_id, "https://shop.test/"), engine::SeedStamp::Valid);
  EXPECT_TRUE(owner->stamped.contains("https://shop.test/"));
  // A finished item must leave the owner free.
  EXPECT_FALSE(owner->busy);

  // The store is closed before its folder is deleted. The removal takes an error code so that a
  // failed cleanup does not throw.
  store.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace agent_navigation_items_x11_test
