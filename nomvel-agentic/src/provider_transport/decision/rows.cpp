/*
 * Turns a controller's answers into the rows of a collection. record_plan_from_answers settles
 * which members of the offered groups are records and keeps them in a plan; choose_record_rows
 * checks that plan against the observation and fills its cells. A cell tries its slot or answer
 * first, then the position most common in its column, then the page's facts paragraph, and one
 * read of the named nodes supplies the values. Answers are erased from the shared map as they are
 * taken, so a question can be settled only once.
 */
#include "nomvel/agentic/provider_transport/decision/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/decision/read.hpp"
#include "nomvel/agentic/provider_transport/decision/records.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

constexpr std::array<std::string_view, 5> kNamesNotFromFacts = {"image", "photo", "name", "link", "url"};

std::string ref_text(std::uint16_t ref) { return fmt::format("@a{}", ref); }

// Lower case, and each run of separators one "_".
std::string fact_key(std::string_view text) {
  std::string out;
  for (const char c : core::utf8::trim_white_space(text)) {
    if (c == ' ' || c == '-' || c == '_' || c == '.' || c == '\t') {
      // Separators at the start add nothing and one at the end is taken off below: " Price - USD.
      // " becomes "price_usd".
      if (!out.empty() && out.back() != '_') out.push_back('_');
      continue;
    }
    out.push_back(core::utf8::ascii_lower(c));
  }
  while (out.ends_with('_')) out.pop_back();
  return out;
}

// Splits `text` at each `separator`, in order.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  // An empty text gives one empty part, so the result is never empty. `separator` must not be
  // empty: it would be found at 0 each time and the loop would not end.
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// Both views point into the fact's text, which has to outlive them. `keyed` tells a part with an
// empty key from one with no separator at all.
struct FactPart {
  std::string_view key;
  std::string_view value;
  bool keyed = false;
};
FactPart fact_part(std::string_view part) {
  const std::size_t at = part.find(kPageFactKeySeparator);
  if (at == std::string_view::npos) return {{}, core::utf8::trim_white_space(part), false};
  return {part.substr(0, at), core::utf8::trim_white_space(part.substr(at + kPageFactKeySeparator.size())), true};
}

// The node the steps lead to below `root`, each step the position-th child of its role.
std::optional<observation::SnapshotNode> follow_node_path(const observation::SnapshotNode& root,
                                                          std::span<const NodePathStep> steps) {
  const std::span<const observation::SemanticNode> nodes = root.frame->nodes;
  std::size_t at = root.node_position;
  for (const NodePathStep& step : steps) {
    std::optional<std::size_t> found;
    std::uint16_t seen = 0;
    // Starts after the current node, relying on children standing behind their parent in the
    // frame's list. `seen` counts only children of the wanted role, from 0: among a link, a
    // paragraph and a link, position 1 of the link role is the third child.
    for (std::size_t i = at + 1; i < nodes.size() && !found; ++i) {
      if (nodes[i].parent != at || nodes[i].role != step.role) continue;
      if (seen++ == step.position) found = i;
    }
    if (!found) return std::nullopt;
    at = *found;
  }
  return observation::SnapshotNode{root.frame, at};
}

// The page's facts paragraph with its text, when the snapshot shows one.
std::optional<std::pair<std::uint16_t, std::string_view>> page_facts_node(
    const observation::SemanticSnapshot& snapshot) {
  for (const observation::SemanticFrame& frame : snapshot.frames) {
    for (const observation::SemanticNode& node : frame.nodes) {
      if (node.ref == 0 || node.role != observation::SemanticRole::Paragraph || node.name != kPageFactsName) continue;
      if (node.text && !core::utf8::is_blank(*node.text)) return std::pair{node.ref, std::string_view(*node.text)};
    }
  }
  return std::nullopt;
}

// One cell of the first pass: its node (0 for none) and whether it is still open to the structural fill.
struct RowCell {
  std::uint16_t node = 0;
  bool undecided = false;
};

}  // namespace

// Fills the open cells of one column by position. Cells that have a node give the path from their
// record's root to it; the most frequent path is then followed from the root of each undecided
// cell. If two records use path A and one uses B, a fourth, undecided record is tried at A. The
// result runs parallel to `cells`, with 0 where nothing was filled.
std::vector<std::uint16_t> structural_cell_fill(const observation::SemanticSnapshot& snapshot,
                                                std::span<const StructuralCell> cells) {
  std::vector<std::uint16_t> filled(cells.size(), 0);
  std::vector<std::pair<std::vector<NodePathStep>, std::size_t>> paths;
  for (const StructuralCell& cell : cells) {
    if (cell.node == 0) continue;
    auto path = node_path_to_ancestor(snapshot, cell.node, cell.root);
    if (!path) continue;
    const auto same = std::ranges::find(paths, *path, &std::pair<std::vector<NodePathStep>, std::size_t>::first);
    if (same == paths.end()) {
      paths.emplace_back(std::move(*path), 1);
    } else {
      ++same->second;
    }
  }
  if (paths.empty()) return filled;
  // max_element keeps the first of equal counts.
  const auto& shared =
      std::ranges::max_element(paths, {}, &std::pair<std::vector<NodePathStep>, std::size_t>::second)->first;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].undecided) continue;
    const auto root = observation::snapshot_node_by_ref(snapshot, cells[i].root);
    if (!root) continue;
    const auto reached = follow_node_path(*root, shared);
    // A reached node counts only when it has a ref and a primary text, so landing on one without
    // text leaves the cell unfilled.
    if (reached && reached->node().ref != 0 && node_primary_text(reached->node())) filled[i] = reached->node().ref;
  }
  return filled;
}

std::expected<std::optional<PendingReadRequest>, std::uint8_t> take_pending_read_request(DecisionReadState& state,
                                                                                         PendingReadKind kind,
                                                                                         CurrentReadRequest current) {
  if (!state.pending) return std::optional<PendingReadRequest>();
  // A request of the other kind waits for its own reader.
  if (state.pending->kind != kind) return std::optional<PendingReadRequest>();
  // The request leaves the state before it is compared, so a mismatch uses it up too and a second
  // call finds nothing pending.
  PendingReadRequest pending = std::move(*state.pending);
  state.pending.reset();
  if (pending.columns != current.columns || pending.schema_id != current.schema_id ||
      pending.role_mask != current.role_mask) {
    return std::unexpected(kDecisionAnswerForm);
  }
  return std::optional<PendingReadRequest>(std::move(pending));
}

// Removes the answer it returns, so each can be used once: asking again for the same key gives
// UnansweredAnswer, just as for a key that was never there.
ControllerAnswer take_controller_answer(ControllerAnswers& answers, std::string_view key) {
  const auto found = answers.find(key);
  if (found == answers.end()) return UnansweredAnswer{};
  ControllerAnswer taken = std::move(found->second);
  answers.erase(found);
  return taken;
}

// Decides for each group which members are records. A yes or no for "group_i" settles the whole
// group; failing that, the probabilities in "rows_i" pick single members. The result keeps the
// groups' order and holds an empty list for a group with none.
std::expected<std::vector<std::vector<std::uint16_t>>, std::uint8_t> record_group_members(
    ControllerAnswers& answers, std::span<const std::vector<std::uint16_t>> groups) {
  std::vector<std::vector<std::uint16_t>> kept(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Both answers are taken even when the first settles the group, so a "rows_i" of the wrong
    // form still fails the call.
    const ControllerAnswer group = take_controller_answer(answers, fmt::format("group_{}", i));
    const ControllerAnswer rows = take_controller_answer(answers, fmt::format("rows_{}", i));
    std::optional<bool> records;
    if (const auto* noul = std::get_if<decision::NoulAnswer>(&group)) {
      // Exactly 0.5 is a yes. A declined or missing answer leaves `records` unset, which differs
      // from a no: the "rows_i" choice then decides.
      records = noul->noul >= 0.5;
    } else if (!std::holds_alternative<DeclinedAnswer>(group) && !std::holds_alternative<UnansweredAnswer>(group)) {
      return std::unexpected(kDecisionAnswerForm);
    }
    const auto* choice = std::get_if<decision::ChoiceAnswer>(&rows);
    // Stricter than for the group: a declined answer is an error here, and only a missing one is
    // let through.
    if (choice == nullptr && !std::holds_alternative<UnansweredAnswer>(rows))
      return std::unexpected(kDecisionAnswerForm);
    const std::vector<std::uint16_t>& members = groups[i];
    if (records) {
      if (*records) kept[i] = members;
      continue;
    }
    if (choice == nullptr) continue;
    std::vector<std::string> texts;
    texts.reserve(members.size());
    for (const std::uint16_t ref : members) texts.push_back(ref_text(ref));
    std::vector<std::string_view> options(texts.begin(), texts.end());
    const double best = best_option_probability(0.0, options, *choice);
    const auto none = choice->probabilities.find("none");
    // A member has to beat "none" outright: 0.4 against 0.4 keeps nothing. Without a "none" entry
    // the bar is 0, so a best of 0 keeps nothing either.
    if (best <= (none == choice->probabilities.end() ? 0.0 : none->second)) continue;
    // Members near the best are kept along with it, but none below the fixed minimum. They are
    // added in group order, not by probability.
    const double floor = std::max(kMinRecordMemberProbability, best * kRecordMemberShareOfBest);
    for (std::size_t m = 0; m < members.size(); ++m) {
      const auto p = choice->probabilities.find(texts[m]);
      if (p != choice->probabilities.end() && p->second >= floor) kept[i].push_back(members[m]);
    }
  }
  return kept;
}

std::expected<CellPick, std::uint8_t> record_cell_pick(ControllerAnswers& answers, std::size_t record,
                                                       std::size_t column, std::span<const std::uint16_t> members) {
  const ControllerAnswer answer = take_controller_answer(answers, fmt::format("cell_{}_{}", record, column));
  if (const auto* choice = std::get_if<decision::ChoiceAnswer>(&answer)) {
    const auto ref = observation::parse_canonical_ref(choice->choice);
    // A well-formed ref is not enough: it must be one of this record's members, or a cell could
    // take its text from another record.
    if (!ref || std::ranges::find(members, *ref) == members.end()) return std::unexpected(kDecisionCellNotMember);
    return CellPick{CellPick::State::Known, *ref};
  }
  // Declining is a decision: None closes the cell to the structural fill. No answer returns the
  // default CellPick instead.
  if (std::holds_alternative<DeclinedAnswer>(answer)) return CellPick{CellPick::State::None, 0};
  if (std::holds_alternative<UnansweredAnswer>(answer)) return CellPick{};
  return std::unexpected(kDecisionCellForm);
}

std::optional<std::string> page_fact_column_key(std::string_view column) {
  std::string key = fact_key(column);
  if (std::ranges::find(kNamesNotFromFacts, key) != kNamesNotFromFacts.end()) return std::nullopt;
  // Drops a final "s" when at least three characters remain: "Prices" gives "price", "gas" stays.
  // The names are checked again afterwards because "images" only becomes "image" here. A clipped
  // "statu" still finds the fact key "status" by prefix.
  if (key.ends_with('s') && key.size() - 1 >= 3) key.pop_back();
  if (key.empty() || std::ranges::find(kNamesNotFromFacts, key) != kNamesNotFromFacts.end()) return std::nullopt;
  return key;
}

PageFacts read_page_facts(std::string_view facts) {
  PageFacts read;
  for (const std::string_view fact : split_at(facts, kPageFactSeparator)) {
    PageFact& entry = read.facts.emplace_back();
    const auto parts = split_at(fact, kPageFactPartSeparator);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const FactPart p = fact_part(parts[i]);
      if (i == 0 && p.keyed) entry.first_value = std::string(p.value);
      if (!p.keyed) continue;
      std::string key = fact_key(p.key);
      // `url_seen` holds this to the first url part: when that one yields no link key, a later one
      // is not tried.
      if (key == "url" && !entry.link_key && !entry.url_seen) {
        entry.url_seen = true;
        entry.link_key = record_link_path_key(p.value);
      }
      entry.parts.emplace_back(std::move(key), std::string(p.value));
    }
  }
  return read;
}

const PageFact* record_page_fact(const PageFacts& facts, const std::optional<std::string>& link_key,
                                 std::string_view title) {
  const std::string_view trimmed_title = core::utf8::trim_white_space(title);
  // When both sides have a link key it alone decides, and an equal title cannot make up for
  // different links. Otherwise the trimmed title must equal the first value exactly, and an empty
  // title matches nothing. The first fitting fact wins, and the returned pointer goes into
  // `facts`.
  for (const PageFact& fact : facts.facts) {
    const bool belongs = fact.link_key && link_key
                             ? *fact.link_key == *link_key
                             : fact.first_value && !trimmed_title.empty() && *fact.first_value == trimmed_title;
    if (belongs) return &fact;
  }
  return nullptr;
}

std::optional<std::string> page_fact_value(const PageFact& fact, const observation::SchemaField& column) {
  if (column.verbatim) return std::nullopt;
  const auto wanted = page_fact_column_key(column.name);
  if (!wanted) return std::nullopt;
  std::optional<std::uint32_t> max_bytes;
  if (const auto* text = std::get_if<observation::TextKind>(&column.kind)) max_bytes = text->max_bytes;
  if (const auto* url = std::get_if<observation::UrlKind>(&column.kind)) max_bytes = url->max_bytes;
  for (const auto& [key, value] : fact.parts) {
    if (key == "url" || key == "image") continue;
    // Prefixes match both ways: a wanted "price" takes the key "price_usd", and the key "rating"
    // serves a wanted "rating_value". The second way needs a key of at least four characters, so
    // "sku" does not serve "sku_code".
    const bool fits = key == *wanted || key.starts_with(*wanted) || (key.size() >= 4 && wanted->starts_with(key));
    if (!fits) continue;
    // The first fitting part decides. If it is empty or too long the answer is nothing: it is not
    // cut short, and later parts are not tried.
    if (value.empty() || (max_bytes && value.size() > *max_bytes)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> page_fact_value(std::string_view facts, const observation::SchemaField& column,
                                           const std::optional<std::string>& link_key, std::string_view title) {
  const PageFacts read = read_page_facts(facts);
  const PageFact* fact = record_page_fact(read, link_key, title);
  return fact != nullptr ? page_fact_value(*fact, column) : std::nullopt;
}

std::vector<std::uint8_t> record_column_slots(std::span<const observation::SchemaField> columns) {
  std::vector<std::uint8_t> slots;
  slots.reserve(columns.size());
  for (const observation::SchemaField& column : columns) {
    slots.push_back(std::holds_alternative<observation::UrlKind>(column.kind) ? kLinkSlot : kCellQuestionSlot);
  }
  return slots;
}

std::expected<std::optional<DecisionRecordPlan>, std::uint8_t> record_plan_from_answers(DecisionReadState& state,
                                                                                        ControllerAnswers& answers,
                                                                                        const RecordPlanInput& input) {
  auto pending = take_current_read_request(state, PendingReadKind::RecordRows, input.decided, input.observation,
                                           input.binding, input.current);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return std::optional<DecisionRecordPlan>();
  const observation::SemanticSnapshot& snapshot = input.observation.snapshot;
  const std::vector<OfferedRecordGroup> groups = offered_record_groups(snapshot, input.offered);
  std::vector<std::vector<std::uint16_t>> roots(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::uint16_t member : groups[g].members) {
      // `members` holds positions in the frame's node list, while the answers name refs, so they
      // are translated here. The order of `groups` sets the number in "group_i".
      roots[g].push_back(snapshot.frames[groups[g].frame].nodes[member].ref);
    }
  }
  const auto kept = record_group_members(answers, roots);
  if (!kept) return std::unexpected(kept.error());
  DecisionRecordPlan plan;
  for (const std::vector<std::uint16_t>& refs : *kept) {
    for (const std::uint16_t ref : refs) {
      const auto root = observation::snapshot_node_by_ref(snapshot, ref);
      if (!root) continue;
      const auto shape = record_shape(root->frame->nodes, root->node_position);
      if (!shape) continue;
      plan.records.push_back(
          PlannedRecord{.anchor = shape->root, .members = shape->members, .title = shape->title, .link = shape->link});
    }
  }
  // No records means no plan, not an error; the group answers are used up all the same.
  if (plan.records.empty()) return std::optional<DecisionRecordPlan>();
  plan.binding = input.decided.projection.binding;
  plan.ack_digest = input.decided.projection.ack_digest;
  plan.column_slots = record_column_slots(input.current.columns);
  plan.record_work = input.current;
  return std::optional<DecisionRecordPlan>(std::move(plan));
}

std::expected<ReadResult, std::uint8_t> choose_record_rows(const DecisionRecordPlan& plan,
                                                           const observation::SemanticObservation& observation,
                                                           const DecisionPageBinding& binding,
                                                           const DecidedProjection* decided,
                                                           ControllerAnswers* answers) {
  // `answers` may be null, and then the asked cells stay open for the fills. When it is given,
  // `decided` must be present and match the observation too, since the answers name nodes by the
  // refs of the page they were asked about.
  if (!record_plan_matches(plan, binding, observation) ||
      (answers != nullptr &&
       (decided == nullptr || !decision_input_matches_observation(*decided, observation, binding)))) {
    return std::unexpected(kDecisionReadStale);
  }
  const observation::SemanticSnapshot& snapshot = observation.snapshot;
  const std::vector<observation::SchemaField>& columns = plan.record_work.columns;
  const std::size_t records = plan.records.size();
  const auto slot_of = [&](std::size_t c) { return c < plan.column_slots.size() ? plan.column_slots[c] : kNoNodeSlot; };
  // First pass: each cell's node from its slot or its answer.
  std::vector<std::vector<RowCell>> cells(records, std::vector<RowCell>(columns.size()));
  for (std::size_t r = 0; r < records; ++r) {
    const PlannedRecord& record = plan.records[r];
    for (std::size_t c = 0; c < columns.size(); ++c) {
      RowCell& cell = cells[r][c];
      switch (slot_of(c)) {
        case kTitleSlot:
          cell.node = record.title;
          break;
        case kLinkSlot:
          cell.node = record.link;
          break;
        case kMemberSlot: {
          // An index that is missing or past the end yields node 0, so a record with fewer members
          // than the slot expects just leaves the cell open.
          const std::size_t index = c < plan.slot_members.size() ? plan.slot_members[c] : record.members.size();
          cell.node = index < record.members.size() ? record.members[index] : 0;
          break;
        }
        case kCellQuestionSlot: {
          if (answers == nullptr) {
            cell.undecided = true;
            continue;
          }
          const auto pick = record_cell_pick(*answers, r, c, record.members);
          if (!pick) return std::unexpected(pick.error());
          cell.node = pick->node;
          cell.undecided = pick->state == CellPick::State::Undecided;
          // This `continue` skips the line after the switch, which would mark a declined cell
          // undecided and open it to the structural fill.
          continue;
        }
        default:
          continue;
      }
      cell.undecided = cell.node == 0;
    }
  }
  // Structural fill, per column.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::vector<StructuralCell> column_cells;
    column_cells.reserve(records);
    for (std::size_t r = 0; r < records; ++r) {
      // Cells with a node go in as well: their paths are what the open cells are filled by.
      column_cells.push_back(
          {plan.records[r].anchor, cells[r][c].node, cells[r][c].node == 0 && cells[r][c].undecided});
    }
    const std::vector<std::uint16_t> filled = structural_cell_fill(snapshot, column_cells);
    for (std::size_t r = 0; r < records; ++r) {
      if (filled[r] != 0) cells[r][c].node = filled[r];
    }
  }
  // Facts fill: a value for each asked generate cell still without a node.
  const auto facts = page_facts_node(snapshot);
  const PageFacts read_facts = facts ? read_page_facts(facts->second) : PageFacts{};
  std::vector<std::vector<std::optional<std::string>>> fact_values(
      records, std::vector<std::optional<std::string>>(columns.size()));
  if (facts) {
    for (std::size_t r = 0; r < records; ++r) {
      const PlannedRecord& record = plan.records[r];
      const auto destination = record.link != 0 ? node_destination_by_ref(snapshot, record.link) : std::nullopt;
      const std::optional<std::string> link_key = destination ? record_link_path_key(*destination) : std::nullopt;
      const std::optional<std::string> title =
          record.title != 0 ? node_text_by_ref(snapshot, record.title) : std::nullopt;
      const PageFact* fact = record_page_fact(read_facts, link_key, title.value_or(std::string()));
      if (fact == nullptr) continue;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        // Runs after the structural fill, so a node in the record is preferred to a fact. A
        // declined cell can still take a fact, as only its missing node is checked.
        if (slot_of(c) != kCellQuestionSlot || cells[r][c].node != 0 || columns[c].verbatim) continue;
        fact_values[r][c] = page_fact_value(*fact, columns[c]);
      }
    }
  }
  // One read of every node a cell names, and of the facts.
  std::vector<std::uint16_t> refs;
  for (const auto& row : cells) {
    for (const RowCell& cell : row) {
      if (cell.node != 0) refs.push_back(cell.node);
    }
  }
  if (facts) refs.push_back(facts->first);
  // Several cells can name one node, and unique removes only neighbouring repeats, so the sort has
  // to come first.
  std::ranges::sort(refs);
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  const auto read = observation::read_observation_for_decision(
      observation, observation::observation_ack_digest(observation), plan.record_work.request, std::move(refs),
      std::nullopt, std::make_shared<const observation::ReadSource>());
  if (!read) return std::unexpected(kDecisionReadStale);
  std::optional<std::string> facts_key;
  if (facts) {
    // The paragraph's text states the facts, not its name.
    const auto text = std::ranges::find_if(read->fragments, [&](const observation::ReadFragment& fragment) {
      return fragment.node_ref == facts->first && fragment.kind == observation::FragmentKind::Text;
    });
    // The key cites the fragment, not the node: fragment ref 12 gives "@r12". Without a text
    // fragment it stays empty and the fact values are not used.
    if (text != read->fragments.end()) facts_key = fmt::format("@r{}", text->ref);
  }
  // Second pass: the rows.
  std::vector<std::vector<nlohmann::json>> rows;
  for (std::size_t r = 0; r < records; ++r) {
    std::vector<nlohmann::json> row;
    bool dropped = false;
    for (std::size_t c = 0; c < columns.size() && !dropped; ++c) {
      const observation::SchemaField& column = columns[c];
      std::optional<nlohmann::json> value;
      if (cells[r][c].node != 0) {
        // A node that cannot be copied leaves the cell without a value. No fact steps in, since
        // those were looked up only for cells without a node.
        if (auto copied = copied_column_value(*read, column, cells[r][c].node)) value = std::move(*copied);
      } else if (fact_values[r][c] && facts_key) {
        value = nlohmann::json{{"k", "text"}, {"sources", {*facts_key}}, {"value", *fact_values[r][c]}};
      }
      if (value) {
        row.push_back(nlohmann::json{{"name", column.name}, {"value", std::move(*value)}});
      } else if (column.required) {
        // A missing required value drops the whole row; a missing optional one only leaves its
        // cell out, so rows can differ in length.
        dropped = true;
      }
    }
    if (!dropped && !row.empty()) rows.push_back(std::move(row));
  }
  // Reached when no record gave a row that could be kept; an empty collection is reported as an
  // error, not returned as a result.
  if (rows.empty()) return std::unexpected(kDecisionMissingValue);
  ReadResult result;
  result.schema = plan.record_work.request.schema_id;
  for (const observation::SchemaField& column : columns) result.columns.push_back(column.name);
  // With `collection` set, write_read_result_document writes the rows as one field. `read` and
  // `ack` are not set here, and seal_read_result refuses a result without `read`.
  result.collection = plan.record_work.subject_name;
  result.rows = std::move(rows);
  return result;
}

}  // namespace nomvel::agentic::provider_transport
