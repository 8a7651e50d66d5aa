#include "nomvel/engine/work_data_clear.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nomvel/core/routines.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace work_data_clear_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
using nomvel::core::Ulid;

constexpr Ulid kWork{0x0123'4567'89AB'CDEFull, 0x1122'3344'5566'7788ull};

TEST(WorkPartitionName, IsWorkAndTheDerivedKeyInLowerCaseHex) {
  const WebsiteDataId partition = website_data_identity(kWork);
  const std::string name = work_partition_name(partition);
  EXPECT_EQ(name.size(), 37u);
  EXPECT_TRUE(name.starts_with("work-"));
  EXPECT_TRUE(nomvel::core::is_fixed_lower_hex(std::string_view(name).substr(5), 32)) << name;
  EXPECT_EQ(name.substr(5), nomvel::core::hex_lower(partition));
  EXPECT_NE(work_partition_name(website_data_identity(Ulid{kWork.hi, kWork.lo + 1})), name);
}

// The host's answers as each case sets them, over a real view of the WebView2 fake for the agent context.
class Host final : public WorkDataHost {
 public:
  bool tombstoned = false;
  bool in_use = false;
  bool agent_holds = false;
  std::string held_name;  // the partition name the agent context records
  std::shared_ptr<wv::WebView> agent_view;
  std::vector<std::string> asked_names;

  bool work_tombstoned(Ulid) override { return tombstoned; }
  std::shared_ptr<wv::WebView> agent_partition_view(Ulid, std::string_view name) override {
    asked_names.emplace_back(name);
    return agent_holds && name == held_name ? agent_view : nullptr;
  }
  bool partition_in_use(const WebsiteDataId&) override { return in_use; }
  std::string engine_root() override { return "/engine-root"; }
};

class WorkDataClear : public wv::fake::FakeWorldTest {
 protected:
  void SetUp() override {
    auto opened = open_view("/profiles/agent", wv::HWND{7});
    ASSERT_TRUE(opened.controller);
    environment = std::move(opened.environment);
    controller = std::move(opened.controller);
    host.agent_view = *controller->get_CoreWebView2();
    host.held_name = work_partition_name(website_data_identity(kWork));
  }
  std::size_t clears() const { return std::ranges::count(world.calls(), std::string("ClearBrowsingDataAll")); }

  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::Controller> controller;
  Host host;
};

TEST_F(WorkDataClear, EachPartitionStateTakesItsOwnWay) {
  struct Case {
    const char* name;
    bool tombstoned, in_use, agent_holds, other_name;
    bool disk_cleared;      // what the worker's removal answers
    int profile_clears;     // ClearBrowsingDataAll calls
    bool worker;            // a worker thread was started
    bool answer;
  } const cases[] = {
      {"tombstoned Work", true, false, true, false, true, 0, false, false},
      {"held by a live agent context", false, false, true, false, true, 1, false, true},
      {"held, while the host has native state in it", false, true, true, false, true, 1, false, true},
      {"an agent context of another partition", false, false, true, true, true, 0, true, true},
      {"native state in the host", false, true, false, false, true, 0, false, false},
      {"free, removed on disk", false, false, false, false, true, 0, true, true},
      {"free, removal failed", false, false, false, false, false, 0, true, false},
  };
  for (const Case& c : cases) {
    host.tombstoned = c.tombstoned;
    host.in_use = c.in_use;
    host.agent_holds = c.agent_holds;
    host.held_name = c.other_name ? "work-00000000000000000000000000000000"
                                  : work_partition_name(website_data_identity(kWork));
    const std::size_t before = clears();
    std::vector<bool> told;
    std::vector<std::string> worker_seen;
    auto answer = make_bool_completion([&](bool cleared) { told.push_back(cleared); });
    auto worker = clear_work_website_data(
        host, kWork, answer, [&](Ulid work, const WebsiteDataId& partition, const std::string& root) {
          worker_seen.push_back(nomvel::base::current_thread_name() + " " + root + " " +
                                work_partition_name(partition) + (work == kWork ? "" : " wrong Work"));
          return c.disk_cleared;
        });
    EXPECT_EQ(worker.has_value(), c.worker) << c.name;
    if (worker) {
      ASSERT_TRUE(worker->join_until(nomvel::platform::Clock::time_point::max()));
      EXPECT_EQ(worker_seen, std::vector<std::string>{"work-website-data-clear /engine-root " +
                                                      work_partition_name(website_data_identity(kWork))})
          << c.name;
    }
    world.run_until_idle();
    EXPECT_EQ(clears() - before, static_cast<std::size_t>(c.profile_clears)) << c.name;
    EXPECT_EQ(told, std::vector<bool>{c.answer}) << c.name;
  }
}

TEST_F(WorkDataClear, AProfileClearThatCannotBeMadeFailsTheCallerOnce) {
  // The faults stay in the world, in this order: the n-th call of a member counts from the world's start, and a
  // withheld interface stays withheld.
  using wv::fake::FakeWorld;
  struct Case {
    const char* name;
    void (*fault)(FakeWorld&) = nullptr;
  } const cases[] = {
      {"the call fails", [](FakeWorld& w) { w.fail_call("ClearBrowsingDataAll", 1, wv::E_FAIL, wv::fake::FailAt::call); }},
      {"the completion fails", [](FakeWorld& w) { w.fail_call("ClearBrowsingDataAll", 2, wv::E_FAIL); }},
      {"no Profile2", [](FakeWorld& w) { w.withhold(wv::fake::Interface::Profile2); }},
      {"no WebView_13", [](FakeWorld& w) { w.withhold(wv::fake::Interface::WebView_13); }},
  };
  host.agent_holds = true;
  for (const Case& c : cases) {
    c.fault(world);
    std::vector<bool> told;
    auto worker = clear_work_website_data(host, kWork, make_bool_completion([&](bool ok) { told.push_back(ok); }),
                                          [](Ulid, const WebsiteDataId&, const std::string&) { return true; });
    EXPECT_FALSE(worker.has_value()) << c.name;
    world.run_until_idle();
    EXPECT_EQ(told, std::vector<bool>{false}) << c.name;
  }
}

}  // namespace work_data_clear_test
