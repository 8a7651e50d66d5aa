#pragma once
// Block editing for the lead: which blocks of a canvas the block tools may touch, the private texts a block read
// discloses, and the three-way merge that folds an edit into a block someone changed after it was read.

#include <cstddef>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/artifact.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kPrivateBlockInputsMax = 64;
inline constexpr std::size_t kPrivateBlockInputBytesMax = 524'288;

inline constexpr std::string_view kMergeConflictText = "A user changed the same field; the block was not overwritten";
inline constexpr std::string_view kNotAnAvailableBlockText = "This is not an available checklist, table or calendar";
inline constexpr std::string_view kPrivateBlockBudgetFullText = "The private block context budget is full";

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

 private:
  mutable std::mutex admission_mutex_;
  CanvasBlockAdmission admission_;
  mutable std::mutex kind_mutex_;
  std::optional<std::string> requested_kind_;
  mutable std::mutex inputs_mutex_;
  std::vector<std::string> private_inputs_;
  std::size_t private_input_bytes_ = 0;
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

}  // namespace nomvel::app::work_lead
