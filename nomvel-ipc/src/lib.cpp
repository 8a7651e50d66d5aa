/*
 * Describes the records that report on privileged operations and turns their counters into
 * fixed-width hexadecimal text and back. An operation is first answered with an admission, later
 * with a disposition made of outcome and reason, and can be asked about through its id.
 * operation_status_answer parses that id, asks the supplied ledger lookup and maps the entry to
 * one of three states. Projection revisions use a separate 128-bit counter whose texts can be
 * compared directly for age.
 */
#include "nomvel/ipc/lib.hpp"
#include "nomvel/core/routines.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

NOMVEL_JSON_TYPE(OperationAdmission) {
  using T = OperationAdmission;
  // The long texts here and below are arguments of the registration, not source comments, so
  // editing one changes the registered description.
  static const auto& decl =
      json::record<T>(modules::kLib, "OperationAdmission",
                      " Immediate result of a privileged command.\n\n `accepted` with an `operation_id`: the "
                      "mutation was admitted, without possibility of\n eviction, to the shell's process-local "
                      "ordered queue. It claims neither that the\n later native or storage work succeeded nor that "
                      "the admission survives a restart.\n `accepted` without an id: a fully applied action that "
                      "only privileged chrome can\n request. Not `accepted`: nothing was queued.")
          .field("operation_id", &T::operation_id, json::null_when_none,
                 " 16 lower-case hexadecimal digits, or null.")
          .field("accepted", &T::accepted, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(OperationOutcome) {
  using E = OperationOutcome;
  // The names are given in their C++ spelling and renamed to snake case as a group:
  // NativeAdmissionFailed becomes native_admission_failed. Renaming an entry here therefore
  // changes the JSON value that the other side sees.
  static const auto& decl =
      json::enumeration<E>(modules::kLib, "OperationOutcome",
                           " Bounded terminal classification that the shell can establish while processing an\n "
                           "admitted operation.")
          .rename_all(json::Rename::SnakeCase)
          .value(E::Applied, "Applied")
          .value(E::NoOp, "NoOp")
          .value(E::Rejected, "Rejected")
          .value(E::NativeAdmissionFailed, "NativeAdmissionFailed")
          .value(E::Deferred, "Deferred",
                 " Native work was queued, an exact discard acknowledgement is still required, or a\n durable write "
                 "became indeterminate and entered explicit reconciliation. It never\n means that a page load, a "
                 "renderer callback or an unknown storage transaction\n succeeded.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(OperationReason) {
  using E = OperationReason;
  // An enumerator gets its JSON name from its line in this table, so a reason added to the
  // enumeration needs a line here as well.
  static const auto& decl =
      json::enumeration<E>(modules::kLib, "OperationReason",
                           " Stable detail for an outcome, never derived from a page. The list is closed so\n that "
                           "native errors, URLs or page-controlled strings cannot become an unbounded\n surface of the "
                           "privileged IPC or of the logs.")
          .rename_all(json::Rename::SnakeCase)
          .value(E::MutationApplied, "MutationApplied")
          .value(E::StateUnchanged, "StateUnchanged")
          .value(E::InvalidScope, "InvalidScope")
          .value(E::NoFocusedWindow, "NoFocusedWindow")
          .value(E::ItemLimitReached, "ItemLimitReached")
          .value(E::InvalidInput, "InvalidInput")
          .value(E::HistoryUnavailable, "HistoryUnavailable")
          .value(E::LayoutUnavailable, "LayoutUnavailable")
          .value(E::UnsupportedCommand, "UnsupportedCommand")
          .value(E::NativeDispatchRejected, "NativeDispatchRejected")
          .value(E::NativeWorkPending, "NativeWorkPending")
          .value(E::DiscardCompletionPending, "DiscardCompletionPending")
          .value(E::StoreWorkPending, "StoreWorkPending")
          .value(E::StoreAdmissionRejected, "StoreAdmissionRejected")
          .value(E::StoreConflict, "StoreConflict")
          .value(E::StoreOutcomeUnknown, "StoreOutcomeUnknown")
          .value(E::StoreReconciliationFailed, "StoreReconciliationFailed")
          .value(E::ContentPolicyApplyFailed, "ContentPolicyApplyFailed")
          .value(E::ContentPolicySourceUnavailable, "ContentPolicySourceUnavailable")
          .value(E::ContentPolicySourceRefreshPending, "ContentPolicySourceRefreshPending")
          .value(E::ContentPolicySourceRefreshFailed, "ContentPolicySourceRefreshFailed")
          .value(E::ContentPolicySourcesRefreshed, "ContentPolicySourcesRefreshed")
          .value(E::ProfileDeletionPolicyRejected, "ProfileDeletionPolicyRejected")
          .value(E::ProfileDeletionInProgress, "ProfileDeletionInProgress")
          .value(E::ProfileDeletionCompleted, "ProfileDeletionCompleted")
          .value(E::FeatureDisabled, "FeatureDisabled", " Work and AI features are switched off.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(OperationDisposition) {
  using T = OperationDisposition;
  static const auto& decl =
      json::record<T>(modules::kLib, "OperationDisposition",
                      " The shell has processed an admitted operation, in the shell's order.\n\n Consumers take the "
                      "logical effects from the authoritative projections, not from\n this report. A long-running "
                      "profile deletion keeps its id and reports exactly once,\n after a definitive refusal or after "
                      "both durable deletion phases; a state of retry\n or reconciliation is never reported as "
                      "applied.")
          .field("operation_id", &T::operation_id, json::required)
          .field("outcome", &T::outcome, json::required)
          .field("reason", &T::reason, json::required)
          .build();
  return decl;
}

namespace operation_status {

NOMVEL_JSON_TYPE(OperationStatus) {
  // The `state` key names the alternative, and a processed entry has its disposition beside that
  // key. Unknown and Pending have no fields of their own.
  static const auto& decl =
      json::tagged_union<OperationStatus>(
          modules::kLib, "OperationStatus",
          " Process-local reconciliation state of an admitted mutation. Pending and processed\n entries live in a "
          "bounded ledger that fails closed; a processed entry stays\n queryable until privileged chrome "
          "acknowledges it.",
          json::Tagging::internal("state"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Unknown>("Unknown",
                         " Never admitted in this process, already acknowledged, or from an earlier run.")
          .unit<Pending>("Pending", " Admitted, not yet processed.")
          .variant<Processed>("Processed", {},
                              json::fields<Processed>().field("disposition", &Processed::disposition,
                                                              json::required))
          .build();
  return decl;
}

}  // namespace operation_status

// ---- Revisions and operation ids ----------------------------------------------------------------------------------

namespace {

// Upper-case letters give -1 like other foreign characters. Accepting them would let two different
// texts stand for the same number.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Accepts just the full-width form that operation_id_text writes: a short, long, empty or prefixed
// text gives no value. Zero written in full is valid, which is why the result is an optional and
// not a number with a reserved value.
std::optional<std::uint64_t> fixed_hex64_value(std::string_view text) {
  if (text.size() != kOperationIdDigits) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : text) {
    const int digit = lower_hex_value(c);
    if (digit < 0) return std::nullopt;
    // Each digit shifts the earlier ones up by four bits. For a text ending in 1f after zeros, id
    // goes from 0 to 1 and then to 16 + 15 = 31. Sixteen digits fill the 64 bits exactly, so no
    // digit is shifted out.
    id = id << 4 | static_cast<std::uint64_t>(digit);
  }
  return id;
}

// ---- Projection revisions ------------------------------------------------------------------------------------------

std::string ProjectionRevisionCounter::next() {
  // The counter stops at its largest value and does not wrap. A wrap to zero would make the newest
  // revision compare as older than the ones before it. At the limit, repeated calls return the
  // same text.
  if (value_ != ~static_cast<unsigned __int128>(0)) ++value_;
  return core::fixed_hex_lower(value_, kProjectionRevisionDigits);
}

// Equal revisions are not older than each other. A malformed text on either side gives false, so
// false does not prove that a is the newer one. The text order works for hexadecimal because the
// digits come before the lower-case letters in ASCII: a last digit of 9 sorts before a.
bool projection_revision_is_older(std::string_view a, std::string_view b) {
  // Fixed-width digits: the text order is the numbers' order.
  return core::is_fixed_lower_hex(a, kProjectionRevisionDigits) &&
         core::is_fixed_lower_hex(b, kProjectionRevisionDigits) && a < b;
}

// ---- Operation ids ------------------------------------------------------------------------------------------------

std::string operation_id_text(std::uint64_t id) { return core::fixed_hex_lower(id, kOperationIdDigits); }

bool is_operation_id_text(std::string_view text) { return fixed_hex64_value(text).has_value(); }

// A malformed id and an id the ledger does not hold get the same Unknown answer, so a caller
// cannot tell them apart. The lookup is called at most once, and only with a parsed id.
OperationStatus operation_status_answer(std::string_view operation_id, const OperationLedgerLookup& lookup) {
  const auto id = fixed_hex64_value(operation_id);
  if (!id) return operation_status::Unknown{};
  const auto entry = lookup(*id);
  if (!entry) return operation_status::Unknown{};
  // An entry without a disposition has been admitted but not processed. This test must come before
  // the dereference in the next return.
  if (!entry->disposition) return operation_status::Pending{};
  return operation_status::Processed{*entry->disposition};
}

}  // namespace nomvel::ipc
