#include "nomvel/agentic/agent_protocol/tool_calls.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol/page_check_fakes.hpp"
#include "nomvel/agentic/agent_protocol/call_validation.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"
#include "nomvel/agentic/provider_transport/agent_protocol.hpp"

namespace nomvel::agentic::agent_protocol {
namespace {

using page_check_fakes::fake_call_checks;

// The refusal code of a call, or 255 when it decodes.
std::uint8_t decoding_code(std::string_view tool, std::string_view arguments) {
  const auto decoded = decode_tool_call(tool, arguments, fake_call_checks());
  return decoded ? 255 : decoded.error().code;
}

std::string decoding_sentence(std::string_view tool, std::string_view reason) {
  return "invalid_tool_call: nothing ran. The " + std::string(tool) + " call was refused: " + std::string(reason) +
         ". Call one tool again with corrected arguments that match its schema exactly.";
}

std::string decoding_explained(std::string_view tool, std::string_view arguments,
                               const nlohmann::json* schema = nullptr) {
  return explain_refused_call(tool, arguments, schema, fake_call_checks()).value_or("");
}

// One action object; `own` holds the kind's own members, each with its leading comma.
std::string decoding_action(std::string_view kind, std::string_view own, std::string_view effect = "read",
                            std::string_view wait = R"({"kind":"immediate"})",
                            std::string_view verification = R"({"kind":"page_changed"})",
                            std::string_view settle = "500") {
  return R"({"kind":")" + std::string(kind) + '"' + std::string(own) + R"(,"effect":")" + std::string(effect) +
         R"(","wait":)" + std::string(wait) + R"(,"verification":)" + std::string(verification) +
         R"(,"settle_millis":)" + std::string(settle) + "}";
}
std::string decoding_click(std::string_view target = "@a1", std::string_view effect = "read",
                           std::string_view settle = "500") {
  return decoding_action("click", R"(,"target":")" + std::string(target) + '"', effect, R"({"kind":"immediate"})",
                         R"({"kind":"page_changed"})", settle);
}
std::string decoding_fill(std::string_view value, std::string_view target = "@a2") {
  return decoding_action("fill", R"(,"target":")" + std::string(target) + R"(","value":")" + std::string(value) + '"',
                         "local_write", R"({"kind":"immediate"})", R"({"kind":"target_value_matches_input"})");
}
std::string decoding_act(const std::vector<std::string>& actions) {
  std::string text = R"({"actions":[)";
  for (std::size_t i = 0; i < actions.size(); ++i) text += (i ? "," : "") + actions[i];
  return text + "]}";
}
std::string decoding_form(const std::vector<std::string>& fields) {
  std::string text = R"({"fields":[)";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    text += (i ? "," : "") + (R"({"target":")" + fields[i] + R"(","value":"v"})");
  }
  return text + "]}";
}

TEST(ToolCallDecoding, ScanLengthAndToolLookup) {
  const std::string nested16 = std::string(16, '[') + std::string(16, ']');
  const std::string nested17 = std::string(17, '[') + std::string(17, ']');
  const std::string padded = "{}" + std::string(kMaxToolArgumentBytes - 2, ' ');
  struct Case {
    std::string tool;
    std::string arguments;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {"back", padded, 255},                    // exactly 32,768 bytes are read
      {"back", padded + " ", kRefusedTooLong},  // one more: refused unread
      {"back", std::string(40'000, '['), kRefusedTooLong},
      {"no_such_tool", nested16, kRefusedUnknownTool},  // the scan passes, then the name is looked up
      {"no_such_tool", nested17, kRefusedShape},        // too deep before the name is looked at
      {"back", "]", kRefusedShape},
      {"back", R"({"a":"x)", kRefusedShape},
      {"back", R"({"a":[1,2})", kRefusedShape},
      {"back", R"({"a":"\"]"})", kRefusedShape},  // balanced: the reader refuses the member
      {"back", "", kRefusedShape},                // scans, but is no object
      {"no_such_tool", "", kRefusedUnknownTool},
      {"Back", "{}", kRefusedUnknownTool},
  };
  for (const auto& [tool, arguments, code] : cases) {
    EXPECT_EQ(decoding_code(tool, arguments), code) << tool << " " << arguments.substr(0, 40);
  }
  EXPECT_TRUE(scan_argument_structure(""));
  EXPECT_TRUE(scan_argument_structure(nested16));
  EXPECT_TRUE(scan_argument_structure(R"({"a":"[{\\"})"));
  EXPECT_FALSE(scan_argument_structure(nested17));
  EXPECT_FALSE(scan_argument_structure(R"({"a":"\"})"));
  EXPECT_FALSE(explain_refused_call("no_such_tool", "{}", nullptr, fake_call_checks()));

  EXPECT_EQ(tool_index_for_name("navigate"), 0);
  EXPECT_EQ(tool_index_for_name("act"), 6);
  EXPECT_EQ(tool_index_for_name("resume_after_human"), 13);
  for (const std::string_view name : {"Act", "act ", "", "ac", "actt"})
    EXPECT_EQ(tool_index_for_name(name), 14) << name;
}

TEST(ToolCallDecoding, NavigateKeepsRoutingFragmentsAndChecksTheRest) {
  struct Case {
    std::string url;
    std::optional<std::string> decoded;  // none: refused with 7
  };
  const std::string path_8192 = "https://a.example/" + std::string(8'192 - 18, 'p');
  const std::vector<Case> cases = {
      {"https://a.example/app#/inbox", "https://a.example/app#/inbox"},
      {"https://a.example/app#!/mail", "https://a.example/app#!/mail"},
      {"https://a.example/page#top", "https://a.example/page"},
      {"https://a.example/page#", "https://a.example/page"},
      {"http://a.example/x?q=1", "http://a.example/x?q=1"},
      {path_8192, path_8192},
      {path_8192 + "p", std::nullopt},
      {"https://user:secret@a.example/", std::nullopt},
      {"ftp://a.example/file", std::nullopt},
      {"about:blank", std::nullopt},
      {"/relative/path", std::nullopt},
  };
  for (const auto& [url, decoded] : cases) {
    const auto call = decode_tool_call("navigate", R"({"url":")" + url + R"("})", fake_call_checks());
    if (!decoded) {
      EXPECT_EQ(call ? 255 : call.error().code, kRefusedUrl) << url.substr(0, 60);
      continue;
    }
    ASSERT_TRUE(call) << url.substr(0, 60);
    const auto& navigation = std::get<NavigateCall>(*call);
    EXPECT_EQ(navigation.url_text, *decoded);
    EXPECT_EQ(navigation.url.href(), *decoded);
  }
}

TEST(ToolCallDecoding, ActionsAndTheirBatch) {
  const std::string four_k(4096, 'x');
  const std::string quiet = R"({"kind":"mutation_quiet","millis":1001})";
  struct Case {
    std::string name;
    std::string arguments;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {"one click", decoding_act({decoding_click()}), 255},
      {"external_write beside read", decoding_act({decoding_click("@a1", "external_write"), decoding_click("@a2")}),
       kRefusedBatch},
      {"two external_write",
       decoding_act({decoding_click("@a1", "external_write"), decoding_click("@a2", "external_write")}), kRefusedBatch},
      {"one purchase", decoding_act({decoding_click("@a1", "purchase")}), 255},
      {"settle 60,000 in all",
       decoding_act({decoding_click("@a1", "read", "30000"), decoding_click("@a2", "read", "30000")}), 255},
      {"settle 60,001 in all",
       decoding_act({decoding_click("@a1", "read", "30000"), decoding_click("@a2", "read", "30000"),
                     decoding_click("@a3", "read", "1")}),
       kRefusedBatch},
      {"fills of 16,384 bytes",
       decoding_act({decoding_fill(four_k, "@a1"), decoding_fill(four_k, "@a2"), decoding_fill(four_k, "@a3"),
                     decoding_fill(four_k, "@a4")}),
       255},
      {"fills of 16,385 bytes",
       decoding_act({decoding_fill(four_k, "@a1"), decoding_fill(four_k, "@a2"), decoding_fill(four_k, "@a3"),
                     decoding_fill(four_k, "@a4"), decoding_fill("y", "@a5")}),
       kRefusedBatch},
      {"no action", decoding_act({}), kRefusedBatch},
      {"nine actions", decoding_act(std::vector<std::string>(9, decoding_click())), kRefusedBatch},
      {"eight actions", decoding_act(std::vector<std::string>(8, decoding_click("@a1", "read", "100"))), 255},
      {"leading zero", decoding_act({decoding_click("@a012")}), kRefusedReference},
      {"ref 513", decoding_act({decoding_click("@a513")}), kRefusedReference},
      {"ref 512", decoding_act({decoding_click("@a512")}), 255},
      {"bad option", decoding_act({decoding_action("select", R"(,"target":"@a3","option":"a4")")}), kRefusedReference},
      {"quiet 1,001 ms",
       decoding_act(
           {decoding_action("click", R"(,"target":"@a1")", "read", quiet, R"({"kind":"page_changed"})", "2000")}),
       kRefusedWait},
      {"quiet 1,000 ms",
       decoding_act(
           {decoding_action("click", R"(,"target":"@a1")", "read", R"({"kind":"mutation_quiet","millis":1000})",
                            R"({"kind":"page_changed"})", "1000")}),
       255},
      {"settle 0", decoding_act({decoding_click("@a1", "read", "0")}), kRefusedAction},
      {"settle 30,001", decoding_act({decoding_click("@a1", "read", "30001")}), kRefusedAction},
      {"unsafe fill value", decoding_act({decoding_fill("a\\u0007b")}), kRefusedAction},
      {"refused by the node check",
       decoding_act({decoding_action("press", R"(,"target":"@a1","key":"enter")", "read", R"({"kind":"immediate"})",
                                     R"({"kind":"target_value_matches_input"})")}),
       kRefusedAction},
      {"reference before the value", decoding_act({decoding_fill("a\\u0007b", "@a0")}), kRefusedReference},
      {"unknown member", decoding_act({decoding_click().substr(0, decoding_click().size() - 1) + R"(,"note":1})"}),
       kRefusedShape},
  };
  for (const auto& [name, arguments, code] : cases) EXPECT_EQ(decoding_code("act", arguments), code) << name;

  const auto decoded = decode_tool_call(
      "act",
      decoding_act(
          {decoding_fill("abc", "@a4"),
           decoding_action("scroll", R"(,"target":"@a5","direction":"down","amount":"into_view")", "local_write",
                           R"({"kind":"scroll_position_changed"})", R"({"kind":"scroll_position_changed"})", "700")}),
      fake_call_checks());
  ASSERT_TRUE(decoded);
  const ActionBatch& batch = std::get<ActCall>(*decoded).batch;
  ASSERT_EQ(batch.actions.size(), 2u);
  EXPECT_EQ(batch.fill_bytes, 3u);
  EXPECT_EQ(batch.settle_millis, 1200u);
  EXPECT_EQ(batch.effect, wires::ActionEffect::LocalWrite);
  EXPECT_EQ(batch.actions[0].kind, ActionKind::Fill);
  EXPECT_EQ(batch.actions[0].target, 4);
  EXPECT_EQ(batch.actions[0].value, "abc");
  EXPECT_EQ(batch.actions[1].kind, ActionKind::Scroll);
  EXPECT_EQ(batch.actions[1].amount, wires::ScrollAmount::IntoView);
  EXPECT_TRUE(std::holds_alternative<wires::ScrollPositionChangedCondition>(batch.actions[1].wait));
}

TEST(ToolCallDecoding, ScopesWaitsExtractionAndTheToolsWithoutMembers) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {"wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":30001})", kRefusedWait},
      {"wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":0})", kRefusedWait},
      {"wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":30000})", 255},
      {"wait", R"({"condition":{"kind":"mutation_quiet","millis":1001},"timeout_millis":5000})", kRefusedWait},
      {"wait", R"({"condition":{"kind":"mutation_quiet","millis":0},"timeout_millis":5000})", kRefusedWait},
      {"wait", R"({"condition":{"kind":"scroll_position_changed","target":"@a0"},"timeout_millis":5000})",
       kRefusedReference},
      {"wait", R"({"condition":{"kind":"scroll_position_changed","target":"@a0"},"timeout_millis":40000})",
       kRefusedReference},
      {"extract", R"({"schema_id":0,"scope":{"kind":"region","target":"region"}})", kRefusedSchemaId},
      {"extract", R"({"schema_id":3,"scope":{"kind":"region","target":"region"}})", kRefusedReference},
      {"extract", R"({"schema_id":3})", 255},
      {"read", R"({"scope":{"kind":"surrounding_text","target":"@a1","before_bytes":8000,"after_bytes":193}})",
       kRefusedScope},
      {"read", R"({"scope":{"kind":"surrounding_text","target":"@a1","before_bytes":8000,"after_bytes":192}})", 255},
      {"read", R"({"scope":{"kind":"surrounding_text","target":"@a1","before_bytes":0,"after_bytes":0}})",
       kRefusedScope},
      {"read", R"({"scope":{"kind":"surrounding_text","target":"@a1","before_bytes":65535,"after_bytes":65535}})",
       kRefusedScope},
      {"snapshot", R"({"scope":{"kind":"text_search","target":"@a1","query":""}})", kRefusedScope},
      {"snapshot", R"({"scope":{"kind":"text_search","target":"@a01","query":"price"}})", kRefusedReference},
      {"locate", R"({"semantic_query":"","scope":{"kind":"text_search","target":"@a01","query":"x"}})",
       kRefusedSemanticQuery},
      {"locate", R"({"semantic_query":"a\u200bb"})", kRefusedSemanticQuery},
      {"locate", R"({"semantic_query":"checkout button","scope":{"kind":"table","target":"@a9"}})", 255},
      {"show_for_human", R"({"reason":"sign_in"})", 255},
      {"show_for_human", R"({"reason":"bored"})", kRefusedShape},
  };
  for (const auto& [tool, arguments, code] : cases) EXPECT_EQ(decoding_code(tool, arguments), code) << arguments;

  for (const std::string_view tool : {"back", "forward", "reload", "screenshot", "resume_after_human"}) {
    EXPECT_EQ(decoding_code(tool, "{}"), 255) << tool;
    EXPECT_EQ(decoding_code(tool, R"({"reason":"sign_in"})"), kRefusedShape) << tool;
    EXPECT_EQ(decoding_code(tool, "[]"), kRefusedShape) << tool;
  }

  // Beyond what the snapshot schema offers, and still a valid call.
  const auto look = decode_tool_call("snapshot", R"({"scope":{"kind":"text_search","target":"@a7","query":"total"}})",
                                     fake_call_checks());
  ASSERT_TRUE(look);
  EXPECT_EQ(std::get<SnapshotCall>(*look).scope,
            (TypedScope{.kind = observation::ScopeKind::TextSearch, .target = 7, .query = "total"}));
  const auto wait =
      decode_tool_call("wait",
                       R"({"condition":{"kind":"target_state","target":"@a3","state":"checked","present":true},)"
                       R"("timeout_millis":900})",
                       fake_call_checks());
  ASSERT_TRUE(wait);
  EXPECT_EQ(std::get<WaitCall>(*wait).condition,
            TypedWaitCondition(NodeStateCondition{3, wires::TargetState::Checked, true}));
}

// Each argument record is read whole as one object of exactly its keys: the array forms and the nulls a lenient
// reader would take are refused, as is anything after the object; values out of range that still read are refused
// by the checks after reading, with their own code.
TEST(ToolCallDecoding, ArgumentRecordsReadWholeAndStrictly) {
  struct Case {
    std::string name;
    std::string tool;
    std::string arguments;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {"a url given as null", "navigate", R"({"url":null})", kRefusedShape},
      {"a url given as a number", "navigate", R"({"url":7})", kRefusedShape},
      {"a query named twice", "locate", R"({"semantic_query":"price","semantic_query":"total"})", kRefusedShape},
      {"a query alone in an array", "locate", R"(["checkout button"])", kRefusedShape},
      {"a scope and a schema in an array", "extract", "[null,7]", kRefusedShape},
      {"a negative schema", "extract", R"({"schema_id":-3})", kRefusedShape},
      {"a schema with a fraction", "extract", R"({"schema_id":2.5})", kRefusedShape},
      {"a schema with an exponent", "extract", R"({"schema_id":1e3})", kRefusedShape},
      {"a schema as a string", "extract", R"({"schema_id":"7"})", kRefusedShape},
      {"a schema as null", "extract", R"({"schema_id":null})", kRefusedShape},
      {"an act without actions", "act", "{}", kRefusedShape},
      {"a timeout past 32 bits", "wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":4294967296})",
       kRefusedShape},
      {"the largest 32-bit timeout reads, then is out of range", "wait",
       R"({"condition":{"kind":"semantic_change"},"timeout_millis":4294967295})", kRefusedWait},
      {"a second object after the first", "back", "{} {}", kRefusedShape},
      {"a letter after the object", "extract", R"({"schema_id":3}x)", kRefusedShape},
      {"a comma after the object", "locate", R"({"semantic_query":"price"},)", kRefusedShape},
      {"a digit after the object", "wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":900}0)",
       kRefusedShape},
      {"white space around the object", "extract", " \t\r\n{\"schema_id\":3} \t\r\n", 255},
  };
  for (const auto& [name, tool, arguments, code] : cases) EXPECT_EQ(decoding_code(tool, arguments), code) << name;

  // A null scope is the record without one.
  const auto scoped_null = decode_tool_call("locate", R"({"semantic_query":"price","scope":null})", fake_call_checks());
  ASSERT_TRUE(scoped_null);
  EXPECT_EQ(*scoped_null, *decode_tool_call("locate", R"({"semantic_query":"price"})", fake_call_checks()));
  EXPECT_EQ(std::get<LocateCall>(*scoped_null).scope, TypedScope{});

  // A key the record does not have is named in the refusal.
  EXPECT_EQ(decoding_explained("navigate", R"({"url":"https://a.example/","tab":2})"),
            decoding_sentence("navigate", "unknown field `tab`, expected `url`"));
  EXPECT_EQ(decoding_explained("wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":0})"),
            decoding_sentence("wait", "the wait's condition or timeout_millis is out of range"));
}

// A refused call leaves nothing behind: the call read next is what it would be on its own.
TEST(ToolCallDecoding, ARefusedCallLeavesNothingForTheNext) {
  struct Pair {
    std::string tool;
    std::string refused;
    std::string next;
  };
  const std::vector<Pair> pairs = {
      // Refused after its scope was read: the next call has no scope.
      {"extract", R"({"scope":{"kind":"table","target":"@a9"},"schema_id":"7"})", R"({"schema_id":7})"},
      {"locate", R"({"scope":{"kind":"subtree","target":"@a4"},"semantic_query":"a","x":1})",
       R"({"semantic_query":"price"})"},
      // Refused after its first action was read: the next batch holds only its own.
      {"act", decoding_act({decoding_fill("abc", "@a4"), "{}"}), decoding_act({decoding_click("@a2")})},
      {"wait", R"({"condition":{"kind":"target_state","target":"@a3","state":"checked","present":true}})",
       R"({"condition":{"kind":"semantic_change"},"timeout_millis":900})"},
  };
  for (const auto& [tool, refused, next] : pairs) {
    const auto alone = decode_tool_call(tool, next, fake_call_checks());
    ASSERT_TRUE(alone) << tool;
    EXPECT_EQ(decoding_code(tool, refused), kRefusedShape) << tool;
    const auto after = decode_tool_call(tool, next, fake_call_checks());
    ASSERT_TRUE(after) << tool;
    EXPECT_EQ(*after, *alone) << tool;
  }
  const auto batch = decode_tool_call("act", decoding_act({decoding_click("@a2")}), fake_call_checks());
  ASSERT_TRUE(batch);
  ASSERT_EQ(std::get<ActCall>(*batch).batch.actions.size(), 1u);
  EXPECT_EQ(std::get<ActCall>(*batch).batch.actions[0].target, 2);
}

TEST(ToolCallDecoding, AFormPlanRefusalIsAFormFieldRefusal) {
  const auto duplicate = decode_tool_call("fill_form", decoding_form({"@a1", "@a1"}), fake_call_checks());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), (CallRefusal{kRefusedFormField, FormFieldRefusal{2, FormRefusalKind::Duplicate}}));
  const auto empty = decode_tool_call("fill_form", decoding_form({}), fake_call_checks());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (CallRefusal{kRefusedFormWhole, FormFieldRefusal{std::nullopt, FormRefusalKind::Count}}));
  const auto plan = decode_tool_call("fill_form", decoding_form({"@a1", "@a2"}), fake_call_checks());
  ASSERT_TRUE(plan);
  EXPECT_EQ(std::get<FillFormCall>(*plan).plan.fields.size(), 2u);
}

TEST(ToolCallRefusalSentence, ReasonsFromTheSchemaTheReaderTheFormAndTheActions) {
  const std::string settle_zero = decoding_act({decoding_click("@a1"), decoding_click("@a2", "read", "0")});
  EXPECT_EQ(decoding_explained("act", settle_zero),
            "invalid_tool_call: nothing ran. The act call was refused: actions[1]: settle_millis must be between 1 "
            "and 30000. Call one tool again with corrected arguments that match its schema exactly.");

  // With a schema, the schema's own wording of the same fault.
  const nlohmann::json& schema = act_schema(ActSchemaForm::Batch);
  const auto schema_reason =
      validate_call_arguments(schema, schema, nlohmann::json::parse(settle_zero), "arguments", 0);
  ASSERT_TRUE(schema_reason);
  EXPECT_EQ(decoding_explained("act", settle_zero, &schema), decoding_sentence("act", *schema_reason));
  // A schema the call fits leaves the reason to the decoding.
  const nlohmann::json anything = nlohmann::json::object();
  EXPECT_EQ(decoding_explained("act", settle_zero, &anything), decoding_explained("act", settle_zero));

  const std::string unsettled =
      decoding_act({decoding_click().substr(0, decoding_click().find(R"(,"settle_millis")")) + "}"});
  EXPECT_EQ(decoding_explained("act", unsettled), decoding_sentence("act", "missing field `settle_millis`"));
  EXPECT_EQ(decoding_explained("wait", R"({"condition":{"kind":"immediate"}})"),
            decoding_sentence("wait", "missing field `timeout_millis`"));
  EXPECT_EQ(decoding_explained("fill_form", decoding_form({"@a1", "@a1"})),
            decoding_sentence("fill_form", "form field Some(2): Duplicate"));
  EXPECT_EQ(decoding_explained("fill_form", decoding_form({})),
            decoding_sentence("fill_form", "form field None: Count"));
  EXPECT_EQ(decoding_explained("act", decoding_act({decoding_click()})), "");

  // Too deep to decode, and still worded by the reader, less its position.
  const std::string nested = std::string(17, '[') + std::string(17, ']');
  const auto read = json::read<EmptyArgumentsWire>(nested, json::work_conventions);
  ASSERT_FALSE(read);
  ASSERT_NE(read.error().to_string(), read.error().message);
  EXPECT_EQ(decoding_explained("back", nested), decoding_sentence("back", read.error().message));
  // Only the last " at line " goes.
  const std::string odd_member = R"({"actions":[],"x at line 9":1})";
  const auto odd = json::read<ActWire>(odd_member, json::work_conventions);
  ASSERT_FALSE(odd);
  ASSERT_NE(odd.error().message.find(" at line 9"), std::string::npos);
  EXPECT_EQ(decoding_explained("act", odd_member), decoding_sentence("act", odd.error().message));
}

TEST(ToolCallRefusalSentence, ActionDetailsInTheirOrder) {
  struct Case {
    std::string name;
    std::string action;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"bad ref", decoding_click("a1"), "target or option must be a canonical ref from the latest look, such as @a12"},
      {"quiet too long",
       decoding_action("click", R"(,"target":"@a1")", "read", R"({"kind":"mutation_quiet","millis":1500})",
                       R"({"kind":"page_changed"})", "2000"),
       "wait.millis is outside the permitted mutation_quiet interval"},
      {"settle out of range", decoding_click("@a1", "read", "30001"), "settle_millis must be between 1 and 30000"},
      {"unsafe value", decoding_fill("a\\u202eb"),
       "value exceeds the text limit or contains forbidden control characters"},
      {"dialog verifying a consequential effect",
       decoding_action("click", R"(,"target":"@a1")", "external_write", R"({"kind":"immediate"})",
                       R"({"kind":"page_dialog_opened"})"),
       "page_dialog_opened/page_dialog_closed can verify only read or local_write. A native approval prompt is not "
       "a page dialog. Keep the consequential effect and choose page_changed or another supported outcome of the "
       "actual action; native approval is still required"},
      {"quiet beyond the settle time",
       decoding_action("click", R"(,"target":"@a1")", "read", R"({"kind":"mutation_quiet","millis":800})",
                       R"({"kind":"page_changed"})", "500"),
       "wait.millis must not exceed settle_millis"},
      {"a combination the node refuses",
       decoding_action("press", R"(,"target":"@a1","key":"enter")", "read", R"({"kind":"immediate"})",
                       R"({"kind":"target_value_matches_input"})"),
       "kind=press effect=read is incompatible with wait=immediate and verification=target_value_matches_input; "
       "choose the outcome that this action can independently verify"},
  };
  for (const auto& [name, refused, detail] : cases) {
    EXPECT_EQ(decoding_explained("act", decoding_act({decoding_click("@a9"), refused})),
              decoding_sentence("act", "actions[1]: " + detail))
        << name;
  }
}

TEST(ToolCallRefusalSentence, FixedReasonsOfTheCodes) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"back", "{}" + std::string(kMaxToolArgumentBytes, ' '), "the arguments are too long"},
      {"act", decoding_act({"{}"}) + std::string(kMaxToolArgumentBytes, ' '), "the arguments are too long"},
      {"snapshot", R"({"scope":{"kind":"region","target":"@a0"}})",
       "a target must be a ref exactly as the latest look prints it, such as @a12"},
      {"navigate", R"({"url":"ftp://a.example/"})",
       "url must be one absolute http(s) address without credentials, at most 8 KiB"},
      {"locate", R"({"semantic_query":""})", "semantic_query must be short plain text without control characters"},
      {"read", R"({"scope":{"kind":"text_search","target":"@a1","query":""}})",
       R"(scope must be {"kind":"initial"} or a kind with a target ref from the latest look; a text_search needs a )"
       "non-empty query and surrounding_text a bounded window"},
      {"act", decoding_act({decoding_click("@a1", "external_write"), decoding_click("@a2", "external_write")}),
       "actions must hold 1 to 8 actions that all declare the same effect (a consequential effect stands alone), "
       "with at most 60000 ms of settle_millis and 16384 bytes of fill text between them"},
      {"wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":30001})",
       "the wait's condition or timeout_millis is out of range"},
      {"extract", R"({"schema_id":0})", "schema_id must be the positive schema id the task gave"},
  };
  for (const auto& [tool, arguments, reason] : cases) {
    EXPECT_EQ(decoding_explained(tool, arguments), decoding_sentence(tool, reason))
        << tool << " " << arguments.substr(0, 50);
  }
}

TEST(ToolCallRefusalSentence, EveryCodeHasItsFixedReason) {
  using K = FormRefusalKind;
  const std::string malformed = "the call is malformed";
  const struct {
    CallRefusal refusal;
    std::string reason;
  } rows[] = {
      {form_call_refusal({std::nullopt, K::Count}), "form field None: Count"},
      {form_call_refusal({2, K::Duplicate}), "form field Some(2): Duplicate"},
      {form_call_refusal({255, K::AmbiguousOption}), "form field Some(255): AmbiguousOption"},
      {{kRefusedCallId}, malformed},
      {{kRefusedUnknownTool}, malformed},
      {{kRefusedTooLong}, "the arguments are too long"},
      {{kRefusedShape},
       "the arguments are not one JSON object matching the tool's schema (unknown or missing fields, or nesting too "
       "deep)"},
      {{kRefusedReference}, "a target must be a ref exactly as the latest look prints it, such as @a12"},
      {{kRefusedUrl}, "url must be one absolute http(s) address without credentials, at most 8 KiB"},
      {{kRefusedSemanticQuery}, "semantic_query must be short plain text without control characters"},
      {{kRefusedScope},
       R"(scope must be {"kind":"initial"} or a kind with a target ref from the latest look; a text_search needs a )"
       "non-empty query and surrounding_text a bounded window"},
      {{kRefusedAction},
       "an action's kind, wait and verification do not fit together, or its value or settle_millis is out of range "
       "(settle_millis is 1 to 30000)"},
      {{kRefusedBatch},
       "actions must hold 1 to 8 actions that all declare the same effect (a consequential effect stands alone), "
       "with at most 60000 ms of settle_millis and 16384 bytes of fill text between them"},
      {{kRefusedWait}, "the wait's condition or timeout_millis is out of range"},
      {{kRefusedSchemaId}, "schema_id must be the positive schema id the task gave"},
  };
  for (const auto& row : rows) EXPECT_EQ(fixed_refusal_reason(row.refusal), row.reason) << int{row.refusal.code};
}

TEST(ProposedCalls, CallIdsAndWhatIsKept) {
  const auto turn = std::make_shared<const provider_transport::AgentTurnContext>();
  const auto build = [&](std::string_view call_id, std::string_view item_id) {
    return build_proposed_call(turn, call_id, item_id, "act", decoding_act({decoding_click()}), nullptr,
                               fake_call_checks());
  };
  const std::string longest(kMaxCallIdBytes, 'a');
  for (const std::string& id :
       {std::string(), longest + "a", std::string("call.1"), std::string("call 1"), std::string("caf\xc3\xa9")}) {
    const auto call_refused = build(id, "fc_1");
    const auto item_refused = build("call_1", id);
    ASSERT_FALSE(call_refused) << id;
    ASSERT_FALSE(item_refused) << id;
    EXPECT_EQ(call_refused.error().code, kRefusedCallId) << id;
    EXPECT_EQ(item_refused.error().code, kRefusedCallId) << id;
  }
  const auto proposed = build(longest, "fc_nomvel-7");
  ASSERT_TRUE(proposed);
  EXPECT_EQ(proposed->turn_context, turn);
  EXPECT_EQ(proposed->call_id, longest);
  EXPECT_EQ(proposed->item_id, "fc_nomvel-7");
  EXPECT_EQ(proposed->tool_name, "act");
  EXPECT_EQ(proposed->arguments, decoding_act({decoding_click()}));
  EXPECT_EQ(proposed->tool_index, 6);
  ASSERT_TRUE(proposed->call);
  EXPECT_TRUE(std::holds_alternative<ActCall>(*proposed->call));
  EXPECT_FALSE(proposed->refused);

  // A refusal is returned by the plain build, whatever the tool.
  const auto refused = build_proposed_call(turn, "c", "i", "act", decoding_act({decoding_click("@a1", "read", "0")}),
                                           nullptr, fake_call_checks());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kRefusedAction);
}

TEST(ProposedCalls, AStreamedActOrFormRefusedForItsShapeIsKeptWithItsSentence) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::uint8_t code;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"act", decoding_act({decoding_click().substr(0, decoding_click().size() - 1) + R"(,"note":1})"}), kRefusedShape,
       true},
      {"act", R"({"actions":"none"})", kRefusedShape, true},
      {"act", decoding_act({decoding_click("@a0")}), kRefusedReference, true},
      {"act", decoding_act({decoding_click("@a1", "read", "0")}), kRefusedAction, true},
      {"act", decoding_act({decoding_click("@a1", "purchase"), decoding_click("@a2", "purchase")}), kRefusedBatch,
       true},
      {"act",
       decoding_act({decoding_action("click", R"(,"target":"@a1")", "read", R"({"kind":"mutation_quiet","millis":0})",
                                     R"({"kind":"page_changed"})")}),
       kRefusedWait, true},
      {"fill_form", decoding_form({"@a1", "@a1"}), kRefusedFormField, true},
      {"fill_form", decoding_form({}), kRefusedFormWhole, true},
      {"fill_form", R"({"fields":7})", kRefusedFormWhole, true},
      {"act", "]", kRefusedShape, false},  // does not scan
      {"act", decoding_act({decoding_click()}) + std::string(kMaxToolArgumentBytes, ' '), kRefusedTooLong, false},
      {"navigate", R"({"url":"ftp://a.example/"})", kRefusedUrl, false},
      {"snapshot", R"({"scope":{"kind":"region","target":"@a0"}})", kRefusedReference, false},
      {"wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":30001})", kRefusedWait, false},
      {"no_such_tool", "{}", kRefusedUnknownTool, false},
  };
  const auto turn = std::make_shared<const provider_transport::AgentTurnContext>();
  for (const auto& [tool, arguments, code, kept] : cases) {
    auto adopted =
        adopt_streamed_call(turn, "call_nomvel_3", "fc_nomvel_3", tool, arguments, nullptr, fake_call_checks());
    if (!kept) {
      ASSERT_FALSE(adopted) << tool << " " << arguments.substr(0, 60);
      EXPECT_EQ(adopted.error().code, code) << tool << " " << arguments.substr(0, 60);
      continue;
    }
    ASSERT_TRUE(adopted) << tool << " " << arguments;
    EXPECT_FALSE(adopted->call);
    ASSERT_TRUE(adopted->refused);
    EXPECT_EQ(adopted->refused->refusal.code, code) << arguments;
    EXPECT_EQ(adopted->refused->sentence, decoding_explained(tool, arguments)) << arguments;
    EXPECT_EQ(adopted->arguments, arguments);
    EXPECT_EQ(adopted->tool_index, tool_index_for_name(tool));
  }
  EXPECT_EQ(
      adopt_streamed_call(turn, "a.b", "fc", "act", decoding_act({decoding_click("@a0")}), nullptr, fake_call_checks())
          .error()
          .code,
      kRefusedCallId);
  const auto accepted =
      adopt_streamed_call(turn, "c", "i", "act", decoding_act({decoding_click()}), nullptr, fake_call_checks());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->call);
  EXPECT_FALSE(accepted->refused);
}

}  // namespace
}  // namespace nomvel::agentic::agent_protocol
