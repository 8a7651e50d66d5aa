#include "nomvel/agentic/provider_transport/lead_client.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_fence.hpp"
#include "nomvel/agentic/provider_transport/lead_http_client.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "provider_transport/scripted_wire_form.hpp"
#include "provider_transport/stream_transcripts.hpp"

namespace lead_client_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using Kind = LeadModelFailureKind;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;
using scripted_wire_form::ScriptedWireForm;

// A new key text for every attempt, so that a request shows which fetch it was sent with.
class CountingKeySource final : public LeadKeySource {
 public:
  // The time is noted before the failure check, so a fetch that fails is counted too. The key's
  // number is the count after that push: the first fetch gives "sk-1", the second "sk-2".
  asio::awaitable<std::expected<SharedProviderKey, LeadModelFailure>> key() override {
    asked_at.push_back(ManualAsioClock::now());
    if (failure) co_return std::unexpected(*failure);
    using nomvel::platform::SecretText;
    auto key = std::make_shared<const SecretText>(secret ? SecretText::copy_of(freed_secret_spy::kPassword)
                                                         : SecretText::copy_of("sk-" + std::to_string(asked_at.size())));
    // Kept weakly, so that the source itself does not keep the key alive and a test can tell from
    // expired() that the turn's side has let it go.
    last = key;
    co_return key;
  }
  // Counts the reports that a key was turned down; the retry table expects one for a 401 and none
  // for a 429 or 503.
  void refused() override { ++refusals; }

  std::vector<ManualAsioClock::time_point> asked_at;
  // While set, key() returns this failure and makes no key.
  std::optional<LeadModelFailure> failure;
  // The spy's password instead of the numbered keys.
  bool secret = false;
  std::weak_ptr<const nomvel::platform::SecretText> last;
  int refusals = 0;
};

// Opened by the test; closing it wakes every wait for the closing. It lives on the turn's io_context.
class TestFence final : public ImageFence {
 public:
  // The timer serves as an event, not as a clock: its expiry is the latest possible time point, so
  // a wait on it ends by cancellation, either from close() or from the waiting coroutine.
  explicit TestFence(asio::io_context& io) : changed_(io, asio::steady_timer::time_point::max()) {}
  // The action runs only while the fence is open, and before admit returns. An empty function is
  // allowed and just asks whether the fence is open.
  bool admit(const std::function<void()>& action) override {
    ++admits;
    if (!open) return false;
    if (action) action();
    return true;
  }
  // Returns at once when the fence is already closed. It also returns when the waiting coroutine
  // is cancelled, so a return alone does not prove that the fence closed.
  asio::awaitable<void> closed() override {
    while (open) {
      // Taking the error as a value keeps the cancelled wait from throwing; the loop condition and
      // the cancellation state then tell which of the two woke it.
      const auto [error] = co_await changed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      const auto state = co_await asio::this_coro::cancellation_state;
      // Without this exit a cancelled coroutine would find the fence still open and go back to
      // waiting.
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      static_cast<void>(error);
    }
  }
  void close() {
    // The flag has to be false by the time a woken wait looks at it, or that wait would start over
    // with nothing left to wake it. Neither the flag nor the timer is locked, so this belongs on
    // the thread that polls the io_context.
    open = false;
    changed_.cancel();
  }
  bool open = true;
  int admits = 0;

 private:
  asio::steady_timer changed_;
};

// Frames each string as one event ended by a blank line: "a" and "b" become "data: a", a blank
// line, "data: b", a blank line. Nothing is escaped or split, so a string with a line feed would
// break its event.
std::string sse(std::initializer_list<std::string_view> data) {
  std::string text;
  for (const std::string_view d : data) text += "data: " + std::string(d) + "\n\n";
  return text;
}

Script stream(std::vector<BodyPiece> pieces) {
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.body = std::move(pieces);
  // Chunked framing marks the body's end explicitly, so the length need not be known up front and
  // a stream that breaks off can be told from one that ended.
  script.framing = nomvel::http::testing::BodyFraming::Chunked;
  return script;
}

// The text goes into the JSON unescaped. With the default the client reads a text event "ok" and
// then the event that stops and ends the stream.
Script answered(std::string_view text = "ok") {
  // Ended by an event rather than "[DONE]", which a Messages stream does not know.
  return stream({BodyPiece(sse({R"({"text":")" + std::string(text) + R"("})", R"({"stop":true,"done":true})"}))});
}

// With the default empty body the status and headers are all the turn has to go by: the tests get
// Overloaded from a 503 and Unauthorized from a 401 this way.
Script failing(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  Script script;
  script.status = status;
  script.reason = "Failed";
  script.headers = std::move(headers);
  script.body = {BodyPiece(std::move(body))};
  return script;
}

// Keeps the order and passes over every delta that is not text, so a comparison with the result
// says nothing about other kinds of delta.
std::vector<std::string> texts_of(const std::vector<LeadStreamDelta>& deltas) {
  std::vector<std::string> texts;
  for (const auto& delta : deltas) {
    if (const auto* text = std::get_if<LeadText>(&delta)) texts.push_back(text->text);
  }
  return texts;
}

// One turn on the test's io_context against the stand-in, as a compatible endpoint on loopback. Retry waits run on
// the manual clock, which the rig moves only while the turn waits, and checks a wait does not end a millisecond
// early.
struct Rig {
  asio::io_context io;
  nomvel::platform::ManualClock clock;
  std::shared_ptr<CountingKeySource> keys = std::make_shared<CountingKeySource>();
  // The turn's options point at this form, so the rig has to outlive every turn it starts.
  ScriptedWireForm form;
  std::vector<std::chrono::milliseconds> waits;
  // The end of the pending retry wait on the manual clock, empty when there is none. This is how
  // the wait callback tells drive that the turn is held up by the clock and not by the network.
  std::optional<ManualAsioClock::time_point> wake_at;
  std::vector<LeadStreamDelta> deltas;
  std::vector<std::chrono::steady_clock::time_point> delivered_at;

  Rig() {
    // The source is one static pointer, so only one rig may live at a time: a second would take
    // the clock over, and its destructor would leave the first with none.
    ManualAsioClock::source = &clock;
    form.list_items = true;
  }
  // The clock dies with the rig, so the static pointer to it must not stay behind.
  ~Rig() { ManualAsioClock::source = nullptr; }

  // The base URL and the parsed endpoint come from the same string and so cannot disagree. The key
  // source is shared with the rig, which lets a test read its counters after the turn.
  LeadProviderClient client(const StandInServer& server) {
    const std::string base = server.url("/v1");
    return {.price = std::nullopt,
            .base_url = base,
            .endpoint = parse_compatible_endpoint(base).value(),
            .keys = keys,
            .web_search_price = 0,
            .reasoning = false,
            .provider_number = 0,
            .key_handle = nullptr,
            .record_outcome = nullptr};
  }

  // A plain request that fits the loopback endpoint. The wire family has to be the endpoint's own:
  // a test below changes it and gets BadRequest before anything is sent.
  static LeadRequest request() {
    LeadRequest request;
    request.model = "m-1";
    request.wire_family = WireFamily::ChatCompletions;
    request.provider_kind = ProviderKind::Compatible;
    request.messages = {LeadUserMessage{{LeadText{"hello"}}}};
    return request;
  }

  // The wait callback captures the rig, and the form is passed by address, so the options are
  // usable only while the rig lives.
  LeadTurnOptions options(bool retry = true) {
    LeadTurnOptions options;
    options.retry = retry;
    options.form = &form;
    options.wait = [this](std::chrono::milliseconds delay) -> asio::awaitable<void> {
      // Recorded before the wait begins, so a wait that is cut short still shows up in the list.
      waits.push_back(delay);
      ManualTimer timer(co_await asio::this_coro::executor);
      timer.expires_after(delay);
      // Set before the coroutine suspends and cleared once the timer has fired; drive relies on
      // both to know when to move the clock and when a wait ended.
      wake_at = timer.expiry();
      co_await timer.async_wait(asio::use_awaitable);
      wake_at.reset();
    };
    return options;
  }

  // Both vectors grow together, so delivered_at[i] is the time at which deltas[i] was handed over.
  LeadStreamObserver observer() {
    return [this](LeadStreamDelta&& delta) {
      deltas.push_back(std::move(delta));
      delivered_at.push_back(std::chrono::steady_clock::now());
    };
  }

  void poll() {
    // An io_context that ran out of work is stopped, and a later poll would return without running
    // anything until it is restarted.
    io.restart();
    io.poll();
  }

  // Runs the io_context until `ready`, moving the manual clock to each retry wait's end.
  template <class Ready>
  void drive(Ready ready) {
    // Measured on the real clock, so a turn that hangs fails the test instead of looping forever.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the turn did not end";
      poll();
      // With no retry wait pending, the turn can only be waiting for bytes from other threads; the
      // short sleep keeps this loop from spinning meanwhile.
      if (!wake_at) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      // Copied, because the polls below may end the wait and clear wake_at.
      const auto end = *wake_at;
      // A 1,500 ms wait begun at 0 is first taken to 1,499 ms, where it must still be pending, and
      // then over the last millisecond. A wait of 0 or 1 ms skips this check, as there is no
      // earlier moment to stop at.
      if (ManualAsioClock::now() + 1ms < end) {
        clock.advance(end - 1ms - ManualAsioClock::now());
        // Several polls, so that a timer that fired too soon has the chance to resume the
        // coroutine and clear wake_at before the check.
        for (int i = 0; i < 5; ++i) poll();
        ASSERT_TRUE(wake_at) << "a retry wait ended early";
      }
      // The guard covers a wait whose end is already reached, such as one of 0 ms, where the clock
      // has nothing left to move.
      if (ManualAsioClock::now() < end) clock.advance(end - ManualAsioClock::now());
      poll();
    }
  }

  LeadTurnResult run(LeadProviderClient client, LeadRequest request, LeadTurnOptions options) {
    // The future is filled by handlers that run inside drive on this same thread. That is why
    // readiness is asked with a zero timeout: blocking on the future earlier would stop the very
    // polling it depends on.
    auto turn = asio::co_spawn(io, run_lead_turn(std::move(client), std::move(request), observer(), options),
                               asio::use_future);
    drive([&] { return turn.wait_for(0s) == std::future_status::ready; });
    return turn.get();
  }
  LeadTurnResult run(const StandInServer& server, bool retry = true) {
    return run(client(server), request(), options(retry));
  }

  // Every attempt fetches a key, so the time of the fetch tells when the attempt began. Attempts
  // count from 0, and the result is manual-clock time, in which only the retry waits pass.
  std::chrono::milliseconds asked_after_start(std::size_t attempt) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(keys->asked_at.at(attempt) - keys->asked_at.at(0));
  }
};

// Lists every authorization value in the order of the requests. A request without the field adds
// nothing and one with two adds both, so comparing the whole list catches either.
std::vector<std::string> authorizations(const StandInServer& server) {
  std::vector<std::string> seen;
  for (const auto& request : server.requests()) {
    for (const auto& value : request.values("authorization")) seen.push_back(value);
  }
  return seen;
}

// A transfer the turn let go is removed on the HTTP client's own thread, a moment later: waits (up to 5 s) until the
// loopback client has none left.
bool no_transfer_left() {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // The count belongs to the loopback client as a whole, not to one turn, so a transfer left
  // behind by an earlier turn would also keep this waiting.
  while (lead_http_client(true).value()->live_transfers() != 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A delay the server asks for replaces the usual 1 s and 3 s. A delay of 20 s is waited out, while
// one of 30 s ends the turn at once and is reported in the failure. A third 503 ends the turn, a
// 401 is not tried again, and an overload is tried again only as long as no text has gone out.
TEST(LeadTurnRetries, WhatIsSentAgainAndWhen) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    bool retry;
    std::optional<LeadModelFailure> failure;  // none: the turn answers
    std::vector<std::chrono::milliseconds> waits;
    int refusals;
    std::vector<std::string> delivered;
  };
  // The overload comes inside a stream that began with a success status, so the decision to try
  // again has to come from the event and not from the HTTP status.
  const Script overloaded_event = stream({BodyPiece(sse({R"({"error":"overloaded_error"})"}))});
  const Case cases[] = {
      {"a 429 asking 1.5 s", {failing(429, {{"retry-after-ms", "1500"}}), answered()}, true, std::nullopt, {1500ms},
       0, {"ok"}},
      {"a 429 asking 30 s", {failing(429, {{"retry-after", "30"}})}, true, LeadModelFailure{Kind::RateLimited, 30'000},
       {}, 0, {}},
      {"a 429 asking 20 s", {failing(429, {{"retry-after", "20"}}), answered()}, true, std::nullopt, {20'000ms}, 0,
       {"ok"}},
      {"a 429 asking until a past date",
       {failing(429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), answered()}, true, std::nullopt, {0ms}, 0,
       {"ok"}},
      {"three 503s", {failing(503), failing(503), failing(503)}, true, lead_failure(Kind::Overloaded),
       {1000ms, 3000ms}, 0, {}},
      {"a 401", {failing(401), answered()}, true, lead_failure(Kind::Unauthorized), {}, 1, {}},
      {"a 503 with retrying off", {failing(503), answered()}, false, lead_failure(Kind::Overloaded), {}, 0, {}},
      {"overloaded before any text", {overloaded_event, answered()}, true, std::nullopt, {1000ms}, 0, {"ok"}},
      {"overloaded after a text went out",
       {stream({BodyPiece(sse({R"({"text":"a"})"})), BodyPiece(sse({R"({"error":"overloaded_error"})"}), 50ms)}),
        answered()},
       true, lead_failure(Kind::Overloaded), {}, 0, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and rig for each case start the key numbers at sk-1 and the manual clock's
    // record afresh.
    StandInServer server(c.scripts);
    Rig rig;
    const auto result = rig.run(server, c.retry);
    if (c.failure) {
      ASSERT_FALSE(result);
      // Compares the whole failure and not just its kind, so the 30,000 ms of the refused long
      // delay are checked as well.
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
    }
    EXPECT_EQ(rig.waits, c.waits);
    EXPECT_EQ(rig.keys->refusals, c.refusals);
    EXPECT_EQ(texts_of(rig.deltas), c.delivered);
    // One request per attempt, each with the same body and a key fetched for it; each sent when its wait ended.
    const auto seen = server.requests();
    // Every wait is followed by exactly one more request: three 503s give two waits and three
    // requests.
    ASSERT_EQ(seen.size(), c.waits.size() + 1);
    std::vector<std::string> keys;
    std::chrono::milliseconds waited{0};
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "POST");
      EXPECT_EQ(seen[i].target, "/v1/chat/completions");
      EXPECT_EQ(seen[i].body, seen[0].body);
      keys.push_back("Bearer sk-" + std::to_string(i + 1));
      if (i > 0) waited += c.waits[i - 1];
      // The sum of the waits before the attempt. For three 503s the keys are asked for at 0, 1,000
      // and 4,000 ms; any other time would mean a key fetched before its wait ended or kept from
      // an earlier attempt.
      EXPECT_EQ(rig.asked_after_start(i), waited) << "attempt " << i;
    }
    EXPECT_EQ(authorizations(server), keys);
  }
}

TEST(LeadTurnRetries, TheRequestsHeadersInOrder) {
  StandInServer server(std::vector<Script>{answered()});
  Rig rig;
  ASSERT_TRUE(rig.run(server));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) {
    // Fields that the client adds on its own are passed over. The names are compared as sent, so
    // one in another letter case would be missing from the list and fail the test.
    if (name == "content-type" || name == "accept" || name == "accept-encoding" || name == "authorization") {
      names.push_back(name + ": " + value);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"content-type: application/json", "accept: text/event-stream",
                                             "accept-encoding: identity", "authorization: Bearer sk-1"}));
  // The names stand in alphabetical order because the JSON library keeps an object's members
  // sorted, which makes comparing the exact text possible.
  EXPECT_EQ(seen[0].body, R"({"max_tokens":0,"messages":[{"index":0,"items":["hello"],"role":"user"}],)"
                          R"("model":"m-1","system":""})");
}

TEST(LeadTurnRetries, AKeySourceThatHasNoKeyEndsTheTurnUnsent) {
  StandInServer server(std::vector<Script>{answered()});
  Rig rig;
  rig.keys->failure = lead_failure(Kind::MissingKey);
  const auto result = rig.run(server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::MissingKey);
  // The server has an answer ready, so an empty list shows that the turn ended before sending and
  // not that the server failed.
  EXPECT_TRUE(server.requests().empty());
}

TEST(LeadTurnRetries, OnlyTheFirst16KiBOfAnErrorBodyAreRead) {
  // The first 16,384 bytes are an error object and white space; what follows would spoil the JSON were it read.
  const std::string object = R"({"error":{"message":"Prompt is too long"}})";
  // Spaces after the object keep the JSON valid and bring the text to exactly the bound.
  std::string body = object + std::string(kMaxErrorBodyBytes - object.size(), ' ');
  // Fills up to 1 MiB: 16,384 bytes are there, 1,032,191 letters follow, and the closing brace is
  // the last byte.
  body += std::string((1u << 20) - body.size() - 1, 'x') + "}";
  // The first 10,000 bytes go out in small pieces and the rest in one, so the bound falls inside a
  // piece and the reader has to take only part of what it is given.
  std::vector<BodyPiece> pieces = nomvel::http::testing::pieces_of(body.substr(0, 10'000), 4'096);
  pieces.emplace_back(body.substr(10'000));
  Script script = failing(400);
  script.body = std::move(pieces);
  StandInServer server(std::vector<Script>{script});
  Rig rig;
  const auto result = rig.run(server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::ContextTooLong);
  // The counter-check: the same classifier given all the bytes finds another kind, so the result
  // above can only come from the shortened body.
  EXPECT_EQ(classify_error_body(400, body), Kind::BadRequest) << "the whole body is no JSON";
}

// The one script answers every round with a pause, so only the turn's own bound can end it. The
// bound is not a failure: the turn succeeds with OutputLimit and the four texts gathered so far.
TEST(LeadTurnRounds, APausedTurnGoesOnForAtMostFourRounds) {
  const Script paused = stream({BodyPiece(sse({R"({"text":"r"})", R"({"stop":"pause"})"}))});
  StandInServer server(std::vector<Script>{paused});
  Rig rig;
  const auto result = rig.run(server);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stop_reason, LeadStopReason::OutputLimit);
  EXPECT_EQ(result->items.size(), 4u);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t round = 0; round < seen.size(); ++round) {
    const auto body = nlohmann::json::parse(seen[round].body);
    // The person's message, then one continuation holding every item of the turn so far.
    nlohmann::json expected = nlohmann::json::array({{{"index", 0}, {"role", "user"}, {"items", {"hello"}}}});
    // Round 0 sends the user's message alone; round 3 adds one assistant message with three "r"
    // items, not three messages with one each.
    if (round > 0) {
      expected.push_back({{"index", 1}, {"role", "assistant"}, {"items", std::vector<std::string>(round, "r")}});
    }
    EXPECT_EQ(body["messages"], expected) << "round " << round;
  }
}

TEST(LeadTurnRounds, ProviderItemsCarryTheirOriginAndAForeignOneIsNotSentBack) {
  StandInServer server(std::vector<Script>{
      stream({BodyPiece(sse({R"({"item":{"reasoning":"r1"}})", R"({"text":"t"})", R"({"stop":true})"}))})});
  Rig rig;
  LeadRequest request = Rig::request();
  const auto item = [](nlohmann::json wrapped) { return LeadProviderItem{std::move(wrapped)}; };
  // The values 1 to 4 show which items are sent. 1 names another provider and is dropped; 2 has no
  // origin, 3 names this provider and 4 has an origin that is no string, and these three go out
  // unchanged. The plain text is sent in any case.
  request.messages.push_back(LeadAssistantMessage{{
      item({{"wire", "chat"}, {"value", 1}, {"origin", "openai"}}),
      item({{"wire", "chat"}, {"value", 2}}),
      item({{"wire", "chat"}, {"value", 3}, {"origin", "compatible"}}),
      item({{"wire", "chat"}, {"value", 4}, {"origin", 7}}),
      LeadText{"said"},
  }});
  const auto result = rig.run(rig.client(server), std::move(request), rig.options());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->items.size(), 2u);
  // A new item gets the origin of the provider that gave it, which is what a later request is
  // filtered by.
  EXPECT_EQ(std::get<LeadProviderItem>(result->items[0]).item,
            nlohmann::json({{"wire", "chat"}, {"value", {{"reasoning", "r1"}}}, {"origin", "compatible"}}));
  EXPECT_EQ(std::get<LeadText>(result->items[1]).text, "t");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto sent = nlohmann::json::parse(seen[0].body)["messages"][1]["items"];
  EXPECT_EQ(sent, nlohmann::json::parse(R"([{"value":2,"wire":"chat"},{"origin":"compatible","value":3,"wire":"chat"},)"
                                        R"({"origin":7,"value":4,"wire":"chat"},"said"])"));
}

TEST(LeadTurnRounds, RefusedBeforeAnythingIsSent) {
  StandInServer server(std::vector<Script>{answered()});
  // All cases share one server and one rig, so the two checks after the loop cover every case: no
  // request went out and no key was asked for.
  Rig rig;
  struct Case {
    const char* name;
    std::function<void(LeadRequest&)> change;
    Kind kind;
  };
  const Case cases[] = {
      {"another wire family", [](LeadRequest& r) { r.wire_family = WireFamily::OpenAiResponses; }, Kind::BadRequest},
      {"images without a fence",
       [](LeadRequest& r) { r.messages.push_back(LeadUserMessage{{LeadImage{"image/png", "\x89PNG"}}}); },
       Kind::BadRequest},
      {"images in a replayed provider item without a fence",
       [](LeadRequest& r) {
         // The image is buried in the value of a provider item, so looking for images among the
         // message's own items would not be enough.
         r.messages.push_back(LeadAssistantMessage{{LeadProviderItem{{{"wire", "chat"}, {"value", {{"type", "image"}}}}}}});
       },
       Kind::BadRequest},
      {"a fence that refuses its probe",
       [&](LeadRequest& r) {
         auto fence = std::make_shared<TestFence>(rig.io);
         // Set directly instead of through close(), as nothing is waiting on this fence yet.
         fence->open = false;
         r.image_fence = fence;
       },
       Kind::Cancelled},
  };
  for (const Case& c : cases) {
    LeadRequest request = Rig::request();
    c.change(request);
    const auto result = rig.run(rig.client(server), std::move(request), rig.options());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(rig.keys->asked_at.size(), 0u);
}

TEST(LeadTurnFence, AFenceThatClosesWhileStreamDataWaitsWins) {
  StandInServer server(std::vector<Script>{stream({BodyPiece(sse({R"({"text":"a"})"})),
                                                   BodyPiece(sse({R"({"text":"b"})"}), 100ms),
                                                   BodyPiece(sse({R"({"stop":true})", "[DONE]"}), 3'000ms)})});
  Rig rig;
  LeadRequest request = Rig::request();
  auto fence = std::make_shared<TestFence>(rig.io);
  request.image_fence = fence;
  auto turn = asio::co_spawn(rig.io, run_lead_turn(rig.client(server), std::move(request), rig.observer(),
                                                   rig.options()),
                             asio::use_future);
  // Returns as soon as "a" was handed over, which leaves the turn suspended in the middle of the
  // stream with no one polling it.
  rig.drive([&] { return !rig.deltas.empty(); });
  // The second chunk arrives while nothing runs the turn; the fence closes before the turn sees it.
  std::this_thread::sleep_for(400ms);
  fence->close();
  rig.drive([&] { return turn.wait_for(0s) == std::future_status::ready; });
  const auto result = turn.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  // "b" came 100 ms after "a", well within the sleep above, and still must not be handed over once
  // the fence has closed.
  EXPECT_EQ(texts_of(rig.deltas), std::vector<std::string>{"a"});
  EXPECT_TRUE(no_transfer_left());
}

TEST(LeadTurnFence, AFenceThatClosesDuringARetryWaitEndsTheTurn) {
  StandInServer server(std::vector<Script>{failing(503), answered()});
  Rig rig;
  LeadRequest request = Rig::request();
  auto fence = std::make_shared<TestFence>(rig.io);
  request.image_fence = fence;
  // The same kind of image that is refused without a fence is accepted here because the request
  // carries one.
  request.messages.push_back(LeadUserMessage{{LeadImage{"image/png", "\x89PNG"}}});
  auto turn = asio::co_spawn(rig.io, run_lead_turn(rig.client(server), std::move(request), rig.observer(),
                                                   rig.options()),
                             asio::use_future);
  // Polls by hand, because drive would move the manual clock to the end of the wait and let the
  // second attempt start.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!rig.wake_at && std::chrono::steady_clock::now() < give_up) rig.poll();
  ASSERT_TRUE(rig.wake_at);
  fence->close();
  // The manual clock stands still in these polls, so the retry wait cannot run out and only the
  // closing can end the turn.
  for (int i = 0; i < 20 && turn.wait_for(0s) != std::future_status::ready; ++i) rig.poll();
  ASSERT_EQ(turn.wait_for(0s), std::future_status::ready) << "the turn waited on past the closing";
  const auto result = turn.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  // The second script would have answered; that it was not asked for shows that no further attempt
  // was made.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LeadTurnDeltas, HandedOverChunkByChunkAndOnlyWhatWasRead) {
  struct Case {
    const char* name;
    std::vector<BodyPiece> pieces;
    // Handed to the scripted form. Where the stream finishes properly it comes out as the last
    // text, and where finishing fails it does not come out at all.
    std::string finish_text;
    std::optional<Kind> failure;
    std::vector<std::string> delivered;
  };
  // The chunk is the unit: one bad event or one byte that is not UTF-8 withholds the good text
  // before it in the same chunk. In the two cases about finishing, the last event has no blank
  // line after it, so it is complete only when the body ends, and "c" waits for the finish to
  // succeed. In the last case "late" shares its chunk with the end mark and is delivered, while
  // "later" comes in the next chunk and is not.
  const Case cases[] = {
      {"the failing chunk's deltas are withheld",
       {BodyPiece(sse({R"({"text":"a"})"})), BodyPiece(sse({R"({"text":"b"})", R"({"fail":true})"}), 50ms)},
       "",
       Kind::Protocol,
       {"a"}},
      {"a chunk that does not frame is withheld",
       {BodyPiece(sse({R"({"text":"a"})"})), BodyPiece(sse({R"({"text":"b"})"}) + "data: \xff\n\n", 50ms)},
       "",
       Kind::Protocol,
       {"a"}},
      {"the final events go out once the stream finished",
       {BodyPiece(sse({R"({"text":"a"})"})), BodyPiece(R"(data: {"text":"c","stop":true})", 50ms)},
       "f",
       std::nullopt,
       {"a", "c", "f"}},
      {"and not when it failed to",
       {BodyPiece(sse({R"({"text":"a"})"})), BodyPiece(R"(data: {"text":"c"})", 50ms)},
       "f",
       Kind::Protocol,
       {"a"}},
      {"nothing after the end is read",
       {BodyPiece(sse({R"({"text":"a"})", R"({"stop":true})", "[DONE]", R"({"text":"late"})"})),
        BodyPiece(sse({R"({"text":"later"})"}), 50ms)},
       "",
       std::nullopt,
       {"a", "late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer server(std::vector<Script>{stream(c.pieces)});
    Rig rig;
    rig.form.finish_text = c.finish_text;
    const auto result = rig.run(server);
    EXPECT_EQ(result.has_value(), !c.failure);
    // The result is tested again because the EXPECT above does not stop the test, and error() may
    // not be called on a success.
    if (c.failure && !result) EXPECT_EQ(result.error().kind, *c.failure);
    EXPECT_EQ(texts_of(rig.deltas), c.delivered);
    EXPECT_EQ(server.requests().size(), 1u) << "a round that delivered is not sent again";
  }

  // Each chunk's deltas reach the observer while the stand-in still holds back the next.
  StandInServer server(std::vector<Script>{stream({BodyPiece(sse({R"({"text":"a"})"})),
                                                   BodyPiece(sse({R"({"text":"b"})"}), 400ms),
                                                   BodyPiece(sse({R"({"stop":true})"}), 400ms)})});
  Rig rig;
  ASSERT_TRUE(rig.run(server));
  ASSERT_EQ(texts_of(rig.deltas), (std::vector<std::string>{"a", "b"}));
  EXPECT_GE(rig.delivered_at[1] - rig.delivered_at[0], 300ms);
}

// What a turn on the built forms gave, as the transcripts' outcome files write a stream's answer.
nlohmann::json turn_json(const LeadTurnSuccess& turn, const std::vector<LeadStreamDelta>& deltas) {
  using namespace stream_transcripts;
  nlohmann::json items = nlohmann::json::array();
  for (const LeadAnswerItem& item : turn.items) items.push_back(item_json(item));
  nlohmann::json written = {{"items", std::move(items)}, {"stop", stop_name(turn.stop_reason)}};
  const LeadTurnUsage& usage = turn.usage;
  // Counts that are all zero are left out entirely, so an outcome has "usage" only if the stream
  // reported some.
  if (usage.input_tokens != 0 || usage.cached_input_tokens != 0 || usage.output_tokens != 0 ||
      usage.reasoning_tokens != 0) {
    written["usage"] = {usage.input_tokens, usage.cached_input_tokens, usage.output_tokens, usage.reasoning_tokens};
  }
  // An unknown cost is left out, while a cost of 0 is written; the local endpoint relies on the
  // difference.
  if (turn.cost) written["cost"] = *turn.cost;
  if (usage.cache_write_tokens != 0) written["cache_write"] = usage.cache_write_tokens;
  written["deltas"] = deltas_json(deltas);
  return written;
}

// Each wire form end to end on its built reader and writer: the provider's host over TLS (routed to the stand-in),
// or a compatible endpoint over plain HTTP on loopback, serving a recorded transcript as the raw event stream in
// pieces that cut its lines anywhere. The request's URL, header fields in order and body are what the provider is
// sent, and the turn's answer is the transcript's outcome.
TEST(LeadTurnEndToEnd, EachWireFormOnItsTranscript) {
  struct Case {
    ProviderKind kind;
    std::string model;
    // One tool is added for each entry, with this strictness. Two rows for the same provider show
    // why it matters: with both tools strict the path begins with /beta, with one of them not
    // strict it does not.
    std::vector<bool> strict_tools;
    // The stem of two files: the .sse file holds the streams and the .json file their outcomes,
    // and the transcript's name is the key in both.
    std::string transcripts;
    std::string transcript;
    std::string target;
    std::vector<std::string> fields;
  };
  const std::vector<std::string> stream_fields = {"content-type: application/json", "accept: text/event-stream",
                                                  "accept-encoding: identity"};
  // Puts a provider's own fields after the common three; the position counts, because the lists
  // are compared in order.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = stream_fields;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {ProviderKind::OpenAi, "gpt-x", {}, "responses", "search then cited message", "/v1/responses",
       with({"authorization: Bearer sk-1"})},
      {ProviderKind::Anthropic, "claude-x", {}, "messages", "thinking and a tool call", "/v1/messages",
       with({"anthropic-version: 2023-06-01", "x-api-key: sk-1"})},
      {ProviderKind::Google, "gemini-2.5-pro", {}, "gemini", "text call text with a signature",
       "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", with({"x-goog-api-key: sk-1"})},
      {ProviderKind::DeepSeek, "deepseek-chat", {true, true}, "chat_completions",
       "reasoning text and an assembled call", "/beta/chat/completions", with({"authorization: Bearer sk-1"})},
      {ProviderKind::DeepSeek, "deepseek-chat", {true, false}, "chat_completions", "length", "/chat/completions",
       with({"authorization: Bearer sk-1"})},
      {ProviderKind::OpenRouter, "any/model", {true}, "chat_completions", "fragments without index",
       "/api/v1/chat/completions", with({"authorization: Bearer sk-1", "x-title: Nomvel"})},
      {ProviderKind::Compatible, "local-model", {}, "chat_completions", "content parts with thinking",
       "/v1/chat/completions", with({"authorization: Bearer sk-1"})},
  };
  std::vector<std::string> hosts;
  for (const Case& c : cases) {
    // The compatible case runs over plain HTTP and needs no certificate. A provider with two rows
    // puts its host in the list twice.
    if (c.kind != ProviderKind::Compatible) hosts.emplace_back(provider_base_url(c.kind).value().base.host());
  }
  static const auto certificates = nomvel::http::testing::make_test_certificates(hosts);
  ASSERT_TRUE(certificates);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(provider_id_text(c.kind)) + " " + c.target + ": " + c.transcript);
    const std::string text = stream_transcripts::read_transcript_texts(c.transcripts + ".sse").at(c.transcript);
    nlohmann::json expected = stream_transcripts::read_outcomes(c.transcripts + ".json").at(c.transcript);
    const auto answer = [&](const nomvel::http::testing::SeenRequest&) {
      return stream(nomvel::http::testing::pieces_of(text, 61));
    };
    const bool local = c.kind == ProviderKind::Compatible;
    const auto server = local ? std::make_unique<StandInServer>(answer)
                              : std::make_unique<StandInServer>(answer, *certificates);
    if (!local) {
      nomvel::http::testing::route_to_stand_in(*lead_http_client(false).value(), *server, hosts,
                                               certificates->ca_pem);
    }
    Rig rig;
    const auto endpoint = local ? parse_compatible_endpoint(server->url("/v1")) : provider_base_url(c.kind);
    ASSERT_TRUE(endpoint);
    LeadRequest request = Rig::request();
    request.model = c.model;
    request.wire_family = endpoint->family;
    request.provider_kind = c.kind;
    request.max_output_tokens = 1024;
    for (const bool strict : c.strict_tools) {
      request.tools.push_back({"tool" + std::to_string(request.tools.size()), "Looks a thing up.",
                               nlohmann::json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"),
                               strict});
    }
    // Written from the same request before it is moved into the turn, so the body that arrives can
    // be compared byte for byte.
    const auto body = write_lead_request_body(*endpoint, request);
    ASSERT_TRUE(body);
    const LeadProviderClient client{.price = std::nullopt,
                                    .base_url = std::string(endpoint->base.href()),
                                    .endpoint = *endpoint,
                                    .keys = rig.keys,
                                    .web_search_price = 0,
                                    .reasoning = false,
                                    .provider_number = 0,
                                    .key_handle = nullptr,
                                    .record_outcome = nullptr};
    LeadTurnOptions options = rig.options();
    // Without a form of the test's own, the turn uses the built reader and writer of the
    // endpoint's wire family.
    options.form = nullptr;
    const auto result = rig.run(client, std::move(request), options);
    ASSERT_TRUE(result) << static_cast<int>(result.error().kind);

    // The turn reports searches only through their price, stamps its provider items with their origin, and a local
    // endpoint without prices costs nothing.
    expected.erase("web_searches");
    for (auto& item : expected["items"]) {
      if (item.contains("provider")) item["provider"]["origin"] = provider_id_text(c.kind);
    }
    if (local) expected["cost"] = 0;
    EXPECT_EQ(turn_json(*result, rig.deltas), expected);

    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, *body);
    std::vector<std::string> fields;
    for (const auto& [name, value] : seen[0].headers) {
      const std::string lower = nomvel::core::utf8::ascii_lower(name);
      // These are left out because they depend on the connection or on the body's length; the user
      // agent is checked separately below. The lower-case name serves this test alone, and the
      // list keeps the name as it was sent.
      if (lower == "host" || lower == "user-agent" || lower == "content-length" || lower == "expect") continue;
      fields.push_back(name + ": " + value);
    }
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(seen[0].values("user-agent"), std::vector<std::string>{"Nomvel/1 (lead)"});
  }
}

// A stream that breaks off, or that passes the byte bound, read by the built chat-completions reader: what its
// chunks handed over stays given, the round is not sent again, and the transfer is gone.
TEST(LeadTurnEndToEnd, ACutOrOverlongStreamKeepsWhatWentOut) {
  const auto events = stream_transcripts::transcript_events(
      stream_transcripts::read_transcript_texts("chat_completions.sse").at("reasoning text and an assembled call"));
  std::vector<BodyPiece> pieces;
  // The delay keeps the events apart, so that each arrives as a chunk of its own and the number of
  // chunks read is known.
  for (const SseEvent& event : events) pieces.emplace_back("data: " + event.data + "\n\n", 50ms);
  const std::size_t two_chunks = pieces[0].bytes.size() + pieces[1].bytes.size();

  Script cut = stream(pieces);
  // The connection breaks exactly after the second event, so no half-read event plays a part in
  // the failure.
  cut.cut_after = two_chunks;
  // The first two chunks, then comment lines up to the bound exactly, then the one line feed past it.
  std::vector<BodyPiece> overlong(pieces.begin(), pieces.begin() + 2);
  // A colon, 1,048,574 letters and a line feed make exactly 1 MiB. A line that begins with a colon
  // is a comment in an event stream and gives no event, so it counts towards the bound and nothing
  // else.
  const std::string mebibyte = ":" + std::string((1u << 20) - 2, 'c') + "\n";
  for (int i = 0; i < 47; ++i) overlong.emplace_back(mebibyte);
  // Fills the 48th MiB: the two events, 47 full lines and this shorter one add up to exactly 48
  // MiB, so the single line feed after it is the first byte too many.
  overlong.emplace_back(":" + std::string((1u << 20) - two_chunks - 2, 'c') + "\n");
  overlong.emplace_back("\n");

  const struct {
    const char* name;
    Script script;
    Kind kind;
  } cases[] = {{"cut after two chunks", cut, Kind::Network},
               {"one byte past 48 MiB", stream(overlong), Kind::Protocol}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer server(std::vector<Script>{c.script});
    Rig rig;
    LeadTurnOptions options = rig.options();
    options.form = nullptr;
    const auto result = rig.run(rig.client(server), Rig::request(), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(stream_transcripts::deltas_json(rig.deltas), nlohmann::json::parse(R"([{"text":"Hel"}])"));
    EXPECT_EQ(server.requests().size(), 1u);
    // Retrying is on in these options; no wait was asked for because text had already gone out.
    EXPECT_TRUE(rig.waits.empty());
    EXPECT_TRUE(no_transfer_left());
  }
}

TEST(LeadTurnDrop, DroppingTheTurnMidStreamEndsTheTransferAndLetsTheKeyGo) {
  Script stalled = stream({BodyPiece(sse({R"({"text":"a"})"}))});
  // The server sends the whole first event and then holds the connection open, so the turn cannot
  // end by itself.
  stalled.stall_after = stalled.body[0].bytes.size();
  StandInServer server(std::vector<Script>{stalled});
  Rig rig;
  asio::cancellation_signal drop;
  std::atomic<bool> ended{false};
  // The slot ties the signal to the coroutine, and the handler sets the flag once the turn has
  // unwound. Signal and flag are locals that the handler and slot refer to, so the test waits for
  // the flag before it returns.
  asio::co_spawn(rig.io, run_lead_turn(rig.client(server), Rig::request(), rig.observer(), rig.options()),
                 asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr, LeadTurnResult) { ended = true; }));
  rig.drive([&] { return !rig.deltas.empty(); });
  auto* http_client = lead_http_client(true).value();
  // Shows that the transfer really was running before the drop; without this the later check for
  // none left could pass on a turn that had already ended.
  EXPECT_EQ(http_client->live_transfers(), 1u);
  drop.emit(asio::cancellation_type::terminal);
  rig.drive([&] { return ended.load(); });
  EXPECT_TRUE(no_transfer_left());
  EXPECT_TRUE(rig.keys->last.expired()) << "the key's last holder let it go, and its text was wiped";
  EXPECT_TRUE(server.wait_closed(1, 5s));
}

#ifdef FREED_SECRET_SPY
// The blocks the turn's own thread frees: the stand-in reads the key on its thread, and the HTTP client's transfer
// copies are its own to wipe, so the process-wide spy would see theirs too.
namespace turn_thread_spy {
// Only frees on this thread are looked at. A default-made id equals that of no running thread and
// so turns the watching off.
std::atomic<std::thread::id> watched;
std::atomic<int> frees{0};
std::atomic<int> leaks{0};
// Does nothing, but the hooks are installed as a pair.
void on_malloc(const volatile void*, std::size_t) {}
// Runs before the block is given back, so its bytes can still be read. It looks at them through a
// string_view and atomics and does not allocate, which would call back into the hooks.
void on_free(const volatile void* block) {
  if (block == nullptr || std::this_thread::get_id() != watched.load()) return;
  const void* start = const_cast<const void*>(block);
  const std::string_view bytes(static_cast<const char*>(start), __sanitizer_get_allocated_size(start));
  ++frees;
  if (bytes.find(freed_secret_spy::kPassword) != std::string_view::npos) ++leaks;
}
}  // namespace turn_thread_spy
#endif

TEST(LeadTurnDrop, NoCopyOfTheKeyIsFreedUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the spy sees freed blocks in address-sanitizer builds only";
#else
  // Installed once per process and left in place; setting and clearing the watched thread is what
  // limits them to this test.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(turn_thread_spy::on_malloc, turn_thread_spy::on_free) != 0;
  ASSERT_TRUE(installed);
  Script stalled = stream({BodyPiece(sse({R"({"text":"a"})"}))});
  stalled.stall_after = stalled.body[0].bytes.size();
  // The 503 makes the turn fetch a second key, so both the key of a finished attempt and the key
  // of a dropped one are covered.
  StandInServer server(std::vector<Script>{failing(503), stalled});
  Rig rig;
  rig.keys->secret = true;
  // The counters are cleared before the watching starts, and the rig and server are already built,
  // so their setup is not counted.
  turn_thread_spy::frees = 0;
  turn_thread_spy::leaks = 0;
  turn_thread_spy::watched = std::this_thread::get_id();
  {
    asio::cancellation_signal drop;
    std::atomic<bool> ended{false};
    asio::co_spawn(rig.io, run_lead_turn(rig.client(server), Rig::request(), rig.observer(), rig.options()),
                   asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr, LeadTurnResult) { ended = true; }));
    rig.drive([&] { return !rig.deltas.empty(); });
    drop.emit(asio::cancellation_type::terminal);
    rig.drive([&] { return ended.load(); });
  }
  // Comes after the inner block, so what is freed when the signal goes out of scope is still
  // looked at, while the checks and the rig's end are not.
  turn_thread_spy::watched = std::thread::id();
  EXPECT_EQ(rig.keys->asked_at.size(), 2u);
  // Shows that the hook saw any frees at all; otherwise a count of no leaks would mean nothing.
  EXPECT_GT(turn_thread_spy::frees.load(), 0);
  EXPECT_EQ(turn_thread_spy::leaks.load(), 0);
#endif
}

TEST(LeadTurnCost, Table) {
  using Price = nomvel::core::work::model::WorkModelPrice;
  struct Case {
    const char* name;
    ProviderKind kind;
    // Parsed for a compatible endpoint only; the other kinds take their provider's own base URL,
    // which is why many rows leave it empty.
    std::string base;
    std::optional<Price> price;
    std::uint64_t search_price;
    std::vector<LeadTurnAnswer> rounds;
    // Empty means that the cost is not known, which is something else than a cost of 0.
    std::optional<std::uint64_t> cost;
  };
  // The cached and cache-written counts are parts of the input, not additions to it: 1,000 in with
  // 100 cached and 200 written leaves 700 at the full price.
  const auto round = [](std::uint64_t input, std::uint64_t cached, std::uint64_t cache_write, std::uint64_t output,
                        std::uint32_t searches, std::optional<std::uint64_t> cost) {
    LeadTurnAnswer answer;
    answer.usage = {input, cached, output, 0};
    answer.cache_write_tokens = cache_write;
    answer.web_searches = searches;
    answer.cost = cost;
    return answer;
  };
  // In micro-USD for a million tokens: 3,000,000 comes to 3 micro-USD for each input token, with
  // 0.3 for a cached one and 15 for output.
  const Price price{3'000'000, 300'000, 15'000'000};
  const std::uint64_t max = UINT64_MAX;
  // A cost given by the provider stands in place of the computed one: 777 takes no search price on
  // top. Several rounds add up only if each has its cost. A fraction is rounded up once at the
  // end, so 1.25 becomes 2. Where 80 cached and 50 written exceed the 100 sent, the plain share is
  // 0 and not negative. A product or sum that does not fit gives no cost instead of a wrapped one.
  const Case cases[] = {
      {"local compatible without prices", ProviderKind::Compatible, "https://10.0.0.5/v1", std::nullopt, 0,
       {round(1000, 0, 0, 10, 0, std::nullopt)}, 0},
      {"local compatible at zero prices", ProviderKind::Compatible, "https://10.0.0.5/v1", Price{0, 0, 0}, 50,
       {round(1000, 0, 0, 10, 3, 99)}, 0},
      {"local compatible with a price", ProviderKind::Compatible, "http://localhost:8080/v1", Price{1'000'000, 0, 0},
       0, {round(5, 0, 0, 0, 0, std::nullopt)}, 5},
      {"public compatible without prices", ProviderKind::Compatible, "https://llm.example.com/v1", std::nullopt, 0,
       {round(1000, 0, 0, 10, 0, std::nullopt)}, std::nullopt},
      {"the provider's own cost", ProviderKind::OpenRouter, "https://openrouter.ai/api/v1", price, 10'000,
       {round(1000, 0, 0, 10, 1, 777)}, 777},
      {"two rounds' costs add", ProviderKind::OpenRouter, "", std::nullopt, 0,
       {round(1, 0, 0, 1, 0, 5), round(1, 0, 0, 1, 0, 7)}, 12},
      {"a round without its cost", ProviderKind::OpenRouter, "", std::nullopt, 0,
       {round(1, 0, 0, 1, 0, 5), round(1, 0, 0, 1, 0, std::nullopt)}, std::nullopt},
      {"a first round without its cost", ProviderKind::OpenRouter, "", std::nullopt, 0,
       {round(1, 0, 0, 1, 0, std::nullopt), round(1, 0, 0, 1, 0, 7)}, std::nullopt},
      // 700 × 3 + 100 × 0.3 + 200 × 3 × 5/4 + 50 × 15 micro-USD per token, and two searches.
      {"tokens at their prices", ProviderKind::Anthropic, "https://api.anthropic.com/v1", price, 10'000,
       {round(1000, 100, 200, 50, 2, std::nullopt)}, 3'630 + 20'000},
      {"rounded up", ProviderKind::OpenAi, "", Price{1, 1, 1}, 0, {round(1, 0, 0, 0, 0, std::nullopt)}, 1},
      {"a quarter of a cache write", ProviderKind::Anthropic, "", Price{1, 0, 0}, 0,
       {round(1'000'000, 0, 1'000'000, 0, 0, std::nullopt)}, 2},
      // 50 written tokens at 5/4 of a micro-USD each: 62.5, rounded up.
      {"more cached and written than sent", ProviderKind::Anthropic, "", Price{1'000'000, 0, 0}, 0,
       {round(100, 80, 50, 0, 0, std::nullopt)}, 63},
      {"beyond 64 bits", ProviderKind::OpenAi, "", Price{0, 0, max}, 0, {round(0, 0, 0, max, 0, std::nullopt)},
       std::nullopt},
      {"beyond 128 bits", ProviderKind::OpenAi, "", Price{max, 0, max}, 0, {round(max, 0, 0, max, 0, std::nullopt)},
       std::nullopt},
      {"a cache write beyond 128 bits", ProviderKind::Anthropic, "", Price{max, 0, 0}, 0,
       {round(max, 0, max, 0, 0, std::nullopt)}, std::nullopt},
      {"searches beyond 64 bits", ProviderKind::OpenAi, "", Price{0, 0, 0}, max,
       {round(0, 0, 0, 0, 2, std::nullopt)}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto endpoint = c.kind == ProviderKind::Compatible ? parse_compatible_endpoint(c.base) : provider_base_url(c.kind);
    ASSERT_TRUE(endpoint) << c.name;
    const LeadProviderClient client{.price = c.price,
                                    .base_url = c.base,
                                    .endpoint = *endpoint,
                                    .keys = nullptr,
                                    .web_search_price = c.search_price,
                                    .reasoning = false,
                                    .provider_number = 0,
                                    .key_handle = nullptr,
                                    .record_outcome = nullptr};
    LeadTurnTotals totals;
    // Copies each round, since the table is const and the call takes the answer by move.
    for (LeadTurnAnswer answer : c.rounds) add_round_usage(totals, std::move(answer));
    EXPECT_EQ(lead_turn_cost(client, totals), c.cost) << c.name;
  }
}

// The input count and the number of searches start one below their limits, so the second round
// would wrap them. They stop at the limit of their own type, 64 and 32 bits, while the small
// counts simply double.
TEST(LeadTurnCost, RoundsAddUpSaturatingAndTheLastStopHolds) {
  LeadTurnTotals totals;
  LeadTurnAnswer first;
  first.usage = {UINT64_MAX - 1, 2, 3, 4};
  first.cache_write_tokens = 5;
  first.web_searches = UINT32_MAX - 1;
  first.items = {LeadText{"a"}};
  first.stop_reason = LeadStopReason::PauseTurn;
  // Copied before the first answer is moved away below, so both rounds carry the same counts and
  // differ only in text and stop reason.
  LeadTurnAnswer second = first;
  second.items = {LeadText{"b"}};
  second.stop_reason = LeadStopReason::ToolUse;
  add_round_usage(totals, std::move(first));
  add_round_usage(totals, std::move(second));
  EXPECT_EQ(totals.input_tokens, UINT64_MAX);
  EXPECT_EQ(totals.cached_input_tokens, 4u);
  EXPECT_EQ(totals.output_tokens, 6u);
  EXPECT_EQ(totals.reasoning_tokens, 8u);
  EXPECT_EQ(totals.cache_write_tokens, 10u);
  EXPECT_EQ(totals.web_searches, UINT32_MAX);
  EXPECT_EQ(totals.items, (std::vector<LeadAnswerItem>{LeadText{"a"}, LeadText{"b"}}));
  EXPECT_EQ(totals.stop_reason, LeadStopReason::ToolUse);
}

}  // namespace lead_client_test
