#include "nomvel/app/work_lead/reply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/lead_canvas_seams.hpp"

namespace lead_reply_test {

using namespace nomvel::app::work_lead;
using lead_canvas_seams::LeadCanvasFixture;
using manual_asio_timer::ManualTimer;
using nlohmann::json;
namespace ids = cw::ids;
namespace step_kind = cw::runtime::step_kind;

// Follows the refusal text when the code is 135; the 136 refusals about sources are answered
// without it.
const std::string kHint =
    "\nCorrect it and call again; if the same object comes back once more, optional parts still outside their limits "
    "are left out.";

using FinishArguments = LeadCanvasFixture;

// Each row is refused twice: by the check alone, which shows text and code, and through the whole
// call, which shows what the model is told.
TEST_F(FinishArguments, RefusalsCarryTheirCodes) {
  json seventeen = json::array();
  // Builds s1 to s17, one more than the sixteen keys allowed.
  for (int i = 1; i <= 17; ++i) seventeen.push_back("s" + std::to_string(i));
  const std::string sources_text = "reply_sources requires a reply and at most 16 source keys; nothing was published";
  // Sources fail as a group: too many, an empty key among good ones, or no reply to attach them to
  // all give the same text and code 136. Faults in the shape of the arguments give 135.
  struct Row {
    const char* name;
    json arguments;
    std::string text;
    std::uint8_t code;
  } rows[] = {
      {"not an object", json::array({1}), "finish arguments must be an object", 135},
      {"an unknown key", json{{"summary", "x"}},
       "finish accepts only reply, reply_sources, records, layout, records_title, say, followups and title; nothing "
       "was published. Select native records by r key, or create other objects separately.",
       135},
      {"seventeen sources", json{{"reply", json::object()}, {"reply_sources", seventeen}}, sources_text, 136},
      {"an empty source key", json{{"reply", json::object()}, {"reply_sources", {"s1", ""}}}, sources_text, 136},
      {"sources without a reply", json{{"reply_sources", {"s1"}}}, sources_text, 136},
      {"a reply that is no object", json{{"reply", "text"}}, "reply must be an object", 135},
      {"a records title without records", json{{"records_title", "Found"}},
       "layout and records_title require records; nothing was published", 135},
      {"a table layout", json{{"records", json::array()}, {"layout", "table"}}, "layout must be picks or sheet", 135},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_finish_arguments(*canvas, row.arguments), (LeadObjectRefusal{row.text, row.code}));
    const auto answered =
        finish(finish_lead_call<ManualTimer>(call(), "finish", args(row.arguments)));
    EXPECT_EQ(answered, tool_error_result(row.code == 135 ? row.text + kHint : row.text));
  }
  // This reads what the refused calls left behind on the lead, so it has to come after the loop.
  // No step was sent for any of them.
  EXPECT_TRUE(lead_object_faulted_before(*lead, "finish records"));
  EXPECT_TRUE(tools->steps->sent.empty());

  // Layouts that are no text count as picks; the titles default.
  EXPECT_EQ(check_finish_arguments(*canvas, json{{"records", json::array()}, {"layout", 3}}), std::nullopt);
  // The number 3 as layout is treated like a missing one, whereas the text "table" was refused
  // above.
  EXPECT_EQ(canvas->parsed.back().kind, "picks");
  EXPECT_EQ(canvas->parsed.back().title, "Results");
  EXPECT_EQ(check_finish_arguments(*canvas, json{{"reply", json::object()}, {"reply_sources", {"s1"}}}), std::nullopt);
  EXPECT_EQ(canvas->parsed.back().title, "Answer");
  EXPECT_EQ(canvas->parsed.back().sources, (std::vector<std::string>{"s1"}));
  // A refusal from the canvas parser comes back unchanged, with its own text and code.
  canvas->refusal = LeadObjectRefusal{"reply.text is required", 40};
  EXPECT_EQ(check_finish_arguments(*canvas, json{{"reply", json::object()}}), canvas->refusal);
}

using OneReply = LeadCanvasFixture;

// Once a reply stands, a finish must bring the same reply and the same sources. Leaving the reply
// out is refused as well.
TEST_F(OneReply, AFinishMayOnlyRepeatThePublishedReply) {
  // Before anything is published the same arguments get another answer, so this call must come
  // ahead of the first publication.
  EXPECT_EQ(finish(finish_lead_call<ManualTimer>(call(), "finish", args(json{{"say", "done"}}))),
            tool_error_result("no complete reply"));
  // The reply holds an integer and a fraction on purpose, since the variants below change one
  // number each.
  const json reply{{"headline", "H"}, {"text", "T"}, {"figures", {{{"label", "n"}, {"value", 2}}}}, {"ratio", 0.5}};
  const auto published = finish(finish_lead_call<ManualTimer>(
      call(), "finish", args(json{{"reply", reply}, {"reply_sources", {"s1", "s2"}}, {"title", "Answer"}})));
  ASSERT_FALSE(published.is_error) << published.text;
  EXPECT_TRUE(published.text.starts_with("Placed reply "));
  EXPECT_EQ(canvas->parsed.back().sources, (std::vector<std::string>{"s1", "s2"}));

  // 2 and 2.0 are equal as numbers but count as different replies, because the comparison keeps
  // integers and floats apart.
  json integer_as_float = reply;
  integer_as_float["figures"][0]["value"] = 2.0;
  json other_float = reply;
  other_float["ratio"] = 0.25;
  // The rows run against the one published reply, and none of them changes it, so their order
  // doesn't matter. Sources are compared in sequence: s2, s1 is not s1, s2.
  struct Row {
    const char* name;
    json arguments;
    ToolCallResult answer;
  } rows[] = {
      {"the same reply and sources", json{{"reply", reply}, {"reply_sources", {"s1", "s2"}}},
       tool_text_result("Reply already published")},
      {"other sources", json{{"reply", reply}, {"reply_sources", {"s2", "s1"}}},
       tool_error_result(kDifferentReplyPublished)},
      {"an integer given as a float", json{{"reply", integer_as_float}, {"reply_sources", {"s1", "s2"}}},
       tool_error_result(kDifferentReplyPublished)},
      {"another float", json{{"reply", other_float}, {"reply_sources", {"s1", "s2"}}},
       tool_error_result(kDifferentReplyPublished)},
      {"no reply at all", json{{"say", "done"}}, tool_error_result(kDifferentReplyPublished)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(finish(finish_lead_call<ManualTimer>(call(), "finish", args(row.arguments))), row.answer);
  }
  // Only the first publication sent a step; the acknowledged repeat and the refusals sent none.
  EXPECT_EQ(tools->steps->sent.size(), 1u);
}

TEST(ReplyValues, EqualityKeepsTypesApart) {
  EXPECT_TRUE(same_reply_value(json::parse(R"({"a":[1,-2,"x",true,null,1.5]})"),
                               json::parse(R"({"a":[1,-2,"x",true,null,1.5]})")));
  // The library's own == converts between integer and float and would call these equal, so
  // replacing the function with it would break this.
  EXPECT_FALSE(same_reply_value(json(1), json(1.0)));
  EXPECT_FALSE(same_reply_value(json(true), json(1)));
  // The JSON parser stores non-negative integers as unsigned, while a plain C++ int becomes
  // signed, so the same value can arrive in either form and must match.
  EXPECT_TRUE(same_reply_value(json(std::uint64_t{5}), json(std::int64_t{5})));
  // Signs must be looked at before the two forms are compared; a bare cast of a negative number to
  // unsigned would turn it into a large positive one.
  EXPECT_FALSE(same_reply_value(json(std::uint64_t{5}), json(std::int64_t{-5})));
  // A member present on one side only makes the objects differ, so checking the members of the
  // first alone wouldn't do.
  EXPECT_FALSE(same_reply_value(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(same_reply_value(json::parse(R"([1,2])"), json::parse(R"([2,1])")));
}

// The flag is shared by the calls of one turn. It is set by the first call that carries a reply,
// and from then on neither a finish nor a create publishes another.
TEST_F(OneReply, TwoCallsInOneStreamPublishOneReply) {
  std::atomic<bool> turn_published{false};
  std::vector<json> sent;
  // Copies the arguments out of the request, so they can be examined after the call has returned.
  const auto publish = [&](LeadCreateRequest request) { sent.push_back(*request.arguments); };
  EXPECT_FALSE(publish_reply_once(turn_published, "web_fetch", json{{"url", "https://a.example"}}, publish));
  // A finish without a reply must not use up the turn's one publication; the flag stays false for
  // the call that does carry one.
  EXPECT_FALSE(publish_reply_once(turn_published, "finish", json{{"say", "no reply here"}}, publish));
  EXPECT_FALSE(turn_published);
  EXPECT_TRUE(publish_reply_once(turn_published, "finish", json{{"reply", {{"text", "A"}}}}, publish));
  // The second reply comes by the other route, a create, and still meets the same flag, so B is
  // never sent.
  EXPECT_FALSE(publish_reply_once(turn_published, "create", json{{"kind", "reply"}, {"data", {{"text", "B"}}}}, publish));
  ASSERT_EQ(sent.size(), 1u);
  // The finish reaches the publisher rewritten as a create of kind reply, with the default title
  // and an empty source list filled in.
  EXPECT_EQ(sent[0], (json{{"kind", "reply"}, {"title", "Answer"}, {"data", {{"text", "A"}}}, {"sources", json::array()}}));

  json reply;
  // A create that names a part belongs to that part and isn't the run's reply, whatever its kind
  // says.
  EXPECT_FALSE(reply_from_lead_call("create", json{{"kind", "reply"}, {"part", "x"}}, reply));
  EXPECT_FALSE(reply_from_lead_call("create", json{{"kind", "sheet"}}, reply));
  // Empty data is enough here; whether the reply's content is acceptable isn't decided at this
  // point.
  EXPECT_TRUE(reply_from_lead_call("create", json{{"kind", "reply"}, {"data", json::object()}}, reply));
}

// A create is passed on exactly as given, with no sources added, while a finish is rebuilt with
// title, data and sources.
TEST(ReplyCalls, CreateAndFinishPublishAsTheirArgumentsSay) {
  const json reply_data = {{"headline", "H"}, {"text", "T"}};
  // A part given as null counts as no part, so this create is a reply of the run.
  const json as_given = {{"kind", "reply"}, {"part", nullptr}, {"title", "Mine"}, {"data", reply_data}};
  // An absent value in the last field means the call publishes no reply. The title default applies
  // to a missing title alone: an empty one is kept as "".
  struct Row {
    const char* name;
    const char* call;
    json arguments;
    std::optional<json> published;
  } rows[] = {
      {"a reply create without part", "create", as_given, as_given},
      {"a reply create of a part", "create", json{{"kind", "reply"}, {"part", "p1"}, {"data", reply_data}},
       std::nullopt},
      {"a finish without title", "finish", json{{"reply", reply_data}},
       json{{"kind", "reply"}, {"title", "Answer"}, {"data", reply_data}, {"sources", json::array()}}},
      {"a finish with an empty title", "finish", json{{"reply", reply_data}, {"title", ""}},
       json{{"kind", "reply"}, {"title", ""}, {"data", reply_data}, {"sources", json::array()}}},
      {"a finish with its sources", "finish", json{{"reply", reply_data}, {"reply_sources", {"s1", "s2"}}},
       json{{"kind", "reply"}, {"title", "Answer"}, {"data", reply_data}, {"sources", {"s1", "s2"}}}},
      {"a finish whose reply is no object", "finish", json{{"reply", "words"}}, std::nullopt},
      {"another call", "revise", as_given, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json reply;
    EXPECT_EQ(reply_from_lead_call(row.call, row.arguments, reply), row.published.has_value());
    // The output is compared only when the call returned true; after false nothing is said about
    // what it holds.
    if (row.published) EXPECT_EQ(reply, *row.published);
  }
  EXPECT_EQ(reply_from_finish_args(json::array()), std::nullopt);
}

using LayoutRows = LeadCanvasFixture;

// The model may write source keys into ordinary rows. If each row leads with a key the run knows,
// the rows become records; one that doesn't leaves the object as it was given.
TEST_F(LayoutRows, RowsWithKnownKeysBecomeRecordsOrNoneDo) {
  auto& run = *lead->handle;
  const auto read = ids::WorkArtifactId::generate();
  // Keys must be minted on this run first, since the conversion recognises only keys the run
  // knows.
  const std::string s1 = mint_source_key(run, read, 1, "https://a.example/1");
  const std::string s2 = mint_source_key(run, read, 2, "https://a.example/2");
  // The key stands in the first cell. The remaining cells, 12 and 15, don't reach the records,
  // whereas why, subtitle and recommended do.
  const json sheet{{"rows",
                    {{{"cells", {s1, "12"}}, {"why", "cheapest"}, {"subtitle", "near"}},
                     {{"cells", {s2, "15"}}, {"recommended", true}}}}};
  json records;
  ASSERT_TRUE(records_from_layout_rows(run, "sheet", sheet, records));
  // The field why is renamed to annotation on the way; optional fields that a row lacks are left
  // out rather than set to null.
  EXPECT_EQ(records, (json{{"records",
                            {{{"source", s1}, {"annotation", "cheapest"}, {"subtitle", "near"}},
                             {{"source", s2}, {"recommended", true}}}}}));
  // Picks have no cells, so the key is looked for in the item's name.
  const json picks{{"items", {{{"name", s2}, {"why", "only one"}}}}};
  // The same output variable is used again and must be replaced, not appended to, or index 0 would
  // still show the sheet's first row.
  ASSERT_TRUE(records_from_layout_rows(run, "picks", picks, records));
  EXPECT_EQ(records["records"][0]["annotation"], "only one");

  // One bad row refuses the whole object: s1 is known, but s99 beside it stops the conversion. A
  // route, records that are already present, a layout other than sheet or picks, and an empty list
  // of rows do so too.
  struct Row {
    const char* name;
    const char* layout;
    json object;
  } refused[] = {
      {"one unknown key", "sheet", json{{"rows", {{{"cells", {s1}}}, {{"cells", {"s99"}}}}}}},
      {"a route", "picks", json{{"items", {{{"name", s1}, {"route", {{"from", "A"}}}}}}}},
      {"records already there", "sheet", json{{"records", json::array()}, {"rows", {{{"cells", {s1}}}}}}},
      {"another layout", "plan", json{{"rows", {{{"cells", {s1}}}}}}},
      {"no rows", "sheet", json{{"rows", json::array()}}},
      {"a key that is no text", "sheet", json{{"rows", {{{"cells", {1}}}}}}},
  };
  for (const Row& row : refused) {
    json none;
    EXPECT_FALSE(records_from_layout_rows(run, row.layout, row.object, none)) << row.name;
  }

  // A create of picks rows carries the records into the parser.
  create(json{{"kind", "picks"}, {"data", picks}});
  // The parser sees records in place of items, which shows that create converts the rows before
  // parsing.
  EXPECT_EQ(canvas->parsed.back().data.at("records")[0].at("source"), s2);
  // Items are read when records are missing; when both are there, records win, as the next line
  // shows. Data that is no object gives an empty array, not an error.
  EXPECT_EQ(records_from_data_pointer(json{{"data", {{"items", {1}}}}}), json::array({1}));
  EXPECT_EQ(records_from_data_pointer(json{{"data", {{"records", {2}}, {"items", {1}}}}}), json::array({2}));
  EXPECT_EQ(records_from_data_pointer(json{{"data", 3}}), json::array());
}

// A bare string is not taken as a name, though it is text. An empty name still counts as one,
// which differs from having none.
TEST(LeadItemNames, OnlyAnObjectsTextNameIsAnItemName) {
  const struct {
    const char* value;
    std::optional<std::string_view> name;
  } cases[] = {
      {R"("x")", std::nullopt},
      {"3", std::nullopt},
      {"null", std::nullopt},
      {R"({"title":"x"})", std::nullopt},
      {R"({"name":3})", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"({"name":"x"})", "x"},
      {R"({"name":""})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(item_name_of_value(json::parse(c.value)), c.name);
  }
  // A records array silences the item names even when it is empty, but records of another type are
  // ignored and the items are read. Entries without a text name are skipped and the rest keep
  // their order.
  const struct {
    const char* arguments;
    std::vector<std::string> names;
  } objects[] = {
      {R"({"data":{"items":[{"name":"a"},"b",{"name":2},{"name":"c"}]}})", {"a", "c"}},
      {R"({"data":{"records":[],"items":[{"name":"a"}]}})", {}},
      {R"({"data":{"records":{},"items":[{"name":"a"}]}})", {"a"}},
      {R"({"data":{"items":{"name":"a"}}})", {}},
      {R"({"data":3})", {}},
      {"[]", {}},
  };
  for (const auto& o : objects) {
    SCOPED_TRACE(o.arguments);
    EXPECT_EQ(picks_item_names(json::parse(o.arguments)), o.names);
  }
}

// Fills in the skills before each test. They differ in letter case and in their number, 1 and 0,
// and the number is stored along with a loaded skill.
struct LeadSkills : LeadCanvasFixture {
  LeadSkills() {
    lead->skills = {{"trip-planning", "Plan trips.", 1, ""}, {"Compare", "Compare things.", 0, ""}};
  }
};

// Matching is case-sensitive, but spaces around the name are trimmed. Loading twice gives the text
// both times and is recorded once.
TEST_F(LeadSkills, ANameMustMatchExactlyAndLoadsOnce) {
  EXPECT_EQ(finish(load_skill_for_run(lead, args(json{{"name", "Trip-Planning"}}))),
            tool_error_result("No skill named Trip-Planning; the skills are trip-planning, Compare"));
  // A missing name is treated as an empty one, which is why the message has a gap before the
  // semicolon.
  EXPECT_EQ(finish(load_skill_for_run(lead, args(json::object()))),
            tool_error_result("No skill named ; the skills are trip-planning, Compare"));
  EXPECT_EQ(finish(load_skill_for_run(lead, args(json{{"name", " trip-planning "}}))), tool_text_result("Plan trips."));
  EXPECT_EQ(finish(load_skill_for_run(lead, args(json{{"name", "trip-planning"}}))), tool_text_result("Plan trips."));
  // Two loads succeeded and two names failed, yet there is one stored input and one event:
  // failures record nothing and the repeat is recognised.
  EXPECT_EQ(store->inputs, (std::vector<seams::RunInputItem>{{"trip-planning", 1, kSkillInputKind}}));
  EXPECT_EQ(events_of_kind(10), 1u);
}

// Several kinds may share a category, and kinds without words of their own fall to category 8 with
// the general text, as 13 and 255 do. Kind 7 has that category too, but its own words.
TEST(ModelFailureWords, EachKindHasItsCategoryAndWords) {
  struct Row {
    std::uint8_t kind;
    std::uint8_t category;
    const char* text;
  } rows[] = {
      {2, 0, "No key is set for the chosen model; add one in Settings \u2192 AI"},
      {3, 1, "The model provider refused the key; check it in Settings \u2192 AI"},
      {11, 2,
       "The model provider's account is out of credit; add credit there or choose another model in Settings \u2192 AI"},
      {12, 3,
       "One request is larger than the model provider's plan allows per minute; upgrade the plan there or choose "
       "another model in Settings \u2192 AI"},
      {0, 4, "The model provider is limiting requests right now"},
      {1, 4, "The model provider is limiting requests right now"},
      {4, 4, "The model provider is limiting requests right now"},
      {5, 5, "The model provider is overloaded"},
      {8, 6, "The model could not be reached"},
      {6, 7, "The work has grown too large for one turn"},
      {7, 8, "The model provider refused the request"},
      {9, 8, "The model's turn could not be used"},
      {10, 8, "The model's turn could not be used"},
      {13, 8, "The model's turn could not be used"},
      {255, 8, "The model's turn could not be used"},
  };
  for (const Row& row : rows) {
    const ModelFailureWording wording = model_failure_wording(row.kind);
    // The kind is printed through int because a std::uint8_t would come out as a character.
    EXPECT_EQ(wording.category, row.category) << int(row.kind);
    EXPECT_EQ(wording.text, row.text) << int(row.kind);
  }
}

using FailedTurns = LeadCanvasFixture;

// A failed turn is logged as a step of its own, with the user's wording as note. Fault and usage
// are optional and stay empty when there is nothing to give.
TEST_F(FailedTurns, TheFailureStepCarriesItsWordsFaultAndUsage) {
  const cw::runtime::WorkUsage usage{120, 30, 1};
  EXPECT_TRUE(finish(record_model_failure<ManualTimer>(lead->handle, 5, usage)));
  // Kind 9 has words but no provider fault, so the second step checks that the fault is left empty
  // and not filled with a default.
  EXPECT_TRUE(finish(record_model_failure<ManualTimer>(lead->handle, 9, std::nullopt)));
  ASSERT_EQ(tools->steps->sent.size(), 2u);
  const auto& overloaded = tools->steps->sent[0].step;
  EXPECT_TRUE(std::holds_alternative<step_kind::Turn>(overloaded.kind));
  EXPECT_EQ(overloaded.status, cw::runtime::WorkStepStatus::Failed);
  EXPECT_EQ(overloaded.note, "The model provider is overloaded");
  EXPECT_EQ(overloaded.model_fault, cw::runtime::WorkModelFaultV1::ProviderDown);
  EXPECT_EQ(overloaded.usage, usage);
  EXPECT_EQ(tools->steps->sent[1].step.model_fault, std::nullopt);
  // Set after the two good calls, so that only the next step is refused; the refusal comes back as
  // false.
  tools->steps->refusals = {cw::WorkRefusal::Invalid};
  EXPECT_FALSE(finish(record_model_failure<ManualTimer>(lead->handle, 5, std::nullopt)));
}

using LeadConclusion = LeadCanvasFixture;

// Code 17 together with a reply gets the text about further details. Otherwise the canvas decides:
// with objects the text points there, even if a reply exists, and without them it refers to the
// reply.
TEST_F(LeadConclusion, TextsFollowTheReplyAndTheCanvas) {
  EXPECT_EQ(conclusion_text(17, true, true), "The reply is ready; further details could not be completed.");
  EXPECT_EQ(conclusion_text(17, false, true), "I stopped here; what I found is on the canvas.");
  EXPECT_EQ(conclusion_text(13, true, true), "I stopped here; what I found is on the canvas.");
  EXPECT_EQ(conclusion_text(13, false, false), "I couldn't finish this; the reply says why.");
}

TEST_F(LeadConclusion, ARunWithoutAReplyGetsOneThatSaysWhereItStands) {
  object_on_canvas("sheet", "Stays");
  ASSERT_TRUE(finish(conclude_unfinished_run<ManualTimer>(call(), {true, 14})));
  EXPECT_EQ(canvas->unfinished_codes, (std::vector<std::uint8_t>{14}));
  EXPECT_EQ(canvas->parsed.back().title, "Where this stands");
  EXPECT_EQ(canvas->parsed.back().data,
            (json{{"headline", "Here is what I found so far"}, {"text", "I placed 1 objects."}}));
  // The reply made here is entered in the state like one from the model, so the run counts as
  // answered afterwards.
  EXPECT_TRUE(lead->state.with([](LeadStateData& data) { return data.reply_object.has_value(); }));
  // The status stored is 13 although the run was concluded with code 14; the code itself goes to
  // the builder of the reply.
  EXPECT_EQ(store->statuses, (std::vector<std::uint8_t>{13}));
  // Two steps in order: the reply's publication, then the finish step, which has to be last.
  ASSERT_EQ(tools->steps->sent.size(), 2u);
  const auto& last = tools->steps->sent.back().step;
  EXPECT_TRUE(std::holds_alternative<step_kind::Finish>(last.kind));
  EXPECT_EQ(last.note, "I stopped here; what I found is on the canvas.");
  // The run read nothing: no records object.
  EXPECT_EQ(canvas->records_built, 0);
  EXPECT_EQ(events_of_kind(12), 1u);
}

TEST_F(LeadConclusion, APublishedReplyStandsAndReadSourcesGiveTheRecords) {
  // Sets the reply in the state directly, so no publication step is in the log and the count of
  // steps below covers the conclusion alone.
  lead->state.with([](LeadStateData& data) { data.reply_object = ids::WorkArtifactId::generate(); });
  object_on_canvas("reply", "Answer");
  // Minting a key marks the run as having read something; without it no records object would be
  // built, as in the test before.
  mint_source_key(*lead->handle, ids::WorkArtifactId::generate(), 1, "https://a.example/1");
  canvas->records_object = true;
  ASSERT_TRUE(finish(conclude_unfinished_run<ManualTimer>(call(), {true, 17})));
  EXPECT_EQ(canvas->records_built, 1);
  // The standing reply is kept: no substitute is built, so the builder never receives a code.
  EXPECT_TRUE(canvas->unfinished_codes.empty());
  // The steps are the records object and the finish; the reply adds none because it was there
  // already.
  ASSERT_EQ(tools->steps->sent.size(), 2u);
  EXPECT_EQ(tools->steps->sent.back().step.note, "The reply is ready; further details could not be completed.");

  // A refused publication is passed over; the conclusion step is still registered.
  tools->steps->sent.clear();
  // The second half goes on with the same run, so the reply and the canvas objects are cleared
  // first; otherwise the run would still count as answered.
  lead->state.with([](LeadStateData& data) { data.reply_object.reset(); });
  canvas->view->objects.clear();
  // Two refusals are queued, one for the reply and one for the records object, so the finish step
  // that follows them is accepted.
  tools->steps->refusals = {cw::WorkRefusal::Invalid, cw::WorkRefusal::Invalid};
  ASSERT_TRUE(finish(conclude_unfinished_run<ManualTimer>(call(), {true, 8})));
  EXPECT_EQ(tools->steps->sent.back().step.note, "I couldn't finish this; the reply says why.");
  // A refused reply must not be entered in the state, or the run would claim a reply that was
  // never placed.
  EXPECT_FALSE(lead->state.with([](LeadStateData& data) { return data.reply_object.has_value(); }));
}

}  // namespace lead_reply_test
