/*
 * Checks how a turn's request body is edited and how a whole turn is prepared up to the ledger's
 * admission. The note tests pass the text from tool_body through one editing function and parse
 * the result, because an edited body keeps its value but not its bytes. windowed_route adds the
 * decision window that the decision note depends on, and RecordingLedger supplies the calls,
 * tokens and cost left and records admissions. TurnSetup describes a turn that passes its steps; a
 * test changes something in it and checks which fault comes back and how far the turn got.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/turn_request_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"
#include "provider_transport/fake_agent_protocol.hpp"

namespace turn_request_test {

using namespace nomvel::agentic::agent_protocol;
using namespace turn_request_fixtures;
using fake_agent_protocol::RecordingLedger;
using nlohmann::json;

// Written by the Responses writer, so its members stand in the writer's order.
std::string tool_body(std::vector<std::string> names) {
  // The body is put together as text because the JSON library would sort the members, and the
  // byte-order test needs an original in another order. "input" holds one user item, so one added
  // note makes two and two notes make three.
  json tools = json::array();
  for (const std::string& name : names) tools.push_back({{"type", "function"}, {"name", name}});
  return R"({"model":"gpt-6-luna","instructions":"plan","input":[{"role":"user","content":[{"type":"input_text",)"
         R"("text":"goal"}]}],"tools":)" +
         compact_json(tools) + R"(,"tool_choice":"auto","include":["reasoning.encrypted_content"]})";
}

// The order matters: the expected lists below are this one with names taken out.
const std::vector<std::string> kAllTools{"navigate", "back", "act", "fill_form", "extract", "show_for_human", "read"};

// With start 1 and width 10 the calls left at an index are 1 + 10 - 1 - index. That gives 9 at
// index 1, 8 at index 2 and 0 at index 10, which is why the last slot is refused like an index
// outside the window.
ModelRoute windowed_route(std::uint64_t start, std::uint8_t width, ModelRoute route = responses_route()) {
  auto windowed = set_decision_window(std::move(route), start, width);
  EXPECT_TRUE(windowed);
  return *windowed;
}

TEST(BudgetNotes, TheNotesAreDeveloperItemsWithTheirExactTexts) {
  const ModelRoute route = windowed_route(1, 10);
  // The arguments after the route are the decision index, the calls left, the tokens left and the
  // cost left. Tokens and cost are large enough here not to limit anything.
  auto decided = add_decision_budget_note(tool_body(kAllTools), route, 2, 20, 9'000'000, 900'000'000);
  ASSERT_TRUE(decided);
  const json decision = parsed(*decided);
  EXPECT_EQ(decision.at("input").back().at("role"), "developer");
  EXPECT_EQ(decision.at("input").back().at("content").at(0).at("type"), "input_text");
  // The window leaves 1 + 10 - 1 - 2 = 8 calls at index 2; the ledger's 19 (one reserved) do not bind.
  EXPECT_EQ(last_input_text(decision),
            "NOMVEL_HOST_DECISION_BUDGET_V1\ndecision_calls_remaining_including_this=8; "
            "terminal_mapping_calls_reserved=1; model_tokens_unreserved_before_this_call=9000000");
  // With 8 calls left nothing has to be narrowed, so the choice stays as the body had it.
  EXPECT_EQ(decision.at("tool_choice"), "auto");

  // The action note goes onto the body that already has the decision note, and so becomes the last
  // of three items.
  auto acted = add_action_budget_note(*decided, 4);
  ASSERT_TRUE(acted);
  EXPECT_EQ(last_input_text(parsed(*acted)), "NOMVEL_HOST_ACTION_BUDGET_V1\nnative_actions_remaining=4");
  EXPECT_EQ(parsed(*acted).at("input").size(), 3u);
}

// The number in the note is the smaller of what the window leaves and the ledger's calls minus the
// one reserved. It falls to 1 when tokens or cost do not cover two more calls. The tools offered
// follow from that number.
TEST(BudgetNotes, CallsLeftDecideTheNoteAndTheTools) {
  struct Case {
    const char* name;
    std::uint64_t index;
    std::uint64_t calls_left;
    std::uint64_t tokens;
    std::uint64_t cost;
    // When a fault is set, the fields after it are not read.
    std::optional<TurnFault> fault;
    std::optional<std::uint64_t> remaining;
    std::vector<std::string> tools;
    const char* choice;
  };
  const std::uint64_t big = 1'000'000'000;
  // The body measures 350 or so bytes: V = size + 512 and O = 1000, so one call costs well under 10 units.
  const std::vector<Case> cases{
      {"outside the window", 0, 20, big, big, TurnFault{0, 6}, {}, {}, ""},
      {"on the window's last slot", 10, 20, big, big, TurnFault{0, 6}, {}, {}, ""},
      {"one call left is the terminal call's", 2, 1, big, big, TurnFault{6, 34}, {}, {}, ""},
      {"no call left", 2, 0, big, big, TurnFault{6, 34}, {}, {}, ""},
      {"three calls left withdraw navigation", 2, 3, big, big, {}, 2,
       {"act", "fill_form", "extract", "show_for_human", "read"}, "auto"},
      {"four calls left keep it", 2, 4, big, big, {}, 3, kAllTools, "auto"},
      {"two calls left make this the last", 2, 2, big, big, {}, 1, {"extract", "show_for_human"}, "required"},
      {"too little cost for two calls", 2, 20, big, 1, {}, 1, {"extract", "show_for_human"}, "required"},
      {"too few tokens for two calls", 2, 20, 2'000, big, {}, 1, {"extract", "show_for_human"}, "required"},
  };
  // One route serves all rows, so differences in the results come from the index and the three
  // allowances.
  const ModelRoute route = windowed_route(1, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = add_decision_budget_note(tool_body(kAllTools), route, c.index, c.calls_left, c.tokens, c.cost);
    if (c.fault) {
      EXPECT_EQ(body, std::unexpected(*c.fault));
      continue;
    }
    ASSERT_TRUE(body);
    const json edited = parsed(*body);
    // The semicolon belongs to the searched text: without it "=1" would also be found in "=10".
    EXPECT_NE(last_input_text(edited).find("decision_calls_remaining_including_this=" +
                                           std::to_string(*c.remaining) + ";"),
              std::string::npos);
    EXPECT_EQ(tool_names(edited), c.tools);
    EXPECT_EQ(edited.at("tool_choice"), c.choice);
  }
}

// The budget must cover two more calls of this turn's size: V is the body's measure plus 512, O the route's output
// limit, and one call costs ceil((V x the highest of the three input prices + O x the output price) / 1,000,000).
TEST(BudgetNotes, TheLastCallStartsOneUnitBelowTwiceAnotherCallOfThisSize) {
  // The route is filled in by hand because the prices have to vary; the window is the same as in
  // the other tests.
  const auto priced = [](OfferPrices prices) {
    ModelRoute route;
    route.route_mode = 1;
    route.offer = turn_offer(WireFamily::Responses, ServiceTier::Default, prices);
    route.output_token_limit = 1000;
    return windowed_route(1, 10, route);
  };
  const std::string body = tool_body(kAllTools);
  // The size is taken from the body before the note is added, which is the text the function
  // measures. The note's own length is not counted here.
  const std::uint64_t v = body.size() + 512;
  const std::uint64_t o = 1000;
  // The exact amount for two calls, so that taking off a single token must tip the decision.
  const std::uint64_t tokens = 2 * (v + o);
  // The cache-write price is the highest input price; the sum divides evenly, so nothing is rounded.
  const ModelRoute exact =
      priced({.input = 1'000'000, .cached_input = 1, .cache_write = 2'000'000, .output = 3'000'000});
  // Prices are per million tokens, so 2,000,000 means 2 units for each input token and 3,000,000
  // means 3 for each output token. Using the plain input price would give v + 3 x o and miss the
  // boundary.
  const std::uint64_t exact_cost = 2 * v + 3 * o;
  // A call of a few hundred tokens at one unit per million costs one unit once rounded up.
  const ModelRoute rounded = priced({.input = 1, .cached_input = 1, .cache_write = 1, .output = 0});
  struct Case {
    const char* name;
    const ModelRoute* route;
    std::uint64_t tokens;
    std::uint64_t cost;
    std::uint64_t remaining;
  };
  // With enough for two calls the window decides and 8 remain; one unit less of either allowance
  // makes this the last call. The rounded rows show that rounding happens for each call: two
  // fractions cost 2 units, not 1.
  const std::vector<Case> cases{
      {"tokens and cost for exactly two calls", &exact, tokens, 2 * exact_cost, 8},
      {"one token short", &exact, tokens - 1, 2 * exact_cost, 1},
      {"one cost unit short", &exact, tokens, 2 * exact_cost - 1, 1},
      {"a fraction of a unit rounds up to one", &rounded, tokens, 2, 8},
      {"one unit for a call that costs a fraction", &rounded, tokens, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto noted = add_decision_budget_note(body, *c.route, 2, 20, c.tokens, c.cost);
    ASSERT_TRUE(noted);
    const json edited = parsed(*noted);
    // The note reports the token allowance as it was passed in, without taking off this call's
    // share.
    EXPECT_EQ(last_input_text(edited),
              "NOMVEL_HOST_DECISION_BUDGET_V1\ndecision_calls_remaining_including_this=" + std::to_string(c.remaining) +
                  "; terminal_mapping_calls_reserved=1; "
                  "model_tokens_unreserved_before_this_call=" +
                  std::to_string(c.tokens));
    EXPECT_EQ(edited.at("tool_choice"), c.remaining == 1 ? "required" : "auto");
  }
}

// Index 5 with one call and no tokens or cost would be refused or narrowed inside a window.
// Without one the body comes back byte for byte.
TEST(BudgetNotes, WithoutAWindowTheBodyComesBackAndOnlyTheActionNoteIsAdded) {
  const std::string body = tool_body(kAllTools);
  EXPECT_EQ(add_decision_budget_note(body, responses_route(), 5, 1, 0, 0), body);

  BoundedRequest request{.route = responses_route(), .body = body};
  RecordingLedger ledger;
  // The error works as a tripwire: if the ledger were asked for its calls, applying the notes
  // would fail instead of succeeding.
  ledger.calls_left = std::unexpected(std::uint8_t{2});  // never read without a window
  const AgentContextRecord context{.context_id = 9, .current_decision_index = 5, .native_action_budget = 0};
  // An action budget of 0 is not the same as no budget. The note is still written, with 0
  // remaining, and act is taken out of the tools, while fill_form stays.
  EXPECT_EQ(apply_budget_notes(request, ledger, context), kBudgetNotesApplied);
  const json edited = parsed(request.body);
  EXPECT_EQ(edited.at("input").size(), 2u);
  EXPECT_EQ(last_input_text(edited), "NOMVEL_HOST_ACTION_BUDGET_V1\nnative_actions_remaining=0");
  EXPECT_EQ(tool_names(edited), (std::vector<std::string>{"navigate", "back", "fill_form", "extract",
                                                          "show_for_human", "read"}));
  EXPECT_EQ(edited.at("tool_choice"), "auto");
  // Without an action budget there is nothing to tell the model, so the text is returned
  // unchanged.
  EXPECT_EQ(add_action_budget_note(body, std::nullopt), body);
}

// Two calls left minus the reserved one leave 1, so each body here is narrowed for the last call.
TEST(BudgetNotes, TheLastCallNeedsExactlyItsTools) {
  const ModelRoute route = windowed_route(1, 10);
  // The first list lacks extract and the second lacks show_for_human. On this route the last call
  // needs both, and a body without one of them is refused rather than sent with half the choice.
  for (const auto& tools : {std::vector<std::string>{"act", "show_for_human"},
                            std::vector<std::string>{"act", "extract"}}) {
    EXPECT_EQ(add_decision_budget_note(tool_body(tools), route, 2, 2, 1'000'000, 1'000'000),
              std::unexpected(body_fault(BodyFault::Unreadable)));
  }
  // Without the hand-over tool offered the last call keeps extract alone.
  ModelRoute extraction = windowed_route(1, 10);
  // Under this profile show_for_human is not expected, so it is removed even though the body
  // offers it.
  extraction.tool_profile = BrowserToolProfile::ActionThenExtraction;
  auto body = add_decision_budget_note(tool_body(kAllTools), extraction, 2, 2, 1'000'000, 1'000'000);
  ASSERT_TRUE(body);
  EXPECT_EQ(tool_names(parsed(*body)), std::vector<std::string>{"extract"});
}

// Both allowances are at their highest value, so a refusal can only come from the arithmetic or
// from the body.
TEST(BudgetNotes, ACostPastSixtyFourBitsOrAnUnreadableBodyIsClassFive) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ModelRoute pricey;
  pricey.route_mode = 1;
  pricey.offer = turn_offer(WireFamily::Responses, ServiceTier::Default,
                            {.input = 1, .cached_input = 1, .cache_write = 1, .output = max});
  // The highest 64-bit price times 10,000,000 tokens, divided by 1,000,000, is still ten times too
  // large for 64 bits. The cost must be refused, since a wrapped value could look affordable.
  pricey.output_token_limit = 10'000'000;
  pricey = windowed_route(1, 10, pricey);
  EXPECT_EQ(add_decision_budget_note(tool_body(kAllTools), pricey, 2, 20, max, max).error().fault_class, 5);

  const ModelRoute route = windowed_route(1, 10);
  // The first text is not JSON; the other two are, but have an object where the list of items or
  // of tools belongs. Both note functions must refuse all three.
  for (const std::string body : {"not json", R"({"input":{},"tools":[]})", R"({"input":[],"tools":{}})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(add_decision_budget_note(body, route, 2, 20, max, max).error().fault_class, 5);
    EXPECT_EQ(add_action_budget_note(body, 1).error().fault_class, 5);
  }
}

// An edit parses the body and writes it out again, and that sorts the members of each object,
// nested ones included. The original begins with "model" and "instructions", so the new order is
// easy to see.
TEST(BudgetNotes, AnEditedBodyHoldsEveryObjectsMembersInByteOrder) {
  const std::string original = tool_body({"act", "extract"});
  auto edited = add_action_budget_note(original, 3);
  ASSERT_TRUE(edited);
  EXPECT_LT(edited->find("\"include\""), edited->find("\"input\""));
  EXPECT_LT(edited->find("\"input\""), edited->find("\"instructions\""));
  EXPECT_NE(edited->find(R"({"content":[{"text":"goal","type":"input_text"}],"role":"user"})"), std::string::npos);
  // Without the note it is the same value, yet not the same bytes.
  json value = parsed(*edited);
  // Takes off the note, which is the last item, to show that the rest of the body was not altered.
  value.at("input").erase(value.at("input").size() - 1);
  EXPECT_EQ(value, parsed(original));
  // A caller therefore cannot compare an edited body with its source as text, even once the note
  // is gone.
  EXPECT_NE(compact_json(value), original);
}

// Here the notes are written into the request itself, with the allowances read from the ledger and
// the index from the context. On failure the body is cleared, so a request without its notes
// cannot go out by mistake.
TEST(BudgetNotes, ApplyingThemToAStoredRequestEmptiesItOnFailure) {
  RecordingLedger ledger;
  ledger.calls_left = 10;
  const AgentContextRecord wrapping{
      .context_id = 9, .current_decision_index = 2, .wrap_up = true, .native_action_budget = std::nullopt};
  BoundedRequest request{.route = windowed_route(1, 10), .body = tool_body(kAllTools)};
  ASSERT_EQ(apply_budget_notes(request, ledger, wrapping), kBudgetNotesApplied);
  // Wrap-up counts 10 calls as 2: this is the last decision call.
  const json edited = parsed(request.body);
  EXPECT_NE(last_input_text(edited).find("decision_calls_remaining_including_this=1;"), std::string::npos);
  EXPECT_EQ(tool_names(edited), (std::vector<std::string>{"extract", "show_for_human"}));
  EXPECT_EQ(edited.at("tool_choice"), "required");

  // Index 0 lies before the window that starts at 1, which gives the same fault as calling the
  // decision note directly.
  const AgentContextRecord outside{
      .context_id = 9, .current_decision_index = 0, .wrap_up = false, .native_action_budget = std::nullopt};
  BoundedRequest refused{.route = windowed_route(1, 10), .body = tool_body(kAllTools)};
  EXPECT_EQ(apply_budget_notes(refused, ledger, outside), std::unexpected(TurnFault{0, 6}));
  EXPECT_TRUE(refused.body.empty());

  // A refusal by the ledger comes back as class 6 with the ledger's own code, here 38. The body is
  // emptied in this case too.
  ledger.token_allowance = std::unexpected(std::uint8_t{38});
  BoundedRequest unfunded{.route = windowed_route(1, 10), .body = tool_body(kAllTools)};
  EXPECT_EQ(apply_budget_notes(unfunded, ledger, wrapping), std::unexpected(TurnFault{6, 38}));
  EXPECT_TRUE(unfunded.body.empty());
}

TEST(TurnMessages, StepsGoBeforeTheTextAndNeverWithoutIt) {
  const std::string body = tool_body({"act"});
  // The steps are there to support the developer text, so without that text they are dropped and
  // the body comes back byte for byte.
  EXPECT_EQ(append_turn_messages(body, std::nullopt, "my steps"), body);
  auto both = append_turn_messages(body, "addendum", "my steps");
  ASSERT_TRUE(both);
  const json input = parsed(*both).at("input");
  ASSERT_EQ(input.size(), 3u);
  // The model's own steps are written as assistant output text, the added text as developer input
  // text; the part type follows the role.
  EXPECT_EQ(input[1], json::parse(R"({"role":"assistant","content":[{"type":"output_text","text":"my steps"}]})"));
  EXPECT_EQ(input[2], json::parse(R"({"role":"developer","content":[{"type":"input_text","text":"addendum"}]})"));
  auto text_only = append_turn_messages(body, "addendum", std::nullopt);
  ASSERT_TRUE(text_only);
  EXPECT_EQ(parsed(*text_only).at("input").size(), 2u);
  // "[]" is valid JSON but not an object, so it has no "input" to add to.
  EXPECT_EQ(append_turn_messages("[]", "addendum", std::nullopt).error().fault_class, 5);
}

TEST(AnthropicTurnTools, CandidatesAreBoundedBeforeTheRouteFiltersThem) {
  // Builds a schema with `any_of` levels of anyOf, each nested in the one before. Zero gives a
  // plain object schema.
  const auto definition = [](int any_of) {
    json schema = {{"type", "object"}};
    json* node = &schema;
    for (int i = 0; i < any_of; ++i) {
      (*node)["anyOf"] = json::array({{{"type", "object"}}});
      // Moves down into the branch just added, so the next round nests inside it instead of
      // replacing it.
      node = &(*node)["anyOf"][0];
    }
    return BrowserToolDefinition{.parameters = std::make_shared<const json>(schema), .description = "d",
                                 .tool = BrowserTool::Locate};
  };
  const ModelRoute route = messages_route();
  const std::vector<BrowserToolDefinition> twenty(20, definition(0));
  auto offered = assemble_anthropic_turn_tools(route, twenty);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->size(), 20u);
  EXPECT_EQ(offered->front().name, "locate");
  // An offered tool points at its definition in the list passed in and does not copy it. The list
  // therefore has to outlive the offered tools.
  EXPECT_EQ(offered->front().definition, &twenty.front());

  // Twenty candidates pass and twenty-one do not, although they are copies of one tool.
  const std::vector<BrowserToolDefinition> twenty_one(21, definition(0));
  EXPECT_EQ(assemble_anthropic_turn_tools(route, twenty_one).error().fault_class, 5);
  // In the accepted pair there are 8 + 8 = 16 anyOf levels, in the refused one 8 + 9 = 17.
  EXPECT_TRUE(assemble_anthropic_turn_tools(route, {definition(8), definition(8)}));
  EXPECT_EQ(assemble_anthropic_turn_tools(route, {definition(8), definition(9)}).error().fault_class, 5);

  // A navigation-free route drops what it cannot support, after the count.
  ModelRoute still = messages_route();
  // Navigation is switched off on the route itself; the candidates still include navigate, so its
  // absence from the result is the filter's work.
  still.navigation_allowed = false;
  auto full = assemble_anthropic_turn_tools(still, browser_tools_for_profile(BrowserToolProfile::Full));
  ASSERT_TRUE(full);
  EXPECT_TRUE(std::ranges::none_of(*full, [](const OfferedTool& t) { return t.name == "navigate"; }));
}

// A turn whose steps all pass, and what each test changes in it.
struct TurnSetup {
  // Collects the admissions, so a test can check that a refused turn left none behind.
  RecordingLedger ledger;
  // The per-call limits are well above what the body needs. Lowering the input limit to 100 is
  // enough to have the request refused.
  AgentContextRecord context{.context_id = 9,
                             .current_decision_index = 2,
                             .native_action_budget = 5,
                             .per_call_input_token_limit = 200'000,
                             .per_call_output_token_limit = 4'000};
  // The decision index has to be below the context's current one: 1 against 2 passes, and 2
  // against 2 is refused as stale.
  TurnIdentity identity{.context_id = 9, .grant_id = 77, .decision_index = 1};
  ModelRoute route = windowed_route(1, 10);
  // The owner text must be the one the route's offer was made with, "owner" in turn_offer.
  TextBinding observation{.owner_text = "owner", .count = 900};
  int navigation_checks = 0;
  // What the navigation check answers. Another value than the valid one becomes the code of a
  // class 6 fault.
  std::uint8_t navigation_answer = kNavigationStateValid;
  bool replayable = true;  // the last step came with its provider output items

  TurnSetup() {
    // The ledger's run and the identity's run must agree in all three ids; a difference in the
    // last one is enough for a refusal.
    ledger.run.ids = {1, 2, 3};
    identity.run.ids = {1, 2, 3};
    // A form turn needs fill_form among the offered tools, and the route decides whether it is
    // there.
    route.fill_form_offered = true;
  }
  // Made afresh for each call, so a setup can be prepared twice. The current step and the one
  // older entry in the history have different texts, which lets a test see that the current one is
  // appended.
  TurnState state() const {
    TurnState turn;
    turn.step.text = "clicked @a3";
    turn.step_history.push_back(StepRecord{.text = "opened the page"});
    turn.page_position.step_counter = 4;
    turn.conversation = conversation_with(replayable ? responses_step("call_1", "ok") : messages_step("call_1", "ok"));
    return turn;
  }
  // Passes the setup's fields to prepare_agent_turn. The callback counts its calls, which shows
  // whether a refused turn got as far as the page check, and confirms that it is asked about the
  // position stored in the state.
  std::expected<PreparedTurn, TurnFault> prepare(bool form_turn = false) {
    return prepare_agent_turn(ledger, context, GrantReference{.slot = 3}, identity, route, observation, state(),
                              form_turn, [this](const TurnPageRecord& page) {
                                ++navigation_checks;
                                EXPECT_EQ(page.step_counter, 4u);
                                return navigation_answer;
                              });
  }
};

TEST(PrepareAgentTurn, APreparedTurnHoldsTheAdmissionBodyRouteAndBindings) {
  TurnSetup setup;
  auto prepared = setup.prepare();
  ASSERT_TRUE(prepared) << int(prepared.error().fault_class) << "," << int(prepared.error().code);
  // One admission was recorded, and it is the one handed back with the turn.
  ASSERT_EQ(setup.ledger.turn_admissions.size(), 1u);
  EXPECT_EQ(prepared->admission, setup.ledger.turn_admissions.front());
  EXPECT_EQ(prepared->admission.turn.context_id, 9u);
  // The admitted turn takes its decision index from the context, 2, and not from the identity,
  // which holds 1.
  EXPECT_EQ(prepared->admission.turn.decision_index, 2u);
  EXPECT_EQ(prepared->admission.turn.grant_id, 77u);
  EXPECT_EQ(setup.ledger.grants.front(), GrantReference{.slot = 3});
  EXPECT_TRUE(same_model_route(prepared->route, setup.route));
  EXPECT_EQ(prepared->observation.count, 900u);
  EXPECT_EQ(prepared->estimate.owner_text, "owner");
  // The estimate equals the byte length of the finished body, notes included, and the ledger was
  // asked for that same number.
  EXPECT_EQ(prepared->estimate.count, prepared->body.size());
  EXPECT_EQ(prepared->admission.estimated_tokens, prepared->estimate.count);
  // The step just taken has moved to the end of the history, behind "opened the page".
  ASSERT_EQ(prepared->state.step_history.size(), 2u);
  EXPECT_EQ(prepared->state.step_history.back().text, "clicked @a3");

  const json body = parsed(prepared->body);
  const json& input = body.at("input");
  // The decision note comes before the action note, so the action budget is the last thing the
  // model reads.
  EXPECT_EQ(input[input.size() - 2].at("content").at(0).at("text").get<std::string>().rfind(
                "NOMVEL_HOST_DECISION_BUDGET_V1\n", 0),
            0u);
  EXPECT_EQ(last_input_text(body), "NOMVEL_HOST_ACTION_BUDGET_V1\nnative_actions_remaining=5");
}

// A form turn narrows the tools to four and requires a call.
TEST(PrepareAgentTurn, AFormTurnOffersOnlyTheFormsToolsAndIsNeverSentUnnarrowed) {
  TurnSetup setup;
  auto prepared = setup.prepare(true);
  ASSERT_TRUE(prepared);
  const json body = parsed(prepared->body);
  EXPECT_EQ(tool_names(body), (std::vector<std::string>{"act", "fill_form", "extract", "show_for_human"}));
  EXPECT_EQ(body.at("tool_choice"), "required");

  // With fill_form not offered the narrowing cannot be done. The turn is refused before the ledger
  // is asked for an admission, so the wider set of tools does not go out in its place.
  TurnSetup without;
  without.route.fill_form_offered = false;
  EXPECT_EQ(without.prepare(true), std::unexpected(body_fault(BodyFault::Unreadable)));
  EXPECT_EQ(without.ledger.admission_requests, 0);
}

// The rows follow the order of the steps. Whether the page check ran shows on which side of it a
// turn was refused.
TEST(PrepareAgentTurn, TheStepsRefuseInTheirOrderAndLeaveTheLedgerWithoutAnAdmission) {
  struct Case {
    const char* name;
    // Changes a fresh setup, so no row is affected by the one before it.
    std::function<void(TurnSetup&)> change;
    TurnFault fault;
    bool navigation_checked;
  };
  // The first seven rows stop before the page check: identity first, then the ledger's allowances,
  // then the reserved call, where 1 - 1 leaves none to decide with. The last four get past it and
  // fail on the owner, the size or the admission, or on the check's own answer. The row with two
  // faults expects the identity's {6, 21}, which proves that the identity is looked at before the
  // body is built.
  const std::vector<Case> cases{
      {"another run", [](TurnSetup& s) { s.identity.run.ids[2] = 4; }, {6, 21}, false},
      {"another context", [](TurnSetup& s) { s.identity.context_id = 8; }, {6, 21}, false},
      {"a decision index not below the context's", [](TurnSetup& s) { s.identity.decision_index = 2; }, {6, 21},
       false},
      // The identity is checked before a body that could not be built is.
      {"stale identity and an unbuildable body",
       [](TurnSetup& s) {
         s.identity.context_id = 8;
         s.replayable = false;
       },
       {6, 21}, false},
      {"calls left refused", [](TurnSetup& s) { s.ledger.calls_left = std::unexpected(std::uint8_t{2}); }, {6, 2},
       false},
      {"cost allowance refused",
       [](TurnSetup& s) { s.ledger.cost_allowance = std::unexpected(std::uint8_t{38}); }, {6, 38}, false},
      {"the terminal call's reservation", [](TurnSetup& s) { s.ledger.calls_left = 1; }, {6, 34}, false},
      {"a page position no longer valid", [](TurnSetup& s) { s.navigation_answer = 12; }, {6, 12}, true},
      {"a route whose owner differs",
       [](TurnSetup& s) { s.observation.owner_text = "other"; }, {0, 7}, true},
      {"a request above the per-call limit",
       [](TurnSetup& s) { s.context.per_call_input_token_limit = 100; }, {0, 6}, true},
      {"the ledger's admission", [](TurnSetup& s) { s.ledger.refuse_admission = 21; }, {6, 21}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnSetup setup;
    c.change(setup);
    EXPECT_EQ(setup.prepare(), std::unexpected(c.fault));
    EXPECT_TRUE(setup.ledger.turn_admissions.empty());
    // Compared as a yes or no, since what matters is that the check was reached.
    EXPECT_EQ(setup.navigation_checks > 0, c.navigation_checked);
  }
}

// The same setup is prepared twice with one difference. Without output items the body can be built
// and the refusal comes from the route; with them it fails earlier, as a class 5 fault.
TEST(PrepareAgentTurn, AMessagesRouteStopsAtTheRouteAdmission) {
  TurnSetup setup;
  setup.route = messages_route();
  setup.route.tool_profile = BrowserToolProfile::TerminalExtraction;
  setup.replayable = false;  // the action budget's note is not written into a Messages body
  EXPECT_EQ(setup.prepare(), std::unexpected(TurnFault{0, 4}));
  EXPECT_TRUE(setup.ledger.turn_admissions.empty());
  // A step with provider output items cannot go out in the Messages form.
  setup.replayable = true;
  EXPECT_EQ(setup.prepare().error().fault_class, 5);
}

TEST(ToolFilters, EachKeepsTheOthersInTheirOrder) {
  // The filters work on the bare list and change it in place, so each one below gets its own copy.
  const json tools = parsed(tool_body(kAllTools)).at("tools");
  const auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const json& tool : list) out.push_back(tool.at("name"));
    return out;
  };
  json form = tools;
  // Unlike the last-call filter, this one takes no route: the four names kept are the same for any
  // form turn.
  keep_form_turn_tools(form);
  EXPECT_EQ(names(form), (std::vector<std::string>{"act", "fill_form", "extract", "show_for_human"}));
  json no_act = tools;
  remove_act_tool(no_act);
  EXPECT_EQ(names(no_act),
            (std::vector<std::string>{"navigate", "back", "fill_form", "extract", "show_for_human", "read"}));
  json no_navigation = tools;
  remove_navigation_tools(no_navigation);
  EXPECT_EQ(names(no_navigation),
            (std::vector<std::string>{"act", "fill_form", "extract", "show_for_human", "read"}));
  json last = tools;
  ModelRoute extraction;
  extraction.tool_profile = BrowserToolProfile::TerminalExtraction;
  // The profile decides what stays: with TerminalExtraction it is extract alone, although
  // show_for_human is in the list.
  keep_last_call_tools(last, extraction);
  EXPECT_EQ(names(last), std::vector<std::string>{"extract"});
}

}  // namespace turn_request_test
