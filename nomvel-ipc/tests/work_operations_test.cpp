// The on-demand Work operations of the front-end contract: their wire forms and presence rules, the input gate, the
// binding of an operation identifier to its Work, and the check of a signed-in origin before a run may use it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/work_operations.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::work {
namespace work_operations_test {

namespace ids = core::work::ids;
using core::work::WorkSiteAccessV1;
using refusal_text::read_argument_back;
using refusal_text::read_back;
using refusal_text::replaced;

// The two Work texts differ only in their last character, so a comparison that looked at just a
// part of the identifier would take them for the same Work.
constexpr std::string_view kWorkText = "01HZX3K7M8N9P0Q1R2S3T4V5W6";
constexpr std::string_view kOtherWorkText = "01HZX3K7M8N9P0Q1R2S3T4V5W7";
constexpr std::string_view kProfileText = "01HZX3K7M8N9P0Q1R2S3T4V5P0";

// Shared pieces of the rows below, filled before the identifiers they hold.
std::string expand(std::string_view text) {
  // Replacement has to cover every occurrence: `@COMMAND` alone brings in `$WORK` three times.
  // Text without markers passes through unchanged, so plain rows can use the same path.
  std::string out(text);
  out = replaced(out, "@COMMAND",
                 R"({"version":1,"work":"$WORK","expected_revision":"3","command":"$WORK",)"
                 R"("intent":{"kind":"steer","execution":"$WORK","text":"Only before noon"}})");
  out = replaced(out, "@LIMITS",
                 R"({"model_tokens":4000,"cost_micro_usd":1000000,"operations":30,"timeout_seconds":900,)"
                 R"("max_workers":2})");
  out = replaced(out, "@SCOPE",
                 R"({"start_url":"https://docs.example.org/a","routes":[{"origin":"https://docs.example.org",)"
                 R"("path_prefix":"/a"}],"max_hops":3})");
  out = replaced(out, "@RESPONSE",
                 R"({"version":1,"profile":"$PROFILE","reply":{"kind":"plan_history","revisions":["1","2"]}})");
  out = replaced(out, "$WORK", kWorkText);
  return replaced(out, "$PROFILE", kProfileText);
}

// `result` is null when the text should come back exactly as given. Otherwise it may contain the
// same markers as `text`, since both are expanded before they are compared.
struct Row {
  const char* text;
  const char* result;  // the JSON written back (nullptr: the text itself), or "refused: " and the refusal
};

template <class T>
void expect_rows(std::span<const Row> rows) {
  // Each row goes through both readers and must give the same answer in both. Inputs on which they
  // differ do not belong in these tables; they have a test of their own further down.
  for (const auto& row : rows) {
    const std::string text = expand(row.text);
    const std::string expected = row.result ? expand(row.result) : text;
    EXPECT_EQ(read_back<T>(text), expected) << text;
    EXPECT_EQ(read_argument_back<T>(text), expected) << text;
  }
}

TEST(WorkOperationJson, SignedInAndContextPresence) {
  // Several inputs can mean the same operation, but each has one written form, and the second
  // string of a row shows it. For example, a run with an explicit `offer` is written without
  // `signed_in`, while `declined` stays because leaving it out would turn it into an offer. The
  // two optional members go opposite ways: a null `context` vanishes, whereas an absent `primary`
  // is added as null.
  static constexpr Row rows[] = {
      // Without `signed_in` a run offers; an offer is never written.
      {R"({"kind":"run","command":@COMMAND})", nullptr},
      {R"({"kind":"run","command":@COMMAND,"signed_in":{"kind":"offer"}})", R"({"kind":"run","command":@COMMAND})"},
      {R"({"kind":"run","command":@COMMAND,"signed_in":{"kind":"declined"}})", nullptr},
      {R"({"kind":"run","command":@COMMAND,"signed_in":{"kind":"origin","origin":"https://mail.example.com"}})",
       nullptr},
      {R"({"kind":"run","command":@COMMAND,"signed_in":{"kind":"origin"}})", "refused: missing field `origin`"},
      {R"({"kind":"run","command":@COMMAND,"signed_in":{"kind":"anonymous"}})",
       "refused: unknown variant `anonymous`, expected one of `offer`, `declined`, `origin`"},
      // A null context is left out, and a missing one reads as null.
      {R"({"kind":"run","command":@COMMAND,"context":null,"signed_in":{"kind":"declined"}})",
       R"({"kind":"run","command":@COMMAND,"signed_in":{"kind":"declined"}})"},
      {R"({"kind":"read_public","command":@COMMAND,"context":{"environment":"$WORK","items":[]}})", nullptr},
      {R"({"kind":"read_public","command":@COMMAND,"context":null})", R"({"kind":"read_public","command":@COMMAND})"},
      {R"({"kind":"plan","request":{"version":1,"work":"$WORK","expected_revision":"3"}})", nullptr},
      {R"({"kind":"prepare_plan","request":{"version":1,"work":"$WORK","expected_revision":"3","context":null}})",
       R"({"kind":"prepare_plan","request":{"version":1,"work":"$WORK","expected_revision":"3"}})"},
      {R"({"kind":"plan","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("context":{"environment":"$WORK","items":[],"tabs":true}}})",
       nullptr},
      // `primary` is always written, null when there is none.
      {R"({"kind":"prepare","request":{"version":1,"work":"$WORK","expected_revision":"3","limits":@LIMITS,)"
       R"("scope":@SCOPE}})",
       R"({"kind":"prepare","request":{"version":1,"work":"$WORK","expected_revision":"3","limits":@LIMITS,)"
       R"("scope":@SCOPE,"primary":null}})"},
      {R"({"kind":"prepare","request":{"version":1,"work":"$WORK","expected_revision":"3","limits":@LIMITS,)"
       R"("scope":@SCOPE,"primary":"$WORK"}})",
       nullptr},
      {R"({"kind":"start","request":{"version":1,"work":"$WORK","expected_revision":"3","execution":"$WORK"}})",
       nullptr},
      {R"({"kind":"start","request":{"version":1,"work":"$WORK","expected_revision":"3"}})",
       "refused: missing field `execution`"},
      {R"({"kind":"cancel","request":{}})",
       "refused: unknown variant `cancel`, expected one of `read_public`, `run`, `plan`, `prepare_plan`, `prepare`, "
       "`prepare_account`, `start`"},
  };
  expect_rows<WorkOperationV1>(rows);
}

TEST(WorkOperationJson, AccountApprovalEffectsAndModes) {
  // A mode of `page` is accepted and then dropped on writing, so the second row comes back in the
  // form of the first. Names and identifiers are matched exactly: `Origin` with a capital is
  // unknown, and the same element identifier in lower case is refused. An update must say what it
  // changes, so its kind alone fails for want of `update`.
  static constexpr Row rows[] = {
      // The default mode and an absent page count are both left out.
      {R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"$WORK","effect":{"kind":"read"}}})",
       nullptr},
      {R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"$WORK","effect":{"kind":"read"},"mode":"page"}})",
       R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"$WORK","effect":{"kind":"read"}}})"},
      {R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"$WORK","effect":{"kind":"read"},"mode":"origin","pages":5}})",
       nullptr},
      {R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"$WORK","effect":{"kind":"update",)"
       R"("update":{"field":"Display name","from":"Ann","to":"Anne"}}}})",
       nullptr},
      {R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"$WORK","effect":{"kind":"update"}}})",
       "refused: missing field `update`"},
      {R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"$WORK","effect":{"kind":"read"},"mode":"Origin"}})",
       "refused: unknown variant `Origin`, expected `page` or `origin`"},
      {R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"01hzx3k7m8n9p0q1r2s3t4v5w6","effect":{"kind":"read"}}})",
       "refused: invalid WorkElementId"},
      {R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
       R"("environment":"$WORK","element":"$WORK","effect":{"kind":"write"}}})",
       "refused: unknown variant `write`, expected `read` or `update`"},
  };
  expect_rows<WorkOperationV1>(rows);
  // The default mode is left out only as a member of a request. Written by itself it still has its
  // name.
  EXPECT_EQ(json::write(WorkAccountModeV1::Page), R"("page")");
  EXPECT_EQ(json::write(WorkAccountModeV1::Origin), R"("origin")");
}

// What only the front-end's call road reads: numeric tags inside a body, a map naming an enumeration's variant, and
// records in their array form, whose defaulted members may be left off the end.
TEST(WorkOperationJson, ApprovalRequestsOnTheCallRoad) {
  // The head stops after `element`, and each row adds the rest together with the closing braces.
  // The rows can then differ in nothing but `effect`, `mode` and `pages`.
  const std::string head = R"({"kind":"prepare_account","request":{"version":1,"work":"$WORK","expected_revision":"3",)"
                           R"("environment":"$WORK","element":"$WORK",)";
  // Also the expected result of the shortest array form below, so both spellings are held to one
  // written form.
  const std::string read = head + R"("effect":{"kind":"read"}}})";
  // In array form the order of the members decides: version, Work, revision, environment, element,
  // then effect, mode and pages, eight in all. Stopping after the effect is allowed because the
  // last two have defaults. Stopping one earlier is refused with length 5, as the effect has none.
  const std::string positional = R"({"kind":"prepare_account","request":[1,"$WORK","3","$WORK","$WORK",)";
  // Five of six members, with `primary` still to come. In object form `primary` may be left out,
  // but here it has to be given, if only as null; closing the array at this point is refused for
  // its length.
  const std::string approval = R"({"kind":"prepare","request":[1,"$WORK","3",@LIMITS,@SCOPE)";
  // A local row type with owning strings, because these texts are joined at run time and could not
  // be kept as pointers to literals. The page count is limited only by its 8-bit type when read: 0
  // and 13 pass and 256 does not fit. A numeric kind is an index into `read`, `update`, so 1 means
  // `update` and 2 is out of range.
  const struct {
    std::string text;
    std::string result;
  } rows[] = {
      {read, read},
      {head + R"("effect":{"kind":"read"},"mode":null}})", "refused: invalid type: null, expected string or map"},
      {head + R"("effect":{"kind":"read"},"mode":{"origin":null}}})",
       head + R"("effect":{"kind":"read"},"mode":"origin"}})"},
      {head + R"("effect":{"kind":"read"},"pages":13}})", head + R"("effect":{"kind":"read"},"pages":13}})"},
      {head + R"("effect":{"kind":"read"},"pages":0}})", head + R"("effect":{"kind":"read"},"pages":0}})"},
      {head + R"("effect":{"kind":"read"},"pages":256}})", "refused: invalid value: integer `256`, expected u8"},
      {positional + R"({"kind":"read"}]})", read},
      {positional + R"({"kind":"read"},"origin",4]})",
       head + R"("effect":{"kind":"read"},"mode":"origin","pages":4}})"},
      {R"({"kind":"prepare_account","request":[1,"$WORK","3","$WORK","$WORK"]})",
       "refused: invalid length 5, expected struct WorkAccountApprovalRequestV1 with 8 elements"},
      {head + R"("effect":{"kind":1,"update":{"field":"Display name","from":"Ann","to":"Anne"}}}})",
       head + R"("effect":{"kind":"update","update":{"field":"Display name","from":"Ann","to":"Anne"}}}})"},
      {head + R"("effect":{"kind":2}}})", "refused: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {approval + ",null]}",
       R"({"kind":"prepare","request":{"version":1,"work":"$WORK","expected_revision":"3","limits":@LIMITS,)"
       R"("scope":@SCOPE,"primary":null}})"},
      {approval + "]}", "refused: invalid length 5, expected struct WorkApprovalRequestV1 with 6 elements"},
  };
  for (const auto& row : rows) {
    const std::string text = expand(row.text);
    // Only the argument reader is used, since these forms are not promised by the other one.
    EXPECT_EQ(read_argument_back<WorkOperationV1>(text), expand(row.result)) << text;
  }
}

TEST(WorkOperationStateJson, StatesPlanningOutcomesAndUsage) {
  // The cost ceiling is a string on the wire so that the largest 64-bit value,
  // 18446744073709551615, survives a front end that keeps numbers as doubles. A bare 5 is
  // therefore refused, although the token counts beside it are plain numbers. Usage that is left
  // out reads as unknown and is written back as null. Of the planning reasons shown, `store` needs
  // an `error` next to it, while `needs_input` and `timeout` stand alone.
  static constexpr Row rows[] = {
      {R"({"kind":"unknown"})", nullptr},
      {R"({"kind":"pending","work":"$WORK"})", nullptr},
      {R"({"kind":"refused","error":"conflict"})", nullptr},
      {R"({"kind":"settled","response":@RESPONSE})", nullptr},
      // A planning that needs input: the reason is itself a tagged object. Unknown usage is null, never zeros.
      {R"({"kind":"planned","response":{"version":1,"profile":"$PROFILE","work":"$WORK","basis_revision":"3",)"
       R"("usage":null,"outcome":{"kind":"refused","reason":{"kind":"needs_input"}}}})",
       nullptr},
      {R"({"kind":"planned","response":{"version":1,"profile":"$PROFILE","work":"$WORK","basis_revision":"3",)"
       R"("outcome":{"kind":"refused","reason":{"kind":"store","error":"outcome_unknown"}}}})",
       R"({"kind":"planned","response":{"version":1,"profile":"$PROFILE","work":"$WORK","basis_revision":"3",)"
       R"("usage":null,"outcome":{"kind":"refused","reason":{"kind":"store","error":"outcome_unknown"}}}})"},
      {R"({"kind":"planned","response":{"version":1,"profile":"$PROFILE","work":"$WORK","basis_revision":"3",)"
       R"("usage":{"input_tokens":1200,"output_tokens":300,"cost_ceiling_micro_usd":"18446744073709551615"},)"
       R"("outcome":{"kind":"settled","response":@RESPONSE}}})",
       nullptr},
      {R"({"kind":"planned","response":{"version":1,"profile":"$PROFILE","work":"$WORK","basis_revision":"3",)"
       R"("usage":{"input_tokens":1,"output_tokens":1,"cost_ceiling_micro_usd":5},)"
       R"("outcome":{"kind":"refused","reason":{"kind":"timeout"}}}})",
       "refused: invalid type: integer `5`, expected a string"},
      {R"({"kind":"planned","response":{"version":1,"profile":"$PROFILE","work":"$WORK","basis_revision":"3",)"
       R"("usage":null,"outcome":{"kind":"refused","reason":{"kind":"store"}}}})",
       "refused: missing field `error`"},
      {R"({"kind":"planned","response":{"version":1,"profile":"$PROFILE","work":"$WORK","basis_revision":"3",)"
       R"("usage":null,"outcome":{"kind":"refused","reason":{"kind":"quota"}}}})",
       "refused: unknown variant `quota`, expected one of `invalid`, `capacity`, `unavailable`, `cancelled`, "
       "`timeout`, `stale`, `needs_input`, `privacy`, `provider_outcome_unknown`, `provider_refused`, `store`"},
      {R"({"kind":"planned","response":{"version":1,"profile":"$PROFILE","work":"$WORK","basis_revision":"3",)"
       R"("usage":null,"outcome":{"kind":"partial"}}})",
       "refused: unknown variant `partial`, expected `settled` or `refused`"},
      {R"({"kind":"done"})",
       "refused: unknown variant `done`, expected one of `unknown`, `pending`, `planned`, `settled`, `refused`"},
  };
  expect_rows<WorkOperationStateV1>(rows);
}

TEST(WorkOperationStateJson, TheBoxedResponseIsWrittenAsThePlainRecord) {
  // An error reply is enough here: the test is about how the response is nested, not about what it
  // contains.
  const WorkResponseV1 response(std::string(kProfileText), work_reply::Error{WorkFailureV1::Unavailable});
  const WorkPlanningOutcomeV1 outcome = planning_outcome::Settled{response};
  // The expected text is built from the response's own JSON, so the test keeps holding if the
  // response gains members, and fails if the box adds a layer around it.
  EXPECT_EQ(json::write(outcome), R"({"kind":"settled","response":)" + json::write(response) + "}");
}

TEST(WorkOperationInput, TheGateTakesTheBoundAndRefusesOneByteMoreWithoutRunning) {
  const std::string input = expand(R"({"kind":"run","command":@COMMAND})");
  // Line breaks after the closing brace are plain whitespace to JSON, so the text can be filled up
  // to the exact bound without changing its meaning.
  const std::string at_bound = input + std::string(kWorkCallMaxBytes - input.size(), '\n');
  // The number is spelled out, 256 times 1024, so that a change of the constant is noticed here
  // and does not silently move the bound.
  ASSERT_EQ(at_bound.size(), 262'144u);
  EXPECT_TRUE(work_call_size_gate(at_bound));
  // Passing the gate is not enough by itself; the padded text must still parse as an operation.
  EXPECT_TRUE(json::read<WorkOperationV1>(at_bound, json::front_end));

  // One more line break makes 262,145 bytes. The text would still be valid JSON, so its size is
  // the only ground for refusal.
  const auto gate = work_call_size_gate(at_bound + "\n");
  ASSERT_FALSE(gate);
  // `parse_canonical` is dereferenced without a check because the constant is a well-formed
  // identifier.
  const auto operation = *ids::WorkCommandId::parse_canonical(kWorkText);
  // The refusal is a complete state record with profile and operation identifier, so the caller
  // can match it to its request although the input was never parsed. The gate's error appears on
  // the wire as `capacity`.
  EXPECT_EQ(json::write(work_operation_refused(std::string(kProfileText), operation, gate.error())),
            expand(R"({"version":1,"profile":"$PROFILE","operation":"$WORK","state":{"kind":"refused",)"
                   R"("error":"capacity"}})"));
}

TEST(WorkOperationStatus, AnIdentifierIsBoundToItsWork) {
  const auto work = *ids::WorkId::parse_canonical(kWorkText);
  const auto other = *ids::WorkId::parse_canonical(kOtherWorkText);
  // The first argument is the Work to which the identifier is already bound, if there is one, and
  // the second is the Work being asked about. With no binding the answer is `Unknown`, which is
  // not an error.
  EXPECT_EQ(operation_status_rule(std::nullopt, work), WorkOperationStateV1(operation_state::Unknown{}));
  EXPECT_EQ(operation_status_rule(other, work),
            WorkOperationStateV1(operation_state::Refused{WorkFailureV1::Conflict}));
  // No value means that the rule has no objection and gives no final answer: the state then has to
  // come from the operation itself.
  EXPECT_EQ(operation_status_rule(work, work), std::nullopt);
  EXPECT_EQ(json::write(*operation_status_rule(std::nullopt, work)), R"({"kind":"unknown"})");
}

TEST(SignedInOrigin, OnlyAnExactHttpsOriginTheNativeSideOffered) {
  // The members are the origin, whether it is sensitive, and the person's stored answer, if any.
  // Being on this list is not enough: the bank is sensitive and stays refused in spite of
  // `Always`, and the plain http entry is refused for its scheme. No stored answer and `Ask` do
  // not stand in the way.
  const std::vector<SignedInOffer> offered = {
      {"https://mail.example.com", false, std::nullopt},
      {"https://shop.example.com:8443", false, WorkSiteAccessV1::Always},
      {"https://bank.example.com", true, WorkSiteAccessV1::Always},
      {"https://forum.example.com", false, WorkSiteAccessV1::Never},
      {"https://wiki.example.com", false, WorkSiteAccessV1::Ask},
      {"http://plain.example.com", false, std::nullopt},
  };
  struct CheckRow {
    std::string_view origin;
    bool accepted;
  };
  // The origin text must equal the offered one. Port 8443 is part of the shop's origin, so the
  // address without it is a different origin. For mail, writing out the default port 443 is
  // refused even though it leads to the same place, as are a trailing slash and capital letters.
  static constexpr CheckRow rows[] = {
      {"https://mail.example.com", true},
      {"https://shop.example.com:8443", true},
      {"https://wiki.example.com", true},
      // Not what was offered.
      {"https://other.example.com", false},
      {"https://shop.example.com", false},
      // Not an exact https origin text, even where its origin was offered.
      {"https://mail.example.com/", false},
      {"https://mail.example.com/inbox", false},
      {"https://mail.example.com?x=1", false},
      {"https://mail.example.com#top", false},
      {"https://user@mail.example.com", false},
      {"https://mail.example.com:443", false},
      {"https://MAIL.example.com", false},
      {"http://plain.example.com", false},
      {"mail.example.com", false},
      {"", false},
      // Sensitive, or answered "never".
      {"https://bank.example.com", false},
      {"https://forum.example.com", false},
  };
  for (const auto& row : rows) {
    const auto check = signed_in_origin_check(row.origin, offered);
    EXPECT_EQ(check.has_value(), row.accepted) << row.origin;
    // The error may be read only when the check failed. Every refusal gives the same failure, so a
    // caller cannot tell from it which condition was not met.
    if (!check) {
      EXPECT_EQ(check.error(), WorkFailureV1::Invalid) << row.origin;
    }
  }
  // An offer and a refusal need no origin; a named origin is held to the same rule.
  EXPECT_TRUE(signed_in_check(signed_in::Offer{}, {}));
  // The offer list is empty on purpose: declining must work even when nothing was offered.
  EXPECT_TRUE(signed_in_check(signed_in::Declined{}, {}));
  EXPECT_TRUE(signed_in_check(signed_in::Origin{"https://mail.example.com"}, offered));
  // The same origin passed one line earlier. With an empty list it is refused, so the decision
  // rests on what was offered and not on the form of the text.
  const auto unoffered = signed_in_check(signed_in::Origin{"https://mail.example.com"}, {});
  // Ends the test if the origin was accepted, because the next line reads the error.
  ASSERT_FALSE(unoffered);
  EXPECT_EQ(unoffered.error(), WorkFailureV1::Invalid);
}

}  // namespace work_operations_test
}  // namespace nomvel::ipc::work
