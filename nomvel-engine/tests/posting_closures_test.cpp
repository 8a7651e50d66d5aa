// The posting closures over a real engine host on a thread of its own: an admitted post runs its task and answers
// nobody else; a refused one runs exactly its row's refusal path, once, and leaves every other waiting record alone.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/posting_closures.hpp"

namespace posting_closures_test {

using namespace nomvel::engine;

constexpr ViewKey kView{0x0197'0000'0000'0031, 3};

// One of each waiting record a refusal path answers or closes, and what each heard.
struct Waiting {
  std::vector<std::uint32_t> callback_statuses;
  std::vector<std::uint8_t> action_codes;
  RefusalTarget target;

  Waiting() {
    target.callback = std::make_shared<CompletionSlot>();
    (void)target.callback->with([this](std::optional<CompletionCallback>& slot) {
      slot = [this](std::uint32_t status) { callback_statuses.push_back(status); };
    });
    target.action = std::make_shared<nomvel::base::PoisonableLock<std::optional<PendingWorkAction>>>();
    (void)target.action->with([this](std::optional<PendingWorkAction>& slot) {
      slot.emplace();
      slot->complete = [this](WorkActionRefusal refusal) { action_codes.push_back(refusal.code); };
    });
    target.port = make_agent_port([](std::string_view) {});
    target.operation = std::make_shared<EngineOperation>();
    target.caller_notice = std::make_shared<std::move_only_function<void()>>([this] { ++caller_told; });
  }
  int caller_told = 0;
  bool port_failed() const {
    return target.port->state.with([](AgentPortState& s) { return s.failed; }).value_or(false);
  }
  bool operation_closing() const {
    return target.operation->state.with([](OperationState& s) { return s.failed; }).value_or(false);
  }
};

void check_rows(std::span<const PostingClosureRow> rows) {
  std::thread([rows] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    for (const PostingClosureRow& row : rows) {
      SCOPED_TRACE(row.trigger);
      Waiting waiting;
      bool ran = false;
      EXPECT_TRUE(post_closure(row, kView, [&ran](EngineHost&) { ran = true; }, waiting.target));
      EXPECT_TRUE(ran);
      EXPECT_TRUE(waiting.callback_statuses.empty());
      EXPECT_TRUE(waiting.action_codes.empty());
      EXPECT_FALSE(waiting.port_failed());
      EXPECT_FALSE(waiting.operation_closing());
      EXPECT_EQ(waiting.caller_told, 0);
    }
    set_host_closed();
    for (const PostingClosureRow& row : rows) {
      SCOPED_TRACE(row.trigger);
      Waiting waiting;
      bool ran = false;
      EXPECT_FALSE(post_closure(row, kView, [&ran](EngineHost&) { ran = true; }, waiting.target));
      // A second refusal finds nothing left to answer.
      EXPECT_FALSE(post_closure(row, kView, [](EngineHost&) {}, waiting.target));
      EXPECT_FALSE(ran);
      const RefusalPath path = row.refusal;
      EXPECT_EQ(waiting.callback_statuses,
                path == RefusalPath::CallbackWithZero ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{});
      EXPECT_EQ(waiting.action_codes, path == RefusalPath::ActionRefused ? std::vector<std::uint8_t>{kWorkActionRefused}
                                                                         : std::vector<std::uint8_t>{});
      EXPECT_EQ(waiting.port_failed(), path == RefusalPath::AgentPortFailed);
      EXPECT_EQ(waiting.operation_closing(), path == RefusalPath::OperationClosing);
      EXPECT_EQ(waiting.caller_told, path == RefusalPath::CallerTold ? 1 : 0);
    }
  }).join();
}

TEST(PostingClosures, AnAdmittedPostRunsItsTaskAndARefusedOneRunsOnlyItsRowsRefusalPathOnce) {
  check_rows(kPostingClosureRows);
}

// The relays post plainly; only the navigation relay and the media request relay do more when refused.
TEST(PostingClosures, RelaysAnswerOnlyAsTheirRowsSay) {
  check_rows(kRelayClosureRows);
  struct Case {
    RelayMember member;
    HostTaskClass task_class;
    RefusalPath refusal;
  };
  const Case cases[] = {
      {RelayMember::Navigation, HostTaskClass::Ordinary, RefusalPath::CallerTold},
      {RelayMember::CookieBookkeeping, HostTaskClass::Ordinary, RefusalPath::Dropped},
      {RelayMember::PasswordCapture, HostTaskClass::Ordinary, RefusalPath::Dropped},
      {RelayMember::ExtensionTab, HostTaskClass::Ordinary, RefusalPath::Dropped},
      {RelayMember::BrowsingData, HostTaskClass::Ordinary, RefusalPath::Dropped},
      {RelayMember::WorkWebsiteData, HostTaskClass::Ordinary, RefusalPath::Dropped},
      {RelayMember::ErasureStart, HostTaskClass::Ordinary, RefusalPath::Dropped},
      {RelayMember::MediaRequest, HostTaskClass::AgentCallback, RefusalPath::OperationClosing},
      {RelayMember::OtherEngineOperation, HostTaskClass::Ordinary, RefusalPath::Dropped},
  };
  for (const Case& c : cases) {
    const PostingClosureRow& row = relay_row(c.member);
    SCOPED_TRACE(row.trigger);
    EXPECT_EQ(row.task_class, c.task_class);
    EXPECT_EQ(row.refusal, c.refusal);
    EXPECT_FALSE(row.key.has_value()) << "every relay posts with the plain key";
  }
}

// The entry closures post and, refused, drop their task without answering anybody; only the probe list and the first
// paint's commit go ahead of ordinary work, and only the commit is keyed by its view.
TEST(PostingClosures, EntryClosuresPostAsTheirRowsSayAndDropWhatIsRefused) {
  check_rows(kEntryClosureRows);
  for (std::size_t at = 0; at < kEntryClosureRows.size(); ++at) {
    const auto entry = static_cast<EntryClosure>(at);
    const PostingClosureRow& row = entry_row(entry);
    SCOPED_TRACE(row.trigger);
    EXPECT_EQ(row.refusal, RefusalPath::Dropped);
    const HostTaskClass wanted = entry == EntryClosure::DiscardSafetyProbe ? HostTaskClass::ViewState
                                 : entry == EntryClosure::FirstPaintCommit ? HostTaskClass::PageUpkeep
                                                                           : HostTaskClass::Ordinary;
    EXPECT_EQ(row.task_class, wanted);
    EXPECT_EQ(row.key, entry == EntryClosure::FirstPaintCommit ? std::optional(HostTaskKeyKind::TitleChange)
                                                               : std::nullopt);
  }
  // Through the entry point itself: admitted it runs, refused it does not.
  std::thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    bool ran = false;
    EXPECT_TRUE(post_entry_closure(EntryClosure::MediaWatchCompletion, kView, [&ran](EngineHost&) { ran = true; }));
    EXPECT_TRUE(ran);
    set_host_closed();
    ran = false;
    EXPECT_FALSE(post_entry_closure(EntryClosure::FirstPaintCommit, kView, [&ran](EngineHost&) { ran = true; }));
    EXPECT_FALSE(ran);
  }).join();
}

}  // namespace posting_closures_test
