#include "nomvel/engine/password_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "nomvel/platform/freed_secret_spy.hpp"


namespace password_capture_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using Json = nlohmann::json;
using Next = PasswordPollNext;

constexpr std::string_view kOrigin = "https://login.test";
const EngineInstant kNow{std::chrono::hours(3)};

std::string answer_of(std::string_view kind, std::optional<std::string> password = std::nullopt,
                      std::optional<std::string> username = std::nullopt, std::string origin = std::string(kOrigin)) {
  Json json = {{"kind", kind}, {"origin", origin}};
  if (password) json["password"] = *password;
  if (username) json["username"] = *username;
  return json.dump();
}

PasswordCaptureAnswer capture(std::string answer, EngineInstant now = kNow, bool leaving = false) {
  return PasswordCaptureAnswer{true, true, std::string(kOrigin), std::move(answer), leaving, now};
}

// A state holding a pending submission, so that each case shows whether it was dropped.
PasswordCaptureState with_submission() {
  PasswordCaptureState state;
  state.submission = PendingSubmission{std::string(kOrigin), "ann", nomvel::vault::SecretText("old-secret"),
                                       kNow + 60s};
  state.poll_in_flight = true;
  return state;
}

TEST(PasswordCaptureAnswer, EachKindOfAnswerKeepsItsRecordAndPicksTheNextPoll) {
  struct Case {
    const char* name;
    PasswordCaptureAnswer input;
    PasswordCaptureOutcome outcome;
    bool submission_kept;  // the pending submission of `with_submission` is still there (or replaced)
  };
  const std::vector<Case> cases = {
      {"typing", capture(R"({"kind":"typing"})"), {std::nullopt, Next::Soon}, false},
      {"typing while leaving", capture(R"({"kind":"typing"})", kNow, true), {std::nullopt, Next::None}, false},
      {"username", capture(answer_of("username", std::nullopt, "ann")), {std::nullopt, Next::Soon}, true},
      {"username without one", capture(answer_of("username")), {std::nullopt, Next::Later}, false},
      {"sent", capture(answer_of("sent", "hunter2", "ann")), {std::nullopt, Next::Soon}, true},
      // The submission a password answer ends is offered then or never: it is not kept to be offered again.
      {"password", capture(answer_of("password", "hunter2")), {1, Next::Later}, false},
      {"password while leaving", capture(answer_of("password", "hunter2"), kNow, true), {1, Next::None}, false},
      {"origin with a trailing slash", capture(answer_of("sent", "hunter2", {}, "https://login.test/")),
       {std::nullopt, Next::Later}, false},
      {"another origin", capture(answer_of("sent", "hunter2", {}, "https://other.test")), {std::nullopt, Next::Later},
       false},
      {"an origin not canonical", capture(answer_of("sent", "hunter2", {}, "https://LOGIN.test")),
       {std::nullopt, Next::Later}, false},
      {"no origin", capture(R"({"kind":"sent","password":"hunter2"})"), {std::nullopt, Next::Later}, false},
      {"1,024-byte password", capture(answer_of("sent", std::string(1024, 'p'))), {std::nullopt, Next::Soon}, true},
      {"1,025-byte password", capture(answer_of("sent", std::string(1025, 'p'))), {std::nullopt, Next::Later}, false},
      {"blank password", capture(answer_of("password", "   \t ")), {std::nullopt, Next::Later}, false},
      {"empty password", capture(answer_of("password", "")), {std::nullopt, Next::Later}, false},
      {"no password", capture(answer_of("sent")), {std::nullopt, Next::Later}, false},
      {"a number for a password", capture(R"({"kind":"sent","origin":"https://login.test","password":7})"),
       {std::nullopt, Next::Later}, false},
      {"the password twice", capture(R"({"kind":"sent","origin":"https://login.test","password":"a","password":"b"})"),
       {std::nullopt, Next::Later}, false},
      {"unknown kind", capture(answer_of("click")), {std::nullopt, Next::Later}, false},
      {"no kind", capture(R"({"origin":"https://login.test"})"), {std::nullopt, Next::Later}, false},
      {"not an object", capture(R"(["typing"])"), {std::nullopt, Next::Later}, false},
      {"null", capture("null"), {std::nullopt, Next::Later}, false},
      {"not JSON", capture(R"({"kind":"typing")"), {std::nullopt, Next::Later}, false},
      {"trailing text", capture(R"({"kind":"typing"} x)"), {std::nullopt, Next::Later}, false},
      {"rejected while leaving", capture("null", kNow, true), {std::nullopt, Next::None}, false},
  };
  for (const Case& c : cases) {
    PasswordCaptureState state = with_submission();
    EXPECT_EQ(take_password_capture_answer(state, c.input), c.outcome) << c.name;
    EXPECT_EQ(state.submission.has_value(), c.submission_kept) << c.name;
    EXPECT_EQ(state.poll_in_flight, c.input.leaving) << c.name;
  }
}

TEST(PasswordCaptureAnswer, AnAnswerForAnotherTargetOrAViewThatDoesNotCaptureIsRejected) {
  PasswordCaptureState state = with_submission();
  PasswordCaptureAnswer other = capture(answer_of("password", "hunter2"));
  other.same_target = false;
  EXPECT_EQ(take_password_capture_answer(state, other), (PasswordCaptureOutcome{std::nullopt, Next::Later}));
  EXPECT_FALSE(state.submission);
  EXPECT_FALSE(state.offer);

  state = with_submission();
  PasswordCaptureAnswer uncaptured = capture(answer_of("password", "hunter2"));
  uncaptured.captures = false;
  EXPECT_EQ(take_password_capture_answer(state, uncaptured), (PasswordCaptureOutcome{std::nullopt, Next::Cancel}));
  EXPECT_FALSE(state.offer);
}

TEST(PasswordCaptureAnswer, AnAnswerPastTheBoundIsRejectedUnread) {
  // An answer of exactly 12,544 bytes is read; one byte more is not.
  std::string answer = R"({"kind":"typing","pad":")";
  answer += std::string(kMaxPasswordCaptureAnswerBytes - answer.size() - 2, 'x') + "\"}";
  ASSERT_EQ(answer.size(), kMaxPasswordCaptureAnswerBytes);
  PasswordCaptureState state = with_submission();
  EXPECT_EQ(take_password_capture_answer(state, capture(answer)).next, Next::Soon);
  answer.insert(answer.size() - 2, "x");
  state = with_submission();
  EXPECT_EQ(take_password_capture_answer(state, capture(answer)).next, Next::Later);
}

TEST(PasswordCaptureRecords, PendingRecordsLiveTheirTimeAndAnOfferTakesAPendingUsername) {
  PasswordCaptureState state;
  take_password_capture_answer(state, capture(answer_of("sent", "hunter2", "ann")));
  ASSERT_TRUE(state.submission);
  EXPECT_EQ(state.submission->expires, kNow + 120s);
  EXPECT_EQ(state.submission->password.view(), "hunter2");
  EXPECT_NE(live_pending_submission(state, kNow + 119s), nullptr);
  EXPECT_EQ(live_pending_submission(state, kNow + 120s), nullptr);

  take_password_capture_answer(state, capture(answer_of("username", std::nullopt, "bob")));
  ASSERT_TRUE(state.username);
  EXPECT_EQ(state.username->expires, kNow + 600s);
  EXPECT_EQ(state.username->username, "bob");

  // A password answer without a user name takes the pending one into its offer.
  const auto offered = take_password_capture_answer(state, capture(answer_of("password", "hunter2"), kNow + 599s));
  EXPECT_EQ(offered.offer, 1u);
  ASSERT_TRUE(state.offer);
  EXPECT_EQ(state.offer->username, "bob");
  EXPECT_EQ(state.offer->origin, kOrigin);
  EXPECT_EQ(state.offer->expires, kNow + 599s + 300s);
  EXPECT_FALSE(state.username);
}

TEST(PasswordCaptureRecords, OffersAreNotRepeatedWithinTheirTimeAndAreNumberedWithoutZero) {
  const auto offer = [](PasswordCaptureState& state, std::optional<std::string> user, std::string password,
                        EngineInstant at) {
    return offer_password_save(state, kOrigin, std::move(user), nomvel::vault::SecretText(std::move(password)), at);
  };
  PasswordCaptureState state;
  EXPECT_EQ(offer(state, "ann", "pw", kNow), 1u);
  EXPECT_EQ(offer(state, "ann", "pw", kNow + 299s), std::nullopt);
  EXPECT_EQ(offer(state, std::nullopt, "pw", kNow + 10s), std::nullopt);
  EXPECT_EQ(offer(state, "bob", "pw", kNow + 10s), 2u);
  EXPECT_EQ(offer(state, "bob", "other", kNow + 11s), 3u);
  EXPECT_EQ(offer(state, "bob", "other", kNow + 11s + 300s), 4u);
  // An expired pending user name does not fill the offer.
  state.username = PendingUsername{std::string(kOrigin), "carol", kNow};
  EXPECT_EQ(offer(state, std::nullopt, "third", kNow + 1000s), 5u);
  EXPECT_EQ(state.offer->username, std::nullopt);
  state.offer_number = UINT32_MAX;
  EXPECT_EQ(offer(state, std::nullopt, "fourth", kNow + 1000s), 1u);
}

TEST(PasswordCapturePoll, TheScriptNamesTheLeavingFlag) {
  EXPECT_EQ(password_capture_poll_script(true),
            "(()=>{try{const c=window.__nomvel_password_capture_v1__;return c&&typeof c.poll==='function'?c.poll(true):"
            "null}catch(_){return null}})()");
  EXPECT_NE(password_capture_poll_script(false).find("c.poll(false)"), std::string::npos);
  EXPECT_EQ(password_poll_delay(Next::Soon), 200ms);
  EXPECT_EQ(password_poll_delay(Next::Later), 1500ms);
  EXPECT_EQ(password_poll_delay(Next::None), std::nullopt);
  EXPECT_EQ(password_poll_delay(Next::Cancel), std::nullopt);
}

// ---- Every block freed while an answer is taken is free of the password ----------------------------------------------

namespace spy = freed_secret_spy;

TEST(PasswordCaptureWiping, NoBufferIsFreedWithThePasswordOnAnyPath) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  ASSERT_TRUE(spy::install());
  const std::string secret = std::string(spy::kPassword) + "0042";
  // Escapes make the reader resolve the password in a buffer of its own.
  const std::string escaped = std::string(spy::kPassword) + "\"quoted\"\\\u00e9";
  std::vector<std::pair<const char*, std::string>> answers = {
      {"sent", answer_of("sent", secret, "ann")},
      {"offered", answer_of("password", secret)},
      {"escaped", answer_of("password", escaped)},
      {"too long", answer_of("password", secret + std::string(1024, 'p'))},
      {"trailing spaces", answer_of("sent", secret + "   ")},
      {"wrong origin", answer_of("password", secret, {}, "https://login.test/")},
      {"typing", answer_of("typing", secret)},
      {"duplicate", R"({"kind":"sent","origin":"https://login.test","password":")" + secret + R"(","password":"x"})"},
      {"broken", R"({"kind":"sent","origin":"https://login.test","password":")" + secret},
      {"oversize", answer_of("sent", secret, std::string(kMaxPasswordCaptureAnswerBytes, 'u'))},
  };
  // The spy itself sees a secret left in a released block.
  EXPECT_GE(spy::leaked_while([&] { std::string copy(secret + std::string(40, '!')); }), 1);
  for (auto& [name, answer] : answers) {
    PasswordCaptureState state;
    PasswordCaptureAnswer input = capture({});
    input.answer = std::move(answer);
    const int leaked = spy::leaked_while([&] {
      take_password_capture_answer(state, std::move(input));
      // The records go too, as they do with their view.
      state = PasswordCaptureState{};
    });
    EXPECT_GT(spy::frees.load(), 0) << name;
    EXPECT_EQ(leaked, 0) << name;
  }
#endif
}

}  // namespace password_capture_test
