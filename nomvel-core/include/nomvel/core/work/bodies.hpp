#pragma once
// The texts the Work store keeps or hashes: the bodies of plan nodes, questions and command receipts with their
// byte cap, the request digest of a command, and the checks that tie a stored execution to its row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::core::work {

inline constexpr std::size_t kWorkBodyStartBytes = 128;
inline constexpr std::size_t kWorkBodyBytes = 131072;
inline constexpr std::size_t kWorkIntentBytes = 262144;
inline constexpr std::size_t kWorkCommandReceiptReadBytes = 512;
inline constexpr std::size_t kWorkExecutionBodyBytes = 524288;
inline constexpr std::size_t kWorkExecutionStringBytes = 65536;
inline constexpr std::size_t kWorkExecutionsMax = 16;
inline constexpr std::size_t kWorkExecutionBodiesBytes = 2097152;

// Writing a well-formed record cannot fail; the only refusal is the size of its text.
enum class WorkBodyFault : std::uint8_t { TooLong };

// The compact text of a stored body, refused above 131,072 bytes.
std::expected<std::string, WorkBodyFault> encode_work_body(const WorkPlanNode& node);
std::expected<std::string, WorkBodyFault> encode_work_body(const WorkQuestion& question);
std::expected<std::string, WorkBodyFault> encode_work_body(const authoring::WorkAuthoringReceipt& receipt);
std::expected<std::string, WorkBodyFault> encode_work_body(const runtime::WorkCommandReceipt& receipt);

// A command's text and its request digest (the SHA-256 of the text's exact bytes). A command whose text is longer
// than 262,144 bytes is refused and nothing of it is kept.
struct WorkCommandText {
  std::string text;
  std::array<std::uint8_t, 32> digest{};
};
std::expected<WorkCommandText, WorkBodyFault> work_command_text(const WorkAuthoringIntent& intent);
// A run command is fingerprinted with the revision it expects and the context it carries, so that a copy sent
// against another revision or with another context is a different request: the compact array
// `["<expected>",<intent>,<context or null>]`.
std::expected<WorkCommandText, WorkBodyFault> work_command_text(
    WorkRevision expected, const runtime::WorkRuntimeIntent& intent,
    const std::optional<context::WorkContextDisclosureV1>& context);

// The columns of one `work_executions` row that its body must agree with.
struct WorkExecutionRow {
  std::string execution_id;
  std::int64_t plan_revision = 0;
  std::string owner_session;
  std::int64_t approved_unix_ms = 0;
  std::int64_t expires_unix_ms = 0;
  std::int64_t approved_tick_ms = 0;
  std::int64_t expires_tick_ms = 0;
};

enum class WorkExecutionRowFault : std::uint8_t {
  // The record's `id` is not the row's `execution_id`.
  Identifier,
  // The row's `plan_revision` is not above 0, or the approved execution's differs from it.
  PlanRevision,
  // The Unix or tick expiry minus the approval is not the approved `timeout_seconds` times 1,000.
  Expiry,
  // `owner_session` is not a canonical identifier text.
  OwnerSession,
};

// The checks a loaded execution passes against its row, in this order.
std::expected<void, WorkExecutionRowFault> check_execution_row(const runtime::WorkExecutionFact& fact,
                                                               const WorkExecutionRow& row);

enum class WorkExecutionsFault : std::uint8_t { TooMany, TooLarge };

// A Work's executions load only when there are at most 16 of them and their bodies hold at most 2,097,152 bytes.
std::expected<void, WorkExecutionsFault> check_execution_bodies(std::span<const std::size_t> body_bytes);

}  // namespace nomvel::core::work
