#include "nomvel/agent_controller/page_predicates.hpp"

#include <array>

#include "nomvel/agent_controller/recognisers.hpp"
#include "nomvel/agent_controller/seams/navigation_admission.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agent_controller {

namespace {

namespace utf8 = core::utf8;

constexpr std::size_t kPageBotWallTextBytes = 96;
constexpr std::size_t kPageBotWallNodeLimit = 48;
constexpr std::size_t kPageBareWallNodeLimit = 4;
constexpr std::size_t kPageBareWallTextBytes = 64;
constexpr std::size_t kPageLoadingPageNodeLimit = 16;
constexpr std::size_t kPageLoadingProgressFloor = 2;
constexpr std::size_t kPageBlankNodeLimit = 3;
constexpr std::size_t kPageBlankTextBytes = 64;
constexpr std::size_t kPageDrawingNodeLimit = 23;
constexpr std::uint8_t kPageDrawingAsksBefore = 2;
constexpr std::uint8_t kPageDrawingVerdict = 7;

constexpr std::array<std::string_view, 18> kPageBotWallPhrases = {
    "just a moment",
    "performing security verification",
    "verify you are human",
    "verifying you are human",
    "please verify you are human",
    "checking your browser",
    "checking if the site connection is secure",
    "enable javascript and cookies to continue",
    "let's confirm you are human",
    "confirm you are human",
    "pardon our interruption",
    "attention required",
    "access denied",
    "please complete the security check",
    "press & hold",
    "human verification",
    "are you a human",
    "prove you are human",
};
constexpr std::array<std::string_view, 2> kPageWorkspaceLoadingTexts = {"loading", "loading your workspace"};
constexpr std::string_view kPageEllipsis = "\xE2\x80\xA6";

// Click, fill, select and press: what a person acts on.
constexpr std::uint8_t kPageActionableOperations = (1u << page_operation::kClick) | (1u << page_operation::kFill) |
                                                   (1u << page_operation::kSelect) | (1u << page_operation::kPress);
constexpr std::uint8_t kPageSectionOperations = (1u << page_operation::kClick) | (1u << page_operation::kFill);

bool predicate_text_is_bot_wall(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.size() > kPageBotWallTextBytes) return false;
  const std::string lowered = utf8::ascii_lower(trimmed);
  for (const auto phrase : kPageBotWallPhrases) {
    if (std::string_view(lowered).starts_with(phrase)) return true;
  }
  return false;
}

bool predicate_text_is_workspace_loading(std::string_view text) {
  std::string_view rest = utf8::trim_white_space(text);
  for (;;) {
    if (rest.ends_with('.')) {
      rest.remove_suffix(1);
    } else if (rest.ends_with(kPageEllipsis)) {
      rest.remove_suffix(kPageEllipsis.size());
    } else {
      break;
    }
  }
  const std::string lowered = utf8::ascii_lower(rest);
  for (const auto text_form : kPageWorkspaceLoadingTexts) {
    if (lowered == text_form) return true;
  }
  return false;
}

template <class Test>
const SnapshotNode* predicate_first_node(const SemanticSnapshot& snapshot, Test test) {
  for (const auto& frame : snapshot.frames) {
    for (const auto& node : frame.nodes) {
      if (test(node)) return &node;
    }
  }
  return nullptr;
}

bool predicate_has_text(const SnapshotNode& node) { return node.name.has_value() || node.second_text.has_value(); }

}  // namespace

std::array<OptionalText, 2> node_texts(const SnapshotNode& node) {
  return {node.name ? OptionalText(*node.name) : std::nullopt,
          node.second_text ? OptionalText(*node.second_text) : std::nullopt};
}

bool is_bot_wall_text(std::span<const OptionalText> texts) {
  for (const auto& text : texts) {
    if (text && predicate_text_is_bot_wall(*text)) return true;
  }
  return false;
}

bool is_workspace_loading_text(std::span<const OptionalText> texts) {
  for (const auto& text : texts) {
    if (text && predicate_text_is_workspace_loading(*text)) return true;
  }
  return false;
}

bool any_workspace_loading_node(const SemanticSnapshot& snapshot) {
  return predicate_first_node(snapshot,
                              [](const SnapshotNode& node) { return is_workspace_loading_text(node_texts(node)); });
}

bool any_loading_indicator(const SemanticSnapshot& snapshot) {
  return predicate_first_node(snapshot, [](const SnapshotNode& node) { return is_loading_indicator(node); });
}

const SnapshotNode* find_document_node(const SemanticSnapshot& snapshot, std::uint16_t reference) {
  return predicate_first_node(snapshot, [&](const SnapshotNode& node) {
    return node.id == reference && node.role == SnapshotRole::document && !node.parent;
  });
}

bool has_dialog_or_excluded_node(const SemanticSnapshot& snapshot) {
  return predicate_first_node(
      snapshot, [](const SnapshotNode& node) { return node.role == SnapshotRole::dialog || node.excluded; });
}

const SnapshotNode* find_option_node(const SemanticSnapshot& snapshot, std::uint16_t reference) {
  return predicate_first_node(
      snapshot, [&](const SnapshotNode& node) { return node.id == reference && node.role == SnapshotRole::option; });
}

const SnapshotNode* find_section_start(const SemanticSnapshot& snapshot) {
  return predicate_first_node(snapshot, [](const SnapshotNode& node) {
    if (node.role == SnapshotRole::document || node.role == SnapshotRole::frame_boundary) return false;
    return node.role == SnapshotRole::heading || (node.operations & kPageSectionOperations) != 0;
  });
}

std::vector<std::uint16_t> frame_boundary_references(std::span<const SnapshotNode> nodes) {
  std::vector<std::uint16_t> references;
  for (const auto& node : nodes) {
    if (node.role == SnapshotRole::frame_boundary) references.push_back(node.id);
  }
  return references;
}

std::vector<std::uint16_t> landmark_references(std::span<const SnapshotNode> nodes, std::size_t limit) {
  std::vector<std::uint16_t> references;
  for (const auto& node : nodes) {
    if (references.size() >= limit) break;
    if (node.role == SnapshotRole::landmark) references.push_back(node.id);
  }
  return references;
}

const SnapshotNode* find_link_by_address(const SemanticSnapshot& snapshot, std::string_view address) {
  return predicate_first_node(snapshot, [&](const SnapshotNode& node) {
    return node.role == SnapshotRole::link && !node.excluded && node.destination && *node.destination == address;
  });
}

bool visit_nodes_with_reference(const SemanticSnapshot& snapshot, std::uint16_t reference,
                                const std::function<bool(const SnapshotNode&)>& visitor) {
  return predicate_first_node(
      snapshot, [&](const SnapshotNode& node) { return node.id == reference && node.destination && visitor(node); });
}

std::vector<std::uint8_t> permitted_operations(const SnapshotNode& node, std::span<const std::uint8_t> operations,
                                               std::uint8_t mask, bool no_zero) {
  std::vector<std::uint8_t> permitted;
  for (const std::uint8_t code : operations) {
    if (code > 7 || (no_zero && code == 0)) continue;
    const auto bit = static_cast<std::uint8_t>(1u << code);
    if ((node.operations & mask & bit) != 0) permitted.push_back(code);
  }
  return permitted;
}

bool is_sign_in_path(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty() && is_sign_in_segment(segment)) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::size_t node_count(const SemanticSnapshot& snapshot) {
  std::size_t count = 0;
  for (const auto& frame : snapshot.frames) count += frame.nodes.size();
  return count;
}

std::size_t snapshot_text_bytes(const SemanticSnapshot& snapshot) {
  std::size_t bytes = 0;
  for (const auto& frame : snapshot.frames) bytes += total_text_bytes(frame.nodes);
  return bytes;
}

bool snapshot_looks_blank(const SemanticSnapshot& snapshot) {
  if (node_count(snapshot) > kPageBlankNodeLimit) return false;
  const bool has_frame = predicate_first_node(
      snapshot, [](const SnapshotNode& node) { return node.role == SnapshotRole::frame_boundary; });
  return !has_frame && snapshot_text_bytes(snapshot) < kPageBlankTextBytes;
}

std::vector<PageFrameSummary> frame_summaries(const SemanticSnapshot& snapshot) {
  std::vector<PageFrameSummary> summaries;
  summaries.reserve(snapshot.frames.size());
  for (const auto& frame : snapshot.frames) {
    summaries.push_back({frame.identity, frame.position, frame.nodes.size(), frame.address});
  }
  return summaries;
}

bool main_frame_changed(const ObservedPageRecord& earlier, const ObservedPageRecord& later) {
  const bool same_page = earlier.page_identity == later.page_identity && earlier.document_key == later.document_key &&
                         !earlier.frames.empty() && earlier.frames.size() == later.frames.size();
  return same_page && earlier.frames.front() != later.frames.front();
}

bool page_shows_bot_wall(const SemanticSnapshot& snapshot) {
  const std::size_t nodes = node_count(snapshot);
  if (nodes <= kPageBareWallNodeLimit) {
    const bool has_frame = predicate_first_node(
        snapshot, [](const SnapshotNode& node) { return node.role == SnapshotRole::frame_boundary; });
    if (has_frame && snapshot_text_bytes(snapshot) < kPageBareWallTextBytes) return true;
  }
  if (nodes > kPageBotWallNodeLimit) return false;
  return predicate_first_node(snapshot, [](const SnapshotNode& node) { return is_bot_wall_text(node_texts(node)); });
}

bool page_still_drawing(std::uint8_t reason, std::uint8_t asks, const SemanticSnapshot& snapshot,
                        std::uint8_t pause_verdict) {
  return reason == kStillDrawingReason && asks < kPageDrawingAsksBefore &&
         node_count(snapshot) <= kPageDrawingNodeLimit && pause_verdict == kPageDrawingVerdict;
}

bool page_looks_loading(const SemanticSnapshot& snapshot) {
  std::size_t indeterminate = 0;
  std::size_t actionable = 0;
  for (const auto& frame : snapshot.frames) {
    for (const auto& node : frame.nodes) {
      if (node.role == SnapshotRole::progress && !predicate_has_text(node) && node.progress_indeterminate)
        ++indeterminate;
      if (predicate_has_text(node) && !node.excluded && (node.operations & kPageActionableOperations) != 0)
        ++actionable;
    }
  }
  if (indeterminate > kPageLoadingProgressFloor && actionable < indeterminate) return true;
  if (node_count(snapshot) > kPageLoadingPageNodeLimit) return false;
  return any_workspace_loading_node(snapshot);
}

ControllerResult<void> same_observed_page(const PageObservation& earlier, const PageObservation& later) {
  const auto& before = earlier.snapshot.frames;
  const auto& after = later.snapshot.frames;
  bool same = earlier.page_identity == later.page_identity && earlier.context_identity == later.context_identity &&
              earlier.document_identity == later.document_identity && before.size() == after.size() &&
              earlier.snapshot_generation != later.snapshot_generation;
  for (std::size_t i = 0; same && i < before.size(); ++i) {
    same = before[i].identity == after[i].identity && before[i].nodes.size() == after[i].nodes.size() &&
           before[i].generation < after[i].generation;
  }
  if (!same) return std::unexpected(ControllerFaultKind::of(FaultKind::Context));
  return {};
}

std::string_view navigation_address_text(std::string_view link_address) {
  const auto hash = link_address.find('#');
  if (hash == std::string_view::npos) return link_address;
  const std::string_view fragment = link_address.substr(hash + 1);
  if (fragment.starts_with('/') || fragment.starts_with('!')) return link_address;
  return link_address.substr(0, hash);
}

std::optional<url::Url> candidate_navigation_address(BrowserContextState& state, std::string_view link_address) {
  if (!state.navigation || !state.page_states) return std::nullopt;
  const auto page_state = current_page_state(state);
  if (!page_state) return std::nullopt;
  const WorkPageState& page = page_state->get();
  if (page.state != kPageStateReady || !page.address) return std::nullopt;
  NavigationAdmission& policy = *state.navigation;
  auto address = policy.parse_web_url(navigation_address_text(link_address));
  if (!address || *address == *page.address) return std::nullopt;
  if (policy.admit_navigation(*address) != kNavigationAdmitted) return std::nullopt;
  if (!policy.scope_contains(page, *address)) return std::nullopt;
  if (!policy.address_in_class(kWebAddressClass, *address)) return std::nullopt;
  return address;
}

}  // namespace nomvel::agent_controller
