#pragma once
// The one reader of the page runtime's observation reply: a compact-key JSON object naming the command it answers,
// then the page's nodes in document order. Every key is checked against the runtime's stated limits and against
// the combinations the page model allows, credentials are redacted, addresses become citable, and the result is a
// `SemanticFrame` or one refusal code for the whole reply. Nothing of a refused reply is kept.
//
// The raw records mirror the wire exactly and carry no bounds of their own: the counts and lengths are checked
// after parsing, in a fixed order, so that the first fault of a reply always gives the same code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxSemanticWireBytes = 262'144;
inline constexpr std::size_t kMaxWireAddressBytes = 2048;
inline constexpr std::size_t kMaxMediaRows = 48;

// The value of a field as the page reports it, tagged by "k".
struct RawTextValue {
  std::string value;
};
struct RawRedactedValue {};
struct RawBooleanValue {
  bool value = false;
};
struct RawOrdinalValue {
  std::uint16_t value = 0;  // a selected index, or a slider's or progress bar's number
};
using RawValue = std::variant<RawTextValue, RawRedactedValue, RawBooleanValue, RawOrdinalValue>;
NOMVEL_JSON_TYPE(RawValue);

struct RawRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
NOMVEL_JSON_TYPE(RawRect);

struct RawNode {
  std::uint64_t k = 0;
  std::optional<std::uint16_t> p{};
  SemanticRole r = SemanticRole::Group;
  std::optional<LandmarkKind> lm{};
  std::optional<std::uint8_t> l{};
  std::optional<std::string> n{};
  std::optional<std::string> t{};
  std::optional<RawValue> v{};
  std::optional<std::string> u{};
  std::optional<std::string> m{};
  std::optional<std::uint8_t> s{};
  std::optional<std::uint8_t> o{};
  std::optional<std::uint8_t> ak{};
  std::optional<std::uint8_t> ff{};
  std::optional<std::uint8_t> fs{};
  std::optional<EditableStructure> es{};
  std::optional<bool> fc{};  // null reads as not stated
  std::optional<Sensitivity> q{};
  std::optional<std::uint16_t> ai{};
  std::optional<RawRect> b{};
};
NOMVEL_JSON_TYPE(RawNode);

struct RawMedia {
  std::uint64_t k = 0;
  MediaKind t = MediaKind::Image;
  std::vector<std::uint64_t> r{};
  bool l = false;
};
NOMVEL_JSON_TYPE(RawMedia);

// The samples travel in the form the frame keeps them ("before" and "after" as [x, y] for a scroll).
NOMVEL_JSON_TYPE(ScrollSample);
NOMVEL_JSON_TYPE(PageDialogSample);

struct RawSnapshot {
  std::uint64_t v = 0;
  std::uint64_t i = 0;
  std::uint64_t g = 0;
  Completeness c = Completeness::Complete;
  std::optional<PageDialogSample> u{};
  std::optional<ScrollSample> j{};
  std::optional<std::string> ap{};
  std::vector<RawNode> n{};
  std::vector<RawMedia> m{};
};
NOMVEL_JSON_TYPE(RawSnapshot);

enum class SemanticWireError : std::uint8_t {
  TooLong,            // longer than 262,144 bytes, not parsed
  Malformed,          // not a well-formed reply: syntax, a type, an unknown or repeated key, an unknown word
  Version,            // a wire version other than 1
  Invocation,         // not the invocation asked for
  Generation,         // not the generation asked for
  TooManyNodes,       // more than 512 nodes
  Identity,           // nonce, runtime key, approval key, sample or media key fault
  ParentOrder,        // a parent index not before its child
  TooDeep,            // a node deeper than 32 levels
  TextOverLimit,      // a text over its limit, or the reply's texts over 131,072 bytes
  MalformedNode,      // a node, value, rectangle, form facts, completeness or media row that cannot be
  Assembly,           // the frame cannot be assembled
};

// What the reply must answer.
struct SemanticWireRequest {
  PageContextIdentity identity;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  bool link_queries = false;  // the command let link destinations keep their query and fragment
};

std::expected<SemanticFrame, SemanticWireError> read_semantic_wire(const SemanticWireRequest& request,
                                                                   std::string_view text);

// The checks of single fields that the reader shares with other readers of page records; refusal 10.
inline constexpr std::uint8_t kMalformedNodeCode = 10;
// The editable parent flag of a node's editable structure (none without one), checked against its role and its
// wire fill support (1..12, none when the node states none).
std::expected<std::optional<bool>, std::uint8_t> check_editable_structure(const std::optional<EditableStructure>& es,
                                                                          SemanticRole role,
                                                                          std::optional<std::uint8_t> fill_support);
std::expected<std::optional<FormFacts>, std::uint8_t> check_form_facts(std::optional<std::uint8_t> byte);
// The citable form of an address read from a page, or none when it has none.
std::optional<url::Url> citable_url_of_text(const std::optional<std::string>& text);
// The media rows of a reply against the nodes of its frame, named by their runtime keys; what is kept names them by
// ref, in the rows' order. 10 for more than 48 rows, a media node named twice, more than 8 or repeated related
// nodes, a row whose node does not suit its kind (an image row on no image, a record row on no list item or
// document) or a related node that is not a document, heading, paragraph, link or list item; 6 for a key that names
// no node. A row on a secret node, or on an image smaller than 64 x 48 (none for a page image), is dropped; secret
// related nodes are left out of the refs. One bad row refuses them all.
std::expected<std::vector<MediaEvidence>, std::uint8_t> check_media_rows(std::span<const RawMedia> rows,
                                                                         std::span<const SemanticNode> nodes);

}  // namespace nomvel::agentic::observation
