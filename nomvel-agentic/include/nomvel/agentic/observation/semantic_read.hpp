#pragma once
// Bounded reads: what a model cites instead of the page. A read walks an acknowledged observation, offers each
// readable field of each node to the fragment recorder under hard ceilings, drops fragments by rank until the
// caller's budgets hold, numbers the survivors "@r1", "@r2" ... and seals the whole with a digest that everything
// citing the read later proves itself against. Overruns are never refusals: they show as read flags and saturating
// counters. Beside it, the small queries that other steps run over fragments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

// The same digest type the settle coordinator names; declared here so that this header stands on its own.
using ActionDigest = std::array<std::uint8_t, 32>;

class DigestWriter;
struct ExtractionSchema;

enum class FragmentKind : std::uint8_t {
  Name,
  Text,
  ValueText,
  Boolean,
  Ordinal,
  LinkDestination,
  MediaSource,
  PageAddress,
  Screenshot,
};

inline constexpr std::string_view kScreenshotFragmentText =
    "the viewport screenshot attached to this request; cite this ref for a value read only from its pixels";

// The read flags, with the word a model is shown for each.
inline constexpr std::uint8_t kReadSourceIncomplete = 1;
inline constexpr std::uint8_t kReadSensitivityLimit = 2;
inline constexpr std::uint8_t kReadSecret = 4;
inline constexpr std::uint8_t kReadItemLimit = 8;
inline constexpr std::uint8_t kReadByteLimit = 16;
inline constexpr std::uint8_t kReadValuePreviewLimit = 32;
inline constexpr std::uint8_t kReadRoleSelection = 64;
inline constexpr std::uint8_t kReadReferenceSelection = 128;
// The word of one flag bit ("source_incomplete", ...); empty for anything but a single bit.
std::string_view read_flag_word(std::uint8_t bit);

// Fragment flags: what beside names, texts and values a read takes.
inline constexpr std::uint8_t kReadLinkDestinations = 1;
inline constexpr std::uint8_t kReadImageSources = 2;
inline constexpr std::uint32_t kAllRolesMask = 0x3fff'ffff;

inline constexpr std::size_t kMaxReadFragments = 3'072;
inline constexpr std::uint32_t kMaxReadBytes = 524'288;
inline constexpr std::size_t kValuePreviewBytes = 1'024;
inline constexpr std::size_t kMaxPageTitleBytes = 512;

// The caller's handle that every fragment of its reads keeps; its value enters the digests.
struct ReadSource {
  std::uint64_t value = 0;
  std::uint8_t kind = 0;  // the caller's kind of read; only its own steps compare it
};
using ReadSourceTag = std::shared_ptr<const ReadSource>;
std::uint64_t read_source_value(const ReadSourceTag& tag);

// A text whole (names and texts) or as read: the bytes kept, the field's full length and whether it was cut.
struct WholeText {
  std::string text{};
  friend bool operator==(const WholeText&, const WholeText&) = default;
};
struct TextAsRead {
  std::string bytes{};
  std::uint64_t full_bytes = 0;
  bool cut = false;
  friend bool operator==(const TextAsRead&, const TextAsRead&) = default;
};
using FragmentContent = std::variant<WholeText, TextAsRead, bool, std::uint16_t>;

// Where a fragment or a record unit was read: the observation, the frame and the frame's generation.
struct ExtractionSource {
  std::uint64_t observation_invocation = 0;
  std::uint64_t observation_generation = 0;
  std::shared_ptr<const PageContextIdentity> frame{};
  std::uint64_t frame_invocation = 0;
  std::uint64_t frame_generation = 0;
};

struct ReadFragment {
  FragmentContent content{};
  std::uint64_t record_key = 0;  // the runtime key of the node's record, 0 outside any
  ReadSourceTag source_tag{};
  std::uint64_t runtime_key = 0;
  ExtractionSource source_frame{};
  std::uint16_t node_ref = 0;
  std::uint8_t sensitivity = 0;  // 0 public, 1 a sensitive node read privately
  bool complete = false;
  std::uint8_t source = kNodeSourcePage;
  std::uint16_t ref = 0;  // "@r" and this number
  std::uint8_t states = 0;
  std::uint8_t region_class = 0;
  std::uint8_t value_class = 0;
  SemanticRole role = SemanticRole::Group;
  FragmentKind kind = FragmentKind::Name;
};
// 5 for a boolean or ordinal, else the bytes kept.
std::uint32_t fragment_size(const ReadFragment& fragment);

struct RecordUnit {
  MediaEvidence row{};
  ExtractionSource source{};
  ReadSourceTag source_tag{};
  std::uint64_t anchor_key = 0;
  std::uint64_t anchor_area = 0;  // width times height, 0 without a rectangle
};

// Each saturates: the 16-bit counters at 65,535, frames read partially at 255.
struct ReadCounters {
  std::uint32_t bytes_read = 0;
  std::uint16_t fragments = 0;
  std::uint16_t public_fragments = 0;
  std::uint16_t private_fragments = 0;
  std::uint16_t withheld = 0;
  std::uint16_t sensitive_left_out = 0;
  std::uint16_t secret_nodes = 0;
  std::uint16_t redacted_values = 0;
  std::uint8_t frames_partial = 0;
  friend bool operator==(const ReadCounters&, const ReadCounters&) = default;
};

// What a read stood on: nothing, an acknowledgement, or for a chained subtree read the previous observation's
// acknowledgement and the anchor's ref.
struct ChainedReadBasis {
  ObservationAck previous{};
  std::uint16_t anchor_ref = 0;
};
using ReadBasisRecord = std::variant<std::monostate, ObservationAck, ChainedReadBasis>;

struct BoundedRead {
  ActionDigest digest{};
  ObservationAck ack{};
  ReadBasisRecord basis{};
  PageContextKey context{};
  std::uint32_t images = 0;
  std::uint32_t large_images = 0;
  ReadSourceTag source_tag{};
  std::uint32_t byte_budget = 0;
  std::uint16_t fragment_budget = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::optional<std::string> page_title{};
  std::vector<RecordUnit> record_units{};
  std::vector<ReadFragment> fragments{};  // in ref order
  std::vector<ObservationAck> retained{};
  std::uint32_t role_mask = 0;
  ReadCounters counters{};
  std::uint16_t target_ref = 0;
  std::uint8_t fragment_flags = 0;
  std::uint8_t read_flags = 0;
  bool scoped = false;
};

// "@r" and 1..65535 in decimal without a leading zero.
std::optional<std::uint16_t> parse_fragment_ref(std::string_view text);

// --- the recorder -------------------------------------------------------------------------------------------------

struct FragmentRecorder {
  std::vector<ReadFragment> fragments{};
  ReadCounters counters{};
  std::uint8_t read_flags = 0;
  ReadSourceTag source_tag{};
  bool list_mode = false;
  std::uint8_t fragment_flags = 0;
  std::uint64_t observation_invocation = 0;
  std::uint64_t observation_generation = 0;
  // (frame number, runtime key) to record key.
  std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::uint64_t>> record_keys{};
};

// The frame a node is read from, with the shared copy of its identity every fragment of it keeps.
struct ReadFrame {
  const SemanticFrame& frame;
  std::shared_ptr<const PageContextIdentity> identity;
  std::optional<bool> has_main_landmark{};  // looked up per field when not given
};
bool frame_has_main_landmark(const SemanticFrame& frame);

struct FragmentRefused {
  std::uint16_t withheld = 0;
};
// Admits the field as the next fragment, or refuses it (a secret node, 3,072 fragments, 524,288 bytes) with its flag
// and one more field withheld.
std::expected<void, FragmentRefused> record_fragment(FragmentRecorder& recorder, const ReadFrame& frame,
                                                     const SemanticNode& node, FragmentContent content,
                                                     FragmentKind kind);

// The text a fragment can stand for in an answer: a complete name or text, or a value preview that was not cut.
std::optional<std::string_view> item_readable_text(const ReadFragment& fragment);
// The cited refs, then the other name, text and link fragments of each cited fragment's record, in page order.
std::vector<std::uint16_t> expand_record_citations(std::span<const ReadFragment> fragments,
                                                   std::span<const std::uint16_t> cited);
bool same_extraction_source(const ExtractionSource& source, const ReadFragment& fragment);
// A citable URL of the frame's own origin.
bool names_frame_origin(const SemanticFrame& frame, std::string_view url_text);

ActionDigest read_guard_digest(const ObservationAck& ack, const ReadSourceTag& source_tag,
                               std::span<const ReadFragment> fragments, std::uint8_t read_flags,
                               const ReadCounters& counters, std::uint32_t role_mask, std::uint8_t fragment_flags);

// Drops the fragment of the largest ranking key until both budgets hold: the key is (region class, value class,
// position), or (value class, region class, position) in list mode, and the later of equal keys goes first. Each
// drop lowers the counts and bytes, counts one field withheld and sets read flag 8 (over the count) or 16 (over the
// bytes).
void trim_read_fragments(std::vector<ReadFragment>& fragments, ReadCounters& counters, std::uint8_t& read_flags,
                         std::uint16_t fragment_budget, std::uint32_t byte_budget, bool list_mode);

// --- reads --------------------------------------------------------------------------------------------------------

struct NoReadBasis {};
struct AcknowledgedReadBasis {
  ObservationAck ack{};
};
// A scoped look taken from `previous`, which `ack` acknowledged.
struct ContinuedReadBasis {
  const SemanticObservation* previous = nullptr;
  ObservationAck ack{};
};
using ReadBasis = std::variant<NoReadBasis, AcknowledgedReadBasis, ContinuedReadBasis>;

struct ReadSettings {
  bool private_read = false;
  std::uint32_t byte_budget = 0;
  std::uint16_t fragment_budget = 0;
  std::uint32_t role_mask = kAllRolesMask;
  std::uint8_t fragment_flags = 0;
  bool list_mode = false;
  std::optional<std::vector<std::uint16_t>> ref_filter{};  // none reads every node
  std::optional<std::string> page_address{};               // the page-address record's destination
  bool screenshot = false;
  ReadSourceTag source_tag{};
};

inline constexpr std::uint8_t kReadBasisUnfit = 0;
inline constexpr std::uint8_t kReadNotContinued = 1;
inline constexpr std::uint8_t kReadAckMismatch = 2;

std::expected<BoundedRead, std::uint8_t> read_observation_fragment(const SemanticObservation& observation,
                                                                   const ReadBasis& basis, ReadSettings settings);

// The reads callers make, each one call of `read_observation_fragment`. The extraction reads take the schema's role
// mask and read flags, and read in list mode when the schema's only field is a text list.
std::expected<BoundedRead, std::uint8_t> read_observation_bounded(
    const SemanticObservation& observation, const ReadBasis& basis, const ExtractionSchema& schema, bool private_read,
    std::uint32_t byte_budget, std::uint16_t fragment_budget, ReadSourceTag source_tag);
// As `read_observation_bounded`, with the viewport-screenshot fragment offered.
std::expected<BoundedRead, std::uint8_t> read_observation_with_screenshot(
    const SemanticObservation& observation, const ReadBasis& basis, const ExtractionSchema& schema, bool private_read,
    std::uint32_t byte_budget, std::uint16_t fragment_budget, ReadSourceTag source_tag);

inline constexpr std::uint32_t kDecisionReadBytes = 49'152;
inline constexpr std::uint16_t kDecisionReadFragments = 256;
inline constexpr std::uint32_t kDecisionRowsReadBytes = 131'072;
inline constexpr std::uint16_t kDecisionRowsReadFragments = 768;
// A decision's read of an acknowledged observation: never private, with the larger budgets when the schema's only
// field is a rows field of at least 2 items.
std::expected<BoundedRead, std::uint8_t> read_observation_for_decision(
    const SemanticObservation& observation, const ObservationAck& ack, const ExtractionSchema& schema,
    std::optional<std::vector<std::uint16_t>> ref_filter, std::optional<std::string> page_address,
    ReadSourceTag source_tag);
// The node of `ref` and everything below it in its frame, all roles, links and images: 0 when no node has the ref.
std::expected<BoundedRead, std::uint8_t> read_target_subtree(const SemanticObservation& observation,
                                                             const ObservationAck& ack, std::uint16_t ref,
                                                             bool private_read, std::uint32_t byte_budget,
                                                             std::uint16_t fragment_budget, ReadSourceTag source_tag);

bool page_is_image_heavy(const SemanticObservation& observation);
bool page_needs_pixels(const SemanticObservation& observation);

}  // namespace nomvel::agentic::observation
