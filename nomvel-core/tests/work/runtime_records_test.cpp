/*
 * Compares run records with their exact JSON text in both directions. The tests write a value,
 * match the bytes, read the same text back under json::work_conventions and compare the value, so
 * key order and spelling are part of the expectation. Malformed text goes through refusal(), which
 * turns a failed read into its message, and those messages are matched word for word too. The
 * sample identifiers are shared by the attempt tests and must stay readable as identifiers.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/runtime_records.hpp"

namespace nomvel::core::work::runtime {
namespace work_runtime_records_test {

constexpr const char* kAttempt = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr const char* kNode = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";

// A read that unexpectedly succeeds yields "(read)", so the caller's comparison fails with a clear
// text instead of reaching for an error that is not there.
template <class T>
std::string refusal(std::string_view text) {
  auto r = json::read<T>(text, json::work_conventions);
  return r ? std::string("(read)") : r.error().message;
}

TEST(WorkStatus, SnakeCaseStringsOnly) {
  EXPECT_EQ(json::write(WorkStepStatus::OutcomeUnknown), R"("outcome_unknown")");
  EXPECT_EQ(json::write(WorkAttemptStatus::Cancelled), R"("cancelled")");
  for (const char* bad : {R"("OutcomeUnknown")", R"("Running")", R"("outcomeUnknown")", R"("OUTCOME_UNKNOWN")"}) {
    // Drops the two JSON quotes: for "Running" strlen is 9, so 7 characters are copied from the
    // second one on.
    EXPECT_EQ(refusal<WorkStepStatus>(bad), std::string("unknown variant `") + std::string(bad + 1, strlen(bad) - 2) +
                                                "`, expected one of `running`, `succeeded`, `failed`, `cancelled`, "
                                                "`outcome_unknown`");
  }
  // A stored status reads as either type.
  EXPECT_EQ(json::read<WorkStepStatus>(R"("failed")", json::work_conventions), WorkStepStatus::Failed);
  EXPECT_EQ(json::read<WorkAttemptStatus>(R"("failed")", json::work_conventions), WorkAttemptStatus::Failed);
}

TEST(WorkModelFault, EightStrings) {
  const std::pair<WorkModelFaultV1, const char*> all[] = {
      {WorkModelFaultV1::MissingKey, "missing_key"},     {WorkModelFaultV1::KeyRefused, "key_refused"},
      {WorkModelFaultV1::ProviderCredit, "provider_credit"}, {WorkModelFaultV1::PlanLimit, "plan_limit"},
      {WorkModelFaultV1::RateLimited, "rate_limited"},   {WorkModelFaultV1::ProviderDown, "provider_down"},
      {WorkModelFaultV1::Unreachable, "unreachable"},    {WorkModelFaultV1::TooLarge, "too_large"},
  };
  for (const auto& [fault, text] : all) {
    const std::string quoted = std::string("\"") + text + "\"";
    EXPECT_EQ(json::write(fault), quoted);
    EXPECT_EQ(json::read<WorkModelFaultV1>(quoted, json::work_conventions), fault);
  }
  EXPECT_EQ(refusal<WorkModelFaultV1>(R"("RateLimited")"),
            "unknown variant `RateLimited`, expected one of `missing_key`, `key_refused`, `provider_credit`, "
            "`plan_limit`, `rate_limited`, `provider_down`, `unreachable`, `too_large`");
}

TEST(WorkAttemptFact, UsageIsNullWhenUnknown) {
  // Dereferencing the results of read_text relies on both constants being valid identifiers; an
  // edit that breaks one leaves no value here.
  WorkAttemptFact fact{*ids::WorkAttemptId::read_text(kAttempt), *ids::WorkPlanNodeId::read_text(kNode),
                       WorkAttemptStatus::Failed, std::nullopt};
  // Unlike the optional keys of a connection call, an unknown usage is written out as null.
  const std::string text = std::string(R"({"id":")") + kAttempt + R"(","node":")" + kNode +
                           R"(","status":"failed","usage":null})";
  EXPECT_EQ(json::write(fact), text);
  EXPECT_EQ(json::read<WorkAttemptFact>(text, json::work_conventions), fact);

  // Without the key, the usage is unknown (none), never zero.
  const std::string head = std::string(R"({"id":")") + kAttempt + R"(","node":")" + kNode + R"(","status":"failed")";
  // head stops before the closing brace, so this case adds the brace alone and the usage case
  // below can append one more key.
  EXPECT_EQ(json::read<WorkAttemptFact>(head + "}", json::work_conventions), fact);

  fact.usage = WorkUsage{120, 35, 2, WorkUsageAccounting::ConservativeReservation};
  const std::string with_usage = head + R"(,"usage":{"model_tokens":120,"cost_micro_usd":35,"operations":2,)"
                                        R"("accounting":"conservative_reservation"}})";
  EXPECT_EQ(json::write(fact), with_usage);
  EXPECT_EQ(json::read<WorkAttemptFact>(with_usage, json::work_conventions), fact);

  // One required key is left out at a time; usage is absent from all three texts and is not what
  // gets reported.
  EXPECT_EQ(refusal<WorkAttemptFact>(std::string(R"({"node":")") + kNode + R"(","status":"running"})"),
            "missing field `id`");
  EXPECT_EQ(refusal<WorkAttemptFact>(std::string(R"({"id":")") + kAttempt + R"(","status":"running"})"),
            "missing field `node`");
  EXPECT_EQ(refusal<WorkAttemptFact>(std::string(R"({"id":")") + kAttempt + R"(","node":")" + kNode + R"("})"),
            "missing field `status`");
}

TEST(WorkAttemptFact, IdentifiersAreReadCanonically) {
  // The rest of the record is valid, so a refusal can come from the id alone.
  auto with_id = [](std::string id) {
    return std::string(R"({"id":")") + id + R"(","node":")" + kNode + R"(","status":"running"})";
  };
  std::string lower = kAttempt;
  // std::tolower needs a value in the unsigned char range; a negative char passed directly would
  // be undefined behaviour.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(refusal<WorkAttemptFact>(with_id(lower)), "invalid WorkAttemptId");
  // 25 characters, one short of the full 26.
  EXPECT_EQ(refusal<WorkAttemptFact>(with_id(std::string(kAttempt).substr(0, 25))), "invalid WorkAttemptId");
  // 26 base-32 characters carry 130 bits, two more than a 128-bit identifier holds, so the first
  // character can be 7 at most and 8 is refused.
  EXPECT_EQ(refusal<WorkAttemptFact>(with_id("81HZX3K5Q8M4N7P2R9S6T1V0WY")), "invalid WorkAttemptId");
  // A number fails on its JSON type, so the message names the type and not the identifier.
  EXPECT_EQ(refusal<WorkAttemptFact>(std::string(R"({"id":7,"node":")") + kNode + R"(","status":"running"})"),
            "invalid type: integer `7`, expected a string");
}

TEST(WorkConnectionCall, OptionalKeysAreLeftOutOnlyWhenAbsent) {
  // The four empty braces are the unset optional fields, and none of them leaves a key in the
  // text.
  WorkConnectionCallV1 call{"github", "github_issue", "issue", {}, {}, {}, {}};
  const std::string bare = R"({"service":"github","tool":"github_issue","verb":"issue"})";
  EXPECT_EQ(json::write(call), bare);
  EXPECT_EQ(json::read<WorkConnectionCallV1>(bare, json::work_conventions), call);

  // Zero is a present value: a writer that tested the number instead of the optional would lose
  // this key. count is set before target here, yet target comes first in the text, so the order is
  // the record's own.
  call.count = 0;
  call.target = "octo/app";
  const std::string full =
      R"({"service":"github","tool":"github_issue","verb":"issue","target":"octo/app","count":0})";
  EXPECT_EQ(json::write(call), full);
  EXPECT_EQ(json::read<WorkConnectionCallV1>(full, json::work_conventions), call);

  EXPECT_EQ(refusal<WorkConnectionCallV1>(R"({"service":"github","tool":"github_issue"})"), "missing field `verb`");
  EXPECT_EQ(refusal<WorkConnectionCallV1>(R"({"tool":"t","verb":"v"})"), "missing field `service`");
}

TEST(WorkIntervention, KindIsABareString) {
  // origin is optional on read as well as on write: without the key it reads back as none.
  const WorkInterventionV1 takeover{WorkInterventionKindV1::HumanTakeover, std::nullopt};
  EXPECT_EQ(json::write(takeover), R"({"kind":"human_takeover"})");
  EXPECT_EQ(json::read<WorkInterventionV1>(R"({"kind":"human_takeover"})", json::work_conventions), takeover);
  const WorkInterventionV1 sign_in{WorkInterventionKindV1::SignIn, "https://example.com"};
  EXPECT_EQ(json::write(sign_in), R"({"kind":"sign_in","origin":"https://example.com"})");
  EXPECT_EQ(json::write(WorkInterventionV1{WorkInterventionKindV1::UnsupportedInteraction, {}}),
            R"({"kind":"unsupported_interaction"})");

  EXPECT_EQ(refusal<WorkInterventionV1>(R"({"origin":"https://example.com"})"), "missing field `kind`");
  EXPECT_EQ(refusal<WorkInterventionV1>(R"({"kind":"HumanTakeover"})"),
            "unknown variant `HumanTakeover`, expected one of `sign_in`, `challenge`, `permission`, "
            "`unsupported_interaction`, `review`, `human_takeover`");
  EXPECT_EQ(refusal<WorkConfirmDecisionV1>(R"("AllowedForRun")"),
            "unknown variant `AllowedForRun`, expected one of `approved`, `allowed_for_run`, `declined`");
  EXPECT_EQ(json::read<WorkConfirmDecisionV1>(R"("allowed_for_run")", json::work_conventions),
            WorkConfirmDecisionV1::AllowedForRun);
  EXPECT_EQ(json::write(WorkAskPurposeV1::Screenshot), R"("screenshot")");
  EXPECT_EQ(json::write(WorkConfirmCategoryV1::Destructive), R"("destructive")");
}

}  // namespace
}  // namespace nomvel::core::work::runtime
