#include "nomvel/app/work_resources_controller/page_operations.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace page_operations_test {

using namespace nomvel::app::work_resources_controller;

// The page's shared record: one begin receipt at a time, as the real records keep it, refusing a second with 6.
struct ScriptedRecords final : PageRecords {
  std::optional<std::uint8_t> begin_refusal;
  bool receipt_pending = false;
  int receipts_returned = 0;
  std::optional<std::uint8_t> live = kPageRecordAccepted;
  std::uint8_t state = kPageRecordAccepted;
  std::vector<std::string> applied;

  std::expected<PageBeginReceipt, std::uint8_t> begin_page_record_operation(const PageIdentity&,
                                                                            const PageOperationRequest& request,
                                                                            CallArgument) override {
    if (begin_refusal) return std::unexpected(*begin_refusal);
    if (receipt_pending) return std::unexpected(std::uint8_t{6});
    receipt_pending = true;
    return PageBeginReceipt{42, request.body};
  }
  std::uint8_t return_page_receipt(PageBeginReceipt) override {
    receipt_pending = false;
    ++receipts_returned;
    return kPageRecordAccepted;
  }
  std::expected<PageAppliedResult, std::uint8_t> apply_page_operation_result(PageResult result,
                                                                             CallArgument argument) override {
    applied.push_back(result.body);
    return "applied " + result.body + " " + std::to_string(argument);
  }
  std::optional<std::uint8_t> page_record_is_live(std::uint64_t) override { return live; }
  std::uint8_t page_record_state(std::uint64_t) override { return state; }
  std::uint8_t check_page_record(const PageIdentity&, CallArgument) override { return kPageRecordAccepted; }
};

// The page port: takes requests and keeps their completions, or refuses while holding on to the completion.
struct ScriptedPort final : PagePort {
  std::optional<std::uint8_t> refusal;
  std::vector<OperationCompletion> completions;
  std::expected<void, std::pair<std::uint8_t, PageRequest>> request(PageRequest request,
                                                                    OperationCompletion completion) override {
    completions.push_back(std::move(completion));
    if (refusal) return std::unexpected(std::pair{*refusal, std::move(request)});
    return {};
  }
};

struct Page {
  std::shared_ptr<ResourceControllerState> controller = std::make_shared<ResourceControllerState>();
  std::shared_ptr<ScriptedRecords> records = std::make_shared<ScriptedRecords>();
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
  std::shared_ptr<ApplicationResources> application = std::make_shared<ApplicationResources>();
  PageResourceHandle handle;

  Page() {
    application->port = port;
    (void)application->records.with([this](std::shared_ptr<PageRecords>& r) { r = records; });
    auto handover = std::make_shared<nomvel::app::work_runtime::PageHandoverRecord>();
    handover->state = kHandoverIdle;
    (void)controller->handover.with([&](auto& record) { record = handover; });
    handle = PageResourceHandle{PageIdentity{1, 1, nullptr}, application, controller,
                                std::make_shared<ResourceFaultLatch>(controller)};
  }
  std::vector<std::int64_t> counters() const {
    return {controller->operations.load(), controller->page_requests.load(), controller->prepared_operations.load(),
            controller->own_operations.load()};
  }
  std::expected<PreparedBegin, StepAnswer> begin() {
    return begin_prepared_page_operation(handle, application, PageOperationRequest{"click"}, 7);
  }
  std::expected<PageOperationHandle<PageRequestOperation>, StepAnswer> dispatch(std::string body = "read") {
    return dispatch_page_request(application, controller, PageRequest{std::move(body)});
  }
  template <class Op>
  SettleAnswer settle(const PageOperationHandle<Op>& handle) {
    return *handle.operation->with(
        [&](Op& op) { return settle_prepared_page_operation(op, *application, *controller, 7); });
  }
};

using Counters = std::vector<std::int64_t>;

// The controller hands a prepared operation to the port: the receipt and the completion leave the record.
std::optional<OperationCompletion> hand_to_port(const PageOperationHandle<PreparedPageOperation>& handle) {
  std::optional<OperationCompletion> completion;
  (void)handle.operation->with([&](PreparedPageOperation& op) {
    op.receipt.reset();
    completion = std::move(op.completion);
  });
  return completion;
}

TEST(PageOperations, StartsAreRefusedByThePageRecordOrAFourthLiveOperation) {
  Page page;
  page.records->begin_refusal = 4;
  const auto refused = page.begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (StepAnswer{kPageRecordRefused, 4}));
  EXPECT_EQ(page.counters(), (Counters{0, 0, 0, 0})) << "nothing counted";
  EXPECT_TRUE(page.controller->registry.with([](auto& r) { return r.empty(); }).value());

  std::vector<PageOperationHandle<PageRequestOperation>> live;
  for (int i = 0; i < 3; ++i) live.push_back(page.dispatch().value());
  EXPECT_EQ(page.counters(), (Counters{3, 3, 0, 0}));
  const auto fourth = page.dispatch();
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), (StepAnswer{kOperationRegistryRefused, 3}));
  EXPECT_TRUE(page.controller->attention);
  EXPECT_EQ(page.counters(), (Counters{3, 3, 0, 0})) << "the refused request's counters came down with it";
}

TEST(PageOperations, ARefusedRegistrationGivesBackItsCountersAndTheBeginReceipt) {
  Page page;
  std::vector<PageOperationHandle<PageRequestOperation>> live;
  for (int i = 0; i < 3; ++i) live.push_back(page.dispatch().value());
  const auto refused = page.begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (StepAnswer{kOperationRegistryRefused, 3}));
  EXPECT_EQ(page.counters(), (Counters{3, 3, 0, 0}));
  EXPECT_FALSE(page.records->receipt_pending);
  EXPECT_EQ(page.records->receipts_returned, 1);
  // One live request finishes: the next begin on the page is admitted, not refused with 6.
  std::move(page.port->completions[0]).complete(PageResult{"done"});
  page.controller->attention = false;
  EXPECT_TRUE(std::holds_alternative<PageAppliedResult>(*live[0].operation->with([&](PageRequestOperation& op) {
    return settle_page_request_locked(op, *page.application, *page.controller, 7);
  })));
  const auto begun = page.begin();
  ASSERT_TRUE(begun) << int(begun.error().code) << "/" << int(begun.error().detail);
  EXPECT_EQ(begun->receipt_head, 42u);
  EXPECT_EQ(page.counters(), (Counters{3, 2, 1, 0}));
}

TEST(PageOperations, DispatchKeepsTheRequestWhenThePageCannotTakeIt) {
  {
    Page page;
    page.controller->attention = true;
    const auto handle = page.dispatch("read");
    ASSERT_TRUE(handle) << "the answer is still a handle";
    EXPECT_TRUE(page.port->completions.empty());
    (void)handle->operation->with([](PageRequestOperation& op) {
      ASSERT_TRUE(op.request);
      EXPECT_EQ(op.request->first, std::optional<PageRequest>(PageRequest{"read"}));
      EXPECT_EQ(op.request->second, kRequestNeverDispatched);
      EXPECT_EQ(op.receiver.try_recv().error(), nomvel::base::ChannelError::Closed);
      EXPECT_FALSE(op.recorded);
    });
  }
  {
    Page page;
    page.port->refusal = 9;
    const auto handle = page.dispatch("read");
    ASSERT_TRUE(handle);
    (void)handle->operation->with([](PageRequestOperation& op) {
      ASSERT_TRUE(op.request);
      EXPECT_EQ(op.request->first, std::optional<PageRequest>(PageRequest{"read"}));
      EXPECT_EQ(op.request->second, 9);
      EXPECT_TRUE(op.recorded);
    });
    EXPECT_TRUE(page.controller->attention);
  }
}

TEST(PageOperations, SettlingTakesTheResultOnceAndReleasesTheCountersOnce) {
  Page page;
  auto begun = page.begin().value();
  std::optional<OperationCompletion> completion = hand_to_port(begun.handle);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::holds_alternative<SettlePending>(page.settle(begun.handle))) << i;
    EXPECT_EQ(page.counters(), (Counters{1, 0, 1, 0})) << i;
  }
  std::thread port([&] { std::move(*completion).complete(PageResult{"ok"}); });
  port.join();
  EXPECT_EQ(std::get<PageAppliedResult>(page.settle(begun.handle)), "applied ok 7");
  EXPECT_EQ(page.counters(), (Counters{0, 0, 0, 0}));
  EXPECT_TRUE(prepared_operation_finished(begun.handle));
  EXPECT_EQ(std::get<StepAnswer>(page.settle(begun.handle)), (StepAnswer{kNothingToSettle, 0}));
  EXPECT_EQ(page.counters(), (Counters{0, 0, 0, 0}));
}

TEST(PageOperations, SettleRefusals) {
  struct Row {
    const char* name;
    bool recorded;
    Counters after;
  };
  // A closed channel without a result: attention and 0; counters released only when the controller recorded it.
  for (const Row& row : std::vector<Row>{{"recorded", true, {0, 0, 0, 0}}, {"not recorded", false, {1, 0, 1, 0}}}) {
    Page page;
    auto begun = page.begin().value();
    (void)begun.handle.operation->with([&](PreparedPageOperation& op) {
      op.receipt.reset();
      op.completion.reset();
      op.recorded = row.recorded;
    });
    EXPECT_EQ(std::get<StepAnswer>(page.settle(begun.handle)), (StepAnswer{kStepLockRefused, 0})) << row.name;
    EXPECT_TRUE(page.controller->attention) << row.name;
    EXPECT_EQ(page.counters(), row.after) << row.name;
  }
  {
    // Abandoned with its receipt pending: the receipt goes back, nothing to settle, and again at once.
    Page page;
    auto begun = page.begin().value();
    (void)begun.handle.operation->with([](PreparedPageOperation& op) { op.abandoned = true; });
    EXPECT_EQ(std::get<StepAnswer>(page.settle(begun.handle)), (StepAnswer{kNothingToSettle, 0}));
    EXPECT_EQ(page.records->receipts_returned, 1);
    EXPECT_FALSE(page.records->receipt_pending);
    EXPECT_EQ(page.counters(), (Counters{0, 0, 0, 0}));
    EXPECT_EQ(std::get<StepAnswer>(page.settle(begun.handle)), (StepAnswer{kNothingToSettle, 0}));
    EXPECT_EQ(page.records->receipts_returned, 1);
  }
  struct RecordRow {
    const char* name;
    std::optional<std::uint8_t> live;
    std::uint8_t state;
    StepAnswer answer;
  };
  // With the page resources unsound the page record is checked before the result is applied.
  for (const RecordRow& row : std::vector<RecordRow>{{"missing record", std::nullopt, 10, {kPageRecordRefused, 0}},
                                                     {"record not settled", 4, 12, {kPageRecordRefused, 12}}}) {
    Page page;
    auto begun = page.begin().value();
    std::optional<OperationCompletion> completion = hand_to_port(begun.handle);
    std::move(*completion).complete(PageResult{"late"});
    page.controller->attention = true;
    page.records->live = row.live;
    page.records->state = row.state;
    EXPECT_EQ(std::get<StepAnswer>(page.settle(begun.handle)), row.answer) << row.name;
    EXPECT_TRUE(page.records->applied.empty()) << row.name << ": the result is dropped";
  }
}

TEST(PageOperations, APoisonedRequestLockRefusesTheSettleAndRaisesAttention) {
  Page page;
  auto handle = page.dispatch().value();
  EXPECT_THROW((void)handle.operation->with([](PageRequestOperation&) -> int { throw std::runtime_error("broke"); }),
               std::runtime_error);
  EXPECT_EQ(std::get<StepAnswer>(settle_page_request_operation(handle, 7)), (StepAnswer{kStepLockRefused, 0}));
  EXPECT_TRUE(page.controller->attention);
}

}  // namespace page_operations_test
