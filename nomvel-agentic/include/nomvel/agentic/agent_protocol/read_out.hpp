#pragma once
// The "CREAD" table a model and the extraction mapper are shown of the values an agent read: a header with the
// read's counts and the defaults every row shares, the frames (and, when older reads are carried along, the
// provenance cohorts) the rows come from, then one row per item writing only where it differs from the defaults.
// The words are part of the model contract, so they are produced exactly; a read that contradicts itself is refused
// rather than shown.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_work_artifact/archived_document.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {

// Why items were left out of a read, one bit each, in the order the header writes them.
enum class ReadOmission : std::uint8_t {
  SourceIncomplete,
  SensitivityLimit,
  Secret,
  ItemLimit,
  ByteLimit,
  RoleSelection,
  ReferenceSelection,
  ValuePreviewLimit,
};
constexpr std::uint8_t omission_bit(ReadOmission reason) {
  return static_cast<std::uint8_t>(1U << static_cast<std::uint8_t>(reason));
}

inline constexpr std::uint32_t kEveryReadRole = 0x3fffffff;
inline constexpr std::size_t kMaxReadOutFrames = 255;
inline constexpr std::size_t kReadOutInitialBytes = 8'192;

struct ReadOutFrame {
  observation::PageContextIdentity identity;
  std::uint64_t document_epoch = 0;
  std::uint64_t invocation = 0;
  std::uint64_t snapshot = 0;
  bool current = true;  // of the current observation, not a retained one
};

// Where a retained item was read; items with equal provenance share one cohort line.
struct ReadProvenance {
  std::uint64_t historical_observation = 0;
  std::uint64_t generation = 0;
  std::uint64_t captured_at_ms = 0;
  std::uint64_t invocation = 0;
  std::uint64_t snapshot = 0;
  friend bool operator==(const ReadProvenance&, const ReadProvenance&) = default;
};

struct ReadOutItem {
  std::uint16_t number = 0;  // 1, 2, 3 ... in order
  std::size_t frame = 0;     // index into the read's frames
  std::uint16_t node_ref = 0;
  agent_work_artifact::SourceFieldKind field = agent_work_artifact::SourceFieldKind::Text;
  observation::SemanticRole role = observation::SemanticRole::Group;
  wires::ArchivedSourceContent content;
  std::uint32_t cardinality = 0;
  bool selected = false;
  bool checked = false;
  bool fields_complete = false;
  bool browser_derived = false;
  observation::Sensitivity sensitivity = observation::Sensitivity::Public;
  std::optional<ReadProvenance> provenance{};  // required with retained history
};

struct ReadOutInput {
  std::vector<ReadOutItem> items;
  std::vector<ReadOutFrame> frames;  // the current observation's and the retained ones the items name
  std::uint16_t declared_items = 0;
  std::uint64_t observation_generation = 0;
  std::uint64_t captured_at_ms = 0;
  std::uint32_t omitted = 0;
  std::uint8_t omissions = 0;  // `omission_bit`s
  std::uint32_t selected_roles = kEveryReadRole;
  bool image_sources = false;
  bool link_destinations = false;
  bool retained_history = false;
};

struct RenderedReadOut {
  std::string text;
  std::uint32_t length = 0;
  std::uint16_t lines = 0;
  std::uint16_t items = 0;
  std::uint32_t omitted = 0;
  std::uint8_t frames = 0;
  std::uint64_t observation_generation = 0;
  std::uint64_t captured_at_ms = 0;
};

// `OverBudget` when the text would pass `limit`; `Inconsistent` for a read that contradicts itself, more than 255
// frames or 65,536 lines.
std::expected<RenderedReadOut, ObservationTextError> render_read_out(const ReadOutInput& read, std::uint32_t limit);

}  // namespace nomvel::agentic::agent_protocol
