#include "nomvel/agentic/provider_transport/decision/apps.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "nomvel/core/hosts.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace known_apps {

namespace obs = observation;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return text.contains(word); });
}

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

bool label_names_section(std::string_view label, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    if (label == name) return true;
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

}  // namespace known_apps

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

std::vector<std::uint8_t> app_section_order(std::uint8_t app, std::string_view request) {
  using namespace known_apps;
  const std::string text = core::utf8::ascii_lower(request);
  if (app == kChatApp) {
    if (contains_any(text, {"#", " channel "}) && !contains_any(text, {"unread", "new", "activity"})) return {};
    if (contains_any(text, {"dm", "direct message"})) return {kDirectMessagesSection, kActivitySection, kHomeSection};
    return {kActivitySection, kDirectMessagesSection, kHomeSection};
  }
  if (app == kIssueTrackerApp) {
    if (contains_any(text, {"my issues", "assigned"}) && !contains_any(text, {"inbox", "notification"})) {
      return {kMyIssuesSection, kInboxSection};
    }
    return {kInboxSection, kMyIssuesSection};
  }
  return {};
}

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

}  // namespace nomvel::agentic::provider_transport
