/*
 * Turns the JSON reply of a page into a checked semantic frame. The declarations decode the text
 * into raw records, and read_semantic_wire then compares the header with the request and passes
 * the nodes in order through read_wire_node, which validates, redacts and converts them. One read
 * state carries the seen keys and text totals from node to node. Refs are given out when the frame
 * is assembled, and media rows are resolved after that because they need them. The first failure
 * ends the read with an error and no partial frame.
 */
#include "nomvel/agentic/observation/semantic_wire_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <span>
#include <utility>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/run_approval_record.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::string_view kWireModule = "nomvel_agentic::observation";

// The completeness words in the order of `Completeness`; code 6 is set by the observation, never by the page.
constexpr std::array<std::string_view, kCompletenessCount> kWireCompletenessWords = {
    "node_limit",  "text_limit",     "field_limit",       "depth_limit", "inspection_limit",
    "wire_limit",  "",               "scope_boundary",    "unsupported_frame", "complete",
};
// WireWordCodec casts a word's place to the enumeration, so reordering or inserting here would
// silently change what a page's word means.
constexpr std::array<std::string_view, 8> kWireLandmarkWords = {
    "main", "navigation", "banner", "complementary", "contentinfo", "form", "search", "region",
};
constexpr std::array<std::string_view, 3> kWireSensitivityWords = {"public", "sensitive", "secret"};
constexpr std::array<std::string_view, 8> kWireMediaWords = {
    "image", "background", "poster", "svg", "canvas", "page_image", "graphic", "record",
};

struct WireRoleWords {
  std::array<std::string_view, kSemanticRoleCount> words{};
  // The role words are taken from semantic_role_name, so the wire uses the same names as that
  // function and needs no second list.
  WireRoleWords() {
    for (std::size_t i = 0; i < words.size(); ++i) {
      words[i] = agent_protocol::semantic_role_name(static_cast<SemanticRole>(i));
    }
  }
};
std::span<const std::string_view> wire_role_words() {
  // Built once on the first call and kept for the whole run, so the returned span stays valid.
  static const WireRoleWords table;
  return table.words;
}
std::span<const std::string_view> wire_completeness_words() { return kWireCompletenessWords; }
std::span<const std::string_view> wire_landmark_words() { return kWireLandmarkWords; }
std::span<const std::string_view> wire_sensitivity_words() { return kWireSensitivityWords; }
std::span<const std::string_view> wire_media_words() { return kWireMediaWords; }

// An enumeration carried as one of a closed list of words; its number is the word's place in the list.
template <class E, std::span<const std::string_view> (*Words)()>
struct WireWordCodec {
  static bool read(json::Reader& r, E& v) {
    std::string_view word;
    if (!r.read_string_view(word)) return false;
    const auto words = Words();
    for (std::size_t i = 0; i < words.size(); ++i) {
      // An entry without text is skipped, so a code can keep its place in the list without a page
      // being able to send it.
      if (!words[i].empty() && words[i] == word) {
        v = static_cast<E>(i);
        return true;
      }
    }
    return r.fail("unknown variant " + json::quoted(word));
  }
  // The value indexes the list unchecked, so it must be one that the list covers.
  static void write(json::Writer& w, E v) { w.string(Words()[static_cast<std::size_t>(v)]); }
  static json::TypeRef describe(json::Registry&) { return json::TypeRef::string(); }
};

// An optional key that, when present, must hold a value: the page writes no null except for `fc`.
template <class X, class Codec = json::ValueCodec<X>>
struct WirePresentCodec {
  static bool read(json::Reader& r, std::optional<X>& v) {
    // Null is refused so that an absent value has one spelling, which is leaving the key out.
    if (r.peek_null()) return r.invalid_type("a value");
    return Codec::read(r, v.emplace());
  }
  static void write(json::Writer& w, const std::optional<X>& v) {
    if (v) Codec::write(w, *v);
  }
  static json::TypeRef describe(json::Registry& reg) { return json::Registry::optional_of(Codec::describe(reg)); }
};

// [child count, child kinds, editable parent]
struct WireEditableCodec {
  static bool read(json::Reader& r, EditableStructure& v) {
    constexpr std::string_view expected = "an array of 3";
    if (!r.begin_array(expected)) return false;
    // The elements are read strictly in order, and the short-circuit stops at the first that is
    // missing or wrong. The argument true marks the first element.
    if (r.next_element(true) != json::Reader::Step::Item ||
        !json::ValueCodec<std::uint16_t>::read(r, v.child_count) ||
        r.next_element(false) != json::Reader::Step::Item ||
        !json::ValueCodec<std::uint8_t>::read(r, v.child_kinds) ||
        r.next_element(false) != json::Reader::Step::Item || !r.read_bool(v.editable_parent)) {
      // If the reader has already recorded an error, that one is kept. Otherwise the array simply
      // ended too soon and the length message applies.
      return r.failed() ? false : r.fail("invalid length, expected " + std::string(expected));
    }
    // A fourth element is refused, so the array holds exactly three.
    if (r.next_element(false) != json::Reader::Step::End) return r.failed() ? false : r.fail("trailing characters");
    r.leave();
    return true;
  }
  static void write(json::Writer& w, const EditableStructure& v) {
    w.begin_array();
    w.unsigned_integer(v.child_count);
    w.unsigned_integer(v.child_kinds);
    w.boolean(v.editable_parent);
    w.end_array();
  }
  static json::TypeRef describe(json::Registry& reg) { return reg.list_of(json::TypeRef::primitive("u16")); }
};

// [x, y]
struct WireOffsetCodec {
  static bool read(json::Reader& r, ScrollOffset& v) {
    // Reads into a local pair first, so the target is untouched when the array is malformed.
    std::array<std::int64_t, 2> xy{};
    if (!json::read_fixed_array(r, xy, "an array of length 2")) return false;
    v = ScrollOffset{.x = xy[0], .y = xy[1]};
    return true;
  }
  static void write(json::Writer& w, const ScrollOffset& v) {
    w.begin_array();
    w.signed_integer(v.x);
    w.signed_integer(v.y);
    w.end_array();
  }
  static json::TypeRef describe(json::Registry& reg) { return reg.list_of(json::TypeRef::primitive("i64")); }
};

using WireRoleCodec = WireWordCodec<SemanticRole, wire_role_words>;
using WireLandmarkCodec = WireWordCodec<LandmarkKind, wire_landmark_words>;
using WireSensitivityCodec = WireWordCodec<Sensitivity, wire_sensitivity_words>;
using WireMediaCodec = WireWordCodec<MediaKind, wire_media_words>;
using WireCompletenessCodec = WireWordCodec<Completeness, wire_completeness_words>;

template <class X>
using WirePresent = WirePresentCodec<X>;

}  // namespace

// The key "k" names the kind and the other key holds the content, as in
// {"k":"text","value":"abc"}. A redacted value has the tag alone.
NOMVEL_JSON_TYPE(RawValue) {
  static json::Fields<RawRedactedValue> redacted_fields = json::fields<RawRedactedValue>();
  static const auto& decl =
      json::tagged_union<RawValue>(kWireModule, "RawValue", {}, json::Tagging::internal("k"))
          .rename_all(json::Rename::SnakeCase)
          .variant<RawTextValue>("Text", {},
                                 json::fields<RawTextValue>().field("value", &RawTextValue::value, json::required))
          // A variant with a field table of its own, so that a key beside the tag is refused.
          .variant<RawRedactedValue>("Redacted", {}, redacted_fields)
          .variant<RawBooleanValue>(
              "Boolean", {}, json::fields<RawBooleanValue>().field("value", &RawBooleanValue::value, json::required))
          .variant<RawOrdinalValue>(
              "Ordinal", {}, json::fields<RawOrdinalValue>().field("value", &RawOrdinalValue::value, json::required))
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(RawRect) {
  static const auto& decl = json::record<RawRect>(kWireModule, "RawRect")
                                .field("x", &RawRect::x, json::required)
                                .field("y", &RawRect::y, json::required)
                                .field("w", &RawRect::w, json::required)
                                .field("h", &RawRect::h, json::required)
                                .build();
  return decl;
}

// Most optional keys go through WirePresentCodec and stay empty when absent; read_wire_node
// supplies the defaults, such as 0 for states and operations and Public for sensitivity. Only
// shape and number types are settled here. Ranges and the rules between keys are checked later.
NOMVEL_JSON_TYPE(RawNode) {
  static const auto& decl =
      json::record<RawNode>(kWireModule, "RawNode")
          .field("k", &RawNode::k, json::required)
          .codec_field<WirePresent<std::uint16_t>>("p", &RawNode::p, json::omit_when_none)
          .codec_field<WireRoleCodec>("r", &RawNode::r, json::required)
          .codec_field<WirePresentCodec<LandmarkKind, WireLandmarkCodec>>("lm", &RawNode::lm, json::omit_when_none)
          .codec_field<WirePresent<std::uint8_t>>("l", &RawNode::l, json::omit_when_none)
          .codec_field<WirePresent<std::string>>("n", &RawNode::n, json::omit_when_none)
          .codec_field<WirePresent<std::string>>("t", &RawNode::t, json::omit_when_none)
          .codec_field<WirePresent<RawValue>>("v", &RawNode::v, json::omit_when_none)
          .codec_field<WirePresent<std::string>>("u", &RawNode::u, json::omit_when_none)
          .codec_field<WirePresent<std::string>>("m", &RawNode::m, json::omit_when_none)
          .codec_field<WirePresent<std::uint8_t>>("s", &RawNode::s, json::omit_when_none)
          .codec_field<WirePresent<std::uint8_t>>("o", &RawNode::o, json::omit_when_none)
          .codec_field<WirePresent<std::uint8_t>>("ak", &RawNode::ak, json::omit_when_none)
          .codec_field<WirePresent<std::uint8_t>>("ff", &RawNode::ff, json::omit_when_none)
          .codec_field<WirePresent<std::uint8_t>>("fs", &RawNode::fs, json::omit_when_none)
          .codec_field<WirePresentCodec<EditableStructure, WireEditableCodec>>("es", &RawNode::es,
                                                                              json::omit_when_none)
          .field("fc", &RawNode::fc, json::omit_when_none)
          .codec_field<WirePresentCodec<Sensitivity, WireSensitivityCodec>>("q", &RawNode::q, json::omit_when_none)
          .codec_field<WirePresent<std::uint16_t>>("ai", &RawNode::ai, json::omit_when_none)
          .codec_field<WirePresent<RawRect>>("b", &RawNode::b, json::omit_when_none)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(RawMedia) {
  static const auto& decl = json::record<RawMedia>(kWireModule, "RawMedia")
                                .field("k", &RawMedia::k, json::required)
                                .codec_field<WireMediaCodec>("t", &RawMedia::t, json::required)
                                .field("r", &RawMedia::r, json::required)
                                .field("l", &RawMedia::l, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ScrollSample) {
  static const auto& decl =
      json::record<ScrollSample>(kWireModule, "ScrollSample")
          .field("a", &ScrollSample::action_number, json::required)
          .field("i", &ScrollSample::invocation, json::required)
          .field("g", &ScrollSample::generation, json::required)
          .field("t", &ScrollSample::target_key, json::required)
          .codec_field<WireOffsetCodec>("before", &ScrollSample::before, json::required)
          .codec_field<WireOffsetCodec>("after", &ScrollSample::after, json::required)
          .codec_field<WirePresent<bool>>("visible", &ScrollSample::visible, json::omit_when_none)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageDialogSample) {
  static const auto& decl = json::record<PageDialogSample>(kWireModule, "PageDialogSample")
                                .field("a", &PageDialogSample::action_number, json::required)
                                .field("i", &PageDialogSample::invocation, json::required)
                                .field("g", &PageDialogSample::generation, json::required)
                                .field("before", &PageDialogSample::before, json::required)
                                .field("after", &PageDialogSample::after, json::required)
                                .build();
  return decl;
}

// The header values are decoded here without being judged; read_semantic_wire compares them with
// the request before it looks at a node.
NOMVEL_JSON_TYPE(RawSnapshot) {
  static const auto& decl =
      json::record<RawSnapshot>(kWireModule, "RawSnapshot")
          .field("v", &RawSnapshot::v, json::required)
          .field("i", &RawSnapshot::i, json::required)
          .field("g", &RawSnapshot::g, json::required)
          .codec_field<WireCompletenessCodec>("c", &RawSnapshot::c, json::required)
          .codec_field<WirePresent<PageDialogSample>>("u", &RawSnapshot::u, json::omit_when_none)
          .codec_field<WirePresent<ScrollSample>>("j", &RawSnapshot::j, json::omit_when_none)
          .codec_field<WirePresent<std::string>>("ap", &RawSnapshot::ap, json::omit_when_none)
          .field("n", &RawSnapshot::n, json::required)
          .field("m", &RawSnapshot::m, json::omit_when_empty)
          .build();
  return decl;
}

namespace {

using WireFault = SemanticWireError;

// The operations each role may carry.
constexpr std::uint8_t wire_role_operations(SemanticRole role) {
  switch (role) {
    case SemanticRole::Group:
    case SemanticRole::Document:
    case SemanticRole::Landmark:
    case SemanticRole::List:
    case SemanticRole::Table:
      return kOpScroll;
    case SemanticRole::Link:
    case SemanticRole::Checkbox:
    case SemanticRole::Radio:
    case SemanticRole::Option:
    case SemanticRole::Slider:
    case SemanticRole::Tab:
    case SemanticRole::MenuItem:
      return kOpClick | kOpPress;
    // Scroll is listed for buttons, but wire_node_shape_holds accepts it only together with
    // activation code 6.
    case SemanticRole::Button:
      return kOpClick | kOpPress | kOpScroll;
    case SemanticRole::Textbox:
    case SemanticRole::Password:
    case SemanticRole::Searchbox:
    case SemanticRole::Spinbutton:
      return kOpClick | kOpFill | kOpPress;
    case SemanticRole::Combobox:
      return kOpClick | kOpFill | kOpSelect | kOpPress;
    case SemanticRole::Listbox:
      return kOpSelect | kOpPress | kOpScroll;
    case SemanticRole::ListItem:
    case SemanticRole::Row:
    case SemanticRole::Cell:
      return kOpClick;
    // Roles not listed, such as headings, paragraphs and images, may carry no operation at all.
    default:
      return 0;
  }
}

// Password and Spinbutton may carry the fill operation but are not in this set, so a node of
// either role must not send a fill code or an editable structure.
bool wire_is_fill_role(SemanticRole role) {
  return role == SemanticRole::Textbox || role == SemanticRole::Searchbox || role == SemanticRole::Combobox;
}

bool wire_value_role_allows(const RawValue& value, SemanticRole role) {
  using R = SemanticRole;
  // The cases are the places of the alternatives in RawValue: text, redacted, boolean, and ordinal
  // as the default. Changing their order would apply these role rules to the wrong kind.
  switch (value.index()) {
    case 0:
      return role == R::Textbox || role == R::Password || role == R::Searchbox || role == R::Combobox ||
             role == R::Spinbutton;
    case 1:
      return true;
    case 2:
      return role == R::Checkbox || role == R::Radio;
    default:
      return role == R::Combobox || role == R::Listbox || role == R::Option || role == R::Slider ||
             role == R::Progress;
  }
}

// The role and fill shape of one node (code 10 on any failure).
bool wire_node_shape_holds(const RawNode& raw) {
  const std::uint8_t states = raw.s.value_or(0);
  const std::uint8_t ops = raw.o.value_or(0);
  // Comparing the two truths demands a level on every heading and forbids it on any other role.
  if ((raw.r == SemanticRole::Heading) != raw.l.has_value()) return false;
  if (raw.l && (*raw.l < 1 || *raw.l > 6)) return false;
  if (raw.lm && raw.r != SemanticRole::Landmark) return false;
  // This leaves seven bits for states and five for operations.
  if (states >= 128 || ops >= 32) return false;
  // A disabled node must not offer any operation.
  if ((states & kStateDisabled) != 0 && ops != 0) return false;
  // Any bit left after masking out the role's own operations is a refusal. A link sending click
  // and fill keeps the fill bit and fails.
  if ((ops & ~wire_role_operations(raw.r)) != 0) return false;
  // An absent activation code differs from 6 as well, so it is refused too.
  if (raw.r == SemanticRole::Button && (ops & kOpScroll) != 0 && raw.ak != std::uint8_t{6}) return false;
  if (raw.fs) {
    if (*raw.fs < 1 || *raw.fs > 12 || !wire_is_fill_role(raw.r)) return false;
    // Fill code 1 and the fill operation must come together: either one without the other is
    // refused.
    if (((ops & kOpFill) != 0) != (*raw.fs == 1)) return false;
  }
  return check_editable_structure(raw.es, raw.r, raw.fs).has_value();
}

// The reply-wide text counts: what the page sent, and what the frame keeps.
struct WireTextCounts {
  // The raw total counts names, texts, addresses and text values as sent, before redaction. The
  // kept total counts what ends up in the frame, where addresses are measured in their parsed
  // form.
  std::uint64_t raw = 0;
  std::uint32_t kept = 0;
};

// Checks the text's own limit first and then the running total, both in bytes. An absent text
// costs nothing.
bool wire_count_raw(WireTextCounts& counts, const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return true;
  if (text->size() > limit) return false;
  counts.raw += text->size();
  return counts.raw <= kMaxSnapshotTextBytes;
}

bool wire_count_kept(WireTextCounts& counts, std::size_t bytes) {
  // Comparing against the remaining room avoids an addition that could wrap. The snapshot's text
  // limit is applied to this total later, in assemble_semantic_frame.
  if (bytes > UINT32_MAX - counts.kept) return false;
  counts.kept += static_cast<std::uint32_t>(bytes);
  return true;
}

bool wire_mentions_private_key(const std::optional<std::string>& text) {
  return text && core::contains_private_key_block(*text);
}

// The runtime keys seen in one reply: open addressing over twice the node ceiling, in one allocation (a key is never
// 0, which marks a free slot).
class WireKeySet {
 public:
  WireKeySet() : slots_(kSlots, 0) {}
  // False when the key was already there.
  bool insert(std::uint64_t key) {
    // The multiplication spreads nearby keys apart and the shift keeps the top ten bits, giving a
    // start from 0 to 1023. The mask works as a wrap-around only while kSlots is a power of two.
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 54) & (kSlots - 1);
    // The probe ends because a reply has at most kMaxSnapshotNodes keys and the table twice as
    // many slots, so a free one remains.
    while (slots_[at] != 0) {
      if (slots_[at] == key) return false;
      at = (at + 1) & (kSlots - 1);
    }
    slots_[at] = key;
    return true;
  }

 private:
  static constexpr std::size_t kSlots = 2 * kMaxSnapshotNodes;
  std::vector<std::uint64_t> slots_;
};

// One of these lives for one reply and is passed to each node in turn. It refers to the caller's
// request, which must outlive it, and the nonce must be set before the first node is read.
struct WireReadState {
  const SemanticWireRequest& request;
  std::optional<std::array<std::uint8_t, 16>> nonce;
  WireKeySet runtime_keys;
  // The extra bit lets an approval key serve directly as the index. Bit 0 stays unused because
  // keys start at 1.
  std::bitset<kMaxApprovalKey + 1> approval_keys;
  WireTextCounts counts;
};

// One node, by the steps of the reader, into `out`.
std::expected<void, WireFault> read_wire_node(WireReadState& state, std::vector<SemanticNode>& nodes,
                                              RawNode& raw) {
  const std::size_t index = nodes.size();
  // Zero must be refused before the insert, since the key set uses it to mark a free slot. A
  // repeated key would make lookups by key ambiguous.
  if (raw.k == 0 || !state.runtime_keys.insert(raw.k)) return std::unexpected(WireFault::Identity);

  std::uint8_t depth = 0;
  if (raw.p) {
    // Index is the place this node is about to take, so a parent must already have been read. The
    // node at index 3 may name 0, 1 or 2, which rules out itself, later nodes and therefore
    // cycles.
    if (*raw.p >= index) return std::unexpected(WireFault::ParentOrder);
    const std::uint8_t parent_depth = nodes[*raw.p].depth;
    if (parent_depth >= kMaxNodeDepth) return std::unexpected(WireFault::TooDeep);
    depth = static_cast<std::uint8_t>(parent_depth + 1);
  }

  if (!wire_node_shape_holds(raw)) return std::unexpected(WireFault::MalformedNode);

  // Lengths are checked before characters, so the scan below runs on texts within their limits.
  if (!wire_count_raw(state.counts, raw.n, kMaxNodeNameBytes) ||
      !wire_count_raw(state.counts, raw.t, kMaxNodeTextBytes) ||
      !wire_count_raw(state.counts, raw.u, kMaxWireAddressBytes) ||
      !wire_count_raw(state.counts, raw.m, kMaxWireAddressBytes)) {
    return std::unexpected(WireFault::TextOverLimit);
  }
  // These are single-line texts, so tabs and line feeds are refused. A text value may contain
  // them, as the true passed further down shows.
  for (const auto* text : {&raw.n, &raw.t, &raw.u, &raw.m}) {
    if (*text && !is_visible_text(**text, false)) return std::unexpected(WireFault::MalformedNode);
  }
  if ((raw.u && raw.r != SemanticRole::Link) || (raw.m && raw.r != SemanticRole::Image)) {
    return std::unexpected(WireFault::MalformedNode);
  }

  NodeValue value = NoValue{};
  bool value_redacted = false;
  if (raw.v) {
    if (!wire_value_role_allows(*raw.v, raw.r)) return std::unexpected(WireFault::MalformedNode);
    if (auto* text = std::get_if<RawTextValue>(&*raw.v)) {
      // Same two limits as wire_count_raw, written out because this string is not optional.
      if (text->value.size() > kMaxNodeTextBytes) return std::unexpected(WireFault::TextOverLimit);
      state.counts.raw += text->value.size();
      if (state.counts.raw > kMaxSnapshotTextBytes) return std::unexpected(WireFault::TextOverLimit);
      if (!is_visible_text(text->value, true)) return std::unexpected(WireFault::MalformedNode);
      // The content of a password field, or any value with a private key block, is replaced before
      // it reaches the node.
      if (raw.r == SemanticRole::Password || core::contains_private_key_block(text->value)) {
        value = RedactedValue{};
      } else {
        value = std::move(text->value);
      }
    } else if (std::holds_alternative<RawRedactedValue>(*raw.v)) {
      value = RedactedValue{};
    } else if (auto* flag = std::get_if<RawBooleanValue>(&*raw.v)) {
      value = flag->value;
    } else {
      value = std::get<RawOrdinalValue>(*raw.v).value;
    }
    value_redacted = std::holds_alternative<RedactedValue>(value);
  }

  const Sensitivity wire_sensitivity = raw.q.value_or(Sensitivity::Public);
  // Starts from what the page declared and can only be raised to Secret below, so the page cannot
  // lower what the reader finds.
  Sensitivity sensitivity = wire_sensitivity;
  const bool name_has_key = wire_mentions_private_key(raw.n);
  const bool labelled_field = raw.r == SemanticRole::Textbox || raw.r == SemanticRole::Searchbox ||
                              raw.r == SemanticRole::Combobox || raw.r == SemanticRole::Spinbutton;
  // A redacted value of any origin makes the whole node secret, as do the password role, a key in
  // the name, and a credential label on a field that takes text. An ordinary field whose name
  // mentions no credential keeps the page's own setting.
  if (value_redacted || raw.r == SemanticRole::Password || name_has_key ||
      (labelled_field && raw.n && mentions_credential_label(*raw.n))) {
    sensitivity = Sensitivity::Secret;
  }

  SemanticNode node;
  node.name = std::move(raw.n);
  node.text = std::move(raw.t);
  if (wire_mentions_private_key(node.text)) {
    node.text = std::string(kRedactedText);
    sensitivity = Sensitivity::Secret;
  }
  // The name is hidden only if it holds a key or the page itself declared the node secret. A
  // password field found by its role keeps its label, so the reader of the frame can still tell
  // what the field is.
  const bool name_redacted = node.name && (name_has_key || wire_sensitivity == Sensitivity::Secret);
  if (name_redacted) node.name = std::string(kRedactedText);
  const bool secret = sensitivity == Sensitivity::Secret;
  if (secret) {
    // A secret node keeps no value of any kind, not only its text.
    if (!std::holds_alternative<NoValue>(value)) value = RedactedValue{};
    if (node.text) node.text = std::string(kRedactedText);
  }
  // A password field shows a redacted value even if the page sent none, so the frame does not
  // reveal whether one was sent.
  if (raw.r == SemanticRole::Password && std::holds_alternative<NoValue>(value)) value = RedactedValue{};

  // Nodes marked Sensitive or Secret lose both addresses. The test comes after all the steps that
  // can raise the sensitivity.
  if (sensitivity == Sensitivity::Public) {
    // Without the link-query flag the page must not send a query or a fragment; one that slips through is dropped
    // rather than shown.
    const auto keeps = [&](const std::optional<std::string>& address) {
      return address && (state.request.link_queries || address->find_first_of("?#") == std::string::npos);
    };
    if (keeps(raw.u)) node.destination = citable_url_of_text(raw.u);
    if (keeps(raw.m)) node.image_source = citable_url_of_text(raw.m);
  }

  // Redaction placeholders are not counted, since they stand in for page text that was dropped.
  // Secret nodes hold no string value by now, so the last test applies to the others.
  if ((node.destination && !wire_count_kept(state.counts, node.destination->href().size())) ||
      (node.image_source && !wire_count_kept(state.counts, node.image_source->href().size())) ||
      (node.name && !name_redacted && !wire_count_kept(state.counts, node.name->size())) ||
      (node.text && !secret && !wire_count_kept(state.counts, node.text->size())) ||
      (std::holds_alternative<std::string>(value) &&
       !wire_count_kept(state.counts, std::get<std::string>(value).size()))) {
    return std::unexpected(WireFault::TextOverLimit);
  }

  if (raw.b) {
    const RawRect& b = *raw.b;
    // The limits are inclusive, and x and y may be negative for nodes that lie above or left of
    // the origin.
    if (b.x < -kMaxRectExtent || b.x > kMaxRectExtent || b.y < -kMaxRectExtent || b.y > kMaxRectExtent ||
        b.w > kMaxRectExtent || b.h > kMaxRectExtent) {
      return std::unexpected(WireFault::MalformedNode);
    }
    node.rect = NodeRect{.x = b.x, .y = b.y, .w = b.w, .h = b.h};
  }

  if (raw.ai) {
    // An approval key needs a nonce in the reply's header and may be used by one node only. The
    // range test has to precede test(), which throws for an index beyond the bitset.
    if (!state.nonce || *raw.ai < 1 || *raw.ai > kMaxApprovalKey || state.approval_keys.test(*raw.ai)) {
      return std::unexpected(WireFault::Identity);
    }
    state.approval_keys.set(*raw.ai);
    node.approval = NodeApproval{.nonce = *state.nonce, .key = *raw.ai};
  }

  // Zero is refused on the wire because it stands for an absent code when the field is filled in
  // below.
  if (raw.ak && (*raw.ak < 1 || *raw.ak > 6)) return std::unexpected(WireFault::MalformedNode);
  auto form_facts = check_form_facts(raw.ff);
  if (!form_facts) return std::unexpected(WireFault::MalformedNode);

  // All checks have passed at this point. The node's ref is left for assemble_semantic_frame,
  // which numbers the nodes by their order.
  node.value = std::move(value);
  node.runtime_key = raw.k;
  node.parent = raw.p;
  node.editable = raw.es;
  node.heading_level = raw.l;
  node.source = kNodeSourcePage;
  node.form_facts = *form_facts;
  node.field_complete = raw.fc;
  node.sensitivity = sensitivity;
  node.native_activation = static_cast<NativeActivation>(raw.ak.value_or(0));
  node.landmark = raw.lm.value_or(LandmarkKind::None);
  // Wire codes start at 1 and the enumeration at 0, so code 1 becomes 0. The range 1 to 12 was
  // checked in wire_node_shape_holds, and an absent code gets its own value.
  node.fill_support = raw.fs ? static_cast<FillSupport>(*raw.fs - 1) : kFillSupportNone;
  node.role = raw.r;
  node.depth = depth;
  node.states = raw.s.value_or(0);
  node.operations = raw.o.value_or(0);
  nodes.push_back(std::move(node));
  return {};
}

bool wire_keys_are_distinct_and_set(const std::vector<std::uint64_t>& keys) {
  // The size limit comes first because the comparison below is pairwise. An empty list passes.
  if (keys.size() > kMaxDialogKeys) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == 0) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[j] == keys[i]) return false;
    }
  }
  return true;
}

bool wire_offset_holds(const ScrollOffset& offset) {
  return offset.x >= -kMaxScrollOffset && offset.x <= kMaxScrollOffset && offset.y >= -kMaxScrollOffset &&
         offset.y <= kMaxScrollOffset;
}

}  // namespace

// Checks that the reported children agree with the node's fill code and returns the
// editable-parent flag. An absent structure is a success holding nothing, not an error.
std::expected<std::optional<bool>, std::uint8_t> check_editable_structure(const std::optional<EditableStructure>& es,
                                                                          SemanticRole role,
                                                                          std::optional<std::uint8_t> fill_support) {
  if (!es) return std::nullopt;
  const auto refused = std::unexpected(kMalformedNodeCode);
  // Allows at most 129 children and three bits of child kinds.
  if (!wire_is_fill_role(role) || es->child_count >= 130 || es->child_kinds >= 8) return refused;
  // No children means no kinds, and the reverse.
  if ((es->child_count == 0) != (es->child_kinds == 0)) return refused;
  // Each kind that is set needs at least one child, so two kinds with a single child are refused.
  if (es->child_count < std::popcount(es->child_kinds)) return refused;
  bool fits = false;
  // The structure has to bear out the code: 1 needs at most 128 children and none of the other
  // kind, while 6 needs exactly 129. An absent code becomes 0 and, like the unlisted codes, is
  // refused when a structure is present.
  switch (fill_support.value_or(0)) {
    case 1:
      fits = es->child_count <= 128 && (es->child_kinds & kChildKindOther) == 0;
      break;
    case 5:
      fits = es->editable_parent;
      break;
    case 6:
      fits = es->child_count == 129;
      break;
    case 7:
      fits = (es->child_kinds & kChildKindElement) != 0;
      break;
    case 8:
      fits = (es->child_kinds & kChildKindOther) != 0;
      break;
    case 10:
    case 11:
      fits = true;
      break;
    default:
      fits = false;
  }
  if (!fits) return refused;
  return es->editable_parent;
}

std::expected<std::optional<FormFacts>, std::uint8_t> check_form_facts(std::optional<std::uint8_t> byte) {
  if (!byte) return std::nullopt;
  // The low two bits hold the method plus one, so they must not both be clear. The byte 13 is 8 +
  // 4 + 1: a search form, a same-origin action and method 0. The byte 4 is refused.
  if (*byte > 15 || (*byte & 3) == 0) return std::unexpected(kMalformedNodeCode);
  return FormFacts{.same_origin_action = (*byte & 4) != 0,
                   .search_form = (*byte & 8) != 0,
                   .method = static_cast<FormMethod>((*byte & 3) - 1)};
}

std::optional<url::Url> citable_url_of_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return to_citable_url(*text);
}

// Resolves the runtime keys in the rows to refs, so the nodes must already be numbered. Malformed
// rows fail the whole list, while rows that are valid but secret or too small are left out, so the
// result may be shorter than the input.
std::expected<std::vector<MediaEvidence>, std::uint8_t> check_media_rows(std::span<const RawMedia> rows,
                                                                         std::span<const SemanticNode> nodes) {
  constexpr std::uint8_t kUnknownKey = 6;
  const auto refused = std::unexpected(kMalformedNodeCode);
  if (rows.size() > kMaxMediaRows) return refused;
  const auto node_of = [&](std::uint64_t key) -> const SemanticNode* {
    for (const SemanticNode& node : nodes) {
      if (node.runtime_key == key) return &node;
    }
    return nullptr;
  };
  std::vector<MediaEvidence> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RawMedia& row = rows[i];
    // One row per node: a second row with the same key is refused even if it is of another kind.
    for (std::size_t j = 0; j < i; ++j) {
      if (rows[j].k == row.k) return refused;
    }
    const SemanticNode* image = node_of(row.k);
    if (image == nullptr) return std::unexpected(kUnknownKey);
    if (row.r.size() > kMaxMediaRelatedRefs) return refused;
    // Records belong to list items or documents, and the other media kinds to image nodes.
    if (row.t == MediaKind::Record ? image->role != SemanticRole::ListItem && image->role != SemanticRole::Document
                                   : image->role != SemanticRole::Image) {
      return refused;
    }
    MediaEvidence evidence{.related_refs = {}, .image_ref = image->ref, .loaded = row.l, .kind = row.t};
    for (std::size_t j = 0; j < row.r.size(); ++j) {
      // Searches the keys before position j, so a related key listed twice in a row is refused.
      if (std::find(row.r.begin(), row.r.begin() + static_cast<std::ptrdiff_t>(j), row.r[j]) !=
          row.r.begin() + static_cast<std::ptrdiff_t>(j)) {
        return refused;
      }
      const SemanticNode* related = node_of(row.r[j]);
      if (related == nullptr) return std::unexpected(kUnknownKey);
      const SemanticRole role = related->role;
      if (role != SemanticRole::Document && role != SemanticRole::Heading && role != SemanticRole::Paragraph &&
          role != SemanticRole::Link && role != SemanticRole::ListItem) {
        return refused;
      }
      // A secret related node is dropped quietly and the row itself stays.
      if (related->sensitivity != Sensitivity::Secret) evidence.related_refs.push_back(related->ref);
    }
    // The smallest size kept is 64 by 48, so 63 by 48 is dropped. A node without a rectangle also
    // fails, but a page image is exempt from the size test.
    const bool big_enough = image->rect && image->rect->w > 63 && image->rect->h > 47;
    if (image->sensitivity != Sensitivity::Secret && (row.t == MediaKind::PageImage || big_enough)) {
      kept.push_back(std::move(evidence));
    }
  }
  return kept;
}

std::expected<SemanticFrame, SemanticWireError> read_semantic_wire(const SemanticWireRequest& request,
                                                                   std::string_view text) {
  // The size is checked before parsing, so an oversized reply costs no decoding.
  if (text.size() > kMaxSemanticWireBytes) return std::unexpected(WireFault::TooLong);
  auto parsed = json::read<RawSnapshot>(text, json::work_conventions);
  if (!parsed) return std::unexpected(WireFault::Malformed);
  RawSnapshot& raw = *parsed;

  if (raw.v != 1) return std::unexpected(WireFault::Version);
  // A reply made for another invocation or generation is refused, so an old answer cannot be taken
  // for the current one.
  if (raw.i != request.invocation) return std::unexpected(WireFault::Invocation);
  if (raw.g != request.generation) return std::unexpected(WireFault::Generation);
  // This must precede reading the nodes, since the key set relies on the ceiling to have free
  // slots.
  if (raw.n.size() > kMaxSnapshotNodes) return std::unexpected(WireFault::TooManyNodes);

  WireReadState state{.request = request, .nonce = std::nullopt, .runtime_keys = {}, .approval_keys = {},
                      .counts = {}};
  if (raw.ap) {
    state.nonce = parse_approval_nonce(*raw.ap);
    if (!state.nonce) return std::unexpected(WireFault::Identity);
  }

  std::vector<SemanticNode> nodes;
  nodes.reserve(raw.n.size());
  bool any_incomplete = false;
  bool any_complete = false;
  for (RawNode& node : raw.n) {
    // The flag has three states. When it is absent it equals neither false nor true, so such a
    // node affects neither result.
    any_incomplete = any_incomplete || node.fc == false;
    any_complete = any_complete || node.fc == true;
    if (auto read = read_wire_node(state, nodes, node); !read) return std::unexpected(read.error());
  }

  // The reply's overall word must agree with its nodes. Complete contradicts an incomplete field,
  // and TruncatedField contradicts nodes that report complete fields and no incomplete one; with
  // no flags at all it passes.
  if (raw.c == Completeness::Complete && any_incomplete) return std::unexpected(WireFault::MalformedNode);
  if (raw.c == Completeness::TruncatedField && any_complete && !any_incomplete) {
    return std::unexpected(WireFault::MalformedNode);
  }

  if (raw.u) {
    const PageDialogSample& sample = *raw.u;
    // The sample's numbers only have to be set here; they are not compared with the request.
    if (sample.action_number == 0 || sample.invocation == 0 || sample.generation == 0 ||
        !wire_keys_are_distinct_and_set(sample.before) || !wire_keys_are_distinct_and_set(sample.after)) {
      return std::unexpected(WireFault::Identity);
    }
  }

  // The nodes are moved into the frame and get their refs here, so later steps must use
  // frame->nodes. The kept text total is passed along for the budget check.
  auto frame = assemble_semantic_frame(raw.i, request.identity, raw.g, raw.c, std::move(nodes), state.counts.kept);
  if (!frame) return std::unexpected(WireFault::Assembly);

  if (raw.j) {
    const ScrollSample& sample = *raw.j;
    if (sample.action_number == 0 || sample.invocation == 0 || sample.generation == 0 || sample.target_key == 0 ||
        !wire_offset_holds(sample.before) || !wire_offset_holds(sample.after)) {
      return std::unexpected(WireFault::Identity);
    }
  }

  auto media = check_media_rows(raw.m, frame->nodes);
  // The codes returned by check_media_rows are numbered like SemanticWireError, so this cast
  // depends on the two staying in step.
  if (!media) return std::unexpected(static_cast<SemanticWireError>(media.error()));
  frame->media = std::move(*media);
  // The samples are attached last, after their checks, because assembling leaves both fields
  // empty.
  frame->dialog_sample = std::move(raw.u);
  frame->scroll_sample = std::move(raw.j);
  return std::move(*frame);
}

}  // namespace nomvel::agentic::observation
