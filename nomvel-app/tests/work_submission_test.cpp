#include "nomvel/app/actor/work_submission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle_support.hpp"

namespace nomvel::app {
namespace work_submission_test {

using namespace test_support;

// ---- the Work side, as far as submission sees it ----

struct Counts {
  int records_released = 0;
  int receipts_released = 0;
  int prepared = 0;
  int media_wrapped = 0;
};

constexpr std::uint8_t kMediaVariant = 21;

class FakeRecord final : public WorkCommandRecord {
 public:
  FakeRecord(Counts& counts, std::uint8_t variant, SharedWorkRunRecord run = nullptr)
      : counts_(counts), variant_(variant), run_(std::move(run)) {}
  ~FakeRecord() override { ++counts_.records_released; }
  std::uint8_t variant() const override { return variant_; }
  SharedWorkRunRecord run_record() const override { return run_; }

 private:
  Counts& counts_;
  std::uint8_t variant_;
  SharedWorkRunRecord run_;
};

// Lowers the admission counter when released, as the real receipt does once its command completes or is dropped.
class FakeReceipt final : public WorkCommandReceipt {
 public:
  FakeReceipt(Counts& counts, std::atomic<std::uint64_t>& admission) : counts_(counts), admission_(admission) {}
  ~FakeReceipt() override {
    release_work_command_admission(admission_);
    ++counts_.receipts_released;
  }

 private:
  Counts& counts_;
  std::atomic<std::uint64_t>& admission_;
};

struct FakePrepared final : PreparedWorkCommand {
  explicit FakePrepared(std::uint8_t v) : variant(v) {}
  std::uint8_t variant;
};

class FakePreparation final : public WorkCommandPreparation {
 public:
  explicit FakePreparation(Counts& counts) : counts_(counts) {}
  std::optional<std::uint8_t> refuse;  // the record check's refusal

  std::expected<WorkCommandPrepared, std::uint8_t> prepare_work_command(
      std::atomic<std::uint64_t>& admission, std::unique_ptr<WorkCommandRecord> record) override {
    if (refuse) return std::unexpected(*refuse);
    if (!admit_work_command(admission)) return std::unexpected(std::uint8_t{1});
    ++counts_.prepared;
    return WorkCommandPrepared{std::make_unique<FakeReceipt>(counts_, admission),
                               std::make_shared<FakePrepared>(record->variant())};
  }
  std::unique_ptr<WorkCommandRecord> media_command(core::work::WorkRecordMediaRefV1) override {
    ++counts_.media_wrapped;
    return std::make_unique<FakeRecord>(counts_, kMediaVariant);
  }

 private:
  Counts& counts_;
};

class FakeConversion final : public WorkCommandConversion {
 public:
  explicit FakeConversion(Counts& counts) : counts_(counts) {}
  std::expected<std::unique_ptr<WorkCommandRecord>, std::uint8_t> convert_work_command_value(
      std::string_view value) override {
    if (value == "not a command") return std::unexpected(std::uint8_t{12});
    return std::make_unique<FakeRecord>(counts_, 3);
  }

 private:
  Counts& counts_;
};

class WorkCommands : public ::testing::Test, protected ShellFixture {
 protected:
  std::unique_ptr<WorkCommandRecord> record(std::uint8_t variant, SharedWorkRunRecord run = nullptr) {
    return std::make_unique<FakeRecord>(counts, variant, std::move(run));
  }
  static SharedWorkRunRecord run(std::uint8_t state) {
    return std::make_shared<base::PoisonableLock<WorkRunRecord>>(WorkRunRecord{state, false});
  }
  std::uint64_t in_flight() { return workers->work_admission.load(); }
  // The variant of the prepared command the shell would take next, or -1.
  int posted_variant() {
    if (queued(*state) == 0) return -1;
    ShellMessage m = recv_shell_message(*state);
    EXPECT_EQ(m.kind(), kShellWorkCommand);
    auto* command = m.attached<std::shared_ptr<PreparedWorkCommand>>(8);
    return command ? static_cast<const FakePrepared&>(**command).variant : -1;
  }

  Counts counts;
  FakePreparation preparation{counts};
  FakeConversion conversion{counts};
};

enum class Box : std::uint8_t { open, full, draining, closed };
struct PostCase {
  const char* name;
  Box box;
  int code;  // -1: accepted
};
const PostCase kPosts[] = {
    {"open mailbox", Box::open, -1},
    {"full mailbox", Box::full, 1},
    {"draining mailbox", Box::draining, 6},
    {"closed mailbox", Box::closed, 6},
};

TEST_F(WorkCommands, AMailboxThatRefusesTheCommandGivesItsCodeAndReleasesTheReceipt) {
  for (const PostCase& c : kPosts) {
    SCOPED_TRACE(c.name);
    ShellFixture shell;
    if (c.box == Box::full) prefill(*shell.state, kPlain, kShellMailboxShutdownLimit);
    if (c.box == Box::draining) shell.accept_shutdown();
    if (c.box == Box::closed) shell.close_mailbox();
    Counts seen;
    FakePreparation prepare(seen);
    auto receipt = submit_work_authoring_command(shell.owner, prepare, std::make_unique<FakeRecord>(seen, 4));
    if (c.code < 0) {
      ASSERT_TRUE(receipt.has_value());
      EXPECT_NE(*receipt, nullptr);
      EXPECT_EQ(seen.receipts_released, 0);
      EXPECT_EQ(shell.workers->work_admission.load(), 1u);
      continue;
    }
    EXPECT_EQ(receipt, std::unexpected(std::uint8_t(c.code)));
    EXPECT_EQ(seen.receipts_released, 1);
    EXPECT_EQ(shell.workers->work_admission.load(), 0u);
  }
}

TEST_F(WorkCommands, AtMostFourWorkCommandsAreInFlight) {
  std::vector<std::unique_ptr<WorkCommandReceipt>> receipts;
  for (int i = 0; i < 4; ++i) {
    auto receipt = submit_work_authoring_command(owner, preparation, record(4));
    ASSERT_TRUE(receipt.has_value());
    receipts.push_back(std::move(*receipt));
  }
  EXPECT_EQ(submit_work_authoring_command(owner, preparation, record(4)), std::unexpected(std::uint8_t{1}));
  EXPECT_EQ(in_flight(), 4u);
  receipts.pop_back();  // one completes
  EXPECT_TRUE(submit_work_authoring_command(owner, preparation, record(4)).has_value());
  EXPECT_EQ(queued(*state), 5u);

  std::atomic<std::uint64_t> closed{kWorkAdmissionClosed};
  EXPECT_FALSE(admit_work_command(closed));
  release_work_command_admission(closed);
  EXPECT_EQ(closed.load(), kWorkAdmissionClosed);
}

TEST_F(WorkCommands, APreparationRefusalIsReturnedWithItsOwnCode) {
  preparation.refuse = 9;
  EXPECT_EQ(submit_work_authoring_command(owner, preparation, record(4)), std::unexpected(std::uint8_t{9}));
  EXPECT_EQ(submit_work_run_command(owner, preparation, record(0, run(0))), std::unexpected(std::uint8_t{9}));
  EXPECT_EQ(queued(*state), 0u);
  EXPECT_EQ(counts.records_released, 2);
  // A refused record never held an admission unit.
  EXPECT_EQ(in_flight(), 0u);
}

struct VariantCase {
  std::uint8_t variant;
  bool admitted;
};
const VariantCase kVariants[] = {{0, true},  {8, true},   {9, true},   {10, true}, {14, true},
                                 {1, false}, {7, false}, {11, false}, {13, false}, {15, false}};

TEST_F(WorkCommands, ARunCommandMustBeOneOfFiveVariants) {
  for (const VariantCase& c : kVariants) {
    SCOPED_TRACE(int{c.variant});
    const int prepared_before = counts.prepared;
    const SharedWorkRunRecord target = run(0);
    auto receipt = submit_work_run_command(owner, preparation, record(c.variant, target));
    if (!c.admitted) {
      EXPECT_EQ(receipt, std::unexpected(std::uint8_t{0}));
      EXPECT_EQ(counts.prepared, prepared_before);  // released unprepared
      EXPECT_FALSE(target->with([](WorkRunRecord& r) { return r.submitted; }).value());
      continue;
    }
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(posted_variant(), c.variant);
    EXPECT_TRUE(target->with([](WorkRunRecord& r) { return r.submitted; }).value());
  }
}

TEST_F(WorkCommands, ARunThatTakesNoMoreCommandsOrWhoseLockIsPoisonedGives5AndReleasesTheReceipt) {
  const SharedWorkRunRecord closed = run(kWorkRunStateClosed);
  EXPECT_EQ(submit_work_run_command(owner, preparation, record(8, closed)), std::unexpected(std::uint8_t{5}));
  EXPECT_FALSE(closed->with([](WorkRunRecord& r) { return r.submitted; }).value());

  const SharedWorkRunRecord poisoned = run(0);
  try {
    poisoned->with([](WorkRunRecord&) -> int { throw std::string("broken"); });
  } catch (const std::string&) {
  }
  EXPECT_EQ(submit_work_run_command(owner, preparation, record(8, poisoned)), std::unexpected(std::uint8_t{5}));

  EXPECT_EQ(counts.prepared, 2);
  EXPECT_EQ(counts.receipts_released, 2);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(queued(*state), 0u);
}

core::work::WorkRecordMediaRefV1 media(std::uint16_t width) {
  core::work::WorkRecordMediaRefV1 ref;
  ref.source = std::string(64, 'a');
  ref.digest = std::string(64, '0');
  ref.width = width;
  ref.height = 240;
  return ref;
}

TEST_F(WorkCommands, AMediaRecordIsCheckedThenSubmittedAsTheMediaCommand) {
  EXPECT_EQ(submit_work_media_record(owner, preparation, media(321)),
            std::unexpected(core::work::kInvalid.byte()));
  EXPECT_EQ(counts.media_wrapped, 0);

  ASSERT_TRUE(submit_work_media_record(owner, preparation, media(320)).has_value());
  EXPECT_EQ(counts.media_wrapped, 1);
  EXPECT_EQ(posted_variant(), kMediaVariant);
}

TEST_F(WorkCommands, AFrontEndValueIsConvertedFirst) {
  EXPECT_EQ(submit_work_command_from_ipc(owner, conversion, preparation, "not a command"),
            std::unexpected(std::uint8_t{12}));
  EXPECT_EQ(counts.prepared, 0);
  ASSERT_TRUE(submit_work_command_from_ipc(owner, conversion, preparation, "{}").has_value());
  EXPECT_EQ(posted_variant(), 3);
}

}  // namespace work_submission_test
}  // namespace nomvel::app
