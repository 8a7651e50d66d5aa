// Operation admission and outcome: the records' JSON forms, the closed outcome and reason lists, operation ids and
// the status answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "nomvel/ipc/lib.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::operations_test {

using refusal_text::read_back;

// Writing and reading differ for the id: an absent id is written as an explicit null, but on
// reading the key may be left out. The accepted flag has no such default.
TEST(OperationAdmission, JsonForm) {
  // Not accepted and no id. The next case is accepted, also without an id, so a null id alone does
  // not mean a refusal.
  EXPECT_EQ(json::write(OperationAdmission{std::nullopt, false}), R"({"operation_id":null,"accepted":false})");
  EXPECT_EQ(json::write(OperationAdmission{std::nullopt, true}), R"({"operation_id":null,"accepted":true})");
  EXPECT_EQ(json::write(OperationAdmission{"00000000000000ff", true}),
            R"({"operation_id":"00000000000000ff","accepted":true})");
  EXPECT_EQ(json::read<OperationAdmission>(R"({"accepted":true})", json::work_conventions),
            (OperationAdmission{std::nullopt, true}));
  // read_back gives the outcome as text, "refused: " and the message when reading fails, so a
  // refusal can be compared like any other result.
  EXPECT_EQ(read_back<OperationAdmission>(R"({"operation_id":"00000000000000ff"})"),
            "refused: missing field `accepted`");
  // A number is not turned into text, even for a field that may be null.
  EXPECT_EQ(read_back<OperationAdmission>(R"({"operation_id":7,"accepted":true})"),
            "refused: invalid type: integer `7`, expected a string");
}

// Pairs an enumerator with its JSON text, so one row drives both the writing and the reading
// check.
struct OutcomeRow {
  OperationOutcome outcome;
  const char* wire;
};
// Kept in the order in which the refusal text further down lists the expected names.
constexpr OutcomeRow kOutcomes[] = {
    {OperationOutcome::Applied, "applied"},
    {OperationOutcome::NoOp, "no_op"},
    {OperationOutcome::Rejected, "rejected"},
    {OperationOutcome::NativeAdmissionFailed, "native_admission_failed"},
    {OperationOutcome::Deferred, "deferred"},
};

struct ReasonRow {
  OperationReason reason;
  // The name the registry reports for the variant. It differs from the wire text, and reading does
  // not accept it in place of that.
  const char* declared;
  const char* wire;
};
// The order matters: a row's index must equal the numeric value of its enumerator and the position
// of its registry entry. A new reason therefore goes in at the same place as in the enum, not
// simply at the end.
constexpr ReasonRow kReasons[] = {
    {OperationReason::MutationApplied, "MutationApplied", "mutation_applied"},
    {OperationReason::StateUnchanged, "StateUnchanged", "state_unchanged"},
    {OperationReason::InvalidScope, "InvalidScope", "invalid_scope"},
    {OperationReason::NoFocusedWindow, "NoFocusedWindow", "no_focused_window"},
    {OperationReason::ItemLimitReached, "ItemLimitReached", "item_limit_reached"},
    {OperationReason::InvalidInput, "InvalidInput", "invalid_input"},
    {OperationReason::HistoryUnavailable, "HistoryUnavailable", "history_unavailable"},
    {OperationReason::LayoutUnavailable, "LayoutUnavailable", "layout_unavailable"},
    {OperationReason::UnsupportedCommand, "UnsupportedCommand", "unsupported_command"},
    {OperationReason::NativeDispatchRejected, "NativeDispatchRejected", "native_dispatch_rejected"},
    {OperationReason::NativeWorkPending, "NativeWorkPending", "native_work_pending"},
    {OperationReason::DiscardCompletionPending, "DiscardCompletionPending", "discard_completion_pending"},
    {OperationReason::StoreWorkPending, "StoreWorkPending", "store_work_pending"},
    {OperationReason::StoreAdmissionRejected, "StoreAdmissionRejected", "store_admission_rejected"},
    {OperationReason::StoreConflict, "StoreConflict", "store_conflict"},
    {OperationReason::StoreOutcomeUnknown, "StoreOutcomeUnknown", "store_outcome_unknown"},
    {OperationReason::StoreReconciliationFailed, "StoreReconciliationFailed", "store_reconciliation_failed"},
    {OperationReason::ContentPolicyApplyFailed, "ContentPolicyApplyFailed", "content_policy_apply_failed"},
    {OperationReason::ContentPolicySourceUnavailable, "ContentPolicySourceUnavailable",
     "content_policy_source_unavailable"},
    {OperationReason::ContentPolicySourceRefreshPending, "ContentPolicySourceRefreshPending",
     "content_policy_source_refresh_pending"},
    {OperationReason::ContentPolicySourceRefreshFailed, "ContentPolicySourceRefreshFailed",
     "content_policy_source_refresh_failed"},
    {OperationReason::ContentPolicySourcesRefreshed, "ContentPolicySourcesRefreshed",
     "content_policy_sources_refreshed"},
    {OperationReason::ProfileDeletionPolicyRejected, "ProfileDeletionPolicyRejected",
     "profile_deletion_policy_rejected"},
    {OperationReason::ProfileDeletionInProgress, "ProfileDeletionInProgress", "profile_deletion_in_progress"},
    {OperationReason::ProfileDeletionCompleted, "ProfileDeletionCompleted", "profile_deletion_completed"},
    {OperationReason::FeatureDisabled, "FeatureDisabled", "feature_disabled"},
};
// Makes a changed row count a compile error, so the number has to be altered on purpose. Whether
// the enum itself has as many entries is checked against the registry below.
static_assert(std::size(kReasons) == 26);

// Adds the quotes without escaping, which is enough for wire names made of lower case letters and
// underscores.
std::string quoted(std::string_view wire) { return "\"" + std::string(wire) + "\""; }

TEST(OperationOutcomeAndReason, BareStringsInTableOrder) {
  for (const auto& row : kOutcomes) {
    EXPECT_EQ(json::write(row.outcome), quoted(row.wire));
    EXPECT_EQ(json::read<OperationOutcome>(quoted(row.wire), json::work_conventions), row.outcome) << row.wire;
  }
  json::Registry r;
  r.add<OperationReason>();
  // The registry key uses the module name nomvel_ipc, not the C++ namespace nomvel::ipc.
  const auto* entry = r.find("nomvel_ipc::OperationReason");
  ASSERT_TRUE(entry);
  // Fatal, since the loop indexes the variants by row. It also catches an enum entry that has no
  // row here.
  ASSERT_EQ(entry->variants.size(), std::size(kReasons));
  for (std::size_t i = 0; i < std::size(kReasons); ++i) {
    const auto& row = kReasons[i];
    EXPECT_EQ(entry->variants[i].name, row.declared);
    // Ties the table to the enum's own numbering: InvalidScope stands third, so its value must be
    // 2.
    EXPECT_EQ(static_cast<std::size_t>(row.reason), i) << row.declared;
    EXPECT_EQ(json::write(row.reason), quoted(row.wire));
    EXPECT_EQ(json::read<OperationReason>(quoted(row.wire), json::work_conventions), row.reason) << row.wire;
  }
  // The doc text keeps its leading blank. The last variant is FeatureDisabled.
  EXPECT_EQ(entry->variants.back().doc, " Work and AI features are switched off.");
}

// Only the bare wire string is read. The refusal names the full list in declaration order, so a
// new, renamed or moved reason changes this text too.
TEST(OperationOutcomeAndReason, DeclaredNamesAndObjectsAreRefused) {
  EXPECT_EQ(read_back<OperationReason>(R"("MutationApplied")"),
            "refused: unknown variant `MutationApplied`, expected one of `mutation_applied`, `state_unchanged`, "
            "`invalid_scope`, `no_focused_window`, `item_limit_reached`, `invalid_input`, `history_unavailable`, "
            "`layout_unavailable`, `unsupported_command`, `native_dispatch_rejected`, `native_work_pending`, "
            "`discard_completion_pending`, `store_work_pending`, `store_admission_rejected`, `store_conflict`, "
            "`store_outcome_unknown`, `store_reconciliation_failed`, `content_policy_apply_failed`, "
            "`content_policy_source_unavailable`, `content_policy_source_refresh_pending`, "
            "`content_policy_source_refresh_failed`, `content_policy_sources_refreshed`, "
            "`profile_deletion_policy_rejected`, `profile_deletion_in_progress`, `profile_deletion_completed`, "
            "`feature_disabled`");
  EXPECT_EQ(read_back<OperationOutcome>(R"("NoOp")"),
            "refused: unknown variant `NoOp`, expected one of `applied`, `no_op`, `rejected`, "
            "`native_admission_failed`, `deferred`");
  // An object keyed by the variant name is refused although "applied" is a valid name, because the
  // reader wants a string before it looks at names.
  EXPECT_EQ(read_back<OperationOutcome>(R"({"applied":null})"), "refused: invalid type: map, expected a string");
}

// Shared by the tests below together with its JSON text; the two must be changed together.
const OperationDisposition kDisposition{"00000000000000ff", OperationOutcome::NoOp, OperationReason::StateUnchanged};
constexpr const char* kDispositionJson =
    R"({"operation_id":"00000000000000ff","outcome":"no_op","reason":"state_unchanged"})";

// Unlike an admission, a disposition always belongs to an operation: all three fields are required
// and a null id is refused.
TEST(OperationDisposition, JsonForm) {
  EXPECT_EQ(json::write(kDisposition), kDispositionJson);
  EXPECT_EQ(json::read<OperationDisposition>(kDispositionJson, json::work_conventions), kDisposition);
  EXPECT_EQ(read_back<OperationDisposition>(R"({"operation_id":"00000000000000ff","outcome":"no_op"})"),
            "refused: missing field `reason`");
  EXPECT_EQ(read_back<OperationDisposition>(R"({"operation_id":null,"outcome":"no_op","reason":"state_unchanged"})"),
            "refused: invalid type: null, expected a string");
}

// The result is either the value written out again after reading, or the refusal message. Accepted
// input therefore shows its normal form, with the tag first and ignored keys gone.
struct StatusCase {
  const char* text;
  const char* result;
};
// The cases cover each state, the tag in second place, a wrongly cased state, a missing payload,
// an ignored key, a bare string and an empty object.
constexpr StatusCase kStatusCases[] = {
    {R"({"state":"unknown"})", R"({"state":"unknown"})"},
    {R"({"state":"pending"})", R"({"state":"pending"})"},
    {R"({"state":"processed","disposition":{"operation_id":"00000000000000ff","outcome":"no_op","reason":"state_unchanged"}})",
     R"({"state":"processed","disposition":{"operation_id":"00000000000000ff","outcome":"no_op","reason":"state_unchanged"}})"},
    // The tag may stand after the payload.
    {R"({"disposition":{"operation_id":"00000000000000ff","outcome":"no_op","reason":"state_unchanged"},"state":"processed"})",
     R"({"state":"processed","disposition":{"operation_id":"00000000000000ff","outcome":"no_op","reason":"state_unchanged"}})"},
    {R"({"state":"Pending"})", "refused: unknown variant `Pending`, expected one of `unknown`, `pending`, `processed`"},
    {R"({"state":"processed"})", "refused: missing field `disposition`"},
    // The Work record conventions pass over a key beside a tag without fields.
    {R"({"state":"pending","disposition":null})", R"({"state":"pending"})"},
    {R"("pending")", "refused: invalid type: string \"pending\", expected internally tagged enum OperationStatus"},
    {R"({})", "refused: missing field `state`"},
};

// The payload lies under its own key "disposition" beside the tag; its fields are not merged into
// the outer object.
TEST(OperationStatus, JsonForm) {
  EXPECT_EQ(json::write(OperationStatus{operation_status::Pending{}}), R"({"state":"pending"})");
  EXPECT_EQ(json::write(OperationStatus{operation_status::Processed{kDisposition}}),
            std::string(R"({"state":"processed","disposition":)") + kDispositionJson + "}");
  for (const auto& c : kStatusCases) EXPECT_EQ(read_back<OperationStatus>(c.text), c.result) << c.text;
}

// Adding a type also enters the types it refers to, and a type already present must not be entered
// twice.
TEST(OperationStatus, TheDispositionIsEnteredOnceAndReferredTo) {
  json::Registry r;
  r.add<OperationDisposition>();
  // Taken after the disposition and the types it refers to are in, so the one entry added next can
  // only be the status itself.
  const auto size = r.size();
  r.add<OperationStatus>();
  EXPECT_EQ(r.size(), size + 1);
  const auto* disposition = r.find("nomvel_ipc::OperationDisposition");
  ASSERT_TRUE(disposition);
  EXPECT_EQ(disposition->name, "OperationDisposition");
  EXPECT_EQ(disposition->module, "nomvel_ipc");
  const auto* status = r.find("nomvel_ipc::OperationStatus");
  ASSERT_TRUE(status);
  // The tag key and the spelling rule are recorded with the entry. The rule stands separately for
  // writing and for reading.
  EXPECT_EQ(status->attributes, (std::vector<json::Attribute>{{"tag", "state"},
                                                              {"rename_write", "snake_case"},
                                                              {"rename_read", "snake_case"}}));
  // Fatal, because index 2 is used next. The variants stand as unknown, pending, processed, so 2
  // is the one with a payload.
  ASSERT_EQ(status->variants.size(), 3u);
  // The field holds a reference by name, not a copy of the disposition's description.
  EXPECT_EQ(status->variants[2].fields.at(0).type, json::TypeRef::named("nomvel_ipc::OperationDisposition"));
  EXPECT_EQ(disposition->fields.at(1).type, json::TypeRef::named("nomvel_ipc::OperationOutcome"));
  EXPECT_EQ(disposition->fields.at(2).type, json::TypeRef::named("nomvel_ipc::OperationReason"));
  // Asked for the other way round, one entry each as well.
  json::Registry other;
  other.add<OperationStatus>();
  other.add<OperationDisposition>();
  // Equal dumps show that the output does not depend on which type was added first.
  EXPECT_EQ(other.dump(), r.dump());
  EXPECT_TRUE(r.conflicts().empty());
  // Each name referred to has an entry, although only two types were added by hand.
  EXPECT_TRUE(r.dangling_references().empty());
}

// ---- Operation ids and the status answer ----------------------------------------------------------------------------

TEST(OperationIds, SixteenLowerCaseHexadecimalDigits) {
  // Zero is padded to the full width like any other id, so the text always has 16 digits: 255 is
  // ff with fourteen zeros before it.
  EXPECT_EQ(operation_id_text(0), "0000000000000000");
  EXPECT_EQ(operation_id_text(255), "00000000000000ff");
  EXPECT_EQ(operation_id_text(0x0123456789abcdefull), "0123456789abcdef");
  EXPECT_EQ(operation_id_text(UINT64_MAX), "ffffffffffffffff");
  // Exactly one spelling per number is accepted. Upper case, 15 or 18 characters, a prefix, a sign
  // and a leading blank are all refused, even where a lenient number parser would take them.
  const std::pair<std::string_view, bool> cases[] = {
      {"00000000000000ff", true},  {"ffffffffffffffff", true}, {"0123456789abcdef", true},
      {"00000000000000FF", false}, {"0000000000000ff", false}, {"000000000000000ff", false},
      {"", false},                 {"00000000000000fg", false}, {"0x000000000000ff", false},
      {"-00000000000000f", false}, {" 0000000000000ff", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_operation_id_text(text), ok) << text;
  // The explicit length keeps the trailing NUL in the view. Without it the view would end at the
  // NUL and hold a valid id of 16 digits.
  EXPECT_FALSE(is_operation_id_text(std::string_view("00000000000000ff\0", 17)));
}

// Three answers come from two levels of optional: no entry is Unknown, an entry without a
// disposition is Pending, and an entry with one is Processed.
TEST(OperationIds, StatusAnswerFromTheLedger) {
  // The keys are numbers while the questions are hexadecimal text: 255 is ff, 256 is 100, and 257,
  // which is 101, is left out on purpose.
  const std::map<std::uint64_t, OperationLedgerEntry> ledger = {
      {255, {std::nullopt}},
      {256, {OperationDisposition{"0000000000000100", OperationOutcome::Applied, OperationReason::MutationApplied}}},
  };
  // Records the ids passed to the lookup, to show both that the text was parsed correctly and,
  // later, that it was not called at all.
  std::set<std::uint64_t> asked;
  const OperationLedgerLookup lookup = [&](std::uint64_t id) -> std::optional<OperationLedgerEntry> {
    asked.insert(id);
    const auto it = ledger.find(id);
    // An empty outer optional means the id is not in the ledger, which is different from an entry
    // whose disposition is still empty.
    if (it == ledger.end()) return std::nullopt;
    return it->second;
  };
  using operation_status::Pending;
  using operation_status::Processed;
  using operation_status::Unknown;
  EXPECT_EQ(operation_status_answer("00000000000000ff", lookup), OperationStatus{Pending{}});
  EXPECT_EQ(operation_status_answer("0000000000000100", lookup), OperationStatus{Processed{ledger.at(256).disposition.value()}});
  EXPECT_EQ(operation_status_answer("0000000000000101", lookup), OperationStatus{Unknown{}});
  // The unknown id 257 was asked for too, so that answer came from the ledger and not from a
  // refused text.
  EXPECT_EQ(asked, (std::set<std::uint64_t>{255, 256, 257}));
  // A text that is no operation id never reaches the ledger.
  asked.clear();
  // The text "ff" would be 255, a known pending id, if short forms were accepted. The answer
  // Unknown shows that they are not.
  for (const char* text : {"00000000000000FF", "0000000000000ff", "000000000000000ff", "ff"}) {
    EXPECT_EQ(operation_status_answer(text, lookup), OperationStatus{Unknown{}}) << text;
  }
  EXPECT_TRUE(asked.empty());
}

TEST(OperationNames, EventAndAdmissionCommands) {
  EXPECT_EQ(kOperationProcessedEvent, "operation-processed");
  // The set folds repeated names, so the size checked below is the number of distinct commands.
  const std::set<std::string_view> commands(kOperationAdmissionCommands.begin(), kOperationAdmissionCommands.end());
  EXPECT_EQ(commands.size(), 53u);
  // First and last are read from the list itself, because the set is sorted and has lost the
  // declared order.
  EXPECT_EQ(kOperationAdmissionCommands.front(), "tabs_open");
  EXPECT_EQ(kOperationAdmissionCommands.back(), "divider_release");
}

}  // namespace nomvel::ipc::operations_test

namespace nomvel::ipc::operations_test {

// Revisions are 32 hexadecimal digits, the full width of 128 bits. With a fixed width and lower
// case digits, comparing two texts as strings gives the same order as comparing the numbers.
TEST(ProjectionRevisions, ThirtyTwoDigitsSaturating) {
  EXPECT_EQ(kNoProjectionRevision.size(), kProjectionRevisionDigits);
  ProjectionRevisionCounter counter;
  // The counter adds one before it answers, so a fresh counter starts at 1 and never gives out 0.
  EXPECT_EQ(counter.next(), "00000000000000000000000000000001");
  // These 253 calls bring the counter from 1 to 254, so the next two answers step from ff to 100
  // and show the carry into a third digit.
  for (int i = 2; i < 255; ++i) counter.next();
  EXPECT_EQ(counter.next(), "000000000000000000000000000000ff");
  EXPECT_EQ(counter.next(), "00000000000000000000000000000100");
  // Above 64 bits.
  ProjectionRevisionCounter wide(static_cast<unsigned __int128>(UINT64_MAX));
  // One past the largest 64-bit number is 2 to the power of 64: a 1 followed by sixteen zeros, in
  // the upper half of the text.
  EXPECT_EQ(wide.next(), "00000000000000010000000000000000");
  const auto max = ~static_cast<unsigned __int128>(0);
  // One step below the end: the first call reaches the maximum and the second stays there.
  // Wrapping to zero would make a later revision compare as older.
  ProjectionRevisionCounter near_end(max - 1);
  EXPECT_EQ(near_end.next(), std::string(32, 'f'));
  EXPECT_EQ(near_end.next(), std::string(32, 'f'));
  ProjectionRevisionCounter at_end(max);
  EXPECT_EQ(at_end.next(), std::string(32, 'f'));
}

// Calls the codec for the vector directly, with a writer that appends to the local string. The
// string is declared first so that it outlives the writer.
std::string write_list(const std::vector<OperationDisposition>& list) {
  std::string out;
  json::Writer writer(out);
  json::ValueCodec<std::vector<OperationDisposition>>::write(writer, list);
  return out;
}

TEST(OperationReplies, TheProtocolsAnswers) {
  // Toggling the launcher: fully applied, no operation follows.
  EXPECT_EQ(json::write(OperationAdmission{std::nullopt, true}), R"({"operation_id":null,"accepted":true})");
  // Reconciling with nothing retained.
  EXPECT_EQ(write_list({}), "[]");
  // Equal entries are both kept, in order; the list is written as given and not reduced to
  // distinct operations.
  EXPECT_EQ(write_list({kDisposition, kDisposition}),
            std::string("[") + kDispositionJson + "," + kDispositionJson + "]");
  EXPECT_EQ(json::write(OperationStatus{operation_status::Unknown{}}), R"({"state":"unknown"})");
  // The id is made with operation_id_text, so this also shows that its output fits the record:
  // 0xabc becomes thirteen zeros and abc.
  EXPECT_EQ(json::write(OperationStatus{operation_status::Processed{
                {operation_id_text(0xabc), OperationOutcome::Applied, OperationReason::MutationApplied}}}),
            R"({"state":"processed","disposition":{"operation_id":"0000000000000abc","outcome":"applied",)"
            R"("reason":"mutation_applied"}})");
}

}  // namespace nomvel::ipc::operations_test
