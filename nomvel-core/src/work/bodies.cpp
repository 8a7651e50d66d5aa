/*
 * Turns work records and commands into size-limited JSON text, adds a digest to commands, and
 * checks execution rows against the facts they belong to. The limits are applied to the encoded
 * bytes, so escaping and key names count too. Failures come back as fault values, with a separate
 * enum for bodies, rows and sets of executions.
 */
#include "nomvel/core/work/bodies.hpp"


#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/plan_json.hpp"

namespace nomvel::core::work {

namespace {

// The reserve is just a starting size; the text may grow past it, and the limit is tested once the
// whole record is encoded. A text of exactly kWorkBodyBytes still passes.
template <class T>
std::expected<std::string, WorkBodyFault> encode_capped_body(const T& record) {
  std::string text;
  text.reserve(kWorkBodyStartBytes);
  json::append(text, record);
  if (text.size() > kWorkBodyBytes) return std::unexpected(WorkBodyFault::TooLong);
  return text;
}

template <class T>
std::expected<WorkCommandText, WorkBodyFault> digested_command(const T& intent) {
  WorkCommandText command;
  command.text.reserve(kWorkBodyStartBytes);
  json::append(command.text, intent);
  if (command.text.size() > kWorkIntentBytes) return std::unexpected(WorkBodyFault::TooLong);
  // Taken over the exact bytes kept in `text`, so the two must travel together; encoding the
  // intent differently would give another digest.
  command.digest = sha256_digest(command.text);
  return command;
}

// Whether `later - earlier` is exactly `seconds` thousand milliseconds, without overflowing on any row values.
bool spans_seconds(std::int64_t earlier, std::int64_t later, std::uint32_t seconds) {
  std::int64_t span = 0;
  if (__builtin_sub_overflow(later, earlier, &span)) return false;
  // Widened before multiplying: 5,000,000 seconds become 5,000,000,000 ms, which does not fit in
  // 32 bits. For 30 seconds, 1000 to 31000 matches and 1000 to 31001 does not.
  return span == static_cast<std::int64_t>(seconds) * 1000;
}

}  // namespace

std::expected<std::string, WorkBodyFault> encode_work_body(const WorkPlanNode& node) {
  return encode_capped_body(node);
}
std::expected<std::string, WorkBodyFault> encode_work_body(const WorkQuestion& question) {
  return encode_capped_body(question);
}
std::expected<std::string, WorkBodyFault> encode_work_body(const authoring::WorkAuthoringReceipt& receipt) {
  return encode_capped_body(receipt);
}
std::expected<std::string, WorkBodyFault> encode_work_body(const runtime::WorkCommandReceipt& receipt) {
  return encode_capped_body(receipt);
}

std::expected<WorkCommandText, WorkBodyFault> work_command_text(const WorkAuthoringIntent& intent) {
  return digested_command(intent);
}
std::expected<WorkCommandText, WorkBodyFault> work_command_text(
    WorkRevision expected, const runtime::WorkRuntimeIntent& intent,
    const std::optional<context::WorkContextDisclosureV1>& context) {
  WorkCommandText command;
  command.text.reserve(kWorkBodyStartBytes);
  // Builds a JSON array of revision, intent and context. A missing context is written as null, so
  // the array keeps three elements and the digest covers the absence as well.
  command.text += '[';
  json::append(command.text, expected);
  command.text += ',';
  json::append(command.text, intent);
  command.text += ',';
  if (context) {
    json::append(command.text, *context);
  } else {
    command.text += "null";
  }
  command.text += ']';
  if (command.text.size() > kWorkIntentBytes) return std::unexpected(WorkBodyFault::TooLong);
  command.digest = sha256_digest(command.text);
  return command;
}

std::expected<void, WorkExecutionRowFault> check_execution_row(const runtime::WorkExecutionFact& fact,
                                                               const WorkExecutionRow& row) {
  if (fact.id.to_string() != row.execution_id) return std::unexpected(WorkExecutionRowFault::Identifier);
  // The sign is tested first, so a zero or negative column is refused before it is compared with
  // the fact's revision.
  if (row.plan_revision <= 0 || fact.spec.plan_revision.value() != row.plan_revision) {
    return std::unexpected(WorkExecutionRowFault::PlanRevision);
  }
  const std::uint32_t timeout = fact.spec.limits.timeout_seconds;
  // The Unix and the tick times must both span exactly the approved timeout, so neither pair can
  // be changed alone.
  if (!spans_seconds(row.approved_unix_ms, row.expires_unix_ms, timeout) ||
      !spans_seconds(row.approved_tick_ms, row.expires_tick_ms, timeout)) {
    return std::unexpected(WorkExecutionRowFault::Expiry);
  }
  if (!ids::WorkRuntimeSessionId::parse_canonical(row.owner_session)) {
    return std::unexpected(WorkExecutionRowFault::OwnerSession);
  }
  return {};
}

std::expected<void, WorkExecutionsFault> check_execution_bodies(std::span<const std::size_t> body_bytes) {
  if (body_bytes.size() > kWorkExecutionsMax) return std::unexpected(WorkExecutionsFault::TooMany);
  std::size_t total = 0;
  for (const std::size_t bytes : body_bytes) {
    total += bytes;
    // Tested after every addition, so the sum stops at the first body that exceeds the limit. An
    // empty list passes.
    if (total > kWorkExecutionBodiesBytes) return std::unexpected(WorkExecutionsFault::TooLarge);
  }
  return {};
}

}  // namespace nomvel::core::work
