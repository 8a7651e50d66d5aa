#include "nomvel/agentic/agent_protocol/observation_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <variant>

#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

namespace obs = observation;

constexpr std::array<std::string_view, obs::kSemanticRoleCount> kRoleNames = {
    "group",    "document", "landmark", "heading",   "paragraph", "link",      "button",    "textbox",
    "password", "searchbox", "checkbox", "radio",    "combobox",  "listbox",   "option",    "spinbutton",
    "slider",   "tab",      "menu_item", "dialog",   "list",      "list_item", "table",     "row",
    "cell_header", "cell",  "image",    "progress",  "status",    "frame_boundary",
};

constexpr std::array<std::string_view, 8> kLandmarkNames = {
    "main", "navigation", "banner", "complementary", "contentinfo", "form", "search", "region",
};

constexpr std::array<std::string_view, 3> kTrustNames = {"same", "cross_isolated", "unsupported"};
constexpr std::array<std::string_view, 7> kStateWords = {"checked", "selected", "expanded", "disabled",
                                                         "required", "invalid",  "focused"};
constexpr std::array<std::string_view, 5> kOperationWords = {"click", "fill", "select", "press", "scroll"};
constexpr std::array<std::string_view, 4> kDeferredReasons = {"outside_scope", "frame_budget", "node_budget",
                                                              "text_budget"};
constexpr std::array<std::string_view, 3> kUnsupportedReasons = {"platform_isolation", "policy_blocked",
                                                                 "runtime_unavailable"};

constexpr std::uint32_t kFormatVersion = 3;
constexpr std::size_t kMaxRenderedFrames = 255;

template <std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, std::size_t index) {
  return index < N ? names[index] : std::string_view{};
}

std::unexpected<ObservationTextError> refuse(ObservationTextError error) { return std::unexpected(error); }

#define NOMVEL_TRY_WRITE(expression)              \
  do {                                            \
    if (const auto written = (expression); !written) return written; \
  } while (false)

// " states=" / " ops=" and the words of the set bits, joined by ",".
template <std::size_t N>
WriteResult write_bit_words(BoundedTextBuffer& buffer, std::string_view attribute, std::uint8_t bits,
                            const std::array<std::string_view, N>& words) {
  bool first = true;
  for (std::size_t bit = 0; bit < N; ++bit) {
    if ((bits & (1u << bit)) == 0) continue;
    NOMVEL_TRY_WRITE(buffer.write(first ? attribute : std::string_view(",")));
    NOMVEL_TRY_WRITE(buffer.write(words[bit]));
    first = false;
  }
  return {};
}

WriteResult write_ref(BoundedTextBuffer& buffer, std::uint16_t ref) {
  NOMVEL_TRY_WRITE(buffer.write("@a"));
  return buffer.write_decimal(ref);
}

const obs::FrameLink* find_frame_link(const obs::SemanticSnapshot& snapshot, const obs::SemanticFrame& frame,
                                      std::uint16_t ref) {
  const auto found = std::ranges::find_if(snapshot.frame_links, [&](const obs::FrameLink& link) {
    return link.host_frame_number == frame.identity.frame_number && link.host_ref == ref;
  });
  return found == snapshot.frame_links.end() ? nullptr : &*found;
}

// The 1-based place of the frame with that number among the snapshot's frames, or none.
std::optional<std::size_t> frame_place(const obs::SemanticSnapshot& snapshot, std::uint64_t frame_number) {
  for (std::size_t i = 0; i < snapshot.frames.size(); ++i) {
    if (snapshot.frames[i].identity.frame_number == frame_number) return i + 1;
  }
  return std::nullopt;
}

// Every refusal with `Inconsistent` that the snapshot and its folds allow, before a byte is written; the node count
// of the header on success.
std::expected<std::uint16_t, ObservationTextError> check_consistency(const obs::SemanticSnapshot& snapshot,
                                                                     std::span<const FrameOptionFold> folds) {
  if (folds.size() != snapshot.frames.size() || snapshot.frames.size() > kMaxRenderedFrames) {
    return refuse(ObservationTextError::Inconsistent);
  }
  std::uint32_t visible = 0;
  for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
    const obs::SemanticFrame& frame = snapshot.frames[f];
    const FrameOptionFold& fold = folds[f];
    const std::size_t count = frame.nodes.size();
    if (fold.folded.size() != count || fold.option_counts.size() != count || fold.selected.size() != count) {
      return refuse(ObservationTextError::Inconsistent);
    }
    for (std::size_t n = 0; n < count; ++n) {
      const obs::SemanticNode& node = frame.nodes[n];
      if (node.parent && *node.parent >= count) return refuse(ObservationTextError::Inconsistent);
      if (fold.selected[n] && *fold.selected[n] >= count) return refuse(ObservationTextError::Inconsistent);
      if (node.role != obs::SemanticRole::FrameBoundary) continue;
      const obs::FrameLink* link = find_frame_link(snapshot, frame, node.ref);
      if (link == nullptr) return refuse(ObservationTextError::Inconsistent);
      if (const auto* observed = std::get_if<obs::FrameObserved>(&link->outcome);
          observed && !frame_place(snapshot, observed->child_frame_number)) {
        return refuse(ObservationTextError::Inconsistent);
      }
    }
    visible += fold.visible_count;
    if (visible > std::numeric_limits<std::uint16_t>::max()) return refuse(ObservationTextError::Inconsistent);
  }
  return static_cast<std::uint16_t>(visible);
}

WriteResult write_frame_note(BoundedTextBuffer& buffer, const obs::SemanticSnapshot& snapshot,
                             const obs::FrameLink& link) {
  NOMVEL_TRY_WRITE(buffer.write(" frame="));
  if (const auto* observed = std::get_if<obs::FrameObserved>(&link.outcome)) {
    NOMVEL_TRY_WRITE(buffer.write("observed:f"));
    NOMVEL_TRY_WRITE(buffer.write_decimal(*frame_place(snapshot, observed->child_frame_number)));
    NOMVEL_TRY_WRITE(buffer.write(":"));
    return buffer.write(page_trust_name(observed->child_trust));
  }
  if (const auto* deferred = std::get_if<obs::FrameDeferred>(&link.outcome)) {
    NOMVEL_TRY_WRITE(buffer.write("deferred:"));
    return buffer.write(name_in(kDeferredReasons, static_cast<std::size_t>(deferred->reason)));
  }
  NOMVEL_TRY_WRITE(buffer.write("unsupported:"));
  return buffer.write(
      name_in(kUnsupportedReasons, static_cast<std::size_t>(std::get<obs::FrameUnsupported>(link.outcome).reason)));
}

WriteResult write_folded_options(BoundedTextBuffer& buffer, const obs::SemanticFrame& frame,
                                 const FrameOptionFold& fold, std::size_t n) {
  if (fold.option_counts[n] == 0) return {};
  NOMVEL_TRY_WRITE(buffer.write(" options="));
  NOMVEL_TRY_WRITE(buffer.write_decimal(fold.option_counts[n]));
  NOMVEL_TRY_WRITE(buffer.write(" option_refs=locate"));
  if (!fold.selected[n]) return {};
  const obs::SemanticNode& option = frame.nodes[*fold.selected[n]];
  NOMVEL_TRY_WRITE(buffer.write(" selected="));
  if (option.sensitivity == obs::Sensitivity::Secret) return buffer.write(obs::redacted_text());
  if (option.name) return write_escaped_prompt_text(buffer, *option.name);
  if (option.text) return write_escaped_prompt_text(buffer, *option.text);
  return buffer.write("-");
}

WriteResult write_node_line(BoundedTextBuffer& buffer, const obs::SemanticSnapshot& snapshot,
                            const obs::SemanticFrame& frame, const FrameOptionFold& fold, std::size_t n) {
  const obs::SemanticNode& node = frame.nodes[n];
  NOMVEL_TRY_WRITE(buffer.write("N "));
  NOMVEL_TRY_WRITE(write_ref(buffer, node.ref));
  NOMVEL_TRY_WRITE(buffer.write(" p="));
  NOMVEL_TRY_WRITE(node.parent ? write_ref(buffer, frame.nodes[*node.parent].ref) : buffer.write("-"));
  NOMVEL_TRY_WRITE(buffer.write(" r="));
  NOMVEL_TRY_WRITE(buffer.write(semantic_role_name(node.role)));
  if (node.sensitivity != obs::Sensitivity::Public) {
    NOMVEL_TRY_WRITE(buffer.write(node.sensitivity == obs::Sensitivity::Secret ? " q=secret" : " q=sensitive"));
  }
  if (node.source != obs::kNodeSourcePage) NOMVEL_TRY_WRITE(buffer.write(" src=browser"));
  if (node.heading_level) {
    NOMVEL_TRY_WRITE(buffer.write(" level="));
    NOMVEL_TRY_WRITE(buffer.write_decimal(*node.heading_level));
  }
  if (node.landmark != obs::LandmarkKind::None) {
    NOMVEL_TRY_WRITE(buffer.write(" landmark="));
    NOMVEL_TRY_WRITE(buffer.write(landmark_kind_name(node.landmark)));
  }
  if (node.destination) {
    NOMVEL_TRY_WRITE(buffer.write(" destination="));
    NOMVEL_TRY_WRITE(write_escaped_prompt_text(buffer, node.destination->href()));
  }
  // The flag only: an image address is never shown.
  if (node.image_source) NOMVEL_TRY_WRITE(buffer.write(" image_source_available=true"));
  NOMVEL_TRY_WRITE(write_node_disclosure(buffer, node));
  NOMVEL_TRY_WRITE(write_node_states(buffer, node.states));
  NOMVEL_TRY_WRITE(write_allowed_ops(buffer, node.operations));
  if (node.name) {
    NOMVEL_TRY_WRITE(buffer.write(" name="));
    NOMVEL_TRY_WRITE(write_escaped_prompt_text(buffer, *node.name));
  }
  if (node.text) {
    NOMVEL_TRY_WRITE(buffer.write(" text="));
    NOMVEL_TRY_WRITE(write_escaped_prompt_text(buffer, *node.text));
  }
  if (!std::holds_alternative<obs::NoValue>(node.value)) {
    NOMVEL_TRY_WRITE(buffer.write(" value="));
    NOMVEL_TRY_WRITE(write_raw_value(buffer, node.value));
  }
  NOMVEL_TRY_WRITE(write_folded_options(buffer, frame, fold, n));
  if (node.role == obs::SemanticRole::FrameBoundary) {
    NOMVEL_TRY_WRITE(write_frame_note(buffer, snapshot, *find_frame_link(snapshot, frame, node.ref)));
  }
  return buffer.write("\n");
}

}  // namespace

WriteResult BoundedTextBuffer::write(std::string_view piece) {
  if (piece.size() > limit_ - text_.size()) return refuse(ObservationTextError::OverBudget);
  text_.append(piece);
  return {};
}

WriteResult BoundedTextBuffer::write_char(char32_t c) {
  char bytes[4];
  std::size_t length = 0;
  if (c < 0x80) {
    bytes[length++] = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes[length++] = static_cast<char>(0xC0 | (c >> 6));
    bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes[length++] = static_cast<char>(0xE0 | (c >> 12));
    bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes[length++] = static_cast<char>(0xF0 | (c >> 18));
    bytes[length++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  return write(std::string_view(bytes, length));
}

WriteResult BoundedTextBuffer::write_decimal(std::uint64_t value) {
  char digits[20];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  return write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

BoundedTextBuffer new_render_buffer(std::size_t initial_capacity, std::uint32_t limit) {
  BoundedTextBuffer buffer;
  buffer.limit_ = limit;
  buffer.text_.reserve(std::min<std::size_t>(initial_capacity, limit));
  return buffer;
}

WriteResult write_escaped_prompt_text(BoundedTextBuffer& buffer, std::string_view text) {
  NOMVEL_TRY_WRITE(buffer.write("\""));
  std::size_t run = 0;  // start of the bytes written unchanged
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = core::utf8::next(text, pos);
    std::string_view escape;
    char unicode_escape[7];
    if (!c) {
      // The readers admit only UTF-8; a stray byte still never reaches the model raw.
      pos = at + 1;
      escape = "\\ufffd";
    } else if (*c == U'\t') {
      escape = "\\t";
    } else if (*c == U'\n') {
      escape = "\\n";
    } else if (*c == U'\r') {
      escape = "\\r";
    } else if (*c == U'"') {
      escape = "\\\"";
    } else if (*c == U'\\') {
      escape = "\\\\";
    } else if (*c == 0x2028 || *c == 0x2029 || core::utf8::is_control(*c)) {
      constexpr char kHex[] = "0123456789abcdef";
      const auto code = static_cast<std::uint32_t>(*c);
      unicode_escape[0] = '\\';
      unicode_escape[1] = 'u';
      for (int i = 0; i < 4; ++i) unicode_escape[2 + i] = kHex[(code >> (12 - 4 * i)) & 0xF];
      escape = std::string_view(unicode_escape, 6);
    } else {
      continue;
    }
    NOMVEL_TRY_WRITE(buffer.write(text.substr(run, at - run)));
    NOMVEL_TRY_WRITE(buffer.write(escape));
    run = pos;
  }
  NOMVEL_TRY_WRITE(buffer.write(text.substr(run)));
  return buffer.write("\"");
}

WriteResult write_text_excerpt(BoundedTextBuffer& buffer, std::string_view text, std::uint64_t full_length,
                               bool cut) {
  NOMVEL_TRY_WRITE(write_escaped_prompt_text(buffer, text));
  NOMVEL_TRY_WRITE(buffer.write(" source_bytes="));
  NOMVEL_TRY_WRITE(buffer.write_decimal(full_length));
  return buffer.write(cut ? " truncated=true" : " truncated=false");
}

WriteResult write_raw_value(BoundedTextBuffer& buffer, const obs::NodeValue& value) {
  if (std::holds_alternative<obs::RedactedValue>(value)) return buffer.write(obs::redacted_text());
  if (const auto* flag = std::get_if<bool>(&value)) return buffer.write(*flag ? "true" : "false");
  if (const auto* number = std::get_if<std::uint16_t>(&value)) return buffer.write_decimal(*number);
  if (const auto* text = std::get_if<std::string>(&value)) {
    const std::size_t kept = core::utf8::floor_char_boundary(*text, kMaxRenderedValueBytes);
    return write_text_excerpt(buffer, std::string_view(*text).substr(0, kept), text->size(), kept < text->size());
  }
  return {};
}

WriteResult write_node_states(BoundedTextBuffer& buffer, std::uint8_t states) {
  return write_bit_words(buffer, " states=", states, kStateWords);
}

WriteResult write_node_disclosure(BoundedTextBuffer& buffer, const obs::SemanticNode& node) {
  if (node.native_activation != obs::NativeActivation::Disclosure) return {};
  return write_disclosure_state(buffer, (node.states & obs::kStateExpanded) != 0);
}

WriteResult write_disclosure_state(BoundedTextBuffer& buffer, bool expanded) {
  return buffer.write(expanded ? " disclosure=expanded" : " disclosure=collapsed");
}

WriteResult write_allowed_ops(BoundedTextBuffer& buffer, std::uint8_t operations) {
  return write_bit_words(buffer, " ops=", operations, kOperationWords);
}

std::string_view semantic_role_name(obs::SemanticRole role) {
  return name_in(kRoleNames, static_cast<std::size_t>(role));
}

std::string_view node_state_word(std::size_t bit) { return bit < kStateWords.size() ? kStateWords[bit] : std::string_view{}; }

std::string_view landmark_kind_name(obs::LandmarkKind kind) {
  return name_in(kLandmarkNames, static_cast<std::size_t>(kind));
}

std::string_view page_trust_name(obs::PageTrust trust) { return name_in(kTrustNames, static_cast<std::size_t>(trust)); }

std::expected<RenderedObservation, ObservationTextError> render_observation_text(
    const obs::SemanticSnapshot& snapshot, const ObservationTextScope& scope, std::span<const FrameOptionFold> folds,
    const ObservationTextBudget& budget) {
  const auto visible = check_consistency(snapshot, folds);
  if (!visible) return refuse(visible.error());

  BoundedTextBuffer buffer = new_render_buffer(kRenderBufferInitialBytes, budget.max_text_bytes);
  const auto write_all = [&]() -> WriteResult {
    NOMVEL_TRY_WRITE(buffer.write("CSEM"));
    NOMVEL_TRY_WRITE(buffer.write_decimal(kFormatVersion));
    NOMVEL_TRY_WRITE(buffer.write(" content=untrusted scope="));
    NOMVEL_TRY_WRITE(buffer.write(obs::scope_kind_name(scope.scope)));
    NOMVEL_TRY_WRITE(buffer.write(" generation="));
    NOMVEL_TRY_WRITE(buffer.write_decimal(scope.generation));
    NOMVEL_TRY_WRITE(buffer.write(" frames="));
    NOMVEL_TRY_WRITE(buffer.write_decimal(snapshot.frames.size()));
    NOMVEL_TRY_WRITE(buffer.write(" nodes="));
    NOMVEL_TRY_WRITE(buffer.write_decimal(*visible));
    NOMVEL_TRY_WRITE(buffer.write("\n"));
    for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
      const obs::SemanticFrame& frame = snapshot.frames[f];
      NOMVEL_TRY_WRITE(buffer.write("F f"));
      NOMVEL_TRY_WRITE(buffer.write_decimal(f + 1));
      NOMVEL_TRY_WRITE(buffer.write(" origin="));
      NOMVEL_TRY_WRITE(write_escaped_prompt_text(buffer, frame.identity.origin.href()));
      NOMVEL_TRY_WRITE(buffer.write(" trust="));
      NOMVEL_TRY_WRITE(buffer.write(page_trust_name(frame.identity.trust)));
      NOMVEL_TRY_WRITE(buffer.write(" snapshot="));
      NOMVEL_TRY_WRITE(buffer.write_decimal(frame.generation));
      NOMVEL_TRY_WRITE(buffer.write(" complete="));
      NOMVEL_TRY_WRITE(buffer.write(obs::completeness_word(frame.completeness)));
      NOMVEL_TRY_WRITE(buffer.write("\n"));
      for (std::size_t n = 0; n < frame.nodes.size(); ++n) {
        if (!folds[f].folded[n]) NOMVEL_TRY_WRITE(write_node_line(buffer, snapshot, frame, folds[f], n));
      }
    }
    return {};
  };
  if (const auto written = write_all(); !written) return refuse(written.error());

  std::size_t node_lines = 0;
  std::size_t secret_node_lines = 0;
  for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
    for (std::size_t n = 0; n < snapshot.frames[f].nodes.size(); ++n) {
      if (folds[f].folded[n]) continue;
      ++node_lines;
      if (snapshot.frames[f].nodes[n].sensitivity == obs::Sensitivity::Secret) ++secret_node_lines;
    }
  }
  const std::string_view text = buffer.text();
  const auto line_feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  if (node_lines != *visible) return refuse(ObservationTextError::Inconsistent);
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return refuse(ObservationTextError::TooLong);
  if (line_feeds > std::numeric_limits<std::uint16_t>::max() ||
      secret_node_lines > std::numeric_limits<std::uint16_t>::max()) {
    return refuse(ObservationTextError::Inconsistent);
  }
  const auto text_bytes = static_cast<std::uint32_t>(text.size());
  return RenderedObservation{.ack = std::nullopt,
                             .text = std::move(buffer).take(),
                             .budget = budget,
                             .text_bytes = text_bytes,
                             .line_feeds = static_cast<std::uint16_t>(line_feeds),
                             .node_lines = static_cast<std::uint16_t>(node_lines),
                             .secret_node_lines = static_cast<std::uint16_t>(secret_node_lines),
                             .frames = static_cast<std::uint8_t>(snapshot.frames.size())};
}

#undef NOMVEL_TRY_WRITE

std::expected<RenderedObservation, ObservationTextError> render_observation_text(
    const obs::SemanticObservation& observation, std::span<const FrameOptionFold> folds,
    const ObservationTextBudget& budget) {
  auto rendered = render_observation_text(
      observation.snapshot, {.scope = observation.header.scope, .generation = observation.header.generation}, folds,
      budget);
  if (rendered) rendered->ack = obs::observation_ack_digest(observation);
  return rendered;
}

std::uint8_t bound_observation_status(const BoundObservation& bound, std::string_view owner_text) {
  const ObservationTextBudget& budget = bound.rendered.budget;
  return look_binding_status(LookBinding{.value = budget.max_bound_bytes, .kind = budget.class_policy}, bound.binding,
                             owner_text);
}

std::expected<BoundObservation, std::uint8_t> bind_rendered_observation(RenderedObservation rendered,
                                                                        std::string_view owner_text) {
  auto binding = bind_text_to_owner(rendered.text.size(), std::string(owner_text));
  if (!binding) return std::unexpected(binding.error());
  BoundObservation bound{.rendered = std::move(rendered), .binding = std::move(*binding)};
  const std::uint8_t status = bound_observation_status(bound, owner_text);
  if (status != kLookCurrent) return std::unexpected(status);
  return bound;
}

}  // namespace nomvel::agentic::agent_protocol
