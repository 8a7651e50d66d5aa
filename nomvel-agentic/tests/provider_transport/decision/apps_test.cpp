// The known apps: recognised by host, their sections ordered by the request, a section's control found by its
// label among the page's clickable controls, and an app's list read into a cited text list.

#include "nomvel/agentic/provider_transport/decision/apps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "observation/observation_builder.hpp"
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

// ---- An app's list
// ---------------------------------------------------------------------------------------------------

namespace obs = nomvel::agentic::observation;

obs::ExtractionSchema list_request(std::uint32_t max_items = 64, std::uint32_t max_item_bytes = 4'096) {
  obs::ExtractionSchema request;
  request.schema_id = 41;
  request.fields.push_back(*obs::text_list_field("entries", true, max_items, max_item_bytes));
  return request;
}

// A page with a navigation of its own and then a list under a main landmark: one list item per text.
std::vector<NodeRow> list_page(const std::vector<std::string>& texts, SemanticRole role = SemanticRole::ListItem) {
  std::vector<NodeRow> rows;
  rows.push_back(NodeRow{.role = SemanticRole::Landmark, .landmark = LandmarkKind::Main});
  rows.push_back(NodeRow{.role = SemanticRole::List, .parent = 0});
  for (const std::string& text : texts) rows.push_back(NodeRow{.role = role, .parent = 1, .text = text});
  return rows;
}

// The captured text list's values, in order; empty when nothing was read.
std::vector<std::string> values_of(const std::optional<ReadResult>& result) {
  std::vector<std::string> values;
  if (!result) return values;
  for (const auto& item : result->captured.at("entries").at("items")) values.push_back(item.at("value"));
  return values;
}

std::vector<std::string> numbered(const std::string& pattern, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(pattern + std::to_string(i));
  return texts;
}

TEST(AppTextList, ChatKeepsItsNewestSixteenAndTheTrackerItsFirstSixteen) {
  const auto chat = numbered("Ana said hello 3 min ago as message ", 20);
  const auto issues = numbered("Fix the login page ENG-", 20);
  std::vector<std::string> chat_last(chat.begin() + 4, chat.end());
  std::vector<std::string> issues_first(issues.begin(), issues.begin() + 16);
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::uint8_t app;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"chat: the last 16", chat, kChatApp, chat_last},
      {"tracker: the first 16", issues, kIssueTrackerApp, issues_first},
      {"mail: the first 16 of the chat lines", chat, kMailApp,
       std::vector<std::string>(chat.begin(), chat.begin() + 16)},
      {"chat items need a recency", numbered("Ana said hello, message ", 20), kChatApp, {}},
      {"tracker items need an issue key", numbered("Fix the login page number ", 20), kIssueTrackerApp, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto page = observation_testing::single_frame_observation(list_page(c.texts));
    EXPECT_EQ(values_of(read_app_text_list(page, list_request(), c.app, false)), c.values);
  }
}

TEST(AppTextList, AGroupMemberSaysEnoughFromSixteenCharacters) {
  const std::string fifteen =
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  const std::string sixteen = fifteen + "e";
  const auto page = observation_testing::single_frame_observation(list_page({sixteen, fifteen, sixteen + "!"}));
  EXPECT_EQ(values_of(read_app_text_list(page, list_request(), kMailApp, false)),
            (std::vector<std::string>{sixteen, sixteen + "!"}));
  // One member left is no list.
  const auto single = observation_testing::single_frame_observation(list_page({sixteen, fifteen}));
  EXPECT_FALSE(read_app_text_list(single, list_request(), kMailApp, false));
}

TEST(AppTextList, TheCalendarReadsItsTimeBearingLinksBeforeALargerGroup) {
  // Two links in cells of their own, each naming its hour, after the page's list.
  const auto with_timed_links = [](std::vector<NodeRow> rows) {
    for (const char* name : {"Standup 9:30", "Review at 2pm"}) {
      const auto cell = static_cast<std::uint16_t>(rows.size());
      rows.push_back(NodeRow{.role = SemanticRole::Cell, .parent = 0});
      rows.push_back(
          NodeRow{.role = SemanticRole::Link, .parent = cell, .name = name, .destination = "https://c.example/e"});
    }
    return observation_testing::single_frame_observation(rows);
  };
  const std::vector<std::string> timed = {"Standup 9:30", "Review at 2pm"};
  const auto page = with_timed_links(list_page(numbered("A long agenda note without any hour, number ", 5)));
  EXPECT_EQ(values_of(read_app_text_list(page, list_request(), kCalendarApp, false)), timed);
  EXPECT_EQ(values_of(read_app_text_list(page, list_request(), kMailApp, false)).size(), 5u);
  // Without a group, the other apps read the time-bearing links too.
  EXPECT_EQ(values_of(read_app_text_list(with_timed_links(list_page({})), list_request(), kMailApp, false)), timed);
}

TEST(AppTextList, AnEmptyListIsItsOneLineSayingSoWhenAsked) {
  struct Case {
    const char* what;
    std::vector<NodeRow> rows;
    bool empty_state;
    std::vector<std::string> values;
  };
  const NodeRow main{.role = SemanticRole::Landmark, .landmark = LandmarkKind::Main};
  const Case cases[] = {
      {"a status line",
       {main, {.role = SemanticRole::Status, .parent = 0, .text = "You have no messages"}},
       true,
       {"You have no messages"}},
      {"any letter case, kept as written",
       {main, {.role = SemanticRole::Paragraph, .parent = 0, .text = "  YOU HAVE NO new mail  "}},
       true,
       {"  YOU HAVE NO new mail  "}},
      {"not asked", {main, {.role = SemanticRole::Status, .parent = 0, .text = "You have no messages"}}, false, {}},
      {"inside a dialog",
       {main,
        {.role = SemanticRole::Dialog, .parent = 0},
        {.role = SemanticRole::Status, .parent = 1, .text = "You have no messages"}},
       true,
       {}},
      {"a link is no such line", {main, {.role = SemanticRole::Link, .parent = 0, .name = "No messages"}}, true, {}},
      {"no such words", {main, {.role = SemanticRole::Status, .parent = 0, .text = "Loading"}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto page = observation_testing::single_frame_observation(c.rows);
    EXPECT_EQ(values_of(read_app_text_list(page, list_request(), kMailApp, c.empty_state)), c.values);
  }
}

TEST(AppTextList, GivenGroupsJoinTheirPartsOnceEachAndStayWithinTheLimits) {
  // Each group's refs name nodes of the page; refs 3.. are the list items.
  std::string accented = "a";
  for (int i = 0; i < 500; ++i) accented += "\u00e9";
  const auto page = observation_testing::single_frame_observation(
      list_page({"Ana Lee", "Ana", "Lunch at noon", accented, "  ", "Bo"}));
  using Groups = std::vector<std::vector<std::uint16_t>>;
  struct Case {
    const char* what;
    Groups groups;
    obs::ExtractionSchema request;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"joined, a part held by an earlier one dropped", {{3, 4, 5}}, list_request(), {"Ana Lee \u00b7 Lunch at noon"}},
      {"a later part holding an earlier one stays", {{4, 3}}, list_request(), {"Ana \u00b7 Ana Lee"}},
      {"at most 900 bytes, at a character boundary", {{6}}, list_request(), {accented.substr(0, 899)}},
      {"the column's own item limit", {{6}}, list_request(64, 10), {accented.substr(0, 9)}},
      {"groups in the given order, blank and unknown ones passed over",
       {{8}, {7}, {999}, {3}},
       list_request(),
       {"Bo", "Ana Lee"}},
      {"the column's item count", {{3}, {5}, {8}}, list_request(2), {"Ana Lee", "Lunch at noon"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(values_of(text_list_from_groups(page, c.request, c.groups)), c.values);
  }
  EXPECT_FALSE(text_list_from_groups(page, list_request(), Groups{{7}}));
  EXPECT_FALSE(text_list_from_groups(obs::SemanticObservation{}, list_request(), Groups{{3}}));
}

TEST(AppTextList, TheListCitesEachItemWholeAndAtMostFourFirstSources) {
  // Six entries, each a list item with a name and a text of its own.
  std::vector<NodeRow> rows = list_page({});
  for (int i = 0; i < 6; ++i) {
    rows.push_back(NodeRow{.role = SemanticRole::ListItem,
                           .parent = 1,
                           .name = "Sender " + std::to_string(i),
                           .text = "Subject line of message " + std::to_string(i)});
  }
  const auto page = observation_testing::single_frame_observation(rows);
  const auto result = read_app_text_list(page, list_request(), kMailApp, false);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->read);
  EXPECT_EQ(result->columns, std::vector<std::string>{"entries"});
  EXPECT_EQ(result->schema, 41u);
  EXPECT_EQ(result->ack, result->read->ack);
  const nlohmann::json& list = result->captured.at("entries");
  EXPECT_EQ(list.at("k"), "text_list");
  ASSERT_EQ(list.at("items").size(), 6u);
  std::vector<std::string> firsts;
  for (const auto& item : list.at("items")) {
    // The item's one part is its text, but the read cites its node's name and text both.
    EXPECT_EQ(item.at("sources").size(), 2u) << item.dump();
    firsts.push_back(item.at("sources").front());
  }
  EXPECT_EQ(list.at("items").front().at("value"), "Subject line of message 0");
  EXPECT_EQ(list.at("sources"), nlohmann::json(std::vector<std::string>(firsts.begin(), firsts.begin() + 4)));
  // Each key names a fragment of the read.
  for (const std::string& key : firsts) {
    const auto number = parse_citation_ref(key);
    EXPECT_TRUE(std::ranges::any_of(result->read->fragments, [&](const obs::ReadFragment& f) {
      return f.ref == number;
    })) << key;
  }
  // The written document carries the list under its column.
  const auto document = write_read_result_document(*result, nullptr);
  ASSERT_TRUE(document);
  EXPECT_NE(document->find(R"({"name":"entries","value":{"k":"text_list","items":[{)"), std::string::npos) << *document;
  EXPECT_NE(document->find(R"("value":"Subject line of message 5")"), std::string::npos) << *document;
}

TEST(AppTextList, ARequestThatIsNoReadGetsNothing) {
  const auto page = observation_testing::single_frame_observation(list_page(numbered("An entry long enough, ", 4)));
  obs::ExtractionSchema verbatim = list_request();
  verbatim.fields.front().verbatim = true;
  obs::ExtractionSchema two = list_request();
  two.fields.push_back(*obs::text_field("title", false, 100));
  obs::ExtractionSchema text;
  text.fields.push_back(*obs::text_field("title", true, 100));
  for (const auto& request : {verbatim, two, text, obs::ExtractionSchema{}}) {
    EXPECT_FALSE(read_app_text_list(page, request, kMailApp, true));
    EXPECT_FALSE(text_list_from_groups(page, request, std::vector<std::vector<std::uint16_t>>{{3}}));
  }
  EXPECT_EQ(values_of(read_app_text_list(page, list_request(), kMailApp, true)).size(), 4u);
}

}  // namespace known_apps_test
