#pragma once
// Block editing for the lead: which blocks of a canvas the block tools may touch, the private texts a block read
// discloses, and the three-way merge that folds an edit into a block someone changed after it was read.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/work_lead/tools.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/lead_args.hpp"

namespace nomvel::app::work_lead {

class WorkRunHandle;

inline constexpr std::size_t kPrivateBlockInputsMax = 64;
inline constexpr std::size_t kPrivateBlockInputBytesMax = 524'288;

inline constexpr std::string_view kMergeConflictText = "A user changed the same field; the block was not overwritten";
inline constexpr std::string_view kNotAnAvailableBlockText = "This is not an available checklist, table or calendar";
inline constexpr std::string_view kPrivateBlockBudgetFullText = "The private block context budget is full";

inline constexpr std::string_view kAppendSourceNotKeyText = "Appended source must be a known run source key";
inline constexpr std::string_view kUnknownSourceKeyText = "Unknown source key";
inline constexpr std::string_view kCitationTableFullText = "The block's citation table is full";
inline constexpr std::string_view kEditCountText = "Supply 1–32 changes or appended rows";
inline constexpr std::string_view kInvalidBlockText = "Invalid block";
inline constexpr std::string_view kInvalidBlockRowsText = "Invalid block rows";
inline constexpr std::string_view kFieldTwiceText = "Each field may be changed only once";
inline constexpr std::string_view kRowOutOfRangeText = "Row index is out of range";
inline constexpr std::string_view kTableChangeText = "Table changes need field=cell, column and a string value";
inline constexpr std::string_view kColumnOutOfRangeText = "Column index is out of range";
inline constexpr std::string_view kFieldNotEditableText = "That field is not editable for this block";
inline constexpr std::string_view kWrongValueTypeText = "Wrong field value type";
inline constexpr std::string_view kAppendNotRowText = "Append entries must be row objects";
inline constexpr std::string_view kAppendKeysText = "Append contains unsupported fields or source claims";
inline constexpr std::string_view kChangesMismatchText = "The changes do not match this block's structure";
inline constexpr std::string_view kEditViolatesText =
    "The edited block violates its row, date, cell or size constraints";
inline constexpr std::string_view kInvalidProposedBlockText = "Invalid proposed block";
inline constexpr std::string_view kCitationsChangedText =
    "The block's citation table changed; read it again before editing";
inline constexpr std::string_view kBlockKindChangedText = "The block kind changed";
inline constexpr std::string_view kInvalidOriginalBlockText = "Invalid original block";
inline constexpr std::string_view kInvalidCurrentBlockText = "Invalid current block";
inline constexpr std::string_view kColumnsChangedText = "Table columns changed; read the current structure again";
inline constexpr std::string_view kInvalidOriginalRowsText = "Invalid original rows";
inline constexpr std::string_view kInvalidProposedRowsText = "Invalid proposed rows";
inline constexpr std::string_view kInvalidCurrentRowsText = "Invalid current rows";
inline constexpr std::string_view kRowsRemovedText = "Rows were removed; read the block again";
inline constexpr std::string_view kAmbiguousRowsText =
    "Concurrent row identity changes or ambiguous rows require a fresh read";
inline constexpr std::string_view kAppendOverlapText = "A concurrent append overlaps this append; read again";
inline constexpr std::string_view kMergedInvalidText = "Merged block is invalid";
inline constexpr std::string_view kMergedTooLargeText = "Merged block exceeds its constraints";

// The canvas context admitted for the current request of a run.
struct CanvasBlockAdmission {
  core::Ulid canvas{};
  // Absent: no canvas context was admitted. Present and empty: the person selected nothing.
  std::optional<std::vector<core::Ulid>> candidates;
  // The request names exactly one block kind, so every block of the canvas is a candidate.
  bool kind_referenced = false;
  friend bool operator==(const CanvasBlockAdmission&, const CanvasBlockAdmission&) = default;
};

// The one block kind ("checklist", "table" or "calendar") a request names after "this", "my" or "the"; none when it
// names no kind or more than one.
std::optional<std::string> requested_block_kind(std::string_view request);

// A block as read_block disclosed it: the record at the revision read, and the zero-based rows disclosed at that
// revision.
struct BlockReadRecord {
  core::resources::ResourceRecord record;
  std::set<std::uint64_t> rows;
};

// A run's block context; each part has its own lock, held only for a copy or an append.
class BlockContext {
 public:
  // Replaces the admission at the start of each request.
  void admit_requested_block_kind(CanvasBlockAdmission admission, std::string_view request);
  [[nodiscard]] bool block_tools_offered() const;
  [[nodiscard]] CanvasBlockAdmission admission() const;
  [[nodiscard]] std::optional<std::string> requested_kind() const;

  // Accepts a text already held without counting it again.
  [[nodiscard]] std::expected<void, std::string> record_private_block_input(std::string text);
  [[nodiscard]] std::vector<std::string> private_block_inputs_snapshot() const;

  // Rows disclosed of a block: a read at a new revision forgets the rows of the older one.
  void note_block_read(const core::resources::ResourceRecord& record, std::uint64_t offset, std::uint64_t count);
  [[nodiscard]] std::optional<BlockReadRecord> block_read(std::string_view id) const;
  // After an edit, so that the next edit needs a fresh read.
  void forget_block_read(std::string_view id);

  // A block whose edit may or may not have been written stays so for the rest of the run.
  void mark_edit_outcome_unknown(std::string id);
  [[nodiscard]] bool edit_outcome_unknown(std::string_view id) const;

  // The one block operation a run may have running; never waits.
  [[nodiscard]] bool try_take_block_permit() { return permit_.try_acquire(); }
  void give_back_block_permit() { permit_.release(); }

 private:
  mutable std::mutex admission_mutex_;
  CanvasBlockAdmission admission_;
  mutable std::mutex kind_mutex_;
  std::optional<std::string> requested_kind_;
  mutable std::mutex inputs_mutex_;
  std::vector<std::string> private_inputs_;
  std::size_t private_input_bytes_ = 0;
  mutable std::mutex reads_mutex_;
  std::map<std::string, BlockReadRecord, std::less<>> reads_;
  mutable std::mutex unknown_mutex_;
  std::set<std::string, std::less<>> unknown_outcomes_;
  std::binary_semaphore permit_{1};
};

// The name of a block kind and the key of its rows in the block's JSON form.
struct BlockShape {
  std::string_view kind;      // "checklist", "table" or "calendar"
  std::string_view rows_key;  // "items", "rows" or "steps"
  friend bool operator==(const BlockShape&, const BlockShape&) = default;
};

// A to-do list is a checklist, a sheet a table and a plan drawn as a calendar a calendar; nothing else is a block.
std::optional<BlockShape> block_shape(const core::work::WorkArtifactDataV1& data);
// The shape of a canvas record's object; nothing for a record that holds no object.
std::optional<BlockShape> block_shape(const core::resources::ResourceRecord& record);

// The record when it is a block that is not in the bin, else the text saying it is not an available block.
std::expected<core::resources::ResourceRecord, std::string> check_available_block(
    const core::resources::ResourceRecord& record);

// JSON equality in which an integer never equals a floating-point number (1 and 1.0 differ).
bool block_json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Three-way merge of one value: `base` as read, `proposed` by this edit, `current` in the stored block. Objects merge
// key by key in key order (a null result leaves the key out), arrays of one length element by element; any other
// difference gives the conflict text.
std::expected<nlohmann::json, std::string> merge_json_values(const nlohmann::json& base, const nlohmann::json& proposed,
                                                             const nlohmann::json& current);

// A copy of the value; of an object, without that key.
nlohmann::json clone_without_key(const nlohmann::json& value, std::string_view key);

// Its "title" when a string, else its first cell when a string, else empty.
std::string row_identity(const nlohmann::json& row);

// ---- Edits and the merge ----

inline constexpr std::size_t kBlockEditsMax = 32;
inline constexpr std::size_t kBlockCitationsMax = 64;

// The record with its citation table extended by the sources the appended rows name, each row's "source" key
// rewritten in place to the source's position in that table; entries without "source" are left for
// `apply_block_changes`.
std::expected<core::resources::ResourceRecord, std::string> resolve_appended_sources(
    const core::resources::ResourceRecord& read, WorkRunHandle& run,
    std::vector<core::work::lead::BlockJsonValue>& append);

// The block as the changes and appended rows leave it, or the text for the model saying why they cannot apply.
std::expected<core::resources::ResourceRecord, std::string> apply_block_changes(
    const core::resources::ResourceRecord& record, const core::work::lead::ReviseArgs& args);

// This edit folded into a block the person changed since `base` was read: disjoint changes of the first rows merge
// field by field, rows others appended come before this edit's, and the citation table is the proposed one.
std::expected<core::resources::ResourceRecord, std::string> merge_concurrent_block_edit(
    const core::resources::ResourceRecord& base, const core::resources::ResourceRecord& proposed,
    const core::resources::ResourceRecord& current);

// ---- The block tools on offer ----

ToolSpec read_block_tool_spec();
ToolSpec revise_block_tool_spec();
// Both block tools, `read_block` first, for the lead of a run whose request admitted blocks to work on; none
// otherwise.
std::vector<ToolSpec> list_block_tools(ToolCallerKind caller, WorkRunHandle& run);

// ---- The block store calls ----

inline constexpr std::size_t kBlockCandidatesMax = 16;
inline constexpr std::chrono::seconds kCanvasReadLimit{8};

inline constexpr std::string_view kNoCanvasAdmittedText = "No canvas context was admitted";
inline constexpr std::string_view kCanvasUnavailableText = "The canvas is unavailable";
inline constexpr std::string_view kCanvasArchivedText = "The canvas is archived";
inline constexpr std::string_view kTooManyCandidatesText =
    "Select the requested block; this canvas has too many candidates";
inline constexpr std::string_view kCandidatesUncheckedText =
    "The canvas candidates could not all be checked; no implicit target was chosen";

// The refusal kinds of a block command: the block is missing, its revision moved, or the outcome cannot be known.
inline constexpr std::uint8_t kBlockRefusedMissing = 1;
inline constexpr std::uint8_t kBlockRefusedMoved = 2;
inline constexpr std::uint8_t kBlockOutcomeUnknown = 5;

// One element of a canvas as the canvas read gives it.
struct CanvasElementView {
  core::Ulid id{};
  bool holds_object = false;
};
struct CanvasView {
  bool archived = false;
  std::vector<CanvasElementView> elements;
};
namespace canvas_reply {
// The Work and the canvas echoed as identifier texts; no view when the shell found no canvas.
struct Canvas {
  std::string work;
  std::string canvas;
  std::optional<CanvasView> view;
};
struct Failed {
  std::uint8_t code = 0;
};
}  // namespace canvas_reply
using CanvasReadReply = std::variant<canvas_reply::Canvas, canvas_reply::Failed>;

namespace block_command {
struct Read {
  std::string id;
};
// Applied only while the block is still at `expected_revision`; `operation` names this one write.
struct Write {
  std::string id;
  std::string expected_revision;
  core::resources::ResourceRecord proposed;
  std::string operation;
};
}  // namespace block_command
using BlockCommand = std::variant<block_command::Read, block_command::Write>;

namespace block_reply {
// An applied write: the stored block carries its new revision.
struct Written {
  std::string operation;
  std::string id;
  core::resources::ResourceRecord stored;
};
struct Read {
  std::string id;
  core::resources::ResourceRecord record;
};
struct Refused {
  std::uint8_t kind = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace block_reply
using BlockAnswer = std::variant<block_reply::Written, block_reply::Read, block_reply::Refused>;
struct BlockCommandReply {
  std::string work;  // the Work the reply belongs to, as identifier text
  BlockAnswer answer;
};

// The shell's Work path as the block tools use it.
class BlockShellPort {
 public:
  virtual ~BlockShellPort() = default;
  // Posts the canvas read of the run's Work: the reply's receiver, or the code of the refused submission.
  virtual std::expected<base::ReplyReceiver<CanvasReadReply>, std::uint8_t> submit_canvas_read(
      core::work::ids::WorkId work, core::Ulid canvas) = 0;
  // Posts the command as a Work command of the run's Work and waits for its reply; none when the reply channel
  // closed unanswered.
  virtual asio::awaitable<std::optional<BlockCommandReply>> block_command_reply(core::work::ids::WorkId work,
                                                                                BlockCommand command) = 0;
};

// The candidate blocks' identifier texts from a canvas read, or the refusal text.
std::expected<std::vector<std::string>, std::string> admitted_block_candidates(
    const CanvasBlockAdmission& admission, core::work::ids::WorkId work,
    const std::expected<CanvasReadReply, ChannelWaitEnd>& heard);

// The identifier texts of the admitted canvas's candidate blocks, sorted and each once, or the refusal text.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_admitted_block_candidates(
    const BlockContext& context, BlockShellPort& shell, core::work::ids::WorkId work) {
  const CanvasBlockAdmission admission = context.admission();
  if (!admission.candidates) co_return std::unexpected(std::string(kNoCanvasAdmittedText));
  auto submitted = shell.submit_canvas_read(work, admission.canvas);
  if (!submitted) co_return std::unexpected(std::string(kCanvasUnavailableText));
  const auto heard = co_await wait_for_reply_within<CanvasReadReply, Timer>(*submitted, kCanvasReadLimit);
  co_return admitted_block_candidates(admission, work, heard);
}

// The store's answer for the run's Work; a reply that cannot be had, or that names another Work, is a refusal of
// kind 5: nobody can say whether a write took place.
asio::awaitable<BlockAnswer> submit_block_command(BlockShellPort& shell, core::work::ids::WorkId work,
                                                  BlockCommand command);

// The block exists no more, is in the bin or is no checklist, table or calendar now.
struct BlockNoLongerAvailable {};
using CurrentBlock = std::variant<core::resources::ResourceRecord, BlockNoLongerAvailable, std::string>;
// The block's current record, that it is no longer available, or the text that the candidates could not be checked.
asio::awaitable<CurrentBlock> fetch_current_block(BlockShellPort& shell, core::work::ids::WorkId work, std::string id);

}  // namespace nomvel::app::work_lead
