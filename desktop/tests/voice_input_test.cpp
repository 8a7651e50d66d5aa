// Voice input as the program installs it, from `voice_start` to the take's text: a scripted packet source stands in
// for the microphone, the loopback stand-in answers as the provider over TLS, and the events are the scripts the
// web view "main" would run.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/voice_platform.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/voice/capture.hpp"
#include "real_store.hpp"

namespace voice_input_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using voice_ipc::VoiceEngineV1;
namespace transport = agentic::provider_transport;

// A loud tone in packets of 20 ms, then nothing more to read.
class TonePackets final : public voice::PacketSource {
 public:
  // `packets` sets how long the tone lasts: 50 packets of 20 ms make one second.
  explicit TonePackets(int packets) : left_(packets) {}
  std::optional<voice::CaptureFault> open() override { return std::nullopt; }
  // Once `left_` reaches zero, a default Packet is returned and `into` is left as it was, so
  // running out is neither a fault nor an end of the take.
  Packet next(std::vector<float>& into) override {
    if (left_ == 0) return Packet{};
    --left_;
    // 320 samples for 20 ms means 16,000 samples a second.
    into.resize(320);
    // The phase starts again at zero in each packet. The peak is 0.5 and the step 0.2 radians a
    // sample, about 509 Hz at 16,000 samples a second.
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = 0.5F * std::sin(0.2F * static_cast<float>(i));
    return Packet{Packet::Kind::Ready, into.size(), false};
  }
  void close() override {}

 private:
  int left_;
};

class FixedKey final : public transport::LeadKeySource {
 public:
  // Completes without suspending and hands out a new shared secret on each call.
  asio::awaitable<std::expected<transport::SharedProviderKey, transport::LeadModelFailure>> key() override {
    co_return std::make_shared<const platform::SecretText>(platform::SecretText::copy_of("sk-voice"));
  }
  void refused() override { ++refusals; }
  // Atomic because the test thread reads it while `runtime_thread` may still be running the take.
  std::atomic<int> refusals{0};
};

// The scripts sent to "main", kept for the test to wait on.
struct MainScripts {
  // Guards `scripts`, which the runner fills from whichever thread sends an event while the test
  // thread searches it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> scripts;
  // The predicate is checked before sleeping, so a script that came earlier is found too. Nothing
  // is consumed: waiting for a phase that an earlier take already reported returns at once. After
  // 20 seconds without a match the answer is false.
  bool wait_for(std::string_view part) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] {
      return std::ranges::any_of(scripts, [&](const std::string& s) { return s.find(part) != std::string::npos; });
    });
  }
  // Counts the scripts containing `part`, not its occurrences, and does not wait. Call it after
  // `wait_for` has seen the script that ends the take, or later ones are missed.
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(scripts, [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }
};

const std::vector<std::string> kVoiceHosts = {"api.openai.com", "api.groq.com"};

http::testing::Script provider_answer(int status, std::string body) {
  http::testing::Script script;
  script.status = status;
  script.reason = status == 200 ? "OK" : "Failed";
  script.headers = {{"content-type", "application/json"}};
  script.body = {http::testing::BodyPiece(std::move(body))};
  return script;
}

class VoiceInput : public ::testing::Test {
 protected:
  // Each test calls this once, before `call`, to choose the sound, the engines with a key and the
  // provider's answer. The policy and the store are put into the host's state before the voice
  // input is installed there.
  void install(int packets, std::vector<VoiceEngineV1> keyed, http::testing::Script answer) {
    // The handler holds its own copy of `answer` and gives it to every request, whatever its
    // target.
    server.emplace([answer](const http::testing::SeenRequest&) { return answer; }, certificates);
    client = http::HttpClient::create(http::process_http_executor(), http::ClientOptions{});
    http::testing::route_to_stand_in(*client, *server, kVoiceHosts, certificates.ca_pem);
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::static_pointer_cast<app::AppStorePort>(store.port()));
    VoiceInputParts parts;
    // The captures here copy the shared pointers, so the functions do not depend on the fixture's
    // `this`.
    parts.scripts = [runner = runner] { return runner; };
    parts.store = [port = store.port()] { return std::static_pointer_cast<app::AppStorePort>(port); };
    // Each call makes a new source with the full number of packets, so a second take does not find
    // the first one's used up.
    parts.source = [packets] { return std::make_unique<TonePackets>(packets); };
    parts.keyed_engines = [keyed] { return keyed; };
    parts.keys = [key = key](VoiceEngineV1) { return std::static_pointer_cast<transport::LeadKeySource>(key); };
    // A plain pointer that owns nothing. The fixture keeps the client, and `host`, declared after
    // it, is destroyed first.
    parts.client = client.get();
    parts.runtime = runtime.get_executor();
    install_voice_input(host.state(), std::move(parts));
  }
  // Sends one command and returns its JSON answer, running `io` on the test thread meanwhile. It
  // gives up after 2000 rounds of 5 ms, about ten seconds of waiting, and then returns an empty
  // string.
  std::string call(std::string_view label, std::string_view command, const std::string& body) {
    // Counted before the invoke, so a command answered inside it ends the loop before its first
    // round.
    const std::size_t before = host.answers().size();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, platform::host::json_body(body));
    for (int i = 0; i < 2000 && host.answers().size() == before; ++i) {
      // An io_context that ran out of work counts as stopped, and `run_for` would return at once
      // without this restart.
      io.restart();
      io.run_for(5ms);
    }
    // Ends the capture, which GoogleTest requires before the next `call` can begin another one.
    static_cast<void>(::testing::internal::GetCapturedStderr());
    return host.answers().size() > before ? host.last()->json : std::string();
  }
  // The thread must be joined here, as destroying a joinable std::thread terminates the program.
  // `stop` makes `run` return even with work pending, and the members are destroyed only after the
  // body, when that thread is gone.
  ~VoiceInput() override {
    guard.reset();
    runtime.stop();
    runtime_thread.join();
  }

  std::shared_ptr<MainScripts> main = std::make_shared<MainScripts>();
  std::shared_ptr<WebviewScriptRunner> runner = std::make_shared<WebviewScriptRunner>(
      WebviewScriptRunner{[main = main](std::string_view label, std::string script) {
        if (label != "main") return false;
        std::lock_guard lock(main->mutex);
        main->scripts.push_back(std::move(script));
        main->changed.notify_all();
        return true;
      }});
  std::shared_ptr<FixedKey> key = std::make_shared<FixedKey>();
  http::testing::TestCertificates certificates = *http::testing::make_test_certificates(kVoiceHosts);
  std::optional<http::testing::StandInServer> server;
  std::unique_ptr<http::HttpClient> client;
  platform::ManualClock clock;
  real_store::RealStore store{"nomvel-voice-input", clock};
  asio::io_context io;
  asio::io_context runtime;
  // Keeps `runtime.run()` from returning while nothing is queued. It is declared before the thread
  // so that it already holds when the thread starts.
  asio::executor_work_guard<asio::io_context::executor_type> guard{runtime.get_executor()};
  std::thread runtime_thread{[this] { runtime.run(); }};
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  // The asynchronous commands as futures on `io`, the others answered in the invoke.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    // These answer only while `call` runs `io`, whereas the take itself goes on by itself on
    // `runtime_thread`.
    if (const auto body = command_future_body(invoke.command)) return future_invokes::spawn_invoke(io, invoke, body);
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

TEST_F(VoiceInput, ATakeIsHeardMeteredAndTranscribedAtTheKeyedProvider) {
  // The blanks around the text are deliberate: the "done" event below must carry it trimmed.
  install(50, {VoiceEngineV1::Groq}, provider_answer(200, R"({"text":" Hello there. "})"));
  const std::string status = call("main", "voice_status", "{}");
  EXPECT_NE(status.find(R"("engines":["groq"])"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("microphone":"granted")"), std::string::npos) << status;

  EXPECT_EQ(call("main", "voice_start", "{}"), R"({"take":1,"engine":"groq","fault":null})");
  ASSERT_TRUE(main->wait_for(R"("phase":"listening")"));
  // One second of tone: the meter reports, and the levels are whole percents at full scale.
  ASSERT_TRUE(main->wait_for(R"(nomvel:voice-levels)"));
  // The tone peaks at 0.5 yet is reported as 100, so the level is not simply the peak as a
  // percentage.
  ASSERT_TRUE(main->wait_for(R"("levels":[100)"));

  EXPECT_EQ(call("main", "voice_stop", R"({"take":1})"), "true");
  // The upload runs on another thread, so the counts and the server's requests are settled only
  // after this wait.
  ASSERT_TRUE(main->wait_for(R"("phase":"done")"));
  EXPECT_EQ(main->count(R"("phase":"transcribing")"), 1u);
  EXPECT_EQ(main->count(R"("text":"Hello there.")"), 1u);
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The leading "/openai" belongs to Groq's path; OpenAI's own starts at "/v1".
  EXPECT_EQ(seen[0].target, "/openai/v1/audio/transcriptions");
  EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"Bearer sk-voice"});
  // "RIFF" opens a WAV file, so the sound was uploaded in that container.
  EXPECT_NE(seen[0].body.find("RIFF"), std::string::npos);
  // The session is idle again: the next take starts, with the next number.
  EXPECT_EQ(call("main", "voice_start", "{}"), R"({"take":2,"engine":"groq","fault":null})");
  EXPECT_EQ(call("main", "voice_cancel", "{}"), "true");
  ASSERT_TRUE(main->wait_for(R"("phase":"cancelled")"));
}

TEST_F(VoiceInput, ARefusedKeyFailsTheTakeAndIsReportedWhileNoKeyStartsNothing) {
  install(50, {VoiceEngineV1::OpenAi}, provider_answer(401, R"({"error":{"message":"bad key"}})"));
  EXPECT_EQ(call("main", "voice_start", "{}"), R"({"take":1,"engine":"open_ai","fault":null})");
  ASSERT_TRUE(main->wait_for(R"("phase":"listening")"));
  // Stopped before any sound was heard, the take would end with nothing to send.
  ASSERT_TRUE(main->wait_for(R"(nomvel:voice-levels)"));
  EXPECT_EQ(call("main", "voice_stop", R"({"take":1})"), "true");
  ASSERT_TRUE(main->wait_for(R"("phase":"failed")"));
  // The 401 status becomes this fault, and the key source hears of it exactly once.
  EXPECT_EQ(main->count(R"("fault":"key_refused")"), 1u);
  EXPECT_EQ(key->refusals.load(), 1);
}

TEST_F(VoiceInput, WithoutAKeyedEngineAStartAnswersNoEngine) {
  install(50, {}, provider_answer(200, R"({"text":"unused"})"));
  EXPECT_EQ(call("main", "voice_start", "{}"), R"({"take":null,"engine":null,"fault":"no_engine"})");
  // The part also matches "nomvel:voice-levels", so neither a phase nor a meter event was sent.
  EXPECT_EQ(main->count("nomvel:voice"), 0u);
}

}  // namespace voice_input_test
