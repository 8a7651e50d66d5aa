/*
 * Checks how a pending extraction becomes a request to the mapping model, in the Responses and the
 * Messages wire form, and how a screenshot is added to a Responses body afterwards. MappingFixture
 * holds an extraction that agrees with the current page state, and ScreenshotFixture builds a
 * request from it and a matching capture. Most refusal tests take a fresh fixture, break one
 * agreement and check the fault. Exact limits are tried on both sides, and the last test follows
 * an approved schema into the field specs of the answer schema.
 */
#include "nomvel/agentic/agent_protocol/mapping_requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_protocol/pinned_texts.hpp"
#include "agent_protocol/turn_request_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/bounded_prompts.hpp"
#include "nomvel/agentic/agent_protocol/extraction_request.hpp"

namespace mapping_requests_test {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;
using nlohmann::json;
using turn_request_fixtures::conversation_with;
using turn_request_fixtures::messages_route;
using turn_request_fixtures::messages_step;
using turn_request_fixtures::responses_route;
using turn_request_fixtures::responses_step;

// The number goes into both an id and a counter, so keys made from different numbers differ and
// keys made from the same number are equal.
obs::PageContextKey page_key(std::uint8_t n) {
  obs::PageContextKey key;
  key.ids[0][0] = n;
  key.counters[0] = n;
  return key;
}

obs::ReadFragment fragment(std::uint16_t ref, obs::FragmentKind kind, std::string text) {
  return obs::ReadFragment{.content = obs::WholeText{std::move(text)}, .complete = true, .ref = ref, .kind = kind};
}

// An extraction of one required text field over evidence with a text fragment and the viewport image, recorded on
// step 4 of the page; the current page state is step 5 of the same page.
struct MappingFixture {
  ModelRoute route = responses_route();
  std::shared_ptr<const std::string> objective = std::make_shared<const std::string>("Find the opening hours.");
  PendingExtraction extraction;
  MappingPageState current;

  MappingFixture() {
    // The revision 4 in this text is the one given to build_extraction_schema below. It comes back
    // in the request as the only value the answer's "schema" member may take.
    extraction.mapping_input = "CEXTRACT1 schema=4\nS hours required text max=200\nEVIDENCE\n@r1 Open 9-5";
    extraction.schema = obs::build_extraction_schema(4, {obs::text_field("hours", true, 200).value()}).value();
    auto evidence = std::make_shared<obs::BoundedRead>();
    // The viewport image has to stay last: the case for evidence without an image removes it with
    // pop_back.
    evidence->fragments = {fragment(1, obs::FragmentKind::Text, "Open 9-5"),
                           fragment(2, obs::FragmentKind::Screenshot, std::string(obs::kScreenshotFragmentText))};
    evidence->digest = {7, 7};
    extraction.evidence = evidence;
    extraction.recorded.page = {.page = page_key(1),
                                .document = page_key(2),
                                .document_generation = 5,
                                .frame_generation = 3,
                                .observation_step = 4,
                                .observation = {.key = page_key(2), .digest = {9}, .invocation = 1, .generation = 5}};
    // The digest is taken from the schema as it stands here. Changing extraction.schema later
    // without renewing the digest makes the extraction count as stale, which one of the cases
    // below relies on.
    extraction.recorded.schema_digest = extraction_schema_digest(extraction.schema);
    extraction.recorded.evidence_digest = evidence->digest;
    // The current state starts as a copy of the recorded one, so page, document, generations and
    // observation agree. Only the step moves on, from 4 to 5, because a current step equal to the
    // recorded one is refused.
    current = extraction.recorded.page;
    current.observation_step = 5;
  }

  // Gives the state at the moment the model has asked for an extraction: step "c1" is finished and
  // the extract call "call_x" is still pending. The extraction is copied, so a test can alter the
  // state without touching the fixture.
  ExtractStepState extract_step(ModelRoute on) const {
    ExtractStepState state;
    // Read before the route is moved into the state, since the choice of the step's wire form
    // below still needs it.
    const bool messages = on.offer->wire_family == WireFamily::Messages;
    state.step.route = std::move(on);
    state.step.conversation = conversation_with(messages ? messages_step("c1", "ok") : responses_step("c1", "ok"));
    state.step.pending =
        PendingCall{.call_id = "call_x", .tool = BrowserTool::Extract, .arguments = "{}", .output_items = std::nullopt};
    state.extraction = extraction;
    return state;
  }
};

// Reads the first content part of each input item and expects the user role on each. A missing
// member makes at() throw, which fails the test instead of yielding an empty text.
std::vector<std::string> input_texts(const json& body) {
  std::vector<std::string> texts;
  for (const json& item : body.at("input")) {
    EXPECT_EQ(item.at("role"), "user");
    texts.push_back(item.at("content").at(0).at("text").get<std::string>());
  }
  return texts;
}

TEST(MapperRequests, ResponsesInputIsObjectiveMappingInputAndTheNoteOnARetryOnly) {
  MappingFixture fixture;
  const auto first =
      request_mapping_for_extraction(fixture.route, fixture.objective, fixture.extraction, fixture.current);
  ASSERT_TRUE(first) << int(first.error().fault_class) << "/" << int(first.error().code);
  const json body = json::parse(first->body);
  EXPECT_EQ(input_texts(body), (std::vector<std::string>{*fixture.objective, fixture.extraction.mapping_input}));
  EXPECT_EQ(body.at("instructions").get<std::string>(), extraction_mapper_prompt);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body.at("text").at("format").at("name").get<std::string>(), kExtractionFormatName);
  // The approved revision is the single permitted value, so an answer for another revision doesn't
  // fit the schema.
  EXPECT_EQ(body.at("text").at("format").at("schema").at("properties").at("schema"),
            json::parse(R"({"enum":[4],"type":"integer"})"));
  // The evidence does list a viewport image, yet the request starts without it; the picture is
  // added in a separate step by attach_mapping_screenshot.
  EXPECT_FALSE(first->screenshot_attached);
  EXPECT_EQ(first->wire_family, WireFamily::Responses);

  // A retry repeats the first two inputs unchanged and adds the note as a third. Here the note is
  // derived from the refusal code; request_mapping_retry below takes the caller's text and passes
  // it on as it is.
  const auto retry = request_mapping_retry_for_refusal(fixture.route, fixture.objective, fixture.extraction,
                                                       fixture.current, obs::ExtractionRefusal::MissingRequiredField);
  ASSERT_TRUE(retry);
  EXPECT_EQ(input_texts(json::parse(retry->body)),
            (std::vector<std::string>{
                *fixture.objective, fixture.extraction.mapping_input,
                "PREVIOUS_MAPPING_REFUSED code=MissingRequiredField: a required field, or every record's required "
                "field, was missing or had no admissible evidence. Give each required field a value cited from a "
                "fragment that shows it. Map the same CEXTRACT input again; this is the last attempt."}));
  const auto own_note =
      request_mapping_retry(fixture.route, fixture.objective, fixture.extraction, fixture.current, "NOTE");
  ASSERT_TRUE(own_note);
  EXPECT_EQ(input_texts(json::parse(own_note->body)).back(), "NOTE");
}

TEST(MapperRequests, TheResponsesBuilderRefusesAMessagesRouteAndABodyPastTheLimit) {
  const json schema = generic_answer_schema();
  // This builder writes the Responses form only, so a Messages route is refused before size
  // matters.
  EXPECT_EQ(build_mapper_request_responses(messages_route(), "o", "m", std::nullopt, schema).error().fault_class,
            kBuildFaultClass);

  const ModelRoute route = responses_route();
  // Measures the body with an empty mapping input, so that the rest of the limit can be filled
  // exactly. The letter 'a' needs no JSON escape and adds one byte each time: bare + fill is the
  // limit itself and is accepted, and one letter more is TooLong.
  const std::size_t bare = build_mapper_request_responses(route, "o", "", std::nullopt, schema)->size();
  const std::size_t fill = kMaxRequestBodyBytes - bare;
  const auto at_limit = build_mapper_request_responses(route, "o", std::string(fill, 'a'), std::nullopt, schema);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxRequestBodyBytes);
  EXPECT_EQ(build_mapper_request_responses(route, "o", std::string(fill + 1, 'a'), std::nullopt, schema).error(),
            body_fault(BodyFault::TooLong));
}

TEST(MapperRequests, TheExtractCallsRequestTakesTheRoutesWireForm) {
  MappingFixture fixture;
  const auto responses = request_mapping_turn(fixture.extract_step(fixture.route));
  ASSERT_TRUE(responses) << int(responses.error().code);
  EXPECT_EQ(responses->wire_family, WireFamily::Responses);
  EXPECT_EQ(input_texts(json::parse(responses->body)).size(), 2u);
  // The extract call is now the conversation's last step, the step before it among the earlier ones.
  ASSERT_TRUE(responses->planning);
  EXPECT_EQ(responses->planning->conversation.last_step.call.call_id, "call_x");
  ASSERT_EQ(responses->planning->conversation.steps.size(), 1u);
  EXPECT_EQ(responses->planning->conversation.steps[0].call.call_id, "c1");
  // The call has moved from pending into the conversation, so the pending slot must be empty;
  // otherwise the same call would stand in two places.
  EXPECT_TRUE(responses->planning->pending.call_id.empty());

  const auto messages = request_mapping_turn(fixture.extract_step(messages_route()));
  ASSERT_TRUE(messages) << int(messages.error().code);
  EXPECT_EQ(messages->wire_family, WireFamily::Messages);
  const json body = json::parse(messages->body);
  EXPECT_EQ(body.at("system").get<std::string>(), extraction_mapper_prompt);
  // The Messages form puts the objective and the mapping input into one user message as two text
  // parts, where the Responses form has two separate input items. The prompt goes into "system"
  // instead of "instructions".
  ASSERT_EQ(body.at("messages").size(), 1u);
  const json& content = body.at("messages").at(0).at("content");
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content.at(0), (json{{"type", "text"}, {"text", *fixture.objective}}));
  EXPECT_EQ(content.at(1), (json{{"type", "text"}, {"text", fixture.extraction.mapping_input}}));
  // Both forms must ask for the same answer schema, so that the answer has the same shape
  // whichever route was taken.
  EXPECT_EQ(body.at("output_config").at("format").at("schema"),
            json::parse(responses->body).at("text").at("format").at("schema"));
  EXPECT_EQ(body.at("service_tier"), "standard_only");
  EXPECT_EQ(body.at("inference_geo"), "global");
  EXPECT_EQ(body.at("max_tokens"), 1000);
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_FALSE(body.contains("tools"));
}

// The table mixes refused and accepted states to mark where the border runs. An action-progress
// fact is refused in the Messages form and accepted in the Responses form, and a mapping input
// passes at 196,608 bytes but not at 196,609.
TEST(MapperRequests, TheExtractCallsRequestRefusesWhatItCannotBuild) {
  struct Case {
    std::string name;
    std::function<void(ExtractStepState&)> change;
    bool refused;
  };
  const std::vector<Case> cases{
      {"pending call is not extract", [](ExtractStepState& s) { s.step.pending.tool = BrowserTool::Snapshot; }, true},
      {"Messages form with an action-progress fact",
       [](ExtractStepState& s) {
         s.step.route = messages_route();
         // The last step is replaced along with the route, so that its wire form matches and the
         // progress fact is what remains to be refused.
         s.step.conversation.last_step = messages_step("c1", "ok");
         s.step.conversation.action_progress = "NOMVEL_HOST_ACTION_PROGRESS_V1\n";
       },
       true},
      {"Messages form off the standard tier",
       [](ExtractStepState& s) {
         // No offer is made so; a copy stands for a route that lost the flag.
         s.step.route = messages_route();
         // The offer is held by a shared pointer, so the tier is changed on a copy and the offer
         // behind the route stays as it was.
         auto offer = std::make_shared<ModelOffer>(*s.step.route.offer);
         offer->service_tier = ServiceTier::Default;
         s.step.route.offer = offer;
         s.step.conversation.last_step = messages_step("c1", "ok");
       },
       true},
      {"mapping input of 196,608 bytes",
       [](ExtractStepState& s) { s.extraction.mapping_input = std::string(kMaxMappingInputBytes, 'e'); }, false},
      {"mapping input of 196,609 bytes",
       [](ExtractStepState& s) { s.extraction.mapping_input = std::string(kMaxMappingInputBytes + 1, 'e'); }, true},
      {"Responses form with an action-progress fact",
       [](ExtractStepState& s) { s.step.conversation.action_progress = "NOMVEL_HOST_ACTION_PROGRESS_V1\n"; }, false},
  };
  MappingFixture fixture;
  for (const Case& c : cases) {
    // Each case gets its own state, because the change edits it and the call then consumes it.
    ExtractStepState state = fixture.extract_step(fixture.route);
    c.change(state);
    const auto built = request_mapping_turn(std::move(state));
    EXPECT_EQ(!built, c.refused) << c.name;
    if (!built) EXPECT_EQ(built.error().fault_class, kBuildFaultClass) << c.name;
  }
}

// An extraction may only be mapped while the page is still the one it was read from. Each case
// breaks one point of agreement between the recorded state and the current one, or takes a route
// whose tool profile doesn't offer extraction.
TEST(MapperRequests, EvidenceEntriesRefuseAnExtractionOfAnotherPageState) {
  struct Case {
    std::string name;
    std::function<void(MappingFixture&)> change;
  };
  const std::vector<Case> cases{
      {"another page", [](MappingFixture& f) { f.current.page = page_key(8); }},
      {"another document", [](MappingFixture& f) { f.current.document = page_key(8); }},
      {"a new document generation", [](MappingFixture& f) { f.current.document_generation += 1; }},
      {"a new frame generation", [](MappingFixture& f) { f.current.frame_generation += 1; }},
      {"step counter not below the current one", [](MappingFixture& f) { f.current.observation_step = 4; }},
      {"schema no longer the approved one", [](MappingFixture& f) { f.extraction.schema.revision += 1; }},
      {"another observation", [](MappingFixture& f) { f.current.observation.digest[3] = 1; }},
      {"route without extract", [](MappingFixture& f) { f.route.tool_profile = BrowserToolProfile::ProposeAction; }},
  };
  for (const Case& c : cases) {
    MappingFixture fixture;
    c.change(fixture);
    // The various reasons share one fault, so the code alone doesn't tell which check failed.
    const TurnFault stale{kStateFaultClass, 21};
    EXPECT_EQ(
        request_mapping_for_extraction(fixture.route, fixture.objective, fixture.extraction, fixture.current).error(),
        stale)
        << c.name;
    // A retry runs the same checks again, so a page that has changed since the first attempt is
    // caught here too.
    EXPECT_EQ(request_mapping_retry(fixture.route, fixture.objective, fixture.extraction, fixture.current, "N").error(),
              stale)
        << c.name;
  }
  // A mapping input past its limit is refused once the extraction stands.
  MappingFixture fixture;
  fixture.extraction.mapping_input = std::string(kMaxMappingInputBytes + 1, 'e');
  EXPECT_EQ(
      request_mapping_for_extraction(fixture.route, fixture.objective, fixture.extraction, fixture.current).error(),
      mapping_fault(MappingFault::InputTooLong));
}

// The recorded generations are 5 and 3, and the page has moved on to 6 and 4. The plain entry
// refuses that, while request_mapping_for_evidence compares the generations passed to it with the
// current ones: 6 and 4 pass, 6 and 5 don't. The accepted pair also replaces the recorded
// generations in the result.
TEST(MapperRequests, TheExplicitEntryChecksTheGenerationsItIsGiven) {
  MappingFixture fixture;
  fixture.current.document_generation = 6;
  fixture.current.frame_generation = 4;
  EXPECT_FALSE(request_mapping_for_extraction(fixture.route, fixture.objective, fixture.extraction, fixture.current));
  const auto built = request_mapping_for_evidence(fixture.route, fixture.objective, fixture.extraction,
                                                  {.document = 6, .frame = 4}, fixture.current);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->recorded.page.document_generation, 6u);
  EXPECT_EQ(built->recorded.page.frame_generation, 4u);
  EXPECT_FALSE(request_mapping_for_evidence(fixture.route, fixture.objective, fixture.extraction,
                                            {.document = 6, .frame = 5}, fixture.current));
}

// A Responses mapping on a data-address route, ready for its screenshot.
struct ScreenshotFixture {
  MappingFixture mapping;
  PendingMapping pending;
  MappingScreenshot screenshot;
  std::string written;  // the body as the mapping request wrote it

  ScreenshotFixture() {
    // Set before the request is built, because the pending mapping keeps a route of its own and
    // attaching looks at that one.
    mapping.route.route_mode = kImageDataAddressRoute;
    pending =
        request_mapping_for_extraction(mapping.route, mapping.objective, mapping.extraction, mapping.current).value();
    written = pending.body;
    // The capture is tied to the recorded state: same document key and same generations. Changing
    // any of these on either the screenshot or the observation makes attaching fail.
    const MappingPageState& recorded = mapping.extraction.recorded.page;
    screenshot = {.acknowledgement = {.key = recorded.document},
                  .document_generation = recorded.document_generation,
                  .frame_generation = recorded.frame_generation,
                  .capture_key = 11,
                  .captured_at_ms = 1'700'000'000'000,
                  .png = std::string(64, '\x89')};
  }
  // Moves the pending mapping out, so it can be called once per fixture. A test that needs the
  // earlier body has to read it from written.
  std::expected<PendingMapping, TurnFault> attach() {
    return attach_mapping_screenshot(std::move(pending), mapping.current.observation, screenshot);
  }
};

TEST(MappingScreenshot, AttachesTheNoteAndTheImageAndKeepsTheDeliveryDigest) {
  ScreenshotFixture fixture;
  // Exactly the largest size accepted, 1,048,576 bytes. The content is only the letter 'p', so
  // attaching doesn't depend on the bytes being a real PNG.
  fixture.screenshot.png = std::string(kMaxMappingScreenshotBytes, 'p');
  const auto attached = fixture.attach();
  ASSERT_TRUE(attached) << int(attached.error().code);
  EXPECT_TRUE(attached->screenshot_attached);
  EXPECT_EQ(attached->screenshot_digest, screenshot_delivery_digest(fixture.screenshot));

  const json body = json::parse(attached->body);
  // The screenshot message is appended after the objective and the mapping input, so it is the
  // last input item.
  const json& message = body.at("input").back();
  EXPECT_EQ(message.at("role"), "user");
  EXPECT_EQ(message.at("content").at(0), (json{{"type", "input_text"}, {"text", std::string(kMappingScreenshotNote)}}));
  pinned_texts::expect_pinned(kMappingScreenshotNote, {351, "9516f1909294"}, "screenshot note");
  const json& image = message.at("content").at(1);
  EXPECT_EQ(image.at("type"), "input_image");
  EXPECT_EQ(image.at("detail"), "high");
  const std::string address = image.at("image_url").get<std::string>();
  EXPECT_TRUE(address.starts_with(kPngDataAddressPrefix));
  // Base64 writes four characters for every three bytes begun. For 1,048,576 bytes that is
  // (1,048,576 + 2) / 3 = 349,526 groups, or 1,398,104 characters after the prefix.
  EXPECT_EQ(address.size(), kPngDataAddressPrefix.size() + 4 * ((kMaxMappingScreenshotBytes + 2) / 3));
  // Written again from the edited value: the top-level members stand in byte order of their names.
  const auto top_level_keys = [](const std::string& text) {
    std::vector<std::string> keys;
    // Parsing with plain json would sort the members and hide the order in the text; ordered_json
    // keeps them as written.
    const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(text);
    for (auto member = in_order.begin(); member != in_order.end(); ++member) keys.push_back(member.key());
    return keys;
  };
  // Shows that the body wasn't sorted before, without which the sorted order checked below would
  // prove nothing about the rewrite.
  EXPECT_FALSE(std::ranges::is_sorted(top_level_keys(fixture.written)));
  const std::vector<std::string> keys = top_level_keys(attached->body);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(keys.front(), "include");
}

// Attaching depends on the size, the route, the capture, the evidence and the form of the body.
// Each case spoils one of them in a fixture that would otherwise succeed, and only the fault class
// is compared, not the code.
TEST(MappingScreenshot, RefusesEveryUnmetPrecondition) {
  struct Case {
    std::string name;
    std::function<void(ScreenshotFixture&)> change;
  };
  const std::vector<Case> cases{
      {"PNG of 1,048,577 bytes",
       [](ScreenshotFixture& f) { f.screenshot.png = std::string(kMaxMappingScreenshotBytes + 1, 'p'); }},
      {"route whose images are not data addresses", [](ScreenshotFixture& f) { f.pending.route.route_mode = 1; }},
      {"captured on another document", [](ScreenshotFixture& f) { f.screenshot.acknowledgement.key = page_key(9); }},
      {"captured at another generation", [](ScreenshotFixture& f) { f.screenshot.document_generation += 1; }},
      {"captured at another frame generation", [](ScreenshotFixture& f) { f.screenshot.frame_generation += 1; }},
      {"the observation moved on", [](ScreenshotFixture& f) { f.mapping.current.observation.generation += 1; }},
      {"evidence without a viewport-image item",
       [](ScreenshotFixture& f) {
         // The evidence is shared and may be read elsewhere, so the image fragment is removed from
         // a copy, which then takes its place.
         auto evidence = std::make_shared<obs::BoundedRead>(*f.pending.evidence);
         evidence->fragments.pop_back();
         f.pending.evidence = evidence;
       }},
      {"a Messages-form body without an input array",
       [](ScreenshotFixture& f) {
         // This body is valid JSON but keeps its content under "messages", so there is no input
         // array to append the screenshot to.
         f.pending.body = request_mapping_turn(f.mapping.extract_step(messages_route())).value().body;
       }},
      {"a body that is not JSON", [](ScreenshotFixture& f) { f.pending.body = "{"; }},
  };
  for (const Case& c : cases) {
    // A new fixture is needed for each case, since attach() uses up the pending mapping.
    ScreenshotFixture fixture;
    c.change(fixture);
    const auto attached = fixture.attach();
    ASSERT_FALSE(attached) << c.name;
    EXPECT_EQ(attached.error().fault_class, kBuildFaultClass) << c.name;
  }
}

TEST(MappingScreenshot, TheDeliveryDigestNamesTheCaptureAndTheImage) {
  ScreenshotFixture fixture;
  const Digest digest = screenshot_delivery_digest(fixture.screenshot);
  EXPECT_EQ(screenshot_delivery_digest(fixture.screenshot), digest);
  // Each change touches one part of the delivery. The edited PNG byte leaves the size as it was,
  // so the digest has to cover the content and not just the length, and the edited id lies beyond
  // the one that page_key fills.
  const std::vector<std::function<void(MappingScreenshot&)>> changes{
      [](MappingScreenshot& s) { s.capture_key += 1; },
      [](MappingScreenshot& s) { s.captured_at_ms += 1; },
      [](MappingScreenshot& s) { s.png[5] = 'x'; },
      [](MappingScreenshot& s) { s.document_generation += 1; },
      [](MappingScreenshot& s) { s.frame_generation += 1; },
      [](MappingScreenshot& s) { s.acknowledgement.key.ids[2][0] = 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Starts from the unchanged screenshot each time, so a difference comes from this change alone
    // and not from those before it.
    MappingScreenshot changed = fixture.screenshot;
    changes[i](changed);
    EXPECT_NE(screenshot_delivery_digest(changed), digest) << i;
  }
}

// Covers a marked text field, rows with nested fields and a text list, to show that each limit
// lands in the member meant for its kind. Should a builder refuse its input, value() throws and
// the test stops there.
TEST(MapperRequests, TheApprovedSchemaBecomesTheAnswerSchemasFieldSpecs) {
  const obs::ExtractionSchema schema =
      obs::build_extraction_schema(
          2, {obs::mark_verbatim(obs::text_field("title", true, 80).value()).value(),
              obs::rows_field(
                  "offers", false,
                  {obs::money_field("price", true, {"EUR"}).value(), obs::url_field("link", false, 900).value()}, 5)
                  .value(),
              obs::text_list_field("notes", false, 3, 90).value()})
          .value();
  // The specs keep the order in which the fields were given, which the checks by index below
  // depend on.
  const std::vector<MappingFieldSpec> specs = mapping_field_specs(schema);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].kind, MappingFieldKind::Text);
  // Marking the field verbatim is what shows up as source_bound in its spec.
  EXPECT_TRUE(specs[0].source_bound);
  EXPECT_TRUE(specs[0].required);
  EXPECT_EQ(specs[0].max_length, 80u);
  EXPECT_EQ(specs[1].kind, MappingFieldKind::Rows);
  // The 5 given to rows_field limits the number of rows, while the nested fields carry their own
  // limits.
  EXPECT_EQ(specs[1].row_limit, 5u);
  ASSERT_EQ(specs[1].nested.size(), 2u);
  EXPECT_EQ(specs[1].nested[0].currencies, std::vector<std::string>{"EUR"});
  EXPECT_TRUE(specs[1].nested[0].required);
  EXPECT_EQ(specs[1].nested[1].kind, MappingFieldKind::Url);
  EXPECT_EQ(specs[2].kind, MappingFieldKind::TextList);
  // The list's two numbers go to different members: at most 3 items, each of at most 90 in length.
  EXPECT_EQ(specs[2].item_limit, 3u);
  EXPECT_EQ(specs[2].max_item_length, 90u);
}

}  // namespace mapping_requests_test
