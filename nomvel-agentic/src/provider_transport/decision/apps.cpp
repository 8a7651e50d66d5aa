/*
 * Picks the section of a known app to open and turns a page observation into a list of text items
 * with citations. known_app_for_host maps a host to an app code, which app_section_order and
 * read_app_text_list take; find_app_section_control looks up the section codes that
 * app_section_order gives. Both list readers gather AppItems, node refs with their joined text,
 * and end in cited_text_list, which reads those nodes again and ties each item to the read's
 * citation keys. No state is kept between calls, and an empty optional, an empty order or ref 0
 * means that nothing fits.
 */
#include "nomvel/agentic/provider_transport/decision/apps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/agentic/provider_transport/decision/projection.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/agentic/provider_transport/predicates.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace known_apps {

namespace obs = observation;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return text.contains(word); });
}

// The names are in lower case because find_app_section_control folds a label before comparing it.
// The arrays are static, so the returned span outlives the call; an unknown section gives an empty
// span.
std::span<const std::string_view> section_names(std::uint8_t section) {
  static constexpr std::string_view kActivity[] = {"activity"};
  static constexpr std::string_view kDirect[] = {"dms", "direct messages"};
  static constexpr std::string_view kHome[] = {"home"};
  static constexpr std::string_view kInbox[] = {"inbox"};
  static constexpr std::string_view kMyIssues[] = {"my issues"};
  switch (section) {
    case kActivitySection:
      return kActivity;
    case kDirectMessagesSection:
      return kDirect;
    case kHomeSection:
      return kHome;
    case kInboxSection:
      return kInbox;
    case kMyIssuesSection:
      return kMyIssues;
    default:
      return {};
  }
}

// Accepts a label that equals a name, or a name with a short tail such as a count. With the name
// "inbox", "inbox (3)" leaves " (3)" and matches if kSectionLabelSlack allows four more bytes,
// while "inboxes" leaves "es" and fails because no separator follows the name.
bool label_names_section(std::string_view label, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    if (label == name) return true;
    // The sizes are unsigned, so the test for a longer label must come first: a shorter one would
    // make the subtraction wrap.
    if (label.size() <= name.size() || label.size() - name.size() > kSectionLabelSlack || !label.starts_with(name)) {
      continue;
    }
    const std::string_view after = label.substr(name.size());
    if (after.starts_with(' ') || after.starts_with(',') || after.starts_with('(') || after.starts_with("\u00b7")) {
      return true;
    }
  }
  return false;
}

bool inside_dialog(std::span<const obs::SemanticNode> nodes, std::size_t index) {
  // Parents come before their children, so the walk up always ends.
  for (auto parent = nodes[index].parent; parent && *parent < index; parent = nodes[*parent].parent) {
    if (nodes[*parent].role == obs::SemanticRole::Dialog) return true;
    index = *parent;
  }
  return false;
}

bool is_section_control_candidate(const obs::SemanticNode& node) {
  using obs::SemanticRole;
  return obs::role_is_any_of(node.role, {SemanticRole::Link, SemanticRole::Button, SemanticRole::Option,
                                         SemanticRole::Tab, SemanticRole::MenuItem, SemanticRole::ListItem}) &&
         (node.operations & obs::kOpClick) != 0 && node.sensitivity == obs::Sensitivity::Public &&
         (node.states & obs::kStateDisabled) == 0;
}

// One entry of an app's list: the refs its text parts come from and its text.
struct AppItem {
  std::vector<std::uint16_t> refs;
  std::string text;
};

// The parts trimmed, empty ones and ones an earlier kept part already holds dropped, joined and cut at a character
// boundary.
AppItem app_item_of(std::span<const std::pair<std::uint16_t, std::string_view>> parts) {
  AppItem item;
  std::vector<std::string_view> kept;
  for (const auto& [ref, text] : parts) {
    // The ref is kept before the text is judged, so a part dropped as empty or repeated is still
    // cited.
    item.refs.push_back(ref);
    const std::string_view part = core::utf8::trim_white_space(text);
    // Only earlier parts are searched: "Ann", "Ann Lee", "Lee" keeps the first two, since "Ann"
    // does not hold "Ann Lee", and drops "Lee".
    if (part.empty() || std::ranges::any_of(kept, [&](std::string_view earlier) { return earlier.contains(part); })) {
      continue;
    }
    kept.push_back(part);
  }
  for (const std::string_view part : kept) {
    if (!item.text.empty()) item.text += kAppItemPartJoiner;
    item.text += part;
    if (item.text.size() >= kAppItemTextBytes) break;
  }
  // The limit is in bytes, and a plain cut could split a multi-byte UTF-8 character.
  item.text.resize(core::utf8::floor_char_boundary(item.text, kAppItemTextBytes));
  return item;
}

// The node and what lies below it: parents come before their children, so the subtree is the run of nodes after
// it whose parent lies inside the run.
std::vector<std::size_t> subtree_of(std::span<const obs::SemanticNode> nodes, std::size_t root) {
  // With root 4, node 5 under 4, node 6 under 5 and node 7 under 2, the result is 4, 5, 6: the
  // parent of node 7 lies before the root, which ends the run. Stopping at the first outsider
  // relies on the nodes being in depth-first order.
  std::vector<std::size_t> indexes{root};
  for (std::size_t i = root + 1; i < nodes.size(); ++i) {
    const auto parent = nodes[i].parent;
    if (!parent || *parent < root || *parent >= i) break;
    indexes.push_back(i);
  }
  return indexes;
}

AppItem app_item_at(std::span<const obs::SemanticNode> nodes, std::span<const std::size_t> indexes) {
  std::vector<std::pair<std::uint16_t, std::string_view>> parts;
  for (const std::size_t index : indexes) {
    if (auto part = node_text_part(nodes[index])) parts.push_back(*part);
  }
  return app_item_of(parts);
}

// Counts characters, not bytes, so multi-byte scripts are held to the same length; a count that
// cannot be made is taken as too short.
bool says_enough(const AppItem& item) {
  const auto chars = core::utf8::count_chars(item.text);
  return chars && *chars >= kMinAppItemChars;
}

// The best-scored group of siblings of the frame, with its score; later groups win only with a higher score.
struct ScoredGroup {
  std::vector<AppItem> items;
  std::size_t score = 0;
};
// The caller passes the same best for each frame, so the groups of all frames compete. On equal
// scores the group met first stays, which makes the order of the map part of the result.
void score_sibling_groups(std::span<const obs::SemanticNode> nodes, std::uint8_t app,
                          std::optional<ScoredGroup>& best) {
  using obs::SemanticRole;
  // Keyed by parent (none first) and role, in that order.
  std::map<std::pair<std::int64_t, std::uint8_t>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const obs::SemanticNode& node = nodes[i];
    if (!obs::role_is_any_of(node.role, {SemanticRole::Document, SemanticRole::Link, SemanticRole::Option,
                                         SemanticRole::ListItem, SemanticRole::Row}) ||
        inside_dialog(nodes, i)) {
      continue;
    }
    const std::int64_t parent = node.parent ? static_cast<std::int64_t>(*node.parent) : -1;
    groups[{parent, static_cast<std::uint8_t>(node.role)}].push_back(i);
  }
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    ScoredGroup group;
    for (const std::size_t member : members) {
      const auto indexes = subtree_of(nodes, member);
      AppItem item = app_item_at(nodes, indexes);
      if (!says_enough(item)) continue;
      if (app == kChatApp && !any_item_node_mentions(nodes, indexes, &has_recency_words)) continue;
      if (app == kIssueTrackerApp && !any_item_node_mentions(nodes, indexes, &has_issue_key)) continue;
      // The cap keeps one long text from outweighing many items. If it were 60, two items of 200
      // and 30 bytes would score 90, and three items of 40 bytes would score 120 and win.
      group.score += std::min(item.text.size(), kAppItemScoreBytes);
      group.items.push_back(std::move(item));
    }
    // The size is tested again because the filters above may have removed members; one item left
    // over is not taken as a list.
    if (group.items.size() < 2 || (best && group.score <= best->score)) continue;
    best = std::move(group);
  }
}

std::vector<AppItem> timestamp_items(std::span<const obs::SemanticNode> nodes) {
  std::vector<AppItem> items;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (is_timestamp_item_node(nodes, i)) items.push_back(app_item_at(nodes, subtree_of(nodes, i)));
  }
  return items;
}

std::optional<AppItem> empty_state_item(std::span<const obs::SemanticNode> nodes) {
  using obs::SemanticRole;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const obs::SemanticNode& node = nodes[i];
    if (node.sensitivity != obs::Sensitivity::Public ||
        !obs::role_is_any_of(node.role, {SemanticRole::Group, SemanticRole::Heading, SemanticRole::Paragraph,
                                         SemanticRole::ListItem, SemanticRole::Status}) ||
        is_synthetic_node(node) || inside_dialog(nodes, i)) {
      continue;
    }
    const auto text = node_primary_text(node);
    // Longer text is passed over, not cut, so a phrase inside a long block is not taken for an
    // empty-state line.
    if (!text || text->size() > kAppItemTextBytes) continue;
    const std::string lower = core::utf8::to_lower_full(*text);
    if (std::ranges::none_of(kAppEmptyStatePhrases, [&](std::string_view phrase) { return lower.contains(phrase); })) {
      continue;
    }
    // The line stands as the page wrote it.
    return AppItem{.refs = {node.ref}, .text = std::string(*text)};
  }
  return std::nullopt;
}

// How long each item's text may be: the column's own limit, never above kAppItemTextBytes.
std::size_t item_text_limit(const obs::SchemaField& column) {
  // decay_t strips the const reference from the deduced type; without it no is_same test would
  // match and every column would get kAppItemTextBytes.
  const std::size_t own = std::visit(
      [](const auto& kind) -> std::size_t {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, obs::TextKind> || std::is_same_v<K, obs::UrlKind> ||
                      std::is_same_v<K, obs::ImageUrlKind>) {
          return kind.max_bytes;
        } else if constexpr (std::is_same_v<K, obs::TextListKind>) {
          // A text list's items have their own limit; a longer item would not pass the column.
          return kind.max_item_bytes;
        } else {
          return kAppItemTextBytes;
        }
      },
      column.kind);
  return std::min(own, kAppItemTextBytes);
}

// A column's own count is taken as it stands, even above kMaxAppListItems. read_app_text_list has
// already cut its items to that number, but text_list_from_groups has not, so there this limit is
// the only bound.
std::size_t item_count_limit(const obs::SchemaField& column) {
  if (const auto* list = std::get_if<obs::TextListKind>(&column.kind)) return list->max_items;
  if (const auto* rows = std::get_if<obs::RowsKind>(&column.kind)) return rows->max_items;
  return kMaxAppListItems;
}

// The items cited through one bounded read of their nodes.
std::optional<ReadResult> cited_text_list(const obs::SemanticObservation& observation,
                                          const obs::ExtractionSchema& request, std::vector<AppItem> items) {
  if (request.fields.size() != 1 || items.empty()) return std::nullopt;
  const obs::SchemaField& column = request.fields.front();
  std::vector<std::uint16_t> shown;
  for (const AppItem& item : items) shown.insert(shown.end(), item.refs.begin(), item.refs.end());
  // std::unique removes only neighbouring repeats, so the refs are sorted first; items may share
  // nodes.
  std::ranges::sort(shown);
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  auto read = obs::read_observation_for_decision(observation, obs::observation_ack_digest(observation), request, shown,
                                                 std::nullopt, std::make_shared<const obs::ReadSource>());
  if (!read) return std::nullopt;
  // Each node's citation keys, in the read's order.
  std::unordered_map<std::uint16_t, std::vector<std::string>> keys;
  for (const obs::ReadFragment& fragment : read->fragments) {
    // One node may give several fragments and so several keys. Ref 0 is used here for no node, so
    // it gets none.
    if (fragment.node_ref != 0) keys[fragment.node_ref].push_back(fmt::format("@r{}", fragment.ref));
  }
  const std::size_t text_limit = item_text_limit(column);
  const std::size_t count_limit = item_count_limit(column);
  nlohmann::json listed = nlohmann::json::array();
  nlohmann::json list_sources = nlohmann::json::array();
  for (AppItem& item : items) {
    if (listed.size() >= count_limit) break;
    nlohmann::json sources = nlohmann::json::array();
    for (const std::uint16_t ref : item.refs) {
      const auto found = keys.find(ref);
      if (found == keys.end()) continue;
      for (const std::string& key : found->second) {
        if (std::ranges::find(sources, nlohmann::json(key)) == sources.end()) sources.push_back(key);
      }
    }
    // The text was already cut to kAppItemTextBytes; this cut applies the column's limit and
    // leaves nothing if even the first character is too long.
    item.text.resize(core::utf8::floor_char_boundary(item.text, text_limit));
    if (sources.empty() || item.text.empty()) continue;
    // The list as a whole cites the first key of each item: items with @r3 and @r4, with @r3 alone
    // and with @r7 give @r3 and @r7. This must come before sources is moved into the listed item.
    if (list_sources.size() < kMaxAppListSources &&
        std::ranges::find(list_sources, sources.front()) == list_sources.end()) {
      list_sources.push_back(sources.front());
    }
    listed.push_back(nlohmann::json{{"value", std::move(item.text)}, {"sources", std::move(sources)}});
  }
  if (listed.empty()) return std::nullopt;
  ReadResult result;
  // The ack is copied out first, because the whole read is moved into the result below.
  result.ack = read->ack;
  result.schema = request.schema_id;
  result.columns = {column.name};
  result.captured[column.name] =
      nlohmann::json{{"k", "text_list"}, {"items", std::move(listed)}, {"sources", std::move(list_sources)}};
  result.read = std::move(*read);
  return result;
}

bool asks_for_read(const obs::ExtractionSchema& request) { return record_work_for_request(request).read; }

}  // namespace known_apps

// Four of the apps need the exact host, while the issue tracker and the notes app are matched by
// domain. Trailing dots and case are removed first, so "HOST.Example.." is compared as
// "host.example".
std::uint8_t known_app_for_host(std::string_view host) {
  using namespace known_apps;
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string lower = core::utf8::ascii_lower(host);
  if (lower == kChatAppHost) return kChatApp;
  if (lower == kMailAppHost) return kMailApp;
  if (lower == kCalendarAppHost) return kCalendarApp;
  if (lower == kCodeHostHost) return kCodeHostApp;
  if (core::host_matches_domain(kIssueTrackerDomain, lower)) return kIssueTrackerApp;
  if (std::ranges::any_of(kNotesDomains, [&](std::string_view d) { return core::host_matches_domain(d, lower); })) {
    return kNotesApp;
  }
  return kNoKnownApp;
}

// Gives the sections in the order to try them, judged by words in the request. The order is empty
// for an app without sections here and for a request about a channel.
std::vector<std::uint8_t> app_section_order(std::uint8_t app, std::string_view request) {
  using namespace known_apps;
  const std::string text = core::utf8::ascii_lower(request);
  if (app == kChatApp) {
    // "what is in #general" gives no sections, while "anything new in #general" contains "new" and
    // goes on to the activity-first order.
    if (contains_any(text, {"#", " channel "}) && !contains_any(text, {"unread", "new", "activity"})) return {};
    if (contains_any(text, {"dm", "direct message"})) return {kDirectMessagesSection, kActivitySection, kHomeSection};
    return {kActivitySection, kDirectMessagesSection, kHomeSection};
  }
  if (app == kIssueTrackerApp) {
    // "issues assigned to me" puts my issues first; "assigned issues in my inbox" names the inbox
    // and falls through to the inbox-first order.
    if (contains_any(text, {"my issues", "assigned"}) && !contains_any(text, {"inbox", "notification"})) {
      return {kMyIssuesSection, kInboxSection};
    }
    return {kInboxSection, kMyIssuesSection};
  }
  return {};
}

// Searches the first frame only and returns the ref of the first fitting control in node order.
// The result 0 means none and must not be used as a node.
std::uint16_t find_app_section_control(const observation::SemanticSnapshot& snapshot, std::uint8_t section) {
  using namespace known_apps;
  const auto names = section_names(section);
  if (snapshot.frames.empty() || names.empty()) return 0;
  const auto& nodes = snapshot.frames.front().nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const obs::SemanticNode& node = nodes[i];
    if (!is_section_control_candidate(node)) continue;
    const auto matches = [&](const std::optional<std::string>& label) {
      return label && label_names_section(core::utf8::to_lower_full(core::utf8::trim_white_space(*label)), names);
    };
    if ((matches(node.name) || matches(node.text)) && !inside_dialog(nodes, i)) return node.ref;
  }
  return 0;
}

std::optional<ReadResult> read_app_text_list(const observation::SemanticObservation& observation,
                                             const observation::ExtractionSchema& request, std::uint8_t app,
                                             bool empty_state) {
  using namespace known_apps;
  if (!asks_for_read(request)) return std::nullopt;
  const auto& frames = observation.snapshot.frames;
  std::vector<AppItem> stamped;
  std::optional<ScoredGroup> group;
  for (const obs::SemanticFrame& frame : frames) {
    auto items = timestamp_items(frame.nodes);
    if (items.size() > stamped.size()) stamped = std::move(items);
    score_sibling_groups(frame.nodes, app, group);
  }
  std::vector<AppItem> items;
  // The calendar app prefers stamped items even to a sibling group; for the other apps they are
  // only the fallback.
  if (app == kCalendarApp && !stamped.empty()) {
    items = std::move(stamped);
  } else if (group) {
    items = std::move(group->items);
  } else {
    items = std::move(stamped);
  }
  // The chat app keeps the end of its list, the others the beginning. If the limit were 10, a list
  // of 14 would lose its first 4 here; with the resize below run first, it would lose its last 4
  // instead.
  if (app == kChatApp && items.size() > kMaxAppListItems) {
    items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kMaxAppListItems));
  }
  if (items.size() > kMaxAppListItems) items.resize(kMaxAppListItems);
  if (empty_state && items.empty() && !frames.empty()) {
    if (auto line = empty_state_item(frames.front().nodes)) items.push_back(std::move(*line));
  }
  return cited_text_list(observation, request, std::move(items));
}

std::optional<ReadResult> text_list_from_groups(const observation::SemanticObservation& observation,
                                                const observation::ExtractionSchema& request,
                                                std::span<const std::vector<std::uint16_t>> groups) {
  using namespace known_apps;
  if (!asks_for_read(request) || observation.snapshot.frames.empty()) return std::nullopt;
  const auto& nodes = observation.snapshot.frames.front().nodes;
  std::unordered_map<std::uint16_t, std::size_t> index_of;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // emplace keeps the first node if a ref occurs twice. Ref 0 is not indexed, so a group that
    // names it finds nothing for it.
    if (nodes[i].ref != 0) index_of.emplace(nodes[i].ref, i);
  }
  std::vector<AppItem> items;
  for (const auto& refs : groups) {
    std::vector<std::pair<std::uint16_t, std::string_view>> parts;
    for (const std::uint16_t ref : refs) {
      const auto found = index_of.find(ref);
      if (found == index_of.end()) continue;
      if (auto part = node_text_part(nodes[found->second])) parts.push_back(*part);
    }
    // A group without any text part gives no item. app_item_of copies the text, so the item does
    // not depend on the views in parts.
    if (!parts.empty()) items.push_back(app_item_of(parts));
  }
  return cited_text_list(observation, request, std::move(items));
}

}  // namespace nomvel::agentic::provider_transport
