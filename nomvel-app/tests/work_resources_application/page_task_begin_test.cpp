#include <gtest/gtest.h>

#include <chrono>

#include "nomvel/app/work_resources_application/page_lane_entry.hpp"
#include "support/application_resource_fakes.hpp"

namespace nomvel::app::work_resources {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPageHost;
using testing::RecordingPageMap;

class FixedValue final : public PageValueSource {
 public:
  explicit FixedValue(std::optional<std::uint64_t> value) : value_(value) {}
  std::optional<std::uint64_t> read_value() override { return value_; }

 private:
  std::optional<std::uint64_t> value_;
};

class HostFactory final : public PageHostFactory {
 public:
  std::shared_ptr<PageHost> make_page_host(base::Sender<HubEvent> events, std::shared_ptr<HubNotifier>) override {
    sender.emplace(std::move(events));
    return host;
  }
  std::shared_ptr<RecordingPageHost> host = std::make_shared<RecordingPageHost>();
  std::optional<base::Sender<HubEvent>> sender;
};

class Description final : public PageDescription {
 public:
  std::unique_ptr<PageMap> make_page_map(const PageId128& task) override {
    tasks.push_back(task);
    return std::make_unique<RecordingPageMap>();
  }
  PageMapAnswer register_page(PageMap&, const PageIdentity&) override { return answer; }
  PageMapAnswer answer{kPageMapFound, 0};
  std::vector<PageId128> tasks;
};

class FixedHold final : public PageHold {
 public:
  explicit FixedHold(Instant deadline) : deadline_(deadline) {}
  void pause(Instant) override {}
  void resume(Instant) override {}
  Instant deadline() const override { return deadline_; }
  std::shared_ptr<void> keep_alive() override { return nullptr; }

 private:
  Instant deadline_;
};

struct Seat {
  Seat() {
    entry.record = std::make_shared<PageTaskRecord>(clock, [this] { ++wakes; });
    entry.value_source = std::make_shared<FixedValue>(3);
    entry.hold = std::make_shared<FixedHold>(clock.now() + 1min);
    entry.seat = std::make_shared<PageLaneGroup>();
    PageTaskRequest request;
    request.page = testing::seated_page();
    request.task = request.page.task();
    request.limit = 10;
    request.sink = std::make_shared<testing::RecordingJournalSink>();
    request.approval = std::make_shared<testing::ScriptedEffectApproval>();
    request.admission = std::make_shared<testing::ScriptedAdmissionPort>();
    request.page_host_factory = factory;
    request.description = description;
    request.takeover_claim = TakeoverClaim{{1, 2}, 9, {}};
    entry.request = std::move(request);
  }
  PageTaskFields fields() {
    return entry.record->with_fields([](PageTaskFields& f) { return f; }).value();
  }

  platform::ManualClock clock;
  std::shared_ptr<HostFactory> factory = std::make_shared<HostFactory>();
  std::shared_ptr<Description> description = std::make_shared<Description>();
  PageLaneEntry entry;
  int wakes = 0;
};

TEST(PageTaskBegin, RefusesAnEntryItCannotStart) {
  enum class Setup { Unreadable, AtLimit, HoldPassed };
  for (const Setup setup : {Setup::Unreadable, Setup::AtLimit, Setup::HoldPassed}) {
    Seat s;
    switch (setup) {
      case Setup::Unreadable:
        s.entry.value_source = std::make_shared<FixedValue>(std::nullopt);
        break;
      case Setup::AtLimit:
        s.entry.value_source = std::make_shared<FixedValue>(10);
        break;
      case Setup::HoldPassed:
        s.entry.hold = std::make_shared<FixedHold>(s.clock.now());
        break;
    }
    begin_page_task(s.entry, s.clock);
    EXPECT_FALSE(s.entry.resource) << int(setup);
    EXPECT_FALSE(s.entry.request) << int(setup) << ": the request was taken";
    EXPECT_EQ(s.fields().phase, PageTaskPhase::Refused) << int(setup);
    EXPECT_EQ(s.fields().refusal_cause, setup == Setup::Unreadable ? kRefusalUnreadable : kRefusalOverdue);
  }
}

TEST(PageTaskBegin, EndsAnEntryWithoutAPageHostOrOpening) {
  for (const bool host_given : {false, true}) {
    Seat s;
    if (!host_given) s.factory->host = nullptr;
    if (host_given) s.description->answer = PageMapAnswer{3, 0};
    begin_page_task(s.entry, s.clock);
    EXPECT_FALSE(s.entry.resource);
    EXPECT_TRUE(s.entry.ended);
    EXPECT_FALSE(s.entry.takeover_claim);
    EXPECT_EQ(s.fields().phase, PageTaskPhase::Uncertain);
    EXPECT_EQ(s.fields().fault.kind, kFaultContextLost);
    EXPECT_EQ(static_cast<bool>(s.entry.hub), host_given) << "an opening that did not start keeps its hub";
  }
}

TEST(PageTaskBegin, BuildsTheResourceAndStartsTheOpeningTask) {
  Seat s;
  const auto lane_group = s.entry.seat;
  begin_page_task(s.entry, s.clock);
  ASSERT_TRUE(s.entry.resource);
  const ApplicationResource& r = *s.entry.resource;
  EXPECT_EQ(r.phase, kPhaseBuilt);
  EXPECT_EQ(r.fault.kind, kFaultNone) << "the page is bound once";
  EXPECT_TRUE(r.opening_task);
  EXPECT_TRUE(r.seated);
  EXPECT_EQ(r.lane_group, lane_group);
  EXPECT_FALSE(s.entry.seat) << "the seat moved into the record";
  EXPECT_TRUE(s.entry.takeover_claim);
  EXPECT_EQ(s.factory->host->started(), 1u);
  EXPECT_EQ(s.description->tasks, (std::vector<PageId128>{testing::seated_page().task()}));
  EXPECT_EQ(s.fields().phase, PageTaskPhase::Constructing) << "the pump ran once";

  // The opening task's answer, sent from the page host, loads the page on the next step.
  ASSERT_TRUE(s.factory->host->answer(0, PageHoldResult{}));
  step_application_resource(*s.entry.resource, 0);
  EXPECT_EQ(s.entry.resource->phase, kPhaseLoaded);
  ASSERT_TRUE(pump_page_lane_entry(s.entry, 0));
  EXPECT_EQ(s.fields().phase, PageTaskPhase::Loading);

  // A second seat call finds the request taken and leaves the entry alone.
  ApplicationResource* before = s.entry.resource.get();
  begin_page_task(s.entry, s.clock);
  EXPECT_EQ(s.entry.resource.get(), before);
}

TEST(PageTaskBegin, AHubEventWakesTheShellThroughTheRecord) {
  Seat s;
  begin_page_task(s.entry, s.clock);
  ASSERT_TRUE(s.factory->sender);
  const int before = s.wakes;
  deliver_hub_event(*s.factory->sender, *s.entry.resource->hub->notifier, HubEvent{kHubEventRecovery, {}});
  EXPECT_EQ(s.wakes, before + 1);
}

}  // namespace
}  // namespace nomvel::app::work_resources
