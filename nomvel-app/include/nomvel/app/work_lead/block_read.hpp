#pragma once
// The lead's read_block: one window of one checklist, table or calendar of the request's canvas, disclosed only once
// the block is identified without doubt, screened for credentials and recorded in the run's store.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/core/work/artifact.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::uint64_t kBlockReadDefaultLimit = 20;
inline constexpr std::uint64_t kBlockReadMaxLimit = 50;
inline constexpr std::uint64_t kBlockReadMaxOffset = 200;
inline constexpr std::size_t kBlockReadAnswerBytes = 24576;
inline constexpr std::size_t kPrivateBlockTextsMax = kPrivateBlockInputsMax;
inline constexpr std::size_t kPrivateBlockBytesMax = kPrivateBlockInputBytesMax;
inline constexpr std::string_view kBlockDisclosureLabel = "Canvas block";

inline constexpr std::string_view kBlockReadInvalidFields = "Invalid read_block fields";
inline constexpr std::string_view kBlockReadBadKindOrLimit = "Use a supported kind and limit 1–50";
inline constexpr std::string_view kBlockReadNameIt = "Name the requested kind or selected block id";
inline constexpr std::string_view kBlockReadOtherKind = "Only the block kind referenced by this request is admitted";
inline constexpr std::string_view kBlockReadNotCandidate = "That block is not in the admitted canvas context";
inline constexpr std::string_view kBlockReadRunStopped = "The run stopped before the block read";
inline constexpr std::string_view kBlockReadNoMatch = "No matching block is available";
inline constexpr std::string_view kBlockReadSeveral =
    "Several blocks match; ask the person to select one. No block content was disclosed";
inline constexpr std::string_view kBlockReadUnsupported = "Unsupported block";
inline constexpr std::string_view kBlockReadCouldNotEncode = "Could not encode block";
inline constexpr std::string_view kBlockReadInvalidRows = "Invalid block rows";
inline constexpr std::string_view kBlockReadPastEnd = "Offset is past the end of the block";
inline constexpr std::string_view kBlockReadRowTooLarge =
    "This row is too large to disclose safely; narrow it in the editor";
inline constexpr std::string_view kBlockReadCredentials =
    "This block contains recognizable credentials; remove them before sharing it with the model";
inline constexpr std::string_view kBlockReadBudgetFull = kPrivateBlockBudgetFullText;
inline constexpr std::string_view kBlockReadNotRecorded =
    "The private block input could not be recorded; no content disclosed";
inline constexpr std::string_view kBlockNotAvailable = kNotAnAvailableBlockText;

// A block of the canvas as its candidate load gives it.
struct CanvasBlock {
  std::string id;
  std::string title;
  std::string revision;
  core::work::WorkArtifactDataV1 data;
};

// The kind the person's request names: exactly one of "checklist", "table" or "calendar" right after "this", "my"
// or "the"; nothing when it names none or several.
std::optional<std::string> referenced_block_kind(std::string_view request_text);

struct BlockSkip {};
using BlockLoad = std::variant<CanvasBlock, BlockSkip, std::string>;          // the block, skip, or a refusal text
using BlockCandidates = std::variant<std::vector<std::string>, std::string>;  // identifiers, or a refusal text

// What the read waits on: the canvas of the request, the run's tool gate and the run's store.
class BlockReadServices {
 public:
  virtual ~BlockReadServices() = default;
  virtual asio::awaitable<BlockCandidates> list_block_candidates() = 0;
  // False when the run stopped.
  virtual asio::awaitable<bool> wait_run_tool_gate() = 0;
  virtual asio::awaitable<BlockLoad> load_block_candidate(std::string id) = 0;
  // Records that the block was disclosed to the model, under kBlockDisclosureLabel with the block's identifier as
  // its reference and never its content. False when the store refused it.
  virtual asio::awaitable<bool> record_block_disclosure(std::string block_id) = 0;
};

// The rows of one block read at one revision.
struct BlockLedgerEntry {
  std::string revision;
  std::set<std::uint64_t> rows;
  std::optional<CanvasBlock> block;
};

// The request's state the read uses; each part has its own lock, taken briefly and never across a wait.
class BlockRequestState {
 public:
  explicit BlockRequestState(std::optional<std::string> referenced_kind = std::nullopt)
      : referenced_kind_(std::move(referenced_kind)) {}
  // Over the run's block context: its requested kind, and its private-input budget, which every read of the run
  // shares.
  explicit BlockRequestState(BlockContext& run_blocks)
      : referenced_kind_(run_blocks.requested_kind()), run_blocks_(&run_blocks) {}

  std::optional<std::string> referenced_kind() const;
  // Accepts a text already held; else adds it while at most 63 texts are held and the total stays in budget.
  bool admit_private_block_text(std::string text);
  void mark_run_private_input();
  bool private_input() const;
  std::size_t private_text_count() const;
  void note_rows_read(const CanvasBlock& block, std::uint64_t offset, std::uint64_t returned);
  std::optional<BlockLedgerEntry> ledger_entry(std::string_view block_id) const;

 private:
  mutable std::mutex kind_lock_;
  std::optional<std::string> referenced_kind_;
  // The run's private block inputs, under the one budget the block edits keep too: the run's own when given.
  BlockContext private_inputs_;
  BlockContext* run_blocks_ = nullptr;
  BlockContext& inputs() { return run_blocks_ ? *run_blocks_ : private_inputs_; }
  const BlockContext& inputs() const { return run_blocks_ ? *run_blocks_ : private_inputs_; }
  mutable std::mutex mark_lock_;
  bool private_input_ = false;
  mutable std::mutex ledger_lock_;
  std::map<std::string, BlockLedgerEntry, std::less<>> ledger_;
};

// The answer: the disclosure text, or a refusal sentence for the model.
struct BlockToolAnswer {
  bool disclosed = false;
  std::string text;
};

// `arguments` is the compact JSON text of the call's arguments.
asio::awaitable<BlockToolAnswer> run_block_tool(std::string arguments, BlockReadServices& services,
                                                BlockRequestState& state);

// ---- Blocks in the model's context ----

inline constexpr std::size_t kModelBlockFullBytes = 6144;

// A canvas block placed in the run's context: its kind name, resource identifier, revision and data as a JSON value.
struct ModelBlock {
  std::string kind;
  std::string resource;
  std::string revision;
  nlohmann::json data;
};

// A checklist, table or calendar as compact JSON for the model: a summary with the row count and read_required when
// its first rows key holds a list, else the whole block up to 6,144 bytes, else a stub asking for a read. Any other
// kind gives the empty text.
std::string describe_block_for_model(const ModelBlock& block);

}  // namespace nomvel::app::work_lead
