/*
 * Keeps the record of page looks taken during a turn and decides whether a further look may be
 * asked for, planned and accepted. A request is first admitted against the budget and earlier
 * captures, possibly with its scope or anchor rewritten. The fresh capture is then checked against
 * the observation it was planned on, and recording appends it to the progress. Frame generations
 * and runtime keys tie these steps together: a progress is usable only with the snapshot whose
 * generation its last capture holds. Looks around text and text searches also leave short passages
 * behind, bounded in number and in rendered size.
 */
#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using observation::ScopeKind;
using observation::SemanticRole;

constexpr TurnFault kInspectionStale{kStateFaultClass, 21};
constexpr TurnFault kInspectionNotRecorded{kBuildFaultClass, 0};

// Kinds without a counterpart, such as Table and Frame, give nullopt. record_capture refuses
// those, while other callers dereference the result and so must first narrow the kind to one
// listed here.
std::optional<CaptureScope> inspection_capture_scope(ScopeKind kind) {
  switch (kind) {
    case ScopeKind::Initial:
      return CaptureScope::Initial;
    case ScopeKind::Region:
      return CaptureScope::Region;
    case ScopeKind::Subtree:
      return CaptureScope::Subtree;
    case ScopeKind::SurroundingText:
      return CaptureScope::SurroundingText;
    case ScopeKind::TextSearch:
      return CaptureScope::TextSearch;
    default:
      return std::nullopt;
  }
}

bool inspection_text_role(SemanticRole role) { return role == SemanticRole::Paragraph; }

bool inspection_form_control(SemanticRole role) {
  switch (role) {
    case SemanticRole::Textbox:
    case SemanticRole::Password:
    case SemanticRole::Searchbox:
    case SemanticRole::Combobox:
    case SemanticRole::Listbox:
    case SemanticRole::Option:
    case SemanticRole::Spinbutton:
      return true;
    default:
      return false;
  }
}

// Folds only the letters A to Z, so "TOTAL" is found by "total" while bytes outside ASCII must
// match exactly. An empty query counts as no match, though a plain search would find it
// everywhere.
bool inspection_ascii_contains(std::string_view text, std::string_view query) {
  if (query.empty()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto found = std::ranges::search(text, query, [&](char a, char b) { return lower(a) == lower(b); });
  return !found.empty();
}

// The nodes of the captured frame whose text holds the query.
std::uint16_t inspection_matched_sources(const observation::SemanticFrame& frame, std::string_view query) {
  std::uint16_t count = 0;
  for (const observation::SemanticNode& node : frame.nodes) {
    // A node counts once however often the query occurs in it, text that is not public is left
    // out, and the count stops at 65535 instead of wrapping to zero.
    if (node.sensitivity == observation::Sensitivity::Public && node.text &&
        inspection_ascii_contains(*node.text, query) && count < std::numeric_limits<std::uint16_t>::max()) {
      ++count;
    }
  }
  return count;
}

// Renders the whole list and, while the JSON is over the byte limit, drops the oldest passage and
// renders again. With three passages that are too long together, the second and third are tried
// next, then the third alone. The passages vector shrinks along with the text, so the two stay in
// step; if nothing fits, the text is left empty.
void render_passages(InspectionProgress& progress) {
  while (!progress.passages.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const RetainedPassage& passage : progress.passages) {
      list.push_back({{"preview_truncated", passage.preview_truncated},
                      {"scope", capture_scope_name(passage.scope)},
                      {"snapshot", passage.snapshot},
                      {"text", passage.text}});
    }
    std::string text = compact_json(nlohmann::json{{"passages", std::move(list)}});
    if (text.size() <= kMaxPassagesTextBytes) {
      progress.retained_passages_text = std::move(text);
      return;
    }
    progress.passages.erase(progress.passages.begin());
  }
  progress.retained_passages_text.clear();
}

// The flag separates the two callers' needs: a region look may anchor on a frame boundary, a text
// search may not.
bool inspection_boundary_role(SemanticRole role, bool frame_boundary_too) {
  switch (role) {
    case SemanticRole::Group:
    case SemanticRole::Document:
    case SemanticRole::Landmark:
    case SemanticRole::Dialog:
      return true;
    case SemanticRole::FrameBoundary:
      return frame_boundary_too;
    default:
      return false;
  }
}

std::optional<observation::SnapshotNode> first_frame_node(const observation::SemanticObservation& snapshot,
                                                          std::uint16_t ref) {
  auto found = observation::snapshot_node_by_ref(snapshot.snapshot, ref);
  // A ref that resolves into a frame other than the first is treated as not found. The frame is
  // compared by address, so the result must come from this same snapshot object.
  if (!found || found->frame != &snapshot.snapshot.frames.front()) return std::nullopt;
  return found;
}

// Compares by runtime key, which is what record_capture stores as the anchor. Scopes without a
// query carry nullopt on both sides, and two empty optionals compare equal, so scope and anchor
// decide for them.
bool inspection_repeats(const InspectionProgress& progress, CaptureScope scope, std::uint64_t anchor,
                        const std::optional<std::string>& query) {
  return std::ranges::any_of(progress.captures, [&](const InspectionCapture& capture) {
    return capture.scope == scope && capture.anchor == anchor && capture.query == query;
  });
}

}  // namespace

std::string_view capture_scope_name(CaptureScope scope) {
  switch (scope) {
    case CaptureScope::Initial:
      return "initial";
    case CaptureScope::Region:
      return "region";
    case CaptureScope::Subtree:
      return "subtree";
    case CaptureScope::SurroundingText:
      return "surrounding_text";
    case CaptureScope::TextSearch:
      return "text_search";
  }
  // Reached only by a value outside the enumerators, which is then named like a whole look.
  return "initial";
}

// The snapshot must be the very one the last capture recorded: same page context, same node count
// and same generation, in a single frame. A progress without captures matches nothing, so back()
// is not reached on an empty list.
bool progress_matches_snapshot(const InspectionProgress& progress, const observation::SemanticObservation& snapshot) {
  if (snapshot.snapshot.frames.size() != 1 || progress.captures.empty()) return false;
  return snapshot.header.context == progress.document && snapshot.node_count == progress.node_total &&
         progress.captures.back().generation == snapshot.snapshot.frames.front().generation;
}

// Takes the first few public, non-empty texts of a surrounding-text or text-search look and leaves
// progress untouched for other scopes. The count limit is applied before rendering, which may drop
// still more to meet the byte limit.
void retain_passages(InspectionProgress& progress, const observation::SemanticObservation& snapshot) {
  const ScopeKind kind = snapshot.header.scope;
  if ((kind != ScopeKind::SurroundingText && kind != ScopeKind::TextSearch) || snapshot.snapshot.frames.empty()) {
    return;
  }
  const observation::SemanticFrame& frame = snapshot.snapshot.frames.front();
  std::size_t taken = 0;
  for (const observation::SemanticNode& node : frame.nodes) {
    if (taken == kPassagesPerLook) break;
    if (!node.text || node.text->empty() || node.sensitivity != observation::Sensitivity::Public) continue;
    // The cut falls on a character boundary, so a multi-byte character is not split and the kept
    // part can be slightly shorter than the limit. A kept length below the full size is what marks
    // the preview as truncated.
    const std::size_t kept = core::utf8::floor_char_boundary(*node.text, kMaxPassageBytes);
    progress.passages.push_back(RetainedPassage{.preview_truncated = kept < node.text->size(),
                                                .scope = *inspection_capture_scope(kind),
                                                .snapshot = frame.generation,
                                                .text = node.text->substr(0, kept)});
    ++taken;
  }
  // New passages were appended at the end, so erasing from the front discards the oldest ones.
  if (progress.passages.size() > kMaxRetainedPassages) {
    progress.passages.erase(progress.passages.begin(),
                            progress.passages.end() - static_cast<std::ptrdiff_t>(kMaxRetainedPassages));
  }
  render_passages(progress);
}

// Works on its own copy of the progress and returns the extended one. A refusal returns just the
// fault, so a caller that wants to continue from the earlier state must not have moved it in.
// Without a progress, the first capture starts a new one.
std::expected<InspectionProgress, TurnFault> record_capture(std::optional<InspectionProgress> progress,
                                                            const observation::SemanticObservation& planned_on,
                                                            const observation::SemanticObservation& fresh,
                                                            bool preceding_failed) {
  // The old progress is checked against the observation the look was planned on, not the fresh
  // one, whose generation it cannot hold yet.
  if (progress && !progress_matches_snapshot(*progress, planned_on)) return std::unexpected(kInspectionStale);
  if (fresh.header.context != planned_on.header.context) return std::unexpected(kInspectionStale);
  if (fresh.snapshot.frames.empty()) return std::unexpected(kInspectionNotRecorded);
  InspectionProgress next = progress ? std::move(*progress) : InspectionProgress{};
  next.last_step.reset();
  const std::optional<CaptureScope> scope = inspection_capture_scope(fresh.header.scope);
  if (!scope) return std::unexpected(kInspectionNotRecorded);
  if (next.captures.size() >= kMaxInspections) {
    // Exactly one capture may exceed the budget: a whole look straight after a scoped one. Once it
    // is appended the count is kMaxInspections + 1, so the equality fails and a second one is
    // refused.
    const bool restore = next.captures.size() == kMaxInspections && *scope == CaptureScope::Initial &&
                         planned_on.header.scope != ScopeKind::Initial;
    if (!restore) return std::unexpected(kInspectionNotRecorded);
  } else {
    retain_passages(next, fresh);
  }
  const observation::SemanticFrame& frame = fresh.snapshot.frames.front();
  InspectionCapture capture{.scope = *scope,
                            .generation = frame.generation,
                            .nodes = fresh.node_count,
                            .incomplete = frame.completeness != observation::Completeness::Complete,
                            .preceding_scoped_failed = preceding_failed};
  if (fresh.header.anchor) capture.anchor = fresh.header.anchor->target.runtime_key;
  if (*scope == CaptureScope::SurroundingText) {
    capture.window = CaptureWindow{.before = fresh.header.bytes_before, .after = fresh.header.bytes_after};
  }
  // The query is stored so that admit_snapshot_request can recognise the same search on the same
  // anchor later.
  if (*scope == CaptureScope::TextSearch) {
    capture.query = fresh.header.query;
    capture.matched_sources = inspection_matched_sources(frame, fresh.header.query);
  }
  next.captures.push_back(std::move(capture));
  // These two fields and the generation of the capture just appended are what
  // progress_matches_snapshot compares next time, so they must be updated together.
  next.document = fresh.header.context;
  next.node_total = fresh.node_count;
  return next;
}

// Checks that a capture is plain paragraphs of bounded size: nodes after the anchor must have no
// parent, operations, value or name. The anchor itself is neither checked nor counted towards the
// budget.
bool text_capture_within(const observation::SemanticObservation& snapshot, std::uint32_t budget) {
  if (snapshot.snapshot.frames.empty()) return false;
  const observation::SemanticFrame& frame = snapshot.snapshot.frames.front();
  const bool complete = frame.completeness == observation::Completeness::Complete;
  std::uint64_t bytes = 0;
  // The anchor opens the frame; what follows it must be plain text.
  for (std::size_t i = 1; i < frame.nodes.size(); ++i) {
    const observation::SemanticNode& node = frame.nodes[i];
    if (node.parent || node.operations != 0 || !std::holds_alternative<observation::NoValue>(node.value) ||
        node.role == SemanticRole::FrameBoundary) {
      return false;
    }
    if (node.name || !inspection_text_role(node.role) || inspection_form_control(node.role) ||
        node.sensitivity == observation::Sensitivity::Sensitive) {
      return false;
    }
    // A node without text is tolerated only when the frame says it is incomplete; in a complete
    // frame it refuses the capture.
    if (!node.text && complete) return false;
    if (node.sensitivity == observation::Sensitivity::Public && node.text) bytes += node.text->size();
  }
  return bytes <= budget;
}

// A whole look outside the fallback may land on any later generation, while other looks must land
// exactly one step on, or two for a fallback. From generation 7, a subtree look must show 8 and a
// fallback 9, but an ordinary whole look may show 12.
bool generation_follows(const observation::SemanticObservation& planned_on, const observation::SemanticObservation& fresh,
                        bool fallback) {
  if (planned_on.snapshot.frames.empty() || fresh.snapshot.frames.empty()) return false;
  const std::uint64_t planned = planned_on.snapshot.frames.front().generation;
  const std::uint64_t seen = fresh.snapshot.frames.front().generation;
  if (!fallback && fresh.header.scope == ScopeKind::Initial) return seen > planned;
  const std::uint64_t step = fallback ? 2 : 1;
  // Tested before adding, because an unsigned sum past the maximum would wrap round to a small
  // generation.
  if (planned > std::numeric_limits<std::uint64_t>::max() - step) return false;
  return seen == planned + step;
}

// Turns a look into the kind, anchor and generation to capture. The planned observation must be
// the one that was shown and have a single frame, and the new generation must differ from it.
std::expected<CapturePlan, std::uint8_t> plan_inspection(const FreshLook& look,
                                                         const observation::SemanticObservation& planned_on,
                                                         std::uint64_t generation) {
  if (!observation::observation_ack_matches(look.shown, planned_on) || planned_on.snapshot.frames.size() != 1 ||
      generation == planned_on.snapshot.frames.front().generation) {
    return std::unexpected(kStepOtherObservation);
  }
  // Whole looks and fallbacks need no anchor, so a stale scope_anchor does not fail them.
  if (!look.scope_request || look.scope_request->kind == ScopeKind::Initial || look.scoped_fallback) {
    return CapturePlan{.generation = generation};
  }
  const auto anchor = first_frame_node(planned_on, look.scope_anchor);
  if (!anchor) return std::unexpected(kStepNoOrigin);
  return CapturePlan{.kind = look.scope_request->kind, .anchor = anchor->node().runtime_key, .generation = generation};
}

std::optional<CaptureRequest> look_scope_request(const FreshLook& look) {
  if (!look.scope_request) return std::nullopt;
  return CaptureRequest{.scope = *look.scope_request, .anchor = look.scope_anchor};
}

// A look can fall back once, and only from a scoped request; nullopt tells the caller there is
// nothing left to fall back to. The original request stays in the look, and the flag makes
// plan_inspection ignore its scope.
std::optional<FreshLook> mark_scoped_fallback(FreshLook look) {
  if (!look.scope_request || look.scope_request->kind == ScopeKind::Initial || look.scoped_fallback) {
    return std::nullopt;
  }
  look.scoped_fallback = true;
  return look;
}

// Judges a capture after it was taken, going from the outside in: model route, tab and step, plan,
// frame, and finally the contents its scope allows. The first failing check decides the code
// returned.
std::uint8_t check_fresh_capture(const FreshLook& look, const observation::SemanticObservation& planned_on,
                                 const observation::SemanticObservation& fresh, const TurnPageRecord& tab,
                                 const ModelRoute& route) {
  if (!look_route_matches(look, route)) return kStepOtherPage;
  // The step counter must have moved past the look's own, while document and tab must be
  // unchanged.
  if (tab.step_counter <= look.page.step_counter || tab.document != look.page.document ||
      tab.tab_counter != look.page.tab_counter) {
    return kStepOtherStep;
  }
  if (fresh.snapshot.frames.empty()) return kStepOtherObservation;
  const auto plan = plan_inspection(look, planned_on, fresh.snapshot.frames.front().generation);
  if (!plan) return plan.error();
  const ScopeKind kind = plan->kind;
  const std::uint64_t anchor_key = plan->anchor;
  const observation::SemanticFrame& planned_frame = planned_on.snapshot.frames.front();
  const observation::SemanticFrame& frame = fresh.snapshot.frames.front();
  if (fresh.header.scope != kind || fresh.snapshot.frames.size() != 1 || frame.identity != planned_frame.identity ||
      !generation_follows(planned_on, fresh, look.scoped_fallback)) {
    return kStepOtherObservation;
  }
  if (kind == ScopeKind::Initial) return kStepAccepted;
  // A scoped capture must open with its anchor. The test for an empty frame also makes begin() + 1
  // valid further down.
  if (frame.nodes.empty() || frame.nodes.front().runtime_key != anchor_key) return kStepNoOrigin;
  bool passes = false;
  if (kind == ScopeKind::SurroundingText) {
    // The budget is both requested sides together: 600 bytes before and 400 after allow 1000 bytes
    // of public text.
    passes = text_capture_within(fresh, std::uint32_t{look.scope_request->bytes_before} +
                                            look.scope_request->bytes_after);
  } else if (kind == ScopeKind::TextSearch) {
    passes = frame.nodes.size() < kTextSearchNodeLimit && text_capture_within(fresh, kTextSearchTextBytes);
  } else {
    // In a tree-shaped capture the first node is the root, so a later node without a parent would
    // lie outside the requested part.
    passes = std::all_of(frame.nodes.begin() + 1, frame.nodes.end(),
                         [](const observation::SemanticNode& node) { return node.parent.has_value(); });
  }
  return passes ? kStepAccepted : kStepNoOrigin;
}

// Answers in two ways: a LookRefusalReason is a successful result saying the look is declined,
// while an unexpected code means the request does not belong to this state. On admission the
// returned request may differ from the one passed in.
std::expected<SnapshotAdmission, std::uint8_t> admit_snapshot_request(
    const DecidedTurn& turn, const std::optional<CaptureRequest>& request,
    const observation::SemanticObservation& snapshot, const ModelRoute& route,
    const CapturePreparation& preparation) {
  if (!same_model_route(route, turn.route) || !model_route_supports(route, BrowserTool::Snapshot)) {
    return std::unexpected(kStepOtherPage);
  }
  if (turn.tool != static_cast<std::uint8_t>(BrowserTool::Snapshot)) return std::unexpected(kStepWrongTool);
  if (!observation::observation_ack_matches(turn.shown, snapshot) || snapshot.snapshot.frames.size() != 1 ||
      (turn.inspection && !progress_matches_snapshot(*turn.inspection, snapshot))) {
    return std::unexpected(kStepOtherObservation);
  }
  if (!request) return std::unexpected(kStepNoOrigin);
  const std::size_t taken = turn.inspection ? turn.inspection->captures.size() : 0;
  const bool initial = request->scope.kind == ScopeKind::Initial;
  // 2. The budget, with one viewport restore after a scoped eighth look.
  if (taken >= kMaxInspections &&
      !(taken == kMaxInspections && initial && snapshot.header.scope != ScopeKind::Initial)) {
    return LookRefusalReason::InspectionBudgetExhausted;
  }
  // 3. The viewport restore returns to a whole look on purpose, so an earlier whole look does not refuse it.
  if (initial) {
    if (taken < kMaxInspections && turn.inspection && std::ranges::any_of(turn.inspection->captures, [](const InspectionCapture& capture) {
          return capture.scope == CaptureScope::Initial;
        })) {
      return LookRefusalReason::PageUnchanged;
    }
    // At the largest generation no later one exists, so generation_follows could not accept the
    // capture.
    if (snapshot.snapshot.frames.front().generation == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(kStepOtherObservation);
    }
    return CaptureRequest{.scope = request->scope};
  }
  // 4. Anchors.
  CaptureRequest admitted = *request;
  std::optional<observation::SnapshotNode> anchor = first_frame_node(snapshot, admitted.anchor);
  if (!anchor) return std::unexpected(kStepNoOrigin);
  const SemanticRole role = anchor->node().role;
  // A reference into the admitted copy, so the rewrites below change the request that is returned.
  ScopeKind& kind = admitted.scope.kind;
  // A region look on a node that bounds nothing, such as a text box, becomes a look at that node's
  // subtree.
  if (kind == ScopeKind::Region && !inspection_boundary_role(role, true)) kind = ScopeKind::Subtree;
  // A table look survives only on a frame boundary, where step 6 then refuses it; elsewhere it
  // becomes a subtree look.
  if (kind == ScopeKind::Table && role != SemanticRole::FrameBoundary) kind = ScopeKind::Subtree;
  // A search anchored on an ordinary node is widened to the whole document when the frame opens
  // with one; otherwise the anchor stays as requested.
  if (kind == ScopeKind::TextSearch && !inspection_boundary_role(role, false)) {
    const observation::SemanticFrame& frame = snapshot.snapshot.frames.front();
    if (!frame.nodes.empty() && frame.nodes.front().role == SemanticRole::Document) {
      admitted.anchor = frame.nodes.front().ref;
      // The node must be looked up again, since the repetition test and the preparation below both
      // read it instead of the ref.
      anchor = first_frame_node(snapshot, admitted.anchor);
      if (!anchor) return std::unexpected(kStepNoOrigin);
    }
  }
  // 5. Repetition.
  if (turn.inspection && (kind == ScopeKind::Subtree || kind == ScopeKind::TextSearch)) {
    const std::optional<std::string> query =
        kind == ScopeKind::TextSearch ? std::optional<std::string>(admitted.scope.query) : std::nullopt;
    // Runs after the rewrites, so a region request turned into a subtree look is caught if that
    // subtree was already captured.
    if (inspection_repeats(*turn.inspection, *inspection_capture_scope(kind), anchor->node().runtime_key, query)) {
      return LookRefusalReason::RepeatedSnapshotScope;
    }
  }
  // 6.
  if (kind == ScopeKind::Table || kind == ScopeKind::Frame) return LookRefusalReason::InvalidSnapshotScope;
  if (snapshot.snapshot.frames.front().generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(kStepOtherObservation);
  }
  // 7. The page model prepares the targeted look.
  if (const auto prepared = preparation.prepare_targeted_capture(snapshot, *anchor, admitted.scope); !prepared) {
    // Four error numbers become refusals; the rest are reported as a missing origin.
    switch (prepared.error()) {
      case 12:
      case 13:
        return LookRefusalReason::InvalidSnapshotScope;
      case 14:
        return LookRefusalReason::RepeatedSnapshotScope;
      case 18:
        return LookRefusalReason::InspectionBudgetExhausted;
      default:
        return std::unexpected(kStepNoOrigin);
    }
  }
  return admitted;
}

}  // namespace nomvel::agentic::agent_protocol
