// The known apps: recognised by host, their sections ordered by the request, and a section's control found by its
// label among the page's clickable controls.

#include "nomvel/agentic/provider_transport/decision/apps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace known_apps_test {

using namespace nomvel::agentic::provider_transport;
using namespace snapshot_testing;

TEST(KnownApps, EachHostIsItsAppInAnyCaseWithTrailingDots) {
  struct Case {
    std::string host;
    std::uint8_t app;
  };
  const Case cases[] = {
      {"APP.SLACK.COM.", kChatApp},
      {"Mail.Google.Com", kMailApp},
      {"calendar.google.com..", kCalendarApp},
      {"GITHUB.COM.", kCodeHostApp},
      {"LINEAR.APP.", kIssueTrackerApp},
      {"acme.linear.app", kIssueTrackerApp},
      {"NOTION.SO.", kNotesApp},
      {"team.notion.site", kNotesApp},
      {"www.notion.so", kNotesApp},
      {"notlinear.app", kNoKnownApp},
      {"mynotion.so", kNoKnownApp},
      {"gist.github.com", kNoKnownApp},
      {"slack.com", kNoKnownApp},
      {"", kNoKnownApp},
  };
  for (const Case& c : cases) EXPECT_EQ(known_app_for_host(c.host), c.app) << c.host;
}

TEST(KnownApps, TheRequestOrdersTheSectionsToOpen) {
  using Order = std::vector<std::uint8_t>;
  struct Case {
    std::uint8_t app;
    const char* request;
    Order order;
  };
  const Case cases[] = {
      {kChatApp, "Summarise #general", {}},
      {kChatApp, "What is in the deploy channel today", {}},
      {kChatApp, "Summarise the unread in #general", {0, 1, 2}},
      {kChatApp, "Anything NEW in #general?", {0, 1, 2}},
      {kChatApp, "What did people say", {0, 1, 2}},
      {kChatApp, "Read my DMs", {1, 0, 2}},
      {kChatApp, "any direct messages for me", {1, 0, 2}},
      {kIssueTrackerApp, "What is assigned to me", {4, 3}},
      {kIssueTrackerApp, "My issues please", {4, 3}},
      {kIssueTrackerApp, "assigned issues in my inbox", {3, 4}},
      {kIssueTrackerApp, "assigned, and any notification", {3, 4}},
      {kIssueTrackerApp, "What happened", {3, 4}},
      {kMailApp, "Read my unread inbox", {}},
      {kNotesApp, "my issues", {}},
      {kNoKnownApp, "unread", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(app_section_order(c.app, c.request), c.order) << c.request;
}

TEST(KnownApps, ASectionsControlIsTheFirstClickablePublicEnabledLabelOutsideDialogs) {
  const auto clickable = [](SemanticRole role, std::string name) {
    NodeRow row;
    row.role = role;
    row.name = std::move(name);
    row.operations = kOpClick;
    return row;
  };
  struct Case {
    const char* what;
    std::vector<NodeRow> rows;
    std::uint8_t section;
    std::uint16_t ref;
  };
  NodeRow disabled = clickable(SemanticRole::Link, "Inbox");
  disabled.states = kStateDisabled;
  NodeRow unclickable = clickable(SemanticRole::Link, "Inbox");
  unclickable.operations = 0;
  NodeRow withheld = clickable(SemanticRole::Link, "Inbox");
  withheld.sensitivity = Sensitivity::Sensitive;
  NodeRow by_text = clickable(SemanticRole::Tab, "");
  by_text.name.reset();
  by_text.text = "  Direct Messages (2) ";
  NodeRow in_dialog = clickable(SemanticRole::Button, "Inbox");
  in_dialog.parent = 0;
  const std::string slack_24 = "inbox (" + std::string(22, '9');  // 24 bytes after "inbox"
  const Case cases[] = {
      {"a count after a middle dot", {clickable(SemanticRole::Link, "Inbox \u00b7 12")}, kInboxSection, 1},
      {"a count in brackets", {clickable(SemanticRole::Button, "Inbox (3)")}, kInboxSection, 1},
      {"24 bytes after the name", {clickable(SemanticRole::Link, slack_24)}, kInboxSection, 1},
      {"25 bytes after the name", {clickable(SemanticRole::Link, slack_24 + "9")}, kInboxSection, 0},
      {"a longer word", {clickable(SemanticRole::Link, "Inboxes")}, kInboxSection, 0},
      {"the text when the node has no name", {by_text}, kDirectMessagesSection, 1},
      {"the second name of a section", {clickable(SemanticRole::Option, "DMs")}, kDirectMessagesSection, 1},
      {"a role that opens nothing", {clickable(SemanticRole::Heading, "Inbox")}, kInboxSection, 0},
      {"disabled, unclickable and withheld are passed over",
       {disabled, unclickable, withheld, clickable(SemanticRole::MenuItem, "inbox")},
       kInboxSection,
       4},
      {"inside a dialog", {{SemanticRole::Dialog}, in_dialog}, kInboxSection, 0},
      {"the first of two",
       {clickable(SemanticRole::ListItem, "My issues"), clickable(SemanticRole::Link, "My issues")},
       kMyIssuesSection,
       1},
      {"none", {clickable(SemanticRole::Link, "Home")}, kActivitySection, 0},
      {"no such section", {clickable(SemanticRole::Link, "Inbox")}, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SemanticSnapshot snapshot = snapshot_of({frame_of(page_identity(), 1, c.rows)});
    EXPECT_EQ(find_app_section_control(snapshot, c.section), c.ref);
  }
  EXPECT_EQ(find_app_section_control(SemanticSnapshot{}, kInboxSection), 0);
}

}  // namespace known_apps_test
