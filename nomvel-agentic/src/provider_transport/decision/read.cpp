/*
 * Turns the model's answers about which page node holds each column into a ReadPlan, then reads
 * those nodes and builds the result. locate_answers_to_read_plan pairs the answers with the
 * pending request in DecisionReadState, and the capture functions later take values out of the
 * located nodes. In a plan, columns, located and source_keys are parallel by index, and a located
 * value of 0 means no node. Verbatim and address columns are copied straight from the read with
 * their sources, while other located columns go into a pending extraction with its own evidence
 * read. The plan records the observation digest when it is located, and capture reads against that
 * digest, so locating has to come first.
 */
#include "nomvel/agentic/provider_transport/decision/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "nomvel/agentic/agent_protocol/extraction_request.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/decision/results.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

bool listed(std::span<const std::size_t> list, std::size_t i) { return std::ranges::find(list, i) != list.end(); }

// True when the word has at least one digit and nothing outside ASCII letters, digits and the five
// marks below: "AB-12" passes, "hello" fails for want of a digit, and "12,5" fails on the comma.
bool word_is_code_like(std::string_view word) {
  bool digit = false;
  for (const char c : word) {
    if (core::utf8::is_ascii_digit(c)) {
      digit = true;
    } else if (!core::utf8::is_ascii_letter(c) && c != '#' && c != '-' && c != '.' && c != '/' && c != '_') {
      return false;
    }
  }
  return digit;
}

// Ref 0 is refused even if the list holds it, since it stands for no node and
// single_following_value passes in the refs of nodes that may have none.
bool offered_ref(std::span<const std::uint16_t> offered, std::uint16_t ref) {
  return ref != 0 && std::ranges::find(offered, ref) != offered.end();
}

// The first match in the order of `offered` wins, and a ref that does not resolve in the snapshot
// is skipped rather than ending the search.
std::optional<std::uint16_t> page_image_node(const observation::SemanticSnapshot& snapshot,
                                             std::span<const std::uint16_t> offered) {
  for (const std::uint16_t ref : offered) {
    const auto found = observation::snapshot_node_by_ref(snapshot, ref);
    if (!found) continue;
    const observation::SemanticNode& node = found->node();
    if (node.role == observation::SemanticRole::Image && node.image_source && node.name == kPageImageName) return ref;
  }
  return std::nullopt;
}

// The value of a "label: value" name, both sides not blank.
std::optional<std::string_view> labelled_value(const observation::SemanticNode& node) {
  if (node.text || !node.name) return std::nullopt;
  const std::string_view name = *node.name;
  // The split is at the first colon, so "Time: 10:30" gives "10:30", while "Price:" gives nothing.
  // The result is a view into the node's name and must not outlive it.
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view label = core::utf8::trim_white_space(name.substr(0, colon));
  const std::string_view value = core::utf8::trim_white_space(name.substr(colon + 1));
  if (label.empty() || value.empty()) return std::nullopt;
  return value;
}

// The one offered node after `ref` in its frame whose primary text is `value`; none when there is none or several.
std::optional<std::uint16_t> single_following_value(const observation::SemanticSnapshot& snapshot,
                                                    std::span<const std::uint16_t> offered, std::uint16_t ref,
                                                    std::string_view value) {
  const auto at = observation::snapshot_node_by_ref(snapshot, ref);
  if (!at) return std::nullopt;
  std::optional<std::uint16_t> found;
  const auto& nodes = at->frame->nodes;
  for (std::size_t i = at->node_position + 1; i < nodes.size(); ++i) {
    if (!offered_ref(offered, nodes[i].ref)) continue;
    const auto text = node_primary_text(nodes[i]);
    if (!text || core::utf8::trim_white_space(*text) != value) continue;
    // A second match makes the target ambiguous, so the caller keeps the label node instead of
    // guessing between equal values.
    if (found) return std::nullopt;
    found = nodes[i].ref;
  }
  return found;
}

std::optional<std::string_view> node_text(const observation::SemanticSnapshot& snapshot, std::uint16_t ref) {
  const auto found = observation::snapshot_node_by_ref(snapshot, ref);
  if (!found) return std::nullopt;
  return node_primary_text(found->node());
}

// Content that is neither whole text nor text as read gives nothing, which copied_column_value
// reports as a missing value.
std::optional<std::string_view> fragment_text(const observation::ReadFragment& fragment) {
  if (const auto* whole = std::get_if<observation::WholeText>(&fragment.content)) return whole->text;
  if (const auto* read = std::get_if<observation::TextAsRead>(&fragment.content)) return read->bytes;
  return std::nullopt;
}

// Keeps the order of first appearance and drops 0 and repeats, because the evidence windows of
// neighbouring columns overlap.
void add_refs(std::vector<std::uint16_t>& refs, std::span<const std::uint16_t> more) {
  for (const std::uint16_t ref : more) {
    if (ref != 0 && std::ranges::find(refs, ref) == refs.end()) refs.push_back(ref);
  }
}

// A column whose value cannot be copied from a fragment and has to come from the extraction
// instead.
bool is_generate_column(const observation::SchemaField& column) {
  return !column.verbatim && !column.page_address && !is_address_column(column);
}

// Packs the first eight digest bytes with the first one highest: bytes 01 02 03 04 05 06 07 08
// become 0x0102030405060708. The digest must hold at least eight bytes.
std::uint64_t read_identity(const observation::BoundedRead& read) {
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | read.digest[i];
  return id;
}

// Each fragment of the evidence read as the model cites it, keyed to the same node's fragment of the same kind in
// the read the copied values cite: the document then cites one read only. A fragment without a counterpart has no
// key, and an answer citing it is refused when the document is written.
std::map<std::string, std::string, std::less<>> evidence_citation_keys(const observation::BoundedRead& evidence,
                                                                       const observation::BoundedRead& cited) {
  std::map<std::string, std::string, std::less<>> keys;
  for (const observation::ReadFragment& fragment : evidence.fragments) {
    const auto same = std::ranges::find_if(cited.fragments, [&](const observation::ReadFragment& other) {
      // The content is compared too, so a node whose fragment differs between the two reads gets
      // no key. If evidence fragment 3 equals cited fragment 7, "@r3" maps to "@r7".
      return other.node_ref == fragment.node_ref && other.kind == fragment.kind && other.content == fragment.content;
    });
    if (same != cited.fragments.end()) keys.emplace(fmt::format("@r{}", fragment.ref), fmt::format("@r{}", same->ref));
  }
  return keys;
}

observation::ExtractionSchema plan_request(const ReadPlan& plan) {
  return {.fields = plan.columns, .schema_id = plan.schema_id, .role_mask = plan.role_mask};
}

// What a plan's read covers: every located node and the evidence window of each generate column's node, and with
// open columns the windows of the columns left unanswered too, which the extraction may still fill from what lies
// around the node the page's structure gave them.
struct PlanReadRefs {
  // Located nodes in column order, followed by the evidence nodes not yet listed, so this contains
  // everything in `evidence`.
  std::vector<std::uint16_t> all;
  std::vector<std::uint16_t> evidence;
};
PlanReadRefs plan_read_refs(const ReadPlan& plan, const observation::SemanticSnapshot& snapshot, bool open_columns) {
  PlanReadRefs refs;
  const std::size_t n = std::min(plan.columns.size(), plan.located.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (plan.located[i] == 0) continue;
    add_refs(refs.all, std::span(&plan.located[i], 1));
    // A column can be both unanswered and located, because apply_subject_structure fills in nodes
    // without touching the unanswered list. An unanswered column still at 0 was already skipped
    // above and adds no window.
    if (is_generate_column(plan.columns[i]) || (open_columns && listed(plan.unanswered, i))) {
      add_refs(refs.evidence, evidence_window(snapshot, plan.located[i]));
    }
  }
  add_refs(refs.all, refs.evidence);
  return refs;
}

}  // namespace

// The first fitting fragment in read order wins. The pointer leads into `read`, so it is valid
// only while that read's fragments stay in place; null means nothing fits.
const observation::ReadFragment* column_fragment(const observation::BoundedRead& read,
                                                 const observation::SchemaField& column, std::uint16_t ref) {
  using observation::FragmentKind;
  for (const observation::ReadFragment& fragment : read.fragments) {
    // A page address belongs to no node, so `ref` is ignored for such a column and its kind is not
    // consulted.
    if (column.page_address) {
      if (fragment.kind == FragmentKind::PageAddress) return &fragment;
      continue;
    }
    if (fragment.node_ref != ref) continue;
    const bool fits = std::holds_alternative<observation::UrlKind>(column.kind)
                          ? fragment.kind == FragmentKind::LinkDestination
                      : std::holds_alternative<observation::ImageUrlKind>(column.kind)
                          ? fragment.kind == FragmentKind::MediaSource
                          : (fragment.kind == FragmentKind::Name || fragment.kind == FragmentKind::Text ||
                             fragment.kind == FragmentKind::ValueText);
    if (fits) return &fragment;
  }
  return nullptr;
}

// Builds the captured entry for one column together with the fragment it cites. It fails with a
// missing value when no fragment fits or the fragment has no text, and with a length error when
// the text is over the limit.
std::expected<nlohmann::json, std::uint8_t> copied_column_value(const observation::BoundedRead& read,
                                                                const observation::SchemaField& column,
                                                                std::uint16_t ref) {
  const observation::ReadFragment* fragment = column_fragment(read, column, ref);
  if (fragment == nullptr) return std::unexpected(kDecisionMissingValue);
  const nlohmann::json sources = nlohmann::json::array({fmt::format("@r{}", fragment->ref)});
  // An address entry carries only its kind and source, without the address itself, so the source
  // reference is what identifies it.
  if (column.page_address || is_address_column(column)) {
    const bool image = std::holds_alternative<observation::ImageUrlKind>(column.kind);
    return nlohmann::json{{"k", image ? "image_url" : "url"}, {"sources", sources}};
  }
  const auto text = fragment_text(*fragment);
  if (!text) return std::unexpected(kDecisionMissingValue);
  std::string value = normalize_column_text(*text);
  const auto* kind = std::get_if<observation::TextKind>(&column.kind);
  // The limit counts bytes after normalization, not characters: with max_bytes 10, a normalized
  // text of 11 bytes is refused rather than cut. A column of another kind has no limit applied
  // here.
  if (kind != nullptr && value.size() > kind->max_bytes) return std::unexpected(kDecisionValueTooLong);
  return nlohmann::json{{"k", "text"}, {"sources", sources}, {"value", std::move(value)}};
}

std::expected<nlohmann::json, std::uint8_t> capture_copied_values(const ReadPlan& plan,
                                                                  const observation::BoundedRead& read) {
  nlohmann::json captured = nlohmann::json::object();
  const std::size_t n = std::min(plan.columns.size(), plan.located.size());
  for (std::size_t i = 0; i < n; ++i) {
    const observation::SchemaField& column = plan.columns[i];
    // Page-address columns pass even though their located entry is 0. Unlocated columns and
    // generate columns are passed over without an error, so a missing key in the result does not
    // by itself mean that a copy failed.
    if (!column.page_address && (plan.located[i] == 0 || (!is_address_column(column) && !column.verbatim))) continue;
    auto value = copied_column_value(read, column, plan.located[i]);
    if (!value) {
      // One required column that cannot be copied fails the whole capture, while an optional one
      // is just absent from the object.
      if (column.required) return std::unexpected(value.error());
      continue;
    }
    captured[column.name] = std::move(*value);
  }
  return captured;
}

// Applies the same test as the list of generate columns in capture_located_values, so that list
// has at least one entry whenever this returns true. Keep the two in step.
bool plan_has_generate_columns(const ReadPlan& plan) {
  const std::size_t n = std::min(plan.columns.size(), plan.located.size());
  for (std::size_t i = 0; i < n; ++i) {
    const observation::SchemaField& column = plan.columns[i];
    if (plan.located[i] != 0 && !column.verbatim && !column.page_address && !is_address_column(column)) return true;
  }
  return false;
}

// Corrects the model's locations in place from the page's structure. Only `located` changes: the
// declined and unanswered lists keep their entries, so a column listed there may still end up with
// a node.
void apply_subject_structure(ReadPlan& plan, const observation::SemanticSnapshot& snapshot,
                             std::span<const std::uint16_t> offered,
                             std::span<const std::uint16_t> subject_candidates) {
  const std::size_t n = std::min(plan.columns.size(), plan.located.size());
  for (std::size_t i = 0; i < n; ++i) {
    const observation::SchemaField& column = plan.columns[i];
    std::uint16_t& located = plan.located[i];
    if (column.page_address) continue;
    // Only an optional image column without a node is filled from the page image; a location
    // chosen by the model is kept.
    if (located == 0 && !column.required && std::holds_alternative<observation::ImageUrlKind>(column.kind)) {
      if (const auto image = page_image_node(snapshot, offered)) located = *image;
    }
    // A verbatim column copies the node's text as it stands, so pointing at "Price: 12 EUR" would
    // copy the label too. If exactly one later offered node in the frame reads "12 EUR", the
    // column moves there; otherwise it stays.
    if (located != 0 && column.verbatim && std::holds_alternative<observation::TextKind>(column.kind)) {
      const auto node = observation::snapshot_node_by_ref(snapshot, located);
      const auto value = node ? labelled_value(node->node()) : std::nullopt;
      if (value) {
        if (const auto following = single_following_value(snapshot, offered, located, *value)) located = *following;
      }
    }
  }
  // The first column is treated as the subject. It is replaced when it has no node, no text, or
  // text made up of code-like words only, by the first candidate with at least one ordinary word.
  // Without such a candidate the location is left as it was.
  if (n == 0 || !std::holds_alternative<observation::TextKind>(plan.columns[0].kind)) return;
  const auto located_text = plan.located[0] == 0 ? std::nullopt : node_text(snapshot, plan.located[0]);
  if (plan.located[0] != 0 && (!located_text || text_is_not_code(*located_text))) return;
  for (const std::uint16_t candidate : subject_candidates) {
    const auto text = node_text(snapshot, candidate);
    if (text && text_is_not_code(*text)) {
      plan.located[0] = candidate;
      return;
    }
  }
}

// The outer result tells whether the answer has a usable form, and the inner optional whether
// there was a verdict. A score of 0.5 counts as yes and 0.49 as no; a declined or unanswered
// question gives an empty optional, not an error.
std::expected<std::optional<bool>, std::uint8_t> read_done_answer(ControllerAnswers& answers) {
  const ControllerAnswer done = take_controller_answer(answers, "done");
  if (const auto* noul = std::get_if<decision::NoulAnswer>(&done)) return std::optional<bool>(noul->noul >= 0.5);
  if (std::holds_alternative<DeclinedAnswer>(done) || std::holds_alternative<UnansweredAnswer>(done)) {
    return std::optional<bool>();
  }
  return std::unexpected(kDecisionAnswerForm);
}

// Answers are matched to columns by index, "locate_0" for the first, so `columns` must be in the
// order in which the questions were asked. Page-address columns take no answer but still use up
// their index.
std::expected<ReadPlan, std::uint8_t> locate_answers_to_plan(ControllerAnswers& answers,
                                                             std::vector<observation::SchemaField> columns,
                                                             std::span<const std::uint16_t> offered) {
  ReadPlan plan;
  plan.located.assign(columns.size(), 0);
  plan.source_keys.assign(columns.size(), std::string());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].page_address) continue;
    const ControllerAnswer answer = take_controller_answer(answers, fmt::format("locate_{}", i));
    if (const auto* choice = std::get_if<decision::ChoiceAnswer>(&answer)) {
      const auto ref = observation::parse_canonical_ref(choice->choice);
      // A ref outside the offered nodes rejects the whole set of answers, not just this column, so
      // no plan can point at a node that was not offered.
      if (!ref || std::ranges::find(offered, *ref) == offered.end()) return std::unexpected(kDecisionAnswerForm);
      plan.located[i] = *ref;
    } else if (std::holds_alternative<DeclinedAnswer>(answer)) {
      // Declined and unanswered both leave the location at 0 but are kept apart, because
      // read_plan_complete accepts a declined column and is held up by an unanswered one.
      plan.declined.push_back(i);
    } else if (std::holds_alternative<UnansweredAnswer>(answer)) {
      plan.unanswered.push_back(i);
    } else {
      return std::unexpected(kDecisionAnswerForm);
    }
  }
  // Moved only after the loop, which still reads the columns.
  plan.columns = std::move(columns);
  return plan;
}

// True when at least one word is not code-like: "Model X-200" is true because "Model" has no
// digit, "X-200 B12" is false. Empty or blank text has no words and is false as well.
bool text_is_not_code(std::string_view text) {
  bool not_code = false;
  std::size_t pos = 0;
  std::size_t begin = 0;
  const auto word = [&](std::size_t end) {
    if (end > begin && !word_is_code_like(text.substr(begin, end - begin))) not_code = true;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = core::utf8::next(text, pos);
    // On malformed UTF-8 the position is set one byte on so that the loop moves forward. The bad
    // byte stays inside the current word, which then cannot be code-like.
    if (!c) pos = at + 1;
    if (c && core::utf8::is_white_space(*c)) {
      word(at);
      begin = pos;
    }
  }
  // The last word has no white space after it to close it, so it is checked here.
  word(text.size());
  return not_code;
}

bool is_address_column(const observation::SchemaField& column) {
  return std::holds_alternative<observation::UrlKind>(column.kind) ||
         std::holds_alternative<observation::ImageUrlKind>(column.kind);
}

// Page-address columns have no node and do not count, while `carried` does, so the result can be
// above zero with every location at 0.
std::size_t located_count(const ReadPlan& plan) {
  return static_cast<std::size_t>(std::ranges::count_if(plan.located, [](std::uint16_t ref) { return ref != 0; })) +
         plan.carried;
}

// Tells whether each column is settled and at least one value is located or carried. A declined
// column is settled even when it is required.
bool read_plan_complete(const ReadPlan& plan) {
  // An unanswered column blocks completion even if the page structure gave it a node, unless it is
  // an address column. A required address column without a node is still caught by the loop below.
  for (const std::size_t i : plan.unanswered) {
    if (i >= plan.columns.size() || !is_address_column(plan.columns[i]) || plan.columns[i].page_address) return false;
  }
  if (located_count(plan) == 0) return false;
  const std::size_t n = std::min(plan.located.size(), plan.columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    const observation::SchemaField& column = plan.columns[i];
    const bool settled = plan.located[i] != 0 || column.page_address ||
                         (!column.required && is_address_column(column)) || listed(plan.declined, i);
    if (!settled) return false;
  }
  return true;
}

// True when the unanswered columns are all generate columns, or when there are none; indexes past
// the columns are ignored.
bool read_plan_can_ask_again(const ReadPlan& plan) {
  return std::ranges::none_of(plan.unanswered, [&](std::size_t i) {
    return i < plan.columns.size() && (plan.columns[i].verbatim || is_address_column(plan.columns[i]));
  });
}

// Fills the gaps of `plan` from `newer` and never replaces a location already there: for verbatim
// columns, {5, 0} with {9, 7} gives {5, 7}. Everything else, such as the digest and the declined
// list, stays that of `plan`. Gives nothing for a finished plan, for differing requests, or when
// no gap could be filled.
std::optional<ReadPlan> merge_read_plan(const ReadPlan& plan, const ReadPlan& newer, bool allow_generate) {
  if (plan.done || plan.columns != newer.columns || plan.schema_id != newer.schema_id ||
      plan.role_mask != newer.role_mask || plan.located.size() != plan.columns.size() ||
      newer.located.size() != newer.columns.size()) {
    return std::nullopt;
  }
  ReadPlan merged = plan;
  // Pads the keys to one per column so that the indexed write below stays in range.
  merged.source_keys.resize(merged.columns.size());
  bool taken = false;
  for (std::size_t i = 0; i < merged.columns.size(); ++i) {
    const observation::SchemaField& column = merged.columns[i];
    if (merged.located[i] != 0 || newer.located[i] == 0) continue;
    if (!column.verbatim && !is_address_column(column)) continue;
    merged.located[i] = newer.located[i];
    if (i < newer.source_keys.size()) merged.source_keys[i] = newer.source_keys[i];
    taken = true;
  }
  if (!taken) return std::nullopt;
  for (std::size_t i = 0; i < merged.columns.size(); ++i) {
    const observation::SchemaField& column = merged.columns[i];
    if (merged.located[i] != 0 || column.page_address) continue;
    // A gap may remain only in an optional column: an address, or, when generating is allowed, a
    // column that both plans list as declined. One single answer of "not here" is not enough for
    // the latter.
    const bool open = !column.required && (is_address_column(column) ||
                                           (allow_generate && listed(plan.declined, i) && listed(newer.declined, i)));
    if (!open) return std::nullopt;
  }
  return merged;
}

// The retained plan must be ready, answer the same request and have a node for each column that
// `plan` located. The nodes themselves may differ, and the retained plan may have located more.
bool read_plan_matches_retained(const ReadPlan& plan, const ReadPlan& retained) {
  if (plan.columns != retained.columns || plan.schema_id != retained.schema_id ||
      plan.role_mask != retained.role_mask || retained.located.size() != retained.columns.size() || !retained.ready ||
      located_count(retained) == 0) {
    return false;
  }
  const std::size_t n = std::min(plan.located.size(), plan.columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (plan.located[i] != 0 && retained.located[i] == 0) return false;
  }
  return true;
}

}  // namespace nomvel::agentic::provider_transport

namespace nomvel::agentic::provider_transport {

// The node with up to two neighbours on each side in its own frame: position 5 takes 3 to 7,
// position 1 takes 0 to 3. Neighbours without a ref are dropped, not replaced by nodes further
// out.
std::vector<std::uint16_t> evidence_window(const observation::SemanticSnapshot& snapshot, std::uint16_t ref) {
  const auto at = observation::snapshot_node_by_ref(snapshot, ref);
  if (!at) return {};
  const auto& nodes = at->frame->nodes;
  const std::size_t first = at->node_position >= 2 ? at->node_position - 2 : 0;
  const std::size_t last = std::min(nodes.size(), at->node_position + 3);
  std::vector<std::uint16_t> window;
  for (std::size_t i = first; i < last; ++i) {
    if (nodes[i].ref != 0) window.push_back(nodes[i].ref);
  }
  return window;
}

std::expected<std::optional<PendingReadRequest>, std::uint8_t> take_current_read_request(
    DecisionReadState& state, PendingReadKind kind, const DecidedProjection& decided,
    const observation::SemanticObservation& observation, const DecisionPageBinding& binding,
    const RecordWork& current) {
  // Checked before the request is taken, so answers to an outdated projection leave the pending
  // request in the state untouched.
  if (!decision_input_matches_observation(decided, observation, binding)) return std::unexpected(kDecisionAnswerForm);
  return take_pending_read_request(state, kind,
                                   {current.columns, current.request.schema_id, current.request.role_mask});
}

// An empty optional means there is nothing to act on: no matching request was pending, or the done
// question was not answered with yes. Errors are kept for answers or reads that do not fit.
std::expected<std::optional<ReadPlan>, std::uint8_t> locate_answers_to_read_plan(DecisionReadState& state,
                                                                                 ControllerAnswers& answers,
                                                                                 const SubjectPlanInput& input) {
  auto pending = take_current_read_request(state, PendingReadKind::SubjectRead, input.decided, input.observation,
                                           input.binding, input.current);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return std::optional<ReadPlan>();
  const auto done = read_done_answer(answers);
  if (!done) return std::unexpected(done.error());
  ReadPlan plan;
  // When only completion was asked, no node was asked for, so anything but a clear yes ends here
  // without a plan. On yes, the plan keeps its columns with all locations at 0 and counts as ready
  // through `done`.
  if ((*pending)->done_asked) {
    if (*done != std::optional<bool>(true)) return std::optional<ReadPlan>();
    plan.columns = std::move((*pending)->columns);
    plan.located.assign(plan.columns.size(), 0);
    plan.source_keys.assign(plan.columns.size(), std::string());
    plan.done = true;
  } else {
    auto located = locate_answers_to_plan(answers, std::move((*pending)->columns), input.offered);
    if (!located) return std::unexpected(located.error());
    plan = std::move(*located);
    // Has to run before readiness is judged and the refs are collected, since it can fill or move
    // locations.
    apply_subject_structure(plan, input.observation.snapshot, input.offered, input.subject_candidates);
    plan.done = done->value_or(false);
  }
  plan.schema_id = (*pending)->schema_id;
  plan.role_mask = (*pending)->role_mask;
  plan.ack_digest = input.decided.projection.ack_digest;
  bool settled = true;
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const observation::SchemaField& column = plan.columns[i];
    if (plan.located[i] != 0 || column.page_address) continue;
    // Stricter than read_plan_complete: a text column without a node keeps the plan from being
    // ready even if the model declined it.
    if (column.required || !is_address_column(column)) settled = false;
  }
  plan.ready = plan.done || settled;
  PlanReadRefs refs = plan_read_refs(plan, input.observation.snapshot, false);
  // With no node located there is nothing to read, so the plan is returned without a read of its
  // own and the retained reads are not merged in.
  if (refs.all.empty()) return std::optional<ReadPlan>(std::move(plan));
  auto read = observation::read_observation_for_decision(
      input.observation, observation::observation_ack_digest(input.observation), plan_request(plan),
      std::move(refs.all), std::nullopt, std::make_shared<const observation::ReadSource>());
  if (!read) return std::unexpected(kDecisionAnswerForm);
  if (input.retained != nullptr) {
    auto carried = observation::merge_retained_reads(*input.retained, std::move(*read));
    if (!carried) return std::unexpected(kDecisionAnswerForm);
    read = std::move(carried);
  }
  plan.read = std::move(*read);
  return std::optional<ReadPlan>(std::move(plan));
}

// Copies what can be copied and, if located generate columns remain, adds a pending extraction for
// them. The plan must have one location per column and the decided input must still match the
// observation, otherwise the read counts as stale.
std::expected<ReadResult, std::uint8_t> capture_located_values(const ReadPlan& plan, const CaptureInput& input) {
  if (plan.located.size() != plan.columns.size() ||
      !decision_input_matches_observation(input.decided, input.observation, input.binding)) {
    return std::unexpected(kDecisionReadStale);
  }
  // The reads stand on the observation the plan was located on: the read itself refuses a page that moved on.
  observation::ObservationAck ack = observation::observation_ack_digest(input.observation);
  ack.digest = plan.ack_digest;
  PlanReadRefs refs = plan_read_refs(plan, input.observation.snapshot, input.allow_open_columns);
  const bool page_address = std::ranges::any_of(plan.columns, &observation::SchemaField::page_address);
  std::optional<std::string> address;
  // The address is handed to the read only when a column asks for it. Without a page URL it stays
  // empty.
  if (page_address && input.page_url) address = clean_page_url(*input.page_url);
  const auto tag = std::make_shared<const observation::ReadSource>();
  auto read =
      observation::read_observation_for_decision(input.observation, ack, plan_request(plan), refs.all, address, tag);
  if (!read) return std::unexpected(kDecisionReadStale);
  auto captured = capture_copied_values(plan, *read);
  if (!captured) return std::unexpected(captured.error());
  ReadResult result;
  result.ack = read->ack;
  result.input = input.decided.projection;
  result.schema = plan.schema_id;
  for (const observation::SchemaField& column : plan.columns) result.columns.push_back(column.name);
  result.captured = std::move(*captured);
  result.read = *read;
  if (!plan_has_generate_columns(plan)) return result;
  // The extraction schema is narrowed to the located generate columns, so the model is not asked
  // for values already copied or for columns without a node.
  std::vector<observation::SchemaField> generate;
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    if (plan.located[i] != 0 && is_generate_column(plan.columns[i])) generate.push_back(plan.columns[i]);
  }
  auto schema = observation::build_extraction_schema(plan.schema_id, std::move(generate));
  if (!schema) return std::unexpected(kDecisionNoAnswer);
  // Set before the evidence read, which takes the schema as its request.
  schema->role_mask = plan.role_mask;
  auto evidence_read =
      observation::read_observation_for_decision(input.observation, ack, *schema, refs.evidence, std::nullopt, tag);
  if (!evidence_read) return std::unexpected(kDecisionReadStale);
  PendingExtraction pending;
  // Computed before the schema is moved on the next line; in the other order it would describe a
  // moved-from object.
  pending.schema_digest = agent_protocol::extraction_schema_digest(*schema);
  pending.schema = std::move(*schema);
  pending.read_id = read_identity(*evidence_read);
  // The model sees the fragment numbers of the evidence read, while the result carries the full
  // read, so its citations need translating between the two.
  pending.citation_keys = evidence_citation_keys(*evidence_read, *read);
  result.pending = std::move(pending);
  return result;
}

// Captures from a plan that need not be ready, as long as something is located or carried. The
// flag is set on a copy of the input, and it widens the evidence to columns left unanswered that
// have a node.
std::expected<ReadResult, std::uint8_t> capture_if_located(const ReadPlan& plan, const CaptureInput& input) {
  if (plan.columns.empty() || located_count(plan) == 0) return std::unexpected(kDecisionReadStale);
  CaptureInput open = input;
  open.allow_open_columns = true;
  return capture_located_values(plan, open);
}

// Counts rows when the result has them and captured columns otherwise; columns still waiting in a
// pending extraction are not included.
std::size_t captured_count(const ReadResult& result) {
  return result.rows ? result.rows->size() : result.captured.size();
}

// Refuses a plan with a located, required text column that would have to be generated, before any
// read is made. Optional generate columns do not block it, so the result can still carry a pending
// extraction.
std::expected<ReadResult, std::uint8_t> capture_retained_values(const ReadPlan& plan, const CaptureInput& retained) {
  for (std::size_t i = 0; i < plan.columns.size() && i < plan.located.size(); ++i) {
    const observation::SchemaField& column = plan.columns[i];
    if (plan.located[i] != 0 && column.required && is_generate_column(column) &&
        std::holds_alternative<observation::TextKind>(column.kind)) {
      return std::unexpected(kDecisionReadStale);
    }
  }
  return capture_located_values(plan, retained);
}

}  // namespace nomvel::agentic::provider_transport
