/*
 * Checks how a failed HTTP answer becomes a failure kind, a requested delay and finally a decision
 * to send again. The status and body give the kind, the headers and a supplied clock value give
 * the delay, and the retry rule combines both with the number of retries already made. Passing the
 * time in keeps the date rows repeatable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/failed_answers.hpp"

namespace failed_answers_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using Kind = LeadModelFailureKind;
using nomvel::http::ResponseField;

// Some statuses settle the kind whatever the body says: 401 stays Unauthorized despite "credit
// balance", and 500 stays Overloaded despite "prompt is too long". For 400, 404, 409, 413 and 429
// the body can override the status default. A per-minute token limit outranks the size wording, so
// a 413 that mentions TPM is PlanLimit, not ContextTooLong. Message text matches in any letter
// case, unlike codes.
TEST(ClassifyErrorBody, StatusAndBodyTable) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
  };
  const Case cases[] = {
      {400, R"j({"error":{"type":"invalid_request_error","message":"Prompt is too long: 210000 tokens"}})j",
       Kind::ContextTooLong},
      {400, R"j({"error":{"code":"context_length_exceeded","message":"x"}})j", Kind::ContextTooLong},
      {400, R"j({"error":{"message":"The input token count (2000000) exceeds the maximum"}})j", Kind::ContextTooLong},
      {400, R"j({"error":{"message":"bad tool schema"}})j", Kind::BadRequest},
      {400, R"j({"error":{"type":"billing_not_active"}})j", Kind::OverBudget},
      {413, "", Kind::ContextTooLong},
      {413, R"j({"error":{"message":"Request too large for model (TPM): limit 30000"}})j", Kind::PlanLimit},
      {402, "not json", Kind::OverBudget},
      {429, R"j({"error":{"message":"Request Too Large for gpt-x in organization org-1 on tokens per min (TPM)"}})j",
       Kind::PlanLimit},
      {429, R"j({"error":{"message":"request too large; tokens per minute"}})j", Kind::PlanLimit},
      {429, R"j({"error":{"code":"insufficient_quota","message":"You exceeded your current quota"}})j",
       Kind::OverBudget},
      {429, R"j({"error":{"status":"RESOURCE_EXHAUSTED"}})j", Kind::RateLimited},
      {429, R"j({"error":{"message":"Your credit balance is too low"}})j", Kind::OverBudget},
      {429, "", Kind::RateLimited},
      // Codes compare exactly.
      {429, R"j({"error":{"code":"INSUFFICIENT_QUOTA"}})j", Kind::RateLimited},
      {404, R"j({"error":{"message":"Your Credit Balance is too low to access the API"}})j", Kind::OverBudget},
      {404, R"j({"message":"model not found"})j", Kind::BadRequest},
      // A body without an "error" member is read as the error object itself.
      {404, R"j({"message":"maximum context length is 8192"})j", Kind::ContextTooLong},
      {422, R"j({"detail":"unprocessable"})j", Kind::BadRequest},
      {409, R"j({"type":"credit_balance_exhausted"})j", Kind::OverBudget},
      {409, "", Kind::BadRequest},
      {401, R"j({"error":{"message":"credit balance"}})j", Kind::Unauthorized},
      {403, "", Kind::Unauthorized},
      {500, R"j({"error":{"message":"prompt is too long"}})j", Kind::Overloaded},
      {503, "", Kind::Overloaded},
      {599, "", Kind::Overloaded},
      {302, "", Kind::Protocol},
      {200, "", Kind::Protocol},
      {600, "", Kind::Protocol},
      // Members of another type count as absent; an "error" that is text leaves nothing to read.
      {400, R"j({"error":{"code":7,"message":["prompt is too long"]}})j", Kind::BadRequest},
      {400, R"j({"error":"context_length_exceeded"})j", Kind::BadRequest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_error_body(c.status, c.body), c.kind) << c.status << " " << c.body;
  }
  // A body nested past the stream bound is no object, not a crash.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // With no readable object, 400 falls back to its default kind.
  EXPECT_EQ(classify_error_body(400, deep), Kind::BadRequest);
}

// Milliseconds may have a fraction, which is cut off: 1500.9 gives 1500. Both fields are capped at
// 86,400,000 ms, one day, so 999999 seconds does not pass through. A date is measured against
// `now`: 07:28:30 less 07:28:00 gives 30,000 ms, and a past date gives 0 instead of a negative
// wait.
TEST(RetryAfterAndFailure, TheHeadersDelay) {
  // Fixed "now": Wed, 21 Oct 2026 07:28:00 GMT.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1792567680));
  struct Case {
    std::vector<ResponseField> headers;
    // Empty means no usable header, which differs from 0ms, a request to retry at once.
    std::optional<std::chrono::milliseconds> delay;
  };
  const Case cases[] = {
      {{{"retry-after-ms", "1500"}}, 1500ms},
      {{{"Retry-After-Ms", " 1500.9 "}}, 1500ms},
      {{{"retry-after-ms", "0"}}, 0ms},
      {{{"retry-after-ms", "1e12"}}, 86'400'000ms},
      // Unreadable milliseconds leave the seconds field to be read.
      {{{"retry-after-ms", "-5"}, {"retry-after", "2"}}, 2000ms},
      {{{"retry-after-ms", "inf"}}, std::nullopt},
      {{{"retry-after-ms", "nan"}}, std::nullopt},
      {{{"retry-after-ms", "15x"}}, std::nullopt},
      {{{"retry-after-ms", "1\x01"}}, std::nullopt},
      {{{"retry-after", "30"}}, 30'000ms},
      {{{"retry-after", "+20"}}, 20'000ms},
      {{{"retry-after", "999999"}}, 86'400'000ms},
      {{{"retry-after", "+"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2026 07:28:30 GMT"}}, 30'000ms},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0ms},
      {{{"retry-after", "soon"}}, std::nullopt},
      {{{"retry-after", "3\xe9"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Status 429 with an empty body fixes the kind at RateLimited, so the failure must repeat the
    // header's delay as a plain count.
    const auto failure = retry_after_and_failure(429, c.headers, "", now);
    EXPECT_EQ(failure.retry_after, c.delay) << testing::PrintToString(c.headers.empty() ? "" : c.headers[0].value);
    EXPECT_EQ(failure.failure.kind, Kind::RateLimited);
    EXPECT_EQ(failure.failure.retry_after_ms,
              c.delay ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(c.delay->count())) : std::nullopt);
  }
  // The delay goes to the retry rule whatever the kind, but only `RateLimited` carries it.
  const std::vector<ResponseField> headers = {{"retry-after", "5"}};
  const auto overloaded = retry_after_and_failure(503, headers, "", now);
  // The inner failure is built without a delay, while the outer field holds 5000ms. The extra
  // parentheses stop the macro from splitting the braced list at its comma.
  EXPECT_EQ(overloaded, (LeadAttemptFailure{lead_failure(Kind::Overloaded), 5000ms}));
}

// Without a requested delay the waits are 1000 ms and then 3000 ms. A requested delay replaces
// them up to and including 20,000 ms; at 20,001 ms the request is not sent again. Two retries end
// it even when 0 ms is asked for.
TEST(RetryDelay, OnlyRateLimitsAndOverloadAreSentAgainTwice) {
  struct Case {
    Kind kind;
    std::optional<std::chrono::milliseconds> asked;
    // Retries already made, so 0 asks about the first one.
    unsigned retries;
    // Empty means give up. Unauthorized gets this even with a 1000 ms request, because the kind
    // decides before the delay counts.
    std::optional<std::chrono::milliseconds> wait;
  };
  const Case cases[] = {
      {Kind::Overloaded, std::nullopt, 0, 1000ms},
      {Kind::Overloaded, std::nullopt, 1, 3000ms},
      {Kind::Overloaded, std::nullopt, 2, std::nullopt},
      {Kind::RateLimited, 1500ms, 0, 1500ms},
      {Kind::RateLimited, 20'000ms, 1, 20'000ms},
      {Kind::RateLimited, 20'001ms, 0, std::nullopt},
      {Kind::RateLimited, 0ms, 0, 0ms},
      {Kind::RateLimited, 0ms, 2, std::nullopt},
      {Kind::Network, std::nullopt, 0, std::nullopt},
      {Kind::Protocol, std::nullopt, 0, std::nullopt},
      {Kind::Unauthorized, 1000ms, 0, std::nullopt},
      {Kind::PlanLimit, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay({lead_failure(c.kind), c.asked}, c.retries), c.wait)
        << static_cast<int>(c.kind) << " after " << c.retries;
  }
}

}  // namespace failed_answers_test
