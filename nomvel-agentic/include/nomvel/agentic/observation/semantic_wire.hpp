#pragma once
// The semantic model of a page as the page runtime delivers it: the nodes of one document with their targets, the
// frames of a page joined into one snapshot, and the identity every frame carries. These records are plain values,
// built once by the wire reader or the observation assembly and never changed in place afterwards, so that a ref
// shown to a model keeps naming exactly the node that was shown.
//
// Beside them: the canonical ref text, the assembly of a frame from the accepted nodes, the check that a ref still
// leads to the target an action expects, the guards against characters a person cannot see but a model reads, and
// the site root of a web URL. Refusals are one-byte codes returned as values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

// The ceilings of one observation and of the records read into it.
inline constexpr std::size_t kMaxSnapshotNodes = 512;
inline constexpr std::uint64_t kMaxSnapshotTextBytes = 131'072;
inline constexpr std::size_t kMaxNodeNameBytes = 512;
inline constexpr std::size_t kMaxNodeTextBytes = 4096;
inline constexpr std::uint8_t kMaxNodeDepth = 32;
inline constexpr std::uint16_t kMaxApprovalKey = 2048;
inline constexpr std::int64_t kMaxRectExtent = 1'000'000;
inline constexpr std::size_t kMaxMediaEvidence = 48;
inline constexpr std::size_t kMaxMediaRelatedRefs = 8;
inline constexpr std::int64_t kMaxScrollOffset = 1'000'000'000;
inline constexpr std::size_t kMaxDialogKeys = 16;

// A node's role; the number is its place in the role table, which the wire and every model-facing text share.
enum class SemanticRole : std::uint8_t {
  Group,
  Document,
  Landmark,
  Heading,
  Paragraph,
  Link,
  Button,
  Textbox,
  Password,
  Searchbox,
  Checkbox,
  Radio,
  Combobox,
  Listbox,
  Option,
  Spinbutton,
  Slider,
  Tab,
  MenuItem,
  Dialog,
  List,
  ListItem,
  Table,
  Row,
  CellHeader,
  Cell,
  Image,
  Progress,
  Status,
  FrameBoundary,
};
inline constexpr std::size_t kSemanticRoleCount = 30;

// Only a "landmark" node may carry a kind other than `None`.
enum class LandmarkKind : std::uint8_t {
  Main,
  Navigation,
  Banner,
  Complementary,
  Contentinfo,
  Form,
  Search,
  Region,
  None = 8,
};

// The bits of a node's state set.
inline constexpr std::uint8_t kStateChecked = 1;
inline constexpr std::uint8_t kStateSelected = 2;
inline constexpr std::uint8_t kStateExpanded = 4;
inline constexpr std::uint8_t kStateDisabled = 8;
inline constexpr std::uint8_t kStateRequired = 16;
inline constexpr std::uint8_t kStateInvalid = 32;
inline constexpr std::uint8_t kStateFocused = 64;

// The bits of a node's operation set.
inline constexpr std::uint8_t kOpClick = 1;
inline constexpr std::uint8_t kOpFill = 2;
inline constexpr std::uint8_t kOpSelect = 4;
inline constexpr std::uint8_t kOpPress = 8;
inline constexpr std::uint8_t kOpScroll = 16;

// Only a public node keeps link and image addresses; a secret one keeps no text and its value is always redacted.
enum class Sensitivity : std::uint8_t { Public, Sensitive, Secret };

enum class NativeActivation : std::uint8_t {
  None,
  PlainButton,
  Submit,
  Reset,
  InsideLink,
  OtherFormButton,
  Disclosure,
};

// The wire's fill support minus one: 0 means fillable, 1..11 the reasons a field cannot be filled.
using FillSupport = std::uint8_t;
inline constexpr FillSupport kFillSupportNone = 12;

inline constexpr std::uint8_t kChildKindText = 1;
inline constexpr std::uint8_t kChildKindElement = 2;
inline constexpr std::uint8_t kChildKindOther = 4;

struct EditableStructure {
  std::uint16_t child_count = 0;  // at most 129
  std::uint8_t child_kinds = 0;   // the kChildKind bits
  bool editable_parent = false;
  friend bool operator==(const EditableStructure&, const EditableStructure&) = default;
};

enum class FormMethod : std::uint8_t { Get, Post, Dialog };

struct FormFacts {
  bool same_origin_action = false;
  bool search_form = false;
  FormMethod method = FormMethod::Get;
  friend bool operator==(const FormFacts&, const FormFacts&) = default;
};

// A value the page has but that is withheld from every reader.
struct RedactedValue {
  friend bool operator==(const RedactedValue&, const RedactedValue&) = default;
};
// No value at all, which is not the same as an observed empty text.
struct NoValue {
  friend bool operator==(const NoValue&, const NoValue&) = default;
};
// In order: none, a text of at most 4,096 bytes, redacted, the checked state, a selected index or number.
using NodeValue = std::variant<NoValue, std::string, RedactedValue, bool, std::uint16_t>;

enum class Completeness : std::uint8_t {
  TruncatedNodes,
  TruncatedText,
  TruncatedField,
  TruncatedDepth,
  TruncatedInspection,
  TruncatedWire,
  TruncatedModelProjection,
  TruncatedScope,
  TruncatedFrame,
  Complete,
};
inline constexpr std::size_t kCompletenessCount = 10;
// The word a model is shown for the code ("complete", "truncated_nodes", ...).
std::string_view completeness_word(Completeness completeness);

enum class PageTrust : std::uint8_t { Same, CrossIsolated, Unsupported };

// What one read asks of the page, shown to the runtime and to models by its name ("initial", "subtree", ...).
enum class ScopeKind : std::uint16_t { Initial, Region, Subtree, Table, Frame, SurroundingText, TextSearch };
inline constexpr std::size_t kScopeKindCount = 7;
std::string_view scope_kind_name(ScopeKind kind);

using Id128 = std::array<std::uint8_t, 16>;

// The naming part of a page context's identity: what names a context without naming one of its documents.
struct PageContextKey {
  std::array<Id128, 3> ids{};
  std::uint8_t kind = 0;  // 0..2
  std::array<std::uint64_t, 5> counters{};
  friend bool operator==(const PageContextKey&, const PageContextKey&) = default;
};

// The identity of one document of an agent's browsing context, issued by the engine and only copied and compared
// here. Two identities are equal when every field is, the origin by its full text.
struct PageContextIdentity {
  PageContextKey key{};
  std::uint64_t frame_number = 0;  // 1: the top-level document of the context
  std::uint64_t second_frame_number = 0;
  url::Url origin;
  PageTrust trust = PageTrust::Same;
  friend bool operator==(const PageContextIdentity&, const PageContextIdentity&) = default;
};
inline constexpr std::uint64_t kTopFrameNumber = 1;

// Viewport CSS pixels, each within ±1,000,000 (width and height 0..1,000,000).
struct NodeRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const NodeRect&, const NodeRect&) = default;
};

struct NodeApproval {
  std::array<std::uint8_t, 16> nonce{};  // the document's approval nonce
  std::uint16_t key = 0;                 // 1..2048
  friend bool operator==(const NodeApproval&, const NodeApproval&) = default;
};

// Every node read from the wire has `kNodeSourcePage`; any other source is a node the browser added.
inline constexpr std::uint8_t kNodeSourcePage = 0;

struct SemanticNode {
  std::optional<url::Url> destination{};   // citable; only on public "link" nodes
  std::optional<url::Url> image_source{};  // citable; only on public "image" nodes
  std::optional<std::string> name{};       // at most 512 bytes; "[redacted]" when withheld
  std::optional<std::string> text{};       // at most 4,096 bytes; "[redacted]" when withheld
  NodeValue value{};
  std::uint64_t runtime_key = 0;  // nonzero, unique within the frame
  std::optional<NodeRect> rect{};   // none when the read asked for no geometry
  std::optional<NodeApproval> approval{};
  std::optional<std::uint16_t> parent{};  // index of the parent within the frame, always below the node's own
  std::optional<EditableStructure> editable{};
  std::optional<std::uint8_t> heading_level{};  // 1..6, headings only
  std::uint16_t ref = 0;                      // 1..512
  std::uint8_t source = kNodeSourcePage;
  std::optional<FormFacts> form_facts{};
  std::optional<bool> field_complete{};
  Sensitivity sensitivity = Sensitivity::Public;
  NativeActivation native_activation = NativeActivation::None;
  LandmarkKind landmark = LandmarkKind::None;
  FillSupport fill_support = kFillSupportNone;
  SemanticRole role = SemanticRole::Group;
  std::uint8_t depth = 0;  // 0 for a root, at most 32
  std::uint8_t states = 0;
  std::uint8_t operations = 0;
  friend bool operator==(const SemanticNode&, const SemanticNode&) = default;
};

constexpr bool role_is_any_of(SemanticRole role, std::initializer_list<SemanticRole> roles) {
  for (const SemanticRole candidate : roles) {
    if (candidate == role) return true;
  }
  return false;
}

// What an action on one node must still match: taken per node when its frame is assembled.
struct NodeTarget {
  PageContextIdentity identity;
  std::uint64_t generation = 0;
  std::uint64_t runtime_key = 0;
  std::uint16_t ref = 0;
  std::uint8_t operations = 0;
  friend bool operator==(const NodeTarget&, const NodeTarget&) = default;
};

enum class MediaKind : std::uint8_t { Image, Background, Poster, Svg, Canvas, PageImage, Graphic, Record };

struct MediaEvidence {
  std::vector<std::uint16_t> related_refs{};  // at most 8, secret nodes left out
  std::uint16_t image_ref = 0;
  bool loaded = false;
  MediaKind kind = MediaKind::Image;
  friend bool operator==(const MediaEvidence&, const MediaEvidence&) = default;
};

struct ScrollOffset {
  std::int64_t x = 0;  // within ±1,000,000,000
  std::int64_t y = 0;
  friend bool operator==(const ScrollOffset&, const ScrollOffset&) = default;
};

struct ScrollSample {
  std::uint64_t action_number = 0;  // each of the four nonzero
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::uint64_t target_key = 0;
  ScrollOffset before{};
  ScrollOffset after{};
  std::optional<bool> visible{};
  friend bool operator==(const ScrollSample&, const ScrollSample&) = default;
};

struct PageDialogSample {
  std::uint64_t action_number = 0;  // each of the three nonzero
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::vector<std::uint64_t> before{};  // the runtime keys of the visible page dialogs: at most 16, nonzero, distinct
  std::vector<std::uint64_t> after{};
  friend bool operator==(const PageDialogSample&, const PageDialogSample&) = default;
};

// The snapshot of one document.
struct SemanticFrame {
  PageContextIdentity identity;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;  // shown as "snapshot="
  std::optional<ScrollSample> scroll_sample{};
  std::optional<PageDialogSample> dialog_sample{};
  std::vector<MediaEvidence> media{};
  std::vector<SemanticNode> nodes{};  // at most 512, in document order
  std::vector<NodeTarget> targets{};  // one per node, in the same order
  std::uint32_t text_bytes = 0;     // names, texts, text values and kept URLs; at most 131,072
  Completeness completeness = Completeness::Complete;
  friend bool operator==(const SemanticFrame&, const SemanticFrame&) = default;
};

// What became of the child document of one "frame_boundary" node.
enum class DeferredReason : std::uint8_t { OutsideScope, FrameBudget, NodeBudget, TextBudget };
enum class UnsupportedReason : std::uint8_t { PlatformIsolation, PolicyBlocked, RuntimeUnavailable };

struct FrameObserved {
  std::uint64_t child_frame_number = 0;
  PageTrust child_trust = PageTrust::Same;
  friend bool operator==(const FrameObserved&, const FrameObserved&) = default;
};
struct FrameDeferred {
  DeferredReason reason = DeferredReason::OutsideScope;
  friend bool operator==(const FrameDeferred&, const FrameDeferred&) = default;
};
struct FrameUnsupported {
  UnsupportedReason reason = UnsupportedReason::PlatformIsolation;
  friend bool operator==(const FrameUnsupported&, const FrameUnsupported&) = default;
};

struct FrameLink {
  std::uint64_t host_frame_number = 0;
  std::uint16_t host_ref = 0;
  std::variant<FrameObserved, FrameDeferred, FrameUnsupported> outcome{};
  friend bool operator==(const FrameLink&, const FrameLink&) = default;
};

// Where the node of one ref lives: the frame's place in the snapshot and the node's place in that frame.
struct RefTableEntry {
  std::uint16_t frame_position = 0;
  std::uint16_t node_position = 0;
  friend bool operator==(const RefTableEntry&, const RefTableEntry&) = default;
};

// The page as one observation holds it.
struct SemanticSnapshot {
  std::vector<SemanticFrame> frames{};  // the top-level document first
  std::vector<FrameLink> frame_links{};
  std::vector<RefTableEntry> ref_table{};  // entry r - 1 for ref r
  friend bool operator==(const SemanticSnapshot&, const SemanticSnapshot&) = default;
};

struct SnapshotNode {
  const SemanticFrame* frame = nullptr;
  std::size_t node_position = 0;
  const SemanticNode& node() const { return frame->nodes[node_position]; }
};

// None for ref 0, a ref beyond the table, an entry naming no frame or node, and a node that carries another ref.
std::optional<SnapshotNode> snapshot_node_by_ref(const SemanticSnapshot& snapshot, std::uint16_t ref);

// "@a" and 1..512 in decimal, without sign or leading zero; none for anything else.
std::optional<std::uint16_t> parse_canonical_ref(std::string_view text);

// The frame of the accepted nodes, which get refs 1..n and one target each. Refusal 9 past 512 nodes or 131,072
// text bytes.
std::expected<SemanticFrame, std::uint8_t> assemble_semantic_frame(std::uint64_t invocation,
                                                                   const PageContextIdentity& header,
                                                                   std::uint64_t generation,
                                                                   Completeness completeness,
                                                                   std::vector<SemanticNode> nodes,
                                                                   std::uint64_t text_bytes);

struct MatchedTarget {
  const NodeTarget* target = nullptr;
  const SemanticNode* node = nullptr;
};

// 0 when no target carries the ref; 1 when the frame, the target or its node is no longer the one expected.
std::expected<MatchedTarget, std::uint8_t> match_node_target(const SemanticFrame& frame, std::uint16_t ref,
                                                             const PageContextIdentity& expected_identity,
                                                             std::uint64_t expected_generation);
// The codes of `match_node_target`, or 2 when the target or the node does not offer the operation bit.
std::expected<const SemanticNode*, std::uint8_t> node_target_allows_operation(
    const SemanticFrame& frame, std::uint16_t ref, const PageContextIdentity& expected_identity,
    std::uint64_t expected_generation, std::uint8_t operation);

// Control characters, soft hyphen, zero-width and bidirectional formatting characters, invisible operators,
// interlinear annotations and tag characters.
bool is_invisible_or_control_char(char32_t c);
// UTF-8 without any such character; `allow_block_breaks` lets tab and line feed through.
bool is_visible_text(std::string_view text, bool allow_block_breaks);
// Refusal 7 past `max_bytes`, or for any invisible or control character (or a text that is not UTF-8).
std::expected<std::string, std::uint8_t> check_visible_text(std::string text, std::size_t max_bytes);
// As `check_visible_text` with 4,096 bytes, but tab and line feed are let through; a carriage return is not.
std::expected<std::string, std::uint8_t> check_visible_block_text(std::string text);
inline constexpr std::size_t kMaxVisibleBlockBytes = 4096;
inline constexpr std::uint8_t kInvisibleTextRefused = 7;

// What stands wherever a name, a text or a value is withheld.
inline constexpr std::string_view kRedactedText = "[redacted]";
constexpr std::string_view redacted_text() { return kRedactedText; }

// The root ("scheme://host:port/") of a public http(s) URL without user name or password; none otherwise.
std::optional<url::Url> web_origin_root(std::string_view url_text);

}  // namespace nomvel::agentic::observation
