#include "nomvel/agentic/observation/run_approval_record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "nomvel/core/ulid.hpp"

namespace run_approval_record_test {

using namespace nomvel::agentic::observation;

RunRecordId id_of(std::uint8_t fill) {
  RunRecordId id{};
  id.fill(fill);
  return id;
}

const RunFacts kFacts{id_of(0x11), id_of(0x22), id_of(0x33), id_of(0x44), std::nullopt};
const RunEvidence kEvidence{id_of(0x11), id_of(0x33), id_of(0x44), 1, kRunEvidenceKindFirst, kRunEvidenceKindSecond};

RunApprovalRecord created() { return *create_run_record(kFacts, id_of(0x99), {1, 2}); }

// Reached by the shortest path of generic steps from a new record.
RunApprovalRecord in_state(std::uint8_t state) {
  switch (state) {
    case 1:
      return created();
    case 3:
      return *advance_run_record(in_state(2), 3);
    case 7:
      return *advance_run_record(in_state(3), 7);
    default:
      return *advance_run_record(created(), state);
  }
}

void set_sequence(RunApprovalRecord& record, std::uint64_t sequence) {
  for (int i = 0; i < 8; ++i) record.bytes[8 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
}

std::uint8_t step_code(const std::expected<RunApprovalRecord, std::uint8_t>& step) {
  return step ? step->state() : static_cast<std::uint8_t>(100 + step.error());
}

TEST(RunApprovalRecord, CreationWritesTheLayoutAndChecksPresentKeyLists) {
  const RunApprovalRecord record = created();
  EXPECT_EQ(record.version(), 1);
  EXPECT_EQ(record.state(), 1);
  EXPECT_EQ(record.mask(), 63);
  EXPECT_EQ(record.sequence(), 1u);
  EXPECT_EQ(record.record_id(), id_of(0x99));
  EXPECT_EQ(record.first_owner(), id_of(0x11));
  EXPECT_EQ(record.second_owner(), id_of(0x22));
  EXPECT_EQ(record.first_bound(), id_of(0x33));
  EXPECT_EQ(record.second_bound(), id_of(0x44));
  EXPECT_EQ(record.bytes[15], 1);
  EXPECT_EQ(record.bytes[16], 0x99);
  EXPECT_TRUE(validate_run_record(record.bytes).has_value());

  RunFacts listed = kFacts;
  listed.allowed_keys = std::vector<std::vector<RunKeyPair>>{{{7, 8}}, {{1, 2}, {3, 4}}};
  EXPECT_TRUE(create_run_record(listed, id_of(0x99), {3, 4}).has_value());
  EXPECT_EQ(create_run_record(listed, id_of(0x99), {4, 3}).error(), kRunRecordStepRefused);
  // Lists that are present but empty admit no key: only absent lists skip the check.
  for (const auto& empty : {std::vector<std::vector<RunKeyPair>>{}, std::vector<std::vector<RunKeyPair>>{{}, {}}}) {
    RunFacts none = kFacts;
    none.allowed_keys = empty;
    for (const RunKeyPair key : {RunKeyPair{0, 0}, RunKeyPair{1, 2}, RunKeyPair{~0ull, ~0ull}}) {
      EXPECT_EQ(create_run_record(none, id_of(0x99), key).error(), kRunRecordStepRefused);
    }
  }
}

TEST(RunApprovalRecord, AdvanceFollowsTheStateTable) {
  struct Case {
    std::uint8_t from;
    std::uint8_t to;
    std::uint8_t answer;  // the new state, or 100 + refusal
  };
  const Case cases[] = {
      {1, 2, 2}, {1, 4, 4},   {1, 9, 9},   {1, 3, 103},  {1, 7, 103}, {1, 10, 103}, {2, 3, 3},
      {2, 4, 4}, {2, 9, 9},   {2, 6, 103}, {2, 12, 103}, {3, 7, 7},   {3, 8, 8},    {3, 9, 9},
      {4, 7, 7}, {4, 2, 103}, {9, 1, 103}, {9, 9, 103},  {7, 9, 103},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_code(advance_run_record(in_state(c.from), c.to)), c.answer) << int(c.from) << " -> " << int(c.to);
  }
  const auto next = advance_run_record(created(), 2);
  EXPECT_EQ(next->sequence(), 2u);
  EXPECT_EQ(next->mask(), 63);

  RunApprovalRecord exhausted = created();
  set_sequence(exhausted, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(advance_run_record(exhausted, 2).error(), kRunRecordExhausted);
}

TEST(RunApprovalRecord, SettlingStepsNeedStateTwoAndMatchingEvidence) {
  const RunApprovalRecord two = in_state(2);
  RunEvidence failed = kEvidence;
  failed.outcome = 2;
  RunEvidence refused = kEvidence;
  refused.outcome = 0;
  RunEvidence foreign = kEvidence;
  foreign.owner = id_of(0x12);
  RunEvidence other_bound = kEvidence;
  other_bound.second_bound = id_of(0x45);
  RunEvidence wrong_kind = kEvidence;
  wrong_kind.second_kind = 19;

  EXPECT_EQ(step_code(settle_run_record_to_outcome(two, kEvidence)), 10);
  EXPECT_EQ(step_code(settle_run_record_to_outcome(two, failed)), 11);
  EXPECT_EQ(step_code(settle_run_record_to_outcome(two, refused)), 103);
  EXPECT_EQ(step_code(settle_run_record_to_outcome(two, foreign)), 103);
  EXPECT_EQ(step_code(settle_run_record_to_outcome(two, other_bound)), 103);
  EXPECT_EQ(step_code(settle_run_record_to_outcome(in_state(1), kEvidence)), 103);
  EXPECT_EQ(settle_run_record_to_outcome(two, kEvidence)->mask(), 0);
  EXPECT_EQ(step_code(settle_run_record_refused(two, refused)), 6);
  EXPECT_EQ(step_code(settle_run_record_refused(two, kEvidence)), 103);

  const auto numbered = settle_run_record_with_number(two, kEvidence, 6, 0xDEADBEEF);
  ASSERT_TRUE(numbered.has_value());
  EXPECT_EQ(numbered->state(), 12);
  EXPECT_EQ(numbered->outcome_code(), 7);
  EXPECT_EQ(numbered->outcome_number(), 0xDEADBEEFu);
  EXPECT_EQ(numbered->mask(), 0);
  EXPECT_TRUE(validate_run_record(numbered->bytes).has_value());
  EXPECT_EQ(step_code(settle_run_record_with_number(two, kEvidence, 7, 1)), 103);
  EXPECT_EQ(step_code(settle_run_record_with_number(two, wrong_kind, 0, 1)), 103);

  RunApprovalRecord other = created();
  EXPECT_EQ(step_code(settle_run_record_confirmed(two, kEvidence, other)), 3);
  EXPECT_EQ(step_code(settle_run_record_confirmed(two, wrong_kind, other)), 103);
  RunFacts elsewhere = kFacts;
  elsewhere.second_owner = id_of(0x23);
  EXPECT_EQ(step_code(settle_run_record_confirmed(two, kEvidence, *create_run_record(elsewhere, id_of(1), {}))), 103);

  const auto by_outcome = settle_run_record_by_outcome(two, refused, id_of(0x22));
  ASSERT_TRUE(by_outcome.has_value());
  EXPECT_EQ(by_outcome->first.state(), 6);
  EXPECT_EQ(by_outcome->second, two);
  EXPECT_EQ(settle_run_record_by_outcome(two, failed, id_of(0x22))->first.state(), 11);
  EXPECT_FALSE(settle_run_record_by_outcome(two, kEvidence, id_of(0x23)).has_value());
  RunEvidence third = kEvidence;
  third.outcome = 3;
  EXPECT_FALSE(settle_run_record_by_outcome(two, third, id_of(0x22)).has_value());
  EXPECT_EQ(settle_run_record_numbered(two, kEvidence, id_of(0x22), 0, 5)->first.outcome_code(), 1);
  EXPECT_FALSE(settle_run_record_numbered(two, kEvidence, id_of(0x23), 0, 5).has_value());
}

TEST(RunApprovalRecord, StoreAcceptsOnlyALegalSuccessor) {
  const RunApprovalRecord two = in_state(2);
  const RunApprovalRecord four = *advance_run_record(two, 4);
  EXPECT_TRUE(is_run_record_successor(four, two));
  EXPECT_TRUE(is_run_record_successor(*settle_run_record_to_outcome(two, kEvidence), two));
  EXPECT_TRUE(is_run_record_successor(*advance_run_record(two, 3), two));

  RunApprovalRecord skipped = four;
  set_sequence(skipped, 4);
  EXPECT_FALSE(is_run_record_successor(skipped, two));
  RunApprovalRecord same_sequence = four;
  set_sequence(same_sequence, 2);
  EXPECT_FALSE(is_run_record_successor(same_sequence, two));
  for (std::size_t field : {16u, 32u, 48u, 64u, 80u}) {
    RunApprovalRecord changed = four;
    changed.bytes[field + 3] ^= 1;
    EXPECT_FALSE(is_run_record_successor(changed, two)) << field;
  }
  RunApprovalRecord remasked = four;
  remasked.bytes[2] = 5;
  EXPECT_FALSE(is_run_record_successor(remasked, two));
  // A settled state needs the stored state 2.
  const RunApprovalRecord four_settled = *advance_run_record(in_state(1), 4);
  RunApprovalRecord ten = *settle_run_record_to_outcome(two, kEvidence);
  set_sequence(ten, four_settled.sequence() + 1);
  EXPECT_FALSE(is_run_record_successor(ten, four_settled));
  // Nothing follows a finished record.
  const RunApprovalRecord nine = *advance_run_record(two, 9);
  RunApprovalRecord after_nine = *advance_run_record(in_state(1), 9);
  set_sequence(after_nine, nine.sequence() + 1);
  EXPECT_FALSE(is_run_record_successor(after_nine, nine));
}

TEST(RunApprovalRecord, ValidationRefusesMalformedBytes) {
  const RunApprovalRecord good = created();
  const auto with = [&](std::size_t at, std::uint8_t value) {
    RunApprovalRecord record = good;
    record.bytes[at] = value;
    return record;
  };
  RunApprovalRecord twelve_without_code = *settle_run_record_with_number(in_state(2), kEvidence, 0, 9);
  twelve_without_code.bytes[3] = 0;
  RunApprovalRecord twelve_without_number = *settle_run_record_with_number(in_state(2), kEvidence, 0, 0);
  RunApprovalRecord ten_with_mask = *settle_run_record_to_outcome(in_state(2), kEvidence);
  ten_with_mask.bytes[2] = 1;
  RunApprovalRecord no_id = good;
  for (std::size_t i = 16; i < 32; ++i) no_id.bytes[i] = 0;
  RunApprovalRecord no_sequence = good;
  set_sequence(no_sequence, 0);
  const std::pair<const char*, RunApprovalRecord> refused[] = {
      {"version 2", with(0, 2)},
      {"state 0", with(1, 0)},
      {"state 13", with(1, 13)},
      {"mask 64", with(2, 64)},
      {"mask 0 in state 1", with(2, 0)},
      {"outcome code outside state 12", with(3, 1)},
      {"outcome number outside 12", with(7, 1)},
      {"state 12 with outcome code 0", twelve_without_code},
      {"state 12 with number 0", twelve_without_number},
      {"state 10 with a mask", ten_with_mask},
      {"record id zero", no_id},
      {"sequence zero", no_sequence},
  };
  for (const auto& [name, record] : refused) EXPECT_FALSE(validate_run_record(record.bytes).has_value()) << name;
  EXPECT_FALSE(validate_run_record(std::span(good.bytes).first(95)).has_value());
  // A mask is free in state 3.
  RunApprovalRecord three = in_state(3);
  three.bytes[2] = 0;
  EXPECT_TRUE(validate_run_record(three.bytes).has_value());
}

TEST(RunApprovalRecord, NewIdIsAFreshIdentifierBigEndian) {
  const auto before = nomvel::core::new_ulid();
  const RunRecordId first = new_run_record_id();
  const RunRecordId second = new_run_record_id();
  EXPECT_NE(first, second);
  std::uint64_t hi = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | first[i];
  // The top 48 bits are the creation time in milliseconds, read from the wall clock.
  EXPECT_GE(hi >> 16, before.time_ms());
  EXPECT_LE(hi >> 16, before.time_ms() + 60'000);
}

TEST(RunApprovalRecord, ApprovalNonceIsThirtyTwoLowerCaseDigits) {
  const auto nonce = parse_approval_nonce("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ((*nonce)[0], 0x00);
  EXPECT_EQ((*nonce)[1], 0x11);
  EXPECT_EQ((*nonce)[15], 0xFF);
  for (const char* text : {"0011223344556677889aabbccddeeff", "00112233445566778899aabbccddeeff0",
                           "00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeefF",
                           "00000000000000000000000000000000", "0011223344556677889 aabbccddeeff", ""}) {
    EXPECT_FALSE(parse_approval_nonce(text).has_value()) << text;
  }
}

}  // namespace run_approval_record_test
