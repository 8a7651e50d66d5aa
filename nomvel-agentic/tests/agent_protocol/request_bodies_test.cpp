/*
 * Compares the JSON written for model requests byte for byte with golden files, and checks the
 * settings, limits and failures around it. Data takes one path: offer makes a priced model offer,
 * route_on puts it into a route, responses_settings or messages_settings turns the route into
 * settings, and serialize_request_body writes the request that holds them. Single input items skip
 * that path and go through written straight to a writer. The last tests cover the size limit, a
 * number JSON cannot express, and nesting too deep for recursion.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/bounded_prompts.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel_test_paths.hpp"

namespace request_bodies_test {

using namespace nomvel::agentic::agent_protocol;
using nlohmann::json;

// Read in binary so that no line ending is translated before the comparison. A file that cannot be
// opened gives an empty string, which then fails against any body that was written.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(NOMVEL_SOURCE_DIR) + "/tests/data/agent_protocol/bodies/" + name + ".json",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  // Drops a single newline, the one that ends the file; the written bodies have none.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

JsonValue value(json v) { return std::make_shared<const json>(std::move(v)); }

// The tier follows from the family: Standard for Messages, Default for the others. If no offer can
// be made, the expectation records it and a null offer is returned, so the test goes on to fail in
// its own checks instead of crashing here.
std::shared_ptr<const ModelOffer> offer(WireFamily family, std::string model, std::uint8_t reasoning) {
  const ServiceTier tier = family == WireFamily::Messages ? ServiceTier::Standard : ServiceTier::Default;
  auto made = pricing_schedule_identity(family, model, {model}, tier, reasoning, "owner", {1, 1, 272'000},
                                        {1, 1, 1, 1});
  EXPECT_TRUE(made.has_value());
  return made.value_or(nullptr);
}

ModelRoute route_on(std::shared_ptr<const ModelOffer> on, std::uint32_t output_limit, bool qualification) {
  ModelRoute route;
  route.offer = std::move(on);
  route.output_token_limit = output_limit;
  route.qualification_mode = qualification;
  return route;
}

// The effort travels inside the offer, as its reasoning index, and not in the route itself.
ModelRoute responses_route(std::uint8_t effort, bool qualification = false) {
  return route_on(offer(WireFamily::Responses, "gpt-6-luna", effort), 4096, qualification);
}

// The limit of 2048 comes back as max_tokens in the settings test.
ModelRoute messages_route() { return route_on(offer(WireFamily::Messages, "claude-luna-5", 0), 2048, false); }

// A small tool, so that a golden line stays readable; its schema is built in another member order than it is
// written.
struct NavigateTool {
  BrowserToolDefinition definition{
      value(json{{"type", "object"},
                 {"required", {"url"}},
                 {"properties", {{"url", {{"type", "string"}}}}},
                 {"additionalProperties", false}}),
      "Open an address.", BrowserTool::Navigate};
  // The result points at this object's definition, so the tool must outlive every request that
  // offers it. Calling this on a temporary would leave the pointer dangling.
  OfferedTool offered() const {
    return {.name = "navigate", .description = definition.description, .definition = &definition};
  }
};

// Record is deduced from both arguments, so the record must have exactly the type the write
// function takes: an item has to be passed as an InputItem, not as one of its alternatives.
template <class Record>
std::string written(void (*write)(nomvel::json::Writer&, const Record&), const Record& record) {
  std::string out;
  nomvel::json::Writer writer(out);
  write(writer, record);
  // Reports a writer failure as such; otherwise it would only show as a text that differs.
  EXPECT_FALSE(writer.failure().has_value());
  return out;
}

// The texts hold quotes, a newline, a control character, a slash and letters outside ASCII, so the
// golden lines also fix how each is escaped. The model turn's object is given as b, a, B, but
// nlohmann's object sorts its keys by byte, which makes the order B, a, b.
TEST(RequestBodies, EachInputItemHasItsGoldenLine) {
  const struct {
    std::string name;
    InputItem item;
  } cases[] = {
      {"item_message", user_message("Price of the \"Luna\" lamp\nin €")},
      {"item_reasoning", ReasoningItem{"rs_01", "gAAAAB-sealed"}},
      {"item_model_turn",
       ModelTurnItem{"call_01",
                     {value(json{{"b", "é\x01\"/"}, {"a", {1, -2, 0.5, nullptr, true}}, {"B", json::object()}}),
                      value(json{{"type", "output_text"}, {"text", "Checking"}})}}},
      {"item_function_call",
       FunctionCallItem{"fc_01", "call_01", "navigate", R"({"url":"https://example.com/"})"}},
      {"item_call_output_text", FunctionCallTextOutput{"call_01", "NAVIGATED url=https://example.com/"}},
      {"item_call_output_image", FunctionCallImageOutput{"call_01", "data:image/png;base64,iVBORw0KGgo="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(write_input_item, c.item), golden(c.name));
  }
}

TEST(RequestBodies, EachBodyHasItsGoldenLine) {
  // Declared before the requests because their offered tools point into it.
  const NavigateTool navigate;

  ResponsesMessagesRequest first;
  // Effort 2 stands for "medium", as the table of the settings test shows.
  first.settings = responses_settings(responses_route(2)).value();
  first.instructions = "Plan.";
  first.input = {developer_message("NOMVEL_HOST_ACTION_BUDGET_V1\nnative_actions_remaining=3"),
                 assistant_message("Earlier steps")};
  first.tools = {navigate.offered()};
  EXPECT_EQ(serialize_request_body(first).value(), golden("responses_messages"));

  // Qualification is on in this body alone, so its golden line is the one with storing turned on
  // and with metadata.
  ResponsesToolRequest turn{.settings = responses_settings(responses_route(4, true)).value(),
                            .instructions = "Plan.",
                            .input = {user_message("Goal"), ReasoningItem{"rs_01", "gAAAAB-sealed"},
                                      FunctionCallItem{"fc_01", "call_01", "navigate", "{}"},
                                      FunctionCallTextOutput{"call_01", "OK"}},
                            .tools = {navigate.offered()},
                            .tool_choice = ToolChoice::Required};
  EXPECT_EQ(serialize_request_body(turn).value(), golden("responses_tools"));

  // One shared value serves both structured requests, the Responses form and the Messages form.
  const JsonValue schema = value(json{{"type", "object"}, {"properties", {{"k", {{"const", "text"}}}}}});
  ResponsesStructuredRequest mapping{.settings = responses_settings(responses_route(0)).value(),
                                     .instructions = "Map.",
                                     .input = {user_message("CEXTRACT")},
                                     .format = {.schema = schema}};
  EXPECT_EQ(serialize_request_body(mapping).value(), golden("responses_structured"));

  MessagesToolRequest messages_turn;
  messages_turn.settings = messages_settings(messages_route()).value();
  messages_turn.system = "Plan.";
  // A tool call is the assistant's block, while its results go back in a user message; both
  // results carry the id of the call they answer.
  messages_turn.messages = {
      {"user", {TextBlock{"Goal"}}},
      {"assistant", {ToolUseBlock{"toolu_01", "navigate", value(json{{"url", "https://example.com/"}, {"a", "é"}})}}},
      {"user", {ToolResultTextBlock{"toolu_01", "OK"}, ToolResultImageBlock{"toolu_01", "iVBORw0KGgo="}}}};
  messages_turn.tools = {navigate.offered()};
  EXPECT_EQ(serialize_request_body(messages_turn).value(), golden("messages_tools"));

  MessagesStructuredRequest messages_mapping{.settings = messages_settings(messages_route()).value(),
                                             .system = "Map.",
                                             .messages = {{"user", {TextBlock{"Goal"}, TextBlock{"CEXTRACT"}}}},
                                             .schema = schema};
  EXPECT_EQ(serialize_request_body(messages_mapping).value(), golden("messages_structured"));
}

// Only for routes that are expected to give settings. If one does not, the expectation fails and
// default settings let the body still be written, so the caller's own check reports as well.
std::string responses_body(const ModelRoute& route) {
  const auto settings = responses_settings(route);
  EXPECT_TRUE(settings.has_value());
  ResponsesToolRequest request;
  request.settings = settings.value_or(ResponsesSettings{});
  request.input = {user_message("Goal")};
  return serialize_request_body(request).value();
}

// Covers how a route's offer and mode reach the body. Each effort index from 0 to 5 has its own
// word.
TEST(RequestSettings, EffortTierAndQualificationComeFromTheRoute) {
  const struct {
    std::uint8_t effort;
    std::string reasoning;
  } efforts[] = {{0, R"("reasoning":{"effort":"none"})"},   {1, R"("reasoning":{"effort":"low"})"},
                 {2, R"("reasoning":{"effort":"medium"})"}, {3, R"("reasoning":{"effort":"high"})"},
                 {4, R"("reasoning":{"effort":"xhigh"})"},  {5, R"("reasoning":{"effort":"max"})"}};
  for (const auto& c : efforts) {
    SCOPED_TRACE(int{c.effort});
    EXPECT_NE(responses_body(responses_route(c.effort)).find(c.reasoning), std::string::npos);
  }
  // 6 is the first index past the table and 255 the largest the type can hold; both are refused
  // rather than mapped to the nearest effort.
  for (const std::uint8_t unknown : {6, 255}) {
    EXPECT_EQ(responses_settings(responses_route(unknown)).error(), body_fault(BodyFault::EffortIndex));
  }

  // Without qualification nothing is stored and no metadata member exists at all; with it the metadata ends the
  // body, its members in their fixed order.
  const std::string plain = responses_body(responses_route(1));
  EXPECT_TRUE(plain.ends_with(R"("stream":true,"store":false})"));
  EXPECT_EQ(plain.find("metadata"), std::string::npos);
  const std::string qualified = responses_body(responses_route(1, true));
  EXPECT_TRUE(qualified.ends_with(
      R"("store":true,"metadata":{"nomvel_mode":"agentic_browser_qualification","data_class":"public_test_page"}})"));

  EXPECT_EQ(service_tier_word(responses_route(1)), "default");
  EXPECT_EQ(service_tier_word(messages_route()), "standard_only");
  // A route without an offer still has a tier word, although responses_settings refuses the same
  // route.
  EXPECT_EQ(service_tier_word(ModelRoute{}), "default");
  // The Responses form accepts an offer of the Messages family and keeps its tier word. The
  // reverse is refused, as the next test shows.
  EXPECT_NE(responses_body(messages_route()).find(R"("service_tier":"standard_only")"), std::string::npos);
}

// A Responses offer has the Default tier and therefore no Messages form. A missing offer is
// reported as its own fault by both functions.
TEST(RequestSettings, MessagesFormNeedsTheStandardTier) {
  EXPECT_EQ(messages_settings(responses_route(0)).error(), body_fault(BodyFault::NoMessagesForm));
  EXPECT_EQ(messages_settings(ModelRoute{}).error(), body_fault(BodyFault::NoOffer));
  EXPECT_EQ(responses_settings(ModelRoute{}).error(), body_fault(BodyFault::NoOffer));
  const auto settings = messages_settings(messages_route());
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->model, "claude-luna-5");
  EXPECT_EQ(settings->max_tokens, 2048u);
}

// Each body is first measured with an empty text and then filled up to the wanted size. An 'x' is
// one byte in JSON and needs no escape, so base plus (size - base) characters gives exactly size
// bytes.
TEST(RequestBodies, LimitIsInclusive) {
  for (const std::size_t size : {kMaxRequestBodyBytes, kMaxRequestBodyBytes + 1}) {
    SCOPED_TRACE(size);
    ResponsesToolRequest responses;
    responses.settings = responses_settings(responses_route(2)).value();
    responses.input = {user_message("")};
    // Refers into the request itself, so the text assigned below changes the body that is
    // serialized next. It stays valid because the input list is not resized in between.
    auto& text = std::get<ResponsesMessage>(responses.input[0]).text;
    text.clear();
    const std::size_t base = serialize_request_body(responses).value().size();
    text.assign(size - base, 'x');
    const auto responses_body = serialize_request_body(responses);

    MessagesToolRequest messages;
    messages.settings = messages_settings(messages_route()).value();
    // Measured while system is empty. The sum holds only because an empty system is written as a
    // member too; if it were left out, the filled body would be longer by the member's name and
    // quotes.
    const std::size_t messages_base = serialize_request_body(messages).value().size();
    messages.system.assign(size - messages_base, 'x');
    const auto messages_body = serialize_request_body(messages);

    // The exact size shows that the filling hit the limit itself and not a length just below it.
    // One more byte must give TooLong.
    if (size == kMaxRequestBodyBytes) {
      ASSERT_TRUE(responses_body.has_value());
      EXPECT_EQ(responses_body->size(), size);
      ASSERT_TRUE(messages_body.has_value());
      EXPECT_EQ(messages_body->size(), size);
    } else {
      EXPECT_EQ(responses_body.error(), body_fault(BodyFault::TooLong));
      EXPECT_EQ(messages_body.error(), body_fault(BodyFault::TooLong));
    }
  }
}

TEST(RequestBodies, ValueWithoutJsonFormFailsTheWholeBody) {
  // JSON has no NaN. The writer is expected to fail on it instead of putting null in its place,
  // and the failure must reach the caller from a schema as well as from a tool call's input.
  const JsonValue bad = value(json{{"minimum", std::numeric_limits<double>::quiet_NaN()}});
  ResponsesStructuredRequest mapping;
  mapping.settings = responses_settings(responses_route(0)).value();
  mapping.format.schema = bad;
  EXPECT_EQ(serialize_request_body(mapping).error(), body_fault(BodyFault::WriterFailed));
  MessagesToolRequest turn;
  turn.settings = messages_settings(messages_route()).value();
  turn.messages = {{"assistant", {ToolUseBlock{"toolu_01", "wait", bad}}}};
  EXPECT_EQ(serialize_request_body(turn).error(), body_fault(BodyFault::WriterFailed));
}

// A model's content parts and arguments nest as deep as their reader let them; writing them must not recurse on
// the thread's stack.
TEST(RequestBodies, DeeplyNestedOutsideValuesAreWritten) {
  constexpr std::size_t kDepth = 200'000;
  json nested = json::array();
  // Starts at 1 because the innermost array is already one level: with a depth of 3, two turns
  // give [[[]]].
  for (std::size_t i = 1; i < kDepth; ++i) {
    json outer = json::array();
    // Moved, not copied: copying a json value copies its children recursively, which at this depth
    // would use up the stack in the test itself.
    outer.push_back(std::move(nested));
    nested = std::move(outer);
  }
  json outer = json::object();
  // "b" is put in before "a", but the expected text begins with "a", since the object keeps its
  // keys sorted.
  outer["b"] = std::move(nested);
  outer["a"] = 1;
  nested = std::move(outer);
  const std::string expected = R"({"a":1,"b":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  EXPECT_EQ(compact_json(nested), expected);

  // Gives the nested value away, which is why compact_json is checked first; from here on only the
  // expected string is used.
  ModelTurnItem turn{"call_01", {value(std::move(nested))}};
  // The same value must also pass through the item writer, where it sits inside a list of parts.
  EXPECT_EQ(written(write_input_item, InputItem{std::move(turn)}),
            R"({"type":"nomvel_model_turn","call_id":"call_01","parts":[)" + expected + "]}");
}

}  // namespace request_bodies_test
