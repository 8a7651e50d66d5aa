/*
 * Builds request bodies from small conversations, parses them back and checks what the model would
 * receive, in the Responses form (`input` items) and the Messages form (`system` and `messages`).
 * One builder covers the turn before any tool call, another the turns that replay finished steps,
 * and build_screenshot_turn the turn that carries an image. The screenshot turn also hands back a
 * conversation, and the next request has to be built from that one. The remaining tests cover the
 * projected input size, the replay of stored output items, the base64 and body writers, and the
 * tool lists. Refusals come back as a TurnFault in the result's error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/turn_request_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/bounded_prompts.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/agent_protocol/turn_items.hpp"

namespace planning_requests_test {

using namespace nomvel::agentic::agent_protocol;
using namespace turn_request_fixtures;
using nlohmann::json;

// Role and first text of every message item; the type of every other item.
std::vector<std::string> input_outline(const json& body) {
  // `at` throws on a missing member or index, so a body of another shape fails the test instead of
  // giving a shorter outline. A user message "goal" becomes "user:goal"; a tool result has no role
  // and becomes "function_call_output".
  std::vector<std::string> outline;
  for (const json& item : body.at("input")) {
    if (item.contains("role")) {
      outline.push_back(item.at("role").get<std::string>() + ":" + item.at("content").at(0).at("text").get<std::string>());
    } else {
      outline.push_back(item.at("type"));
    }
  }
  return outline;
}

TEST(FirstPlanningRequest, InputStandsInItsOrderAndAnEmptyUserTextAddsNothing) {
  const std::string progress = "NOMVEL_HOST_ACTION_PROGRESS_V1\n{}";
  const CheckpointFact asked{.text = "checkpoint", .user_text = "go on"};
  // An empty user_text drops only the user item; the checkpoint itself still goes in as a
  // developer item. Hence three items below, against five for the fact with "go on" and a progress
  // text.
  const CheckpointFact quiet{.text = "checkpoint", .user_text = ""};
  auto body = build_first_planning_request(responses_route(), "goal", "page", &progress, &asked, nullptr);
  ASSERT_TRUE(body);
  EXPECT_EQ(input_outline(parsed(*body)), (std::vector<std::string>{"user:goal", "user:page", "developer:" + progress,
                                                                    "developer:checkpoint", "user:go on"}));
  EXPECT_EQ(parsed(*body).at("instructions"), browser_planning_prompt);
  EXPECT_EQ(parsed(*body).at("tool_choice"), "auto");
  EXPECT_EQ(parsed(*body).at("parallel_tool_calls"), false);
  // Written straight from the records: the writer's member order.
  EXPECT_EQ(body->rfind(R"({"model":"gpt-6-luna","instructions":)", 0), 0u);

  auto plain = build_first_planning_request(responses_route(), "goal", "page", nullptr, &quiet, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(input_outline(parsed(*plain)), (std::vector<std::string>{"user:goal", "user:page", "developer:checkpoint"}));

  // This builder writes the Responses form only, so a Messages route is refused with the zero
  // fault before any body exists.
  EXPECT_EQ(build_first_planning_request(messages_route(), "goal", "page", nullptr, nullptr, nullptr),
            std::unexpected(TurnFault{0, 0}));
}

TEST(FirstPlanningRequest, ActTargetsNarrowTheToolsAndFollowAsANote) {
  ActTargetSet targets{.entries = {{.ref = 12, .operations = 1}}};
  auto body = build_first_planning_request(responses_route(), "goal", "page", nullptr, nullptr, &targets);
  ASSERT_TRUE(body);
  const json value = parsed(*body);
  // rfind from position 0 can match only at the start, so it serves as a prefix test. The note has
  // to be the last input text, after the goal and the page.
  EXPECT_EQ(last_input_text(value).rfind("NOMVEL_HOST_ACT_TARGETS_V1\n", 0), 0u);
  for (const json& tool : value.at("tools")) {
    if (tool.at("name") != "act") continue;
    // Ref 12 is spelled "@a12" for the model, and the closing bracket right after it proves that
    // the enum offers no other target.
    EXPECT_NE(tool.dump().find(R"("enum":["@a12"])"), std::string::npos);
  }
}

TEST(ContinuingResponsesRequest, ReplaysEveryStepsOutputItemsBeforeItsResult) {
  auto body = build_planning_request(responses_route(), conversation_with(responses_step("call_9", "done")));
  ASSERT_TRUE(body);
  const json value = parsed(*body);
  EXPECT_EQ(input_outline(value), (std::vector<std::string>{"user:Find the opening hours.", "user:CSEM3 page text",
                                                            "reasoning", "function_call", "function_call_output"}));
  // Items 0 and 1 are the goal and the page, so the single step fills 2 to 4: its reasoning, its
  // call, its result. The call keeps two ids apart: `id` names the stored output item, `call_id`
  // ties the call to its result.
  const json& call = value.at("input")[3];
  EXPECT_EQ(call.at("id"), "fc_1");
  EXPECT_EQ(call.at("call_id"), "call_9");
  EXPECT_EQ(call.at("name"), "snapshot");
  EXPECT_EQ(call.at("status"), "completed");
  EXPECT_EQ(value.at("input")[2].at("encrypted_content"), "enc");
  EXPECT_EQ(value.at("input")[4].at("output"), "done");

  PlanningConversation earlier = conversation_with(responses_step("call_9", "done"));
  // An earlier step in the Messages shape spoils the whole request, even though the last step can
  // be replayed: no body is built from the steps that do fit.
  earlier.steps.push_back(messages_step("call_1", "first"));
  EXPECT_EQ(build_planning_request(responses_route(), earlier), std::unexpected(body_fault(BodyFault::Unreadable)));
  // The same conversation now meets the wrong route, and the route's fault is the one reported,
  // not the unreadable step.
  EXPECT_EQ(build_planning_request_responses(messages_route(), earlier), std::unexpected(TurnFault{0, 0}));
}

TEST(ContinuingResponsesRequest, StepHistoryAndActTargetsCloseTheInput) {
  PlanningConversation conversation = conversation_with(responses_step("call_9", "done"));
  conversation.step_history = PlanningStepHistory{.notes = {"1. act @a3 -> verified", "2. read"},
                                                  .addendum = "Retired refs stay retired."};
  conversation.act_targets = ActTargetSet{.entries = {{.ref = 3, .operations = 1}}};
  conversation.checkpoint = CheckpointFact{.text = "checkpoint", .user_text = "continue"};
  auto body = build_planning_request(responses_route(), conversation);
  ASSERT_TRUE(body);
  const std::vector<std::string> outline = input_outline(parsed(*body));
  // Goal, page, checkpoint and its user text take 0 to 3, the replayed step 4 to 6, then come the
  // act targets at 7, the joined notes at 8 and the addendum at 9. The host's facts about the
  // present page thus stand after everything replayed.
  ASSERT_EQ(outline.size(), 10u);
  EXPECT_EQ(outline[2], "developer:checkpoint");
  EXPECT_EQ(outline[3], "user:continue");
  EXPECT_EQ(outline[7].rfind("developer:NOMVEL_HOST_ACT_TARGETS_V1\n", 0), 0u);
  EXPECT_EQ(outline[8],
            "assistant:My own steps on this page so far, oldest first (their refs are retired; use only the latest "
            "look's refs):\n1. act @a3 -> verified\n2. read");
  EXPECT_EQ(outline[9], "developer:Retired refs stay retired.");
}

TEST(ContinuingMessagesRequest, RefusesWhatTheMessagesFormCannotCarry) {
  struct Case {
    const char* name;
    ModelRoute route;
    PlanningConversation conversation;
    TurnFault fault;
  };
  PlanningConversation progress = conversation_with(messages_step("toolu_1", "ok"));
  progress.action_progress = "NOMVEL_HOST_ACTION_PROGRESS_V1\n{}";
  PlanningConversation replayed = conversation_with(responses_step("toolu_1", "ok"));
  PlanningConversation not_an_object = conversation_with(messages_step("toolu_1", "ok"));
  // The bad arguments sit in an earlier step while last_step stays well formed, so the case holds
  // only if every step's arguments are checked. "[1]" is valid JSON but an array, and a tool_use
  // input must be an object.
  not_an_object.steps.push_back(messages_step("toolu_0", "ok"));
  not_an_object.steps.back().call.arguments = "[1]";
  std::vector<Case> cases;
  cases.push_back({"an action-progress fact", messages_route(), std::move(progress), body_fault(BodyFault::Unreadable)});
  cases.push_back({"provider output items", messages_route(), std::move(replayed), body_fault(BodyFault::Unreadable)});
  cases.push_back({"arguments that are no object", messages_route(), std::move(not_an_object),
                   body_fault(BodyFault::Unreadable)});
  ModelRoute default_tier = messages_route();
  // The route holds its offer through a shared pointer, so the offer is copied before its tier
  // changes, and the new pointer replaces the old one in this route alone.
  auto offer = std::make_shared<ModelOffer>(*default_tier.offer);
  offer->service_tier = ServiceTier::Default;
  default_tier.offer = std::move(offer);
  cases.push_back({"a route without the standard tier", default_tier, conversation_with(messages_step("toolu_1", "ok")),
                   TurnFault{5, 0}});
  cases.push_back({"a Responses route", responses_route(), conversation_with(messages_step("toolu_1", "ok")),
                   TurnFault{0, 0}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted Messages requests below use this same profile, so a refusal here comes from the
    // named case and not from the tool profile.
    c.route.tool_profile = BrowserToolProfile::TerminalExtraction;
    auto body = build_planning_request_anthropic(c.route, c.conversation);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().fault_class, c.fault.fault_class);
    // The full fault is compared only for class 0, where the class alone would not tell a route
    // mismatch from other faults of that class.
    if (c.fault.fault_class == 0) EXPECT_EQ(body.error(), c.fault);
  }
}

TEST(ContinuingMessagesRequest, StepsBecomeToolUseAndResultsAndTheAddendumExtendsTheSystem) {
  ModelRoute route = messages_route();
  route.tool_profile = BrowserToolProfile::TerminalExtraction;
  PlanningConversation conversation = conversation_with(messages_step("toolu_2", "second"));
  // `steps` holds the earlier steps and last_step the newest, so toolu_1 must come out before
  // toolu_2 although it is added second here.
  conversation.steps.push_back(messages_step("toolu_1", "first"));
  conversation.step_history = PlanningStepHistory{.notes = {"1. read"}, .addendum = "Addendum."};
  auto body = build_planning_request(route, conversation);
  ASSERT_TRUE(body);
  const json value = parsed(*body);
  EXPECT_EQ(value.at("system"), std::string(browser_planning_prompt) + "\nAddendum.");
  const json& messages = value.at("messages");
  // One opening user message with goal and page as two blocks, then a tool_use and a tool_result
  // message for each of the two steps: 1 + 2 * 2 = 5. The step notes add no message of their own.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].at("content").size(), 2u);
  EXPECT_EQ(messages[1].at("content")[0].at("type"), "tool_use");
  EXPECT_EQ(messages[1].at("content")[0].at("id"), "toolu_1");
  // The Messages form carries the arguments as a JSON object, where the step stores them as text;
  // that is why text that is no object cannot be sent.
  EXPECT_EQ(messages[1].at("content")[0].at("input"), json::parse(R"({"scope":{"kind":"initial"}})"));
  EXPECT_EQ(messages[4].at("content")[0].at("tool_use_id"), "toolu_2");
  EXPECT_EQ(messages[4].at("content")[0].at("content"), "second");
  EXPECT_EQ(value.at("tools").size(), 1u);

  // Without a step history the system text is the bare prompt, with no trailing newline left over.
  conversation.step_history.reset();
  EXPECT_EQ(parsed(*build_planning_request(route, conversation)).at("system"), browser_planning_prompt);
}

TEST(ScreenshotTurn, DeliversTheImageOnceWithinItsLimits) {
  PlanningConversation conversation = conversation_with(responses_step("call_5", "capturing"));
  // Exactly the limit is still accepted; one byte more is refused further down. Three bytes 0x89
  // encode to "iYmJ", which lets the address be checked by its first characters.
  conversation.screenshot = std::string(kMaxScreenshotPngBytes, '\x89');
  auto turn = build_screenshot_turn(responses_route(), std::move(conversation));
  ASSERT_TRUE(turn);
  const json value = parsed(turn->body);
  const json& output = value.at("input").back();
  ASSERT_EQ(output.at("output").size(), 1u);
  const json& part = output.at("output")[0];
  EXPECT_EQ(part.at("type"), "input_image");
  EXPECT_EQ(part.at("detail"), "high");
  const std::string& address = part.at("image_url").get_ref<const std::string&>();
  EXPECT_EQ(address.rfind("data:image/png;base64,iYmJ", 0), 0u);
  // Base64 turns each group of three bytes, a last partial one included, into four characters. The
  // `+ 1` stands for that partial group, so the formula holds only while the limit is not a
  // multiple of three.
  EXPECT_EQ(address.size(), kPngDataAddressPrefix.size() + 4 * (kMaxScreenshotPngBytes / 3 + 1));
  EXPECT_EQ(turn->conversation.last_step.output, kScreenshotDeliveredOnce);
  // The returned conversation has lost the image and carries a fixed sentence as the step's
  // output. Building the next turn from it is what keeps the image from being sent twice.
  EXPECT_TRUE(turn->conversation.screenshot.empty());
  // The next turn replays the sentence, not the image.
  auto next = build_planning_request(responses_route(), turn->conversation);
  ASSERT_TRUE(next);
  EXPECT_EQ(parsed(*next).at("input").back().at("output"),
            "The viewport image was delivered once. It is not replayed. Only the existing semantic refs may be used "
            "for actions.");

  PlanningConversation large = conversation_with(responses_step("call_5", "capturing"));
  large.screenshot = std::string(kMaxScreenshotPngBytes + 1, 'x');
  EXPECT_EQ(build_screenshot_turn(responses_route(), std::move(large)).error().fault_class, 5);
  PlanningConversation long_one = conversation_with(responses_step("call_5", "capturing"));
  // The conversation's own size has a separate limit, tested here with no screenshot set.
  long_one.size = kMaxScreenshotConversationBytes + 1;
  EXPECT_EQ(build_screenshot_turn(responses_route(), std::move(long_one)).error().fault_class, 5);
}

TEST(ScreenshotTurn, TheMessagesFormCarriesTheFactsAndABareBase64Image) {
  ModelRoute route = messages_route();
  route.tool_profile = BrowserToolProfile::TerminalExtraction;
  PlanningConversation conversation = conversation_with(messages_step("toolu_5", "capturing"));
  conversation.action_progress = "progress";
  conversation.checkpoint = CheckpointFact{.text = "checkpoint", .user_text = ""};
  conversation.screenshot = "abc";
  auto turn = build_screenshot_turn(route, std::move(conversation));
  ASSERT_TRUE(turn);
  const json messages = parsed(turn->body).at("messages");
  // Goal, page, progress and checkpoint make four blocks; the empty user text adds none. A
  // progress fact is accepted on this path, while build_planning_request_anthropic refuses it.
  EXPECT_EQ(messages[0].at("content").size(), 4u);
  EXPECT_EQ(messages[0].at("content")[2].at("text"), "progress");
  const json& result = messages.back().at("content")[0];
  EXPECT_EQ(result.at("type"), "tool_result");
  ASSERT_EQ(result.at("content").size(), 1u);
  EXPECT_EQ(result.at("content")[0].at("type"), "image");
  // "YWJj" is base64 for "abc" with no data-address prefix: this form names the media type in a
  // member of its own.
  EXPECT_EQ(result.at("content")[0].at("source").at("data"), "YWJj");
  EXPECT_EQ(result.at("content")[0].at("source").at("media_type"), "image/png");
}

TEST(InputProjection, DataAddressesCountAsAFixedShare) {
  ModelRoute images = responses_route();
  images.route_mode = kImageDataAddressRoute;
  const auto image = [](std::size_t bytes) {
    std::string url = "data:image/png;base64,";
    // The length includes the prefix, so each address is exactly `bytes` characters long.
    url.resize(bytes, 'A');
    return json{{"type", "input_image"}, {"image_url", url}, {"detail", "high"}};
  };
  // Only the first two entries count as images: one in a message's content, one in a tool result's
  // output. The third has an ordinary web address, and the fourth has a data address under a type
  // other than input_image.
  json body = {{"input", json::array({{{"role", "user"}, {"content", json::array({image(100'000)})}},
                                      {{"type", "function_call_output"}, {"output", json::array({image(100'000)})}},
                                      {{"type", "input_image"}, {"image_url", "https://example.test/a.png"}},
                                      {{"type", "input_text"}, {"image_url", "data:image/png;base64,AAAA"}}})},
               {"pad", ""}};
  std::string text = body.dump();
  // Each space in `pad` adds one byte to the dump, which brings the body to exactly 250,000 bytes.
  body["pad"] = std::string(250'000 - text.size(), ' ');
  text = body.dump();
  ASSERT_EQ(text.size(), 250'000u);
  auto projected = project_request_input(images, text);
  ASSERT_TRUE(projected);
  // The two addresses' 200,000 bytes are taken out, leaving 50,000; then 8,192 is added for each
  // image and 4,096 once: 50,000 + 16,384 + 4,096 = 70,480.
  EXPECT_EQ(projected->size, 70'480u);
  EXPECT_EQ(projected->model, "gpt-6-luna");
  EXPECT_EQ(projected->kind, 3);
  EXPECT_EQ(project_request_input(images, "{not json"), std::unexpected(TurnFault{5, 0}));

  // Any other route counts the body's bytes.
  EXPECT_EQ(project_request_input(responses_route(), text)->size, 250'000u);
  // The limit is inclusive at 272,000, and an empty body is refused with the same fault as one
  // that is too long.
  EXPECT_EQ(project_request_input(responses_route(), std::string(272'000, ' '))->size, 272'000u);
  EXPECT_EQ(project_request_input(responses_route(), std::string(272'001, ' ')), std::unexpected(TurnFault{0, 6}));
  EXPECT_EQ(project_request_input(responses_route(), ""), std::unexpected(TurnFault{0, 6}));
}

TEST(InputProjection, TheArithmeticRefusesWhatDoesNotFit) {
  EXPECT_EQ(projected_image_body_size(250'000, 200'000, 2), 70'480u);
  // Addresses longer than the whole body would make the unsigned subtraction wrap, so they are
  // refused first.
  EXPECT_EQ(projected_image_body_size(10, 11, 0), std::unexpected(TurnFault{0, 6}));
  EXPECT_EQ(projected_image_body_size(std::uint64_t{1} << 33, 0, 0), std::unexpected(TurnFault{0, 6}));
  // 524,287 * 8,192 + 5,096 is 4,294,964,200, just below 2^32. One more image makes the image
  // share alone 2^32, which is refused, as is a body of 2^33 bytes.
  EXPECT_EQ(projected_image_body_size(1'000, 0, 524'287), 1'000u + 524'287u * 8'192u + 4'096u);
  EXPECT_EQ(projected_image_body_size(4'000'000, 0, 524'288), std::unexpected(TurnFault{0, 6}));
}

TEST(TurnItems, ReplayFollowsTheStoredOutputInOrder) {
  std::vector<InputItem> items;
  EXPECT_EQ(replay_turn_items(nullptr, items), kNoPendingCall);
  PendingCall call{.call_id = "call_3", .tool = BrowserTool::Act, .arguments = R"({"x":1})", .output_items = {}};
  // A call whose output_items is left at its default and one with an empty vector both count as
  // replayed, yet neither adds an item; only a null call reports that nothing is pending.
  EXPECT_EQ(replay_turn_items(&call, items), kTurnItemsReplayed);
  call.output_items = std::vector<ProviderOutputEntry>{};
  EXPECT_EQ(replay_turn_items(&call, items), kTurnItemsReplayed);
  EXPECT_TRUE(items.empty());
  call.output_items = std::vector<ProviderOutputEntry>{
      StoredModelContent{.parts = {std::make_shared<const json>(json{{"type", "output_text"}})}},
      StoredReasoning{.id = "rs", .encrypted_content = "e"}, StoredFunctionCall{.id = "fc"}};
  EXPECT_EQ(replay_turn_items(&call, items), kTurnItemsReplayed);
  ASSERT_EQ(items.size(), 3u);
  // Stored entries hold only what the provider sent for them. The call_id, the tool's name and the
  // arguments are filled in from the pending call, so BrowserTool::Act comes out as "act" and the
  // id stays "fc".
  EXPECT_EQ(std::get<ModelTurnItem>(items[0]).call_id, "call_3");
  EXPECT_EQ(std::get<ReasoningItem>(items[1]).encrypted_content, "e");
  const auto& function_call = std::get<FunctionCallItem>(items[2]);
  EXPECT_EQ(function_call.id, "fc");
  EXPECT_EQ(function_call.name, "act");
  EXPECT_EQ(function_call.arguments, R"({"x":1})");
}

TEST(TurnItems, AnImageDataAddressIsThePrefixAndPaddedBase64) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  // The cases cover both padding lengths, no padding and no bytes at all, where the prefix stands
  // alone. The last one yields '/', which pins the standard alphabet over the URL-safe one.
  for (const Case& c : std::vector<Case>{{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xff\xfe", "//4="}}) {
    EXPECT_EQ(image_data_address(c.bytes, kPngDataAddressPrefix), std::string(kPngDataAddressPrefix) + c.encoded);
  }
  EXPECT_EQ(image_data_address(std::string(kMaxScreenshotPngBytes + 1, 'a'), "p").error().fault_class, 5);
  json plain = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(serialize_request_body(plain), R"({"a":2,"b":1})");
  // The string alone reaches the limit, so its quotes and the other members push the body over it.
  plain["c"] = std::string(kMaxRequestBodyBytes, 'x');
  EXPECT_EQ(serialize_request_body(plain), std::unexpected(body_fault(BodyFault::TooLong)));
}

TEST(ToolLists, AreCopiesOfTheSharedLists) {
  ModelRoute route;
  route.tool_profile = BrowserToolProfile::Site;
  auto copy = route_tool_list(route);
  EXPECT_EQ(copy.size(), browser_tools_for_profile(BrowserToolProfile::Site).size());
  // Emptying the returned list must leave the shared one as it was; a caller may therefore edit
  // its copy for one request.
  copy.clear();
  EXPECT_FALSE(browser_tools_for_profile(BrowserToolProfile::Site).empty());
  EXPECT_EQ(profile_tool_list(true).size(),
            browser_tools_for_profile(BrowserToolProfile::ActionThenSubtreeExtraction).size());
  EXPECT_EQ(profile_tool_list(false).size(), browser_tools_for_profile(BrowserToolProfile::SubtreeExtraction).size());
}

}  // namespace planning_requests_test
