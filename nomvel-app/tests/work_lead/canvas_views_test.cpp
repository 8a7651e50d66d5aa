/*
 * Checks how published objects become canvas entries, how those are listed or read back as JSON,
 * and how a draft is rendered as a message. The helpers build objects and requests by hand. Both
 * the listing and the reading take the entries from collect_canvas_entries, while
 * render_message_draft searches the requests itself. Versions are linked by the id in revises, so
 * an older object has to be built before the one that replaces it.
 */
#include "nomvel/app/work_lead/canvas_views.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/picks.hpp"

namespace lead_canvas_views_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
namespace cw = nomvel::core::work;
namespace rt = cw::runtime;
namespace ids = cw::ids;

// Each call makes a fresh id, so objects with equal titles and names stay separate; only revises
// links them as versions.
cw::artifact::WorkArtifactV1 picks_object(std::string title, std::vector<std::string> names,
                                          std::optional<ids::WorkArtifactId> revises = std::nullopt) {
  cw::artifact::WorkArtifactV1 object;
  object.id = ids::WorkArtifactId::generate();
  object.title = std::move(title);
  object.revises = revises;
  cw::WorkPicksData picks;
  for (std::string& name : names) {
    cw::WorkPickV1 item;
    item.name = std::move(name);
    picks.items.push_back(std::move(item));
  }
  object.data = std::move(picks);
  return object;
}

// Title and recipient are fixed and the subject is left unset, so a test that needs a subject sets
// it on a copy of the data.
cw::artifact::WorkArtifactV1 draft_object(cw::WorkDraftDestinationV1 destination, std::string body,
                                          std::optional<ids::WorkArtifactId> revises = std::nullopt) {
  cw::artifact::WorkArtifactV1 object;
  object.id = ids::WorkArtifactId::generate();
  object.title = "Note";
  object.revises = revises;
  cw::WorkDraftData draft;
  draft.destination = destination;
  draft.to = "a@b.example";
  draft.body = std::move(body);
  object.data = std::move(draft);
  return object;
}

// A request that stored and published the objects, in order, in one publish step.
rt::WorkExecutionFact request_of(std::vector<cw::artifact::WorkArtifactV1> objects) {
  rt::WorkExecutionFact request;
  request.id = ids::WorkExecutionId::generate();
  rt::WorkStepFact publish;
  publish.kind = rt::step_kind::Publish{};
  // The ids are read before objects is moved into the request below; the other order would publish
  // an empty list.
  for (const auto& object : objects) publish.artifacts.push_back(object.id);
  request.steps.push_back(std::move(publish));
  request.artifacts = std::move(objects);
  return request;
}

// Splits on line feeds without an empty last line: "a\nb\n" gives "a" and "b". Empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t feed = text.find('\n', at);
    // With no feed left, feed is npos and the count is at least the length of the rest, so substr
    // stops at the end of the text.
    lines.push_back(text.substr(at, feed - at));
    at = feed == std::string::npos ? text.size() : feed + 1;
  }
  return lines;
}

TEST(CanvasViews, EntriesComeFromPublishStepsAndTheNewestIsCurrent) {
  const auto first = picks_object("Homes", {"Homes", "Loft", "Barn"});
  const auto second = picks_object("Homes", {"Homes", "Loft", "Barn"}, first.id);
  auto newest = picks_object("Homes", {"Homes", "Loft", "Barn"}, second.id);
  const auto part = ids::WorkPartId::generate();
  // Has to be set before request_of copies the object; a later change would not reach the request.
  newest.part = part;
  std::vector<rt::WorkExecutionFact> requests = {request_of({first}), request_of({second, newest})};
  cw::parts::WorkPartFactV1 row;
  row.id = part;
  // The object carries only the part's id; the title in the listing comes from this row.
  row.title = "Stay";
  requests[1].parts.push_back(row);
  // Stored but never published: not on the canvas.
  requests[1].artifacts.push_back(picks_object("Unpublished", {"x"}));

  // Three published objects give three entries in publish order. second revises first and newest
  // revises second, so only the last entry is current, and the first belongs to the earlier
  // request.
  const std::vector<CanvasEntry> entries = collect_canvas_entries(requests, requests[1].id);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].current);
  EXPECT_FALSE(entries[1].current);
  EXPECT_TRUE(entries[2].current);
  EXPECT_FALSE(entries[0].this_request);
  EXPECT_EQ(entries[2].part_title, "Stay");
  EXPECT_EQ(entries[2].kind, "picks");

  // Only the newest version is listed; its first line is the first plain-text line that is not its title.
  EXPECT_EQ(list_canvas_objects_for_lead(entries),
            "- " + newest.id.to_string() + " picks \"Homes\" \u00b7 part Stay \u00b7 3 items \u00b7 updated \u00b7 " +
                "this request \u2014 Loft\n");
}

// Sixty-one unrelated objects are one too many: the note on top and sixty entries, P1 to P60, make
// 61 lines. No request is named as the current one, so the entries lack the "this request" mark.
TEST(CanvasViews, TheListingKeepsTheNewestSixtyAndClipsFirstLines) {
  std::vector<cw::artifact::WorkArtifactV1> objects;
  for (int i = 0; i < 61; ++i) objects.push_back(picks_object("P" + std::to_string(i), {"P" + std::to_string(i)}));
  const std::vector<rt::WorkExecutionFact> requests = {request_of(objects)};
  const std::vector<std::string> lines = lines_of(list_canvas_objects_for_lead(collect_canvas_entries(requests, {})));
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_EQ(lines[0], "(1 older objects not listed)");
  // The oldest gives way; a title that is the only plain-text line leaves no dash.
  EXPECT_EQ(lines[1], "- " + objects[1].id.to_string() + " picks \"P1\" \u00b7 1 items");
  EXPECT_EQ(lines[60], "- " + objects[60].id.to_string() + " picks \"P60\" \u00b7 1 items");

  // The name differs from the title, so it becomes the first line and is long enough to be
  // clipped. The expected text uses the core clipping function with 110, so this checks the limit,
  // not the clipping itself.
  const std::string long_name(200, 'n');
  const std::vector<rt::WorkExecutionFact> long_line = {request_of({picks_object("Long", {long_name})})};
  const std::string listing = list_canvas_objects_for_lead(collect_canvas_entries(long_line, {}));
  EXPECT_TRUE(listing.ends_with(" \u2014 " + nomvel::core::utf8::clip_with_ellipsis(long_name, 110) + "\n")) << listing;
}

std::shared_ptr<WorkRunHandle> views_run() {
  return new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                             ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
}

TEST(CanvasViews, ReadingReturnsObjectsWithinOneBudgetAndTheirSourceKeys) {
  auto run = views_run();
  std::vector<ids::WorkArtifactId> reads;
  // Keys are numbered in minting order, so reads[3] is s4 and reads[8] is s9. Citing these two
  // shows that a key belongs to the read and not to the link's position in evidence.
  for (int i = 1; i <= 9; ++i) {
    reads.push_back(ids::WorkArtifactId::generate());
    ASSERT_EQ(mint_source_key(*run, reads.back(), 1, std::nullopt), "s" + std::to_string(i));
  }
  auto cited = picks_object("Cited", {"A", "B"});
  cited.evidence = {cw::WorkEvidenceLink{reads[3], 1}, cw::WorkEvidenceLink{reads[8], 1}};
  // A reference into cited, so these edits must come before request_of copies it. source counts
  // evidence links from zero: 1 is the second link, reads[8], and is returned as s9, while 2 lies
  // past the two links and stays a number.
  auto& items = std::get<cw::WorkPicksData>(cited.data).items;
  items[0].source = 1;
  items[1].source = 2;
  const auto first = picks_object("Homes", {"Homes"});
  const auto second = picks_object("Homes", {"Homes"}, first.id);
  const auto newest = picks_object("Homes", {"Homes"}, second.id);
  // The sizes straddle the shared budget: 20,000 and 10,000 characters do not fit together, 20,000
  // and 3,000 do.
  const auto big = picks_object("Big", {std::string(20'000, 'b')});
  const auto middle = picks_object("Middle", {std::string(10'000, 'm')});
  const auto small = picks_object("Small", {std::string(3'000, 's')});
  const std::vector<rt::WorkExecutionFact> requests = {request_of({cited, first, second, newest, big, middle, small})};
  const std::vector<CanvasEntry> entries = collect_canvas_entries(requests, {});

  // Spaces around an id are ignored. Text that is no id and an id that no object has each get an
  // error in their own place, so the answers keep the order of the request.
  const std::vector<std::string> asked = {cited.id.to_string(), " " + first.id.to_string() + " ", "nope",
                                          ids::WorkArtifactId::generate().to_string()};
  const json answer = json::parse(read_canvas_objects(*run, entries, asked));
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[0]["sources"], json({"s4", "s9"}));
  EXPECT_EQ(answer[0]["data"]["items"][0]["source"], "s9");
  EXPECT_EQ(answer[0]["data"]["items"][1]["source"], 2);
  EXPECT_EQ(answer[0]["kind"], "picks");
  EXPECT_EQ(answer[0]["title"], "Cited");
  EXPECT_FALSE(answer[0].contains("newer_version"));
  // first was replaced twice; the answer names the end of the chain, not its direct successor.
  EXPECT_EQ(answer[1]["newer_version"], newest.id.to_string());
  EXPECT_EQ(answer[2], (json{{"error", "no such object on this canvas"}, {"id", "nope"}}));
  EXPECT_EQ(answer[3]["error"], "no such object on this canvas");

  // The second does not fit beside the first; the third, smaller, still does.
  const std::vector<std::string> sized = {big.id.to_string(), middle.id.to_string(), small.id.to_string()};
  const json sizes = json::parse(read_canvas_objects(*run, entries, sized));
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0]["title"], "Big");
  EXPECT_EQ(sizes[1],
            (json{{"error", "too large to return with the others; read it alone"}, {"id", middle.id.to_string()}}));
  EXPECT_EQ(sizes[2]["title"], "Small");
}

// The words come from the newest version, even when a later request holds it: asking for replaced
// gives the body of replacing. Emails label the text Body and the chat message labels it Message;
// the subject line is left out when there is no subject.
TEST(CanvasViews, DraftsRenderTheirNewestWordsOrARefusal) {
  const auto email = draft_object(cw::WorkDraftDestinationV1::Email, "Hello there");
  const auto chat = draft_object(cw::WorkDraftDestinationV1::Slack, "Hi team");
  const auto revised = draft_object(cw::WorkDraftDestinationV1::Email, "Old words");
  const auto replaced = draft_object(cw::WorkDraftDestinationV1::Email, "First words");
  const auto replacing = draft_object(cw::WorkDraftDestinationV1::Email, "Second words", replaced.id);
  const auto picks = picks_object("Homes", {"Homes"});
  std::vector<rt::WorkExecutionFact> requests = {request_of({email, chat, revised, replaced}),
                                                 request_of({replacing, picks})};
  rt::WorkArtifactUserState person;
  person.artifact = revised.id;
  cw::WorkDraftData edited = std::get<cw::WorkDraftData>(revised.data);
  edited.body = "The person's words";
  edited.subject = "Plans";
  person.edited_data = edited;
  // The person's edit is kept apart from the object, here even in a later request than the one
  // that published it, and still wins over "Old words".
  requests[1].user_artifacts.push_back(person);

  struct Row {
    const char* name;
    std::string id;
    std::expected<std::string, std::string> text;
  } rows[] = {
      {"an email without subject", email.id.to_string(), "To: a@b.example\nBody:\nHello there"},
      {"a chat message", " " + chat.id.to_string() + " ", "To: a@b.example\nMessage:\nHi team"},
      {"the person's revision wins", revised.id.to_string(),
       "To: a@b.example\nSubject: Plans\nBody:\nThe person's words"},
      {"the newest version", replaced.id.to_string(), "To: a@b.example\nBody:\nSecond words"},
      {"not a draft", picks.id.to_string(), std::unexpected(std::string("that object is not a draft"))},
      {"not an id", "draft-1", std::unexpected(std::string("draft is the id of a draft object on this canvas"))},
      {"not on the canvas", ids::WorkArtifactId::generate().to_string(),
       std::unexpected(std::string("draft is the id of a draft object on this canvas"))},
  };
  for (const Row& row : rows) EXPECT_EQ(render_message_draft(requests, std::nullopt, row.id), row.text) << row.name;
}

}  // namespace lead_canvas_views_test
