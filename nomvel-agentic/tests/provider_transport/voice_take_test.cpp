// The end of a voice take: its outcomes without a request, and the transcription request against the loopback
// stand-in as OpenAI and Groq (their real host names, routed here over TLS). The capture and the shared voice state
// are fakes: a recorded WAV fixture and a take number under a lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/voice_take.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "provider_transport/provider_answers.hpp"

namespace voice_take_test {

using namespace nomvel::agentic::provider_transport;
using nomvel::http::testing::Script;
using nomvel::http::testing::SeenRequest;
using nomvel::http::testing::StandInServer;
using Engine = voice_ipc::VoiceEngineV1;
using Fault = voice_ipc::VoiceFaultV1;
using Phase = voice_ipc::VoicePhaseV1;

// A mono 16-bit PCM WAV of a few samples.
std::vector<std::uint8_t> wav_fixture(std::size_t samples = 8) {
  // Writes the lowest byte first, as WAV requires whatever the host's byte order: 16'000 is 0x3E80
  // and goes out as 80 3E 00 00.
  const auto le32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own eight leading bytes: 36 header bytes plus the samples. Eight
  // samples give 52 here and a vector of 60 bytes, since the whole header is 44.
  le32(wav, static_cast<std::uint32_t>(36 + samples * 2));
  for (const char c : std::string_view("WAVEfmt ")) wav.push_back(static_cast<std::uint8_t>(c));
  le32(wav, 16);
  // Format 1 is PCM and the second pair is one channel, both 16-bit little-endian.
  for (const std::uint8_t b : {1, 0, 1, 0}) wav.push_back(b);
  le32(wav, 16'000);
  // Bytes per second: 16'000 samples of two bytes on one channel. It has to change together with
  // the rate, the channels or the sample width.
  le32(wav, 32'000);
  // Two bytes per sample frame, then 16 bits per sample.
  for (const std::uint8_t b : {2, 0, 16, 0}) wav.push_back(b);
  for (const char c : std::string_view("data")) wav.push_back(static_cast<std::uint8_t>(c));
  le32(wav, static_cast<std::uint32_t>(samples * 2));
  // The cast keeps the low byte, so the pattern wraps: i = 6 gives 222 and i = 7 gives 259, stored
  // as 3. Varied bytes let a comparison notice audio that was shifted or cut.
  for (std::size_t i = 0; i < samples * 2; ++i) wav.push_back(static_cast<std::uint8_t>(i * 37));
  return wav;
}

// Keeps the first result for the take it holds and answers false to everything else without
// touching what is stored. That answer is what lets the code under test tell a current take from a
// late one.
class FakeVoiceState final : public VoiceTakeState {
 public:
  explicit FakeVoiceState(std::uint32_t take, bool finished = false) : take_(take), finished_(finished) {}
  bool finish_take(std::uint32_t take, const VoiceTakeResult& result) override {
    std::lock_guard lock(mutex_);
    // Check and write happen under one lock, so two callers finishing the same take cannot both
    // get true.
    if (take != take_ || finished_) return false;
    finished_ = true;
    stored_ = result;
    return true;
  }
  std::optional<VoiceTakeResult> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t take_;
  bool finished_;
  std::optional<VoiceTakeResult> stored_;
};

// Hands out the same key every time and counts how often it was asked for and how often it was
// reported refused. The counters are atomic so that a test may read them from another thread than
// the one that raised them.
class FixedVoiceKey final : public LeadKeySource {
 public:
  asio::awaitable<std::expected<SharedProviderKey, LeadModelFailure>> key() override {
    ++asked;
    co_return std::make_shared<const nomvel::platform::SecretText>("sk-voice");
  }
  void refused() override { ++refusals; }
  std::atomic<int> asked{0};
  std::atomic<int> refusals{0};
};

// Builds the services for one take and records everything that comes out of them: kinds of key
// asked for, events and log lines. A rig serves one take, because its state accepts only one
// result.
struct TakeRig {
  std::shared_ptr<FakeVoiceState> state;
  std::shared_ptr<FixedVoiceKey> keys = std::make_shared<FixedVoiceKey>();
  std::vector<ProviderKind> key_kinds;
  std::vector<voice_ipc::VoiceChanged> events;
  std::vector<std::string> lines;
  // A full language tag by default, so that requests show how it is shortened; a test clears it to
  // send no language.
  std::optional<std::string> language = "en-US";
  // Borrowed, not owned. It stays null in the tests that must end without a request, and the
  // others point it at their provider rig, which has to outlive the run.
  nomvel::http::HttpClient* client = nullptr;

  // The held take can differ from the 7 that finish() uses by default, which is how a test stages
  // a result that arrives too late.
  explicit TakeRig(std::uint32_t held_take = 7, bool finished = false)
      : state(std::make_shared<FakeVoiceState>(held_take, finished)) {}

  // Callers read the state, events and lines as soon as this returns, so the coroutine must have
  // run to its end by then. The callbacks capture the rig itself and write into it, so the rig
  // must not move or die during the run.
  void finish(std::optional<VoiceCaptureEnd> end, Engine engine, std::uint32_t take = 7) {
    VoiceTakeServices services;
    // A coroutine lambda reads its captures from the closure object, not from its own frame. The
    // closure is kept in the services, which are moved into finish_voice_take, so `end` stays
    // valid while the coroutine is being awaited.
    services.end_capture = [end]() -> asio::awaitable<std::optional<VoiceCaptureEnd>> { co_return end; };
    services.language_setting = [this]() -> asio::awaitable<std::optional<std::string>> { co_return language; };
    services.transcription.keys = [this](ProviderKind kind) -> std::shared_ptr<LeadKeySource> {
      key_kinds.push_back(kind);
      return keys;
    };
    services.transcription.client = client;
    services.state = state;
    services.voice_changed = [this](const voice_ipc::VoiceChanged& event) { events.push_back(event); };
    services.log_line = [this](std::string_view line) { lines.emplace_back(line); };
    provider_answers::run_on_http_thread(finish_voice_take(std::move(services), take, engine));
  }
};

// Builds the whole expected event, so a test compares every field at once. The phase follows from
// the fault alone: any fault means Failed, none means Done, even with an empty text.
voice_ipc::VoiceChanged finished(Engine engine, std::optional<std::string> text, std::optional<Fault> fault) {
  voice_ipc::VoiceChanged event;
  event.take = 7;
  event.phase = fault ? Phase::Failed : Phase::Done;
  event.engine = engine;
  event.text = std::move(text);
  event.fault = fault;
  return event;
}

// Each of these endings is settled from the capture alone. The rig's client is null throughout,
// and the checks on the keys show that no provider was even prepared for.
TEST(VoiceTake, OutcomesThatNeedNoRequest) {
  struct Case {
    std::string name;
    std::optional<VoiceCaptureEnd> end;
    Engine engine;
    std::optional<std::string> text;
    std::optional<Fault> fault;
    std::string line;
  };
  const auto capture_fault = [](std::uint8_t code) { return VoiceCaptureEnd(VoiceCaptureFault{code}); };
  // Nothing recorded is a success with an empty text, not a missing one. Audio is a fault when the
  // engine is on the device or when there are no bytes to send. The log line says phase=done for
  // failed takes too, while their event carries Failed, so the two must not be compared with each
  // other.
  std::vector<Case> cases = {
      {"device text", VoiceRecognizedText{"hello there"}, Engine::OnDevice, "hello there", std::nullopt,
       "voice: take=7 phase=done engine=OnDevice outcome=text fault=none"},
      {"nothing", VoiceNothingRecorded{}, Engine::OpenAi, "", std::nullopt,
       "voice: take=7 phase=done engine=OpenAi outcome=nothing fault=none"},
      {"audio on the device", VoiceRecordedAudio{wav_fixture()}, Engine::OnDevice, std::nullopt, Fault::Unavailable,
       "voice: take=7 phase=done engine=OnDevice outcome=audio fault=Unavailable"},
      {"empty audio", VoiceRecordedAudio{}, Engine::Groq, std::nullopt, Fault::Unavailable,
       "voice: take=7 phase=done engine=Groq outcome=audio fault=Unavailable"},
      {"worker failed", std::nullopt, Engine::OpenAi, std::nullopt, Fault::Unavailable,
       "voice: take=7 phase=done engine=OpenAi outcome=fault fault=Unavailable"},
  };
  // Indexed by the capture's fault code, so its seven entries must match the loop's bound of 6.
  // Codes 5 and 6 both give Unavailable.
  const Fault kept[] = {Fault::MicrophoneDenied, Fault::RecognitionDenied, Fault::NoMicrophone,
                        Fault::LanguageUnavailable, Fault::DictationOff, Fault::Unavailable, Fault::Unavailable};
  for (std::uint8_t code = 0; code <= 6; ++code) {
    cases.push_back({"capture fault " + std::to_string(code), capture_fault(code), Engine::OnDevice, std::nullopt,
                     kept[code], ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    rig.finish(c.end, c.engine);
    EXPECT_EQ(rig.state->stored(), (VoiceTakeResult{c.text, c.fault}));
    ASSERT_EQ(rig.events.size(), 1U);
    EXPECT_EQ(rig.events[0], finished(c.engine, c.text, c.fault));
    ASSERT_EQ(rig.lines.size(), 1U);
    // The capture fault rows leave their line empty; for them only the number of lines is checked.
    if (!c.line.empty()) EXPECT_EQ(rig.lines[0], c.line);
    EXPECT_TRUE(rig.key_kinds.empty());
    EXPECT_EQ(rig.keys->asked, 0);
  }
}

// Dropped means that the state stays as it was and nobody is told: no event and no log line,
// because finish_take answered false.
TEST(VoiceTake, AResultForATakeNoLongerHeldIsDroppedSilently) {
  for (const bool finished : {false, true}) {
    // A newer take holds the state, or this one already ended.
    TakeRig rig(finished ? 7 : 8, finished);
    // This result names take 7. On the first pass the state holds take 8, so the numbers differ;
    // on the second it holds 7 but is already finished. Either way nothing is stored.
    rig.finish(VoiceRecognizedText{"late"}, Engine::OnDevice);
    EXPECT_EQ(rig.state->stored(), std::nullopt);
    EXPECT_TRUE(rig.events.empty());
    EXPECT_TRUE(rig.lines.empty());
  }
}

TEST(VoiceTake, TranscriptionFailuresShowAsVoiceFaults) {
  using K = LeadModelFailureKind;
  struct Case {
    LeadModelFailure failure;
    Fault fault;
  };
  // Several failures share one fault: a missing key and a refused one both show as KeyRefused, and
  // kinds with no fault of their own show as Unavailable. The number beside the second RateLimited
  // does not change its fault.
  const Case cases[] = {
      {lead_failure(K::RateLimited), Fault::RateLimited},
      {{K::RateLimited, 1'000}, Fault::RateLimited},
      {lead_failure(K::MissingKey), Fault::KeyRefused},
      {lead_failure(K::Unauthorized), Fault::KeyRefused},
      {lead_failure(K::Overloaded), Fault::ProviderDown},
      {lead_failure(K::ContextTooLong), Fault::TooLong},
      {lead_failure(K::BadRequest), Fault::Unavailable},
      {lead_failure(K::Network), Fault::Offline},
      {lead_failure(K::Protocol), Fault::Unavailable},
      {lead_failure(K::Cancelled), Fault::Unavailable},
      {lead_failure(K::OverBudget), Fault::OutOfCredit},
      {lead_failure(K::PlanLimit), Fault::Unavailable},
  };
  for (const Case& c : cases) EXPECT_EQ(transcription_voice_fault(c.failure), c.fault) << lead_failure_tag(c.failure);
}

TEST(VoiceTake, TheRequestCarriesTheKeyTheBoundaryAndItsLimit) {
  const auto endpoint = transcription_endpoint(ProviderKind::OpenAi).value();
  const std::string boundary = new_transcription_boundary();
  // The prefix "nomvel-" has 7 characters and the ULID text 26, 33 in all. The literal 7 in the
  // substr below depends on that prefix and must change with it.
  ASSERT_EQ(boundary.size(), kTranscriptionBoundaryPrefix.size() + nomvel::core::kUlidTextLength);
  ASSERT_TRUE(boundary.starts_with(kTranscriptionBoundaryPrefix));
  const auto id = nomvel::core::parse_canonical_ulid(std::string_view(boundary).substr(7));
  ASSERT_TRUE(id);
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  // The ULID carries its creation time, which must lie within the last minute and not in the
  // future. That shows it was made for this call. The clock is read after the boundary was made,
  // so the first comparison may be equal.
  EXPECT_LE(id->time_ms(), now_ms);
  EXPECT_GT(id->time_ms() + 60'000, now_ms);

  const auto request = transcription_request(endpoint, ProviderKind::OpenAi, boundary, "body", "sk-voice").value();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://api.openai.com/v1/audio/transcriptions");
  EXPECT_EQ(request.request_limit, std::chrono::milliseconds(90'000));
  EXPECT_EQ(request.body, "body");
  // Finds the first header with that name by the client's own name comparison, or null. The
  // pointer leads into request.headers, so it is valid only while the request is alive and its
  // headers unchanged.
  const auto field = [&](std::string_view name) -> const nomvel::http::HeaderField* {
    for (const auto& header : request.headers) {
      if (nomvel::http::same_field_name(header.name, name)) return &header;
    }
    return nullptr;
  };
  ASSERT_TRUE(field("authorization"));
  EXPECT_EQ(field("authorization")->value, "Bearer sk-voice");
  // The mark on the header value matters as much as the value: it tells the client that this
  // header holds a secret.
  EXPECT_TRUE(field("authorization")->sensitive);
  ASSERT_TRUE(field("content-type"));
  EXPECT_EQ(field("content-type")->value, "multipart/form-data; boundary=" + boundary);
  // A line break in a key could end the header and start another. No request is built, and the
  // failure is the same Unauthorized that a refused key gives.
  EXPECT_EQ(transcription_request(endpoint, ProviderKind::OpenAi, boundary, "", "sk\nx"),
            std::unexpected(lead_failure(LeadModelFailureKind::Unauthorized)));
}

// ---- Over the stand-in --------------------------------------------------------------------------------------------

const std::vector<std::string> kTranscriptionHosts = {"api.openai.com", "api.groq.com"};

// Made once on the first call and shared afterwards, so the server's certificate and the authority
// the client is given always belong together. The reference stays valid because the result is
// static. If the certificates could not be made, value() throws and the test fails there.
const nomvel::http::testing::TestCertificates& voice_certificates() {
  static const auto certificates = nomvel::http::testing::make_test_certificates(kTranscriptionHosts);
  return certificates.value();
}

using provider_answers::json_answer;

nomvel::http::ClientOptions voice_client_options() {
  nomvel::http::ClientOptions options;
  options.user_agent = "voice-test";
  return options;
}

// A stand-in for both providers over TLS, and an HTTPS client routed to it.
struct ProviderRig {
  // Answers every request with the same script, whatever was sent. The server is built first
  // because the routing in the body needs both it and the client.
  explicit ProviderRig(Script script)
      : server([script](const SeenRequest&) { return script; }, voice_certificates()),
        client(nomvel::http::HttpClient::create(nomvel::http::process_http_executor(), voice_client_options())) {
    nomvel::http::testing::route_to_stand_in(*client, server, kTranscriptionHosts, voice_certificates().ca_pem);
  }
  // Declared before the client, so it is destroyed after it, and the client never outlives the
  // server it is routed to.
  StandInServer server;
  std::unique_ptr<nomvel::http::HttpClient> client;
};

// Gives an empty string unless there is exactly one content-type with the expected start. The
// caller's length check then fails instead of an invalid boundary being used further.
std::string boundary_of(const SeenRequest& seen) {
  const auto types = seen.values("content-type");
  if (types.size() != 1) return {};
  constexpr std::string_view kPrefix = "multipart/form-data; boundary=";
  return types[0].starts_with(kPrefix) ? types[0].substr(kPrefix.size()) : std::string();
}

TEST(VoiceTakeTranscription, SendsTheAudioAsAFormAndTakesTheTranscript) {
  struct Case {
    Engine engine;
    ProviderKind kind;
    std::string target;
    std::string model;
  };
  // Both engines go through the same steps and differ in the kind of key, the path and the model.
  const Case cases[] = {
      {Engine::OpenAi, ProviderKind::OpenAi, "/v1/audio/transcriptions", "gpt-4o-transcribe"},
      {Engine::Groq, ProviderKind::Groq, "/openai/v1/audio/transcriptions", "whisper-large-v3-turbo"},
  };
  const std::vector<std::uint8_t> wav = wav_fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The blanks and the line break around the text are there to be trimmed, and the extra member
    // must not disturb the reading.
    ProviderRig provider(json_answer(200, R"({"text":"  Hello, world.\n","usage":{"seconds":1}})"));
    TakeRig rig;
    rig.client = provider.client.get();
    rig.finish(VoiceRecordedAudio{wav}, c.engine);
    EXPECT_EQ(rig.key_kinds, std::vector<ProviderKind>{c.kind});
    const auto seen = provider.server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"Bearer sk-voice"});
    // The boundary is new for each request, so it is taken from what the server saw and used to
    // rebuild the expected body byte for byte.
    const std::string boundary = boundary_of(seen[0]);
    ASSERT_EQ(boundary.size(), 33U);
    ASSERT_TRUE(boundary.starts_with("nomvel-"));
    EXPECT_TRUE(nomvel::core::parse_canonical_ulid(std::string_view(boundary).substr(7)));
    // "en-US" is sent as its primary language.
    EXPECT_EQ(seen[0].body, transcription_form_body(boundary, c.model, "en", wav));
    ASSERT_EQ(rig.events.size(), 1U);
    EXPECT_EQ(rig.events[0], finished(c.engine, "Hello, world.", std::nullopt));
    ASSERT_EQ(rig.lines.size(), 1U);
    EXPECT_TRUE(rig.lines[0].ends_with(" outcome=audio fault=none")) << rig.lines[0];
  }
}

TEST(VoiceTakeTranscription, RefusalsAndAnswersAsFaults) {
  struct Case {
    Script script;
    std::optional<std::string> text;
    std::optional<Fault> fault;
    int refusals;
  };
  // Only the 401 reports the key as refused; a 402 leaves it alone. A transcript of nothing but
  // whitespace is a success with an empty text. The byte limit on the transcript is inclusive. The
  // last answer would trim to nothing, but with 11 bytes of JSON around the blanks it exceeds the
  // limit on the answer itself, so it becomes a fault rather than an empty text.
  const Case cases[] = {
      {json_answer(401, R"({"error":{"message":"Incorrect API key"}})"), std::nullopt, Fault::KeyRefused, 1},
      {json_answer(402, "{}"), std::nullopt, Fault::OutOfCredit, 0},
      {json_answer(429, R"({"error":{"type":"rate_limit"}})"), std::nullopt, Fault::RateLimited, 0},
      {json_answer(500, "down"), std::nullopt, Fault::ProviderDown, 0},
      {json_answer(413, "{}"), std::nullopt, Fault::TooLong, 0},
      {json_answer(200, R"({"text":42})"), std::nullopt, Fault::Unavailable, 0},
      {json_answer(200, R"(["text"])"), std::nullopt, Fault::Unavailable, 0},
      {json_answer(200, "{\"text\":\" \\t\\n \"}"), "", std::nullopt, 0},
      {json_answer(200, R"({"text":")" + std::string(kMaxTranscriptBytes, 'w') + "\"}"),
       std::string(kMaxTranscriptBytes, 'w'), std::nullopt, 0},
      {json_answer(200, R"({"text":")" + std::string(kMaxTranscriptBytes + 1, 'w') + "\"}"), std::nullopt,
       Fault::Unavailable, 0},
      {json_answer(200, R"({"text":")" + std::string(kMaxTranscriptionAnswerBytes, ' ') + "\"}"), std::nullopt,
       Fault::Unavailable, 0},
  };
  for (const Case& c : cases) {
    // Cut to 40 bytes so that the rows with very long bodies keep a readable trace.
    SCOPED_TRACE(std::to_string(c.script.status) + " " + c.script.body[0].bytes.substr(0, 40));
    ProviderRig provider(c.script);
    TakeRig rig;
    rig.language = std::nullopt;
    rig.client = provider.client.get();
    rig.finish(VoiceRecordedAudio{wav_fixture()}, Engine::OpenAi);
    ASSERT_EQ(rig.events.size(), 1U);
    EXPECT_EQ(rig.events[0], finished(Engine::OpenAi, c.text, c.fault));
    EXPECT_EQ(rig.keys->refusals, c.refusals);
    const auto seen = provider.server.requests();
    ASSERT_EQ(seen.size(), 1U);
    // With no language setting the form leaves the part out altogether instead of sending it
    // empty.
    EXPECT_EQ(seen[0].body.find("name=\"language\""), std::string::npos);
  }
}

// The limit covers the whole form, not the audio alone, so the test first measures what the form
// adds around the audio.
TEST(VoiceTakeTranscription, TheLargestUploadIsSentAndOneByteMoreIsNot) {
  const std::string model = "gpt-4o-transcribe";
  const std::string sample_boundary = new_transcription_boundary();
  // A form without audio gives the size of the framing. It holds for the real request because
  // boundaries all have the same length; the model and "en" must be those that the rig's run will
  // send.
  const std::size_t framing = transcription_form_body(sample_boundary, model, "en", {}).size();
  // 44 bytes of header are taken off and the rest divided into two-byte samples. The division
  // drops an odd byte: with room for 1001 bytes it gives 478 samples and a WAV of 1000. The resize
  // below adds what is missing.
  std::vector<std::uint8_t> audio = wav_fixture((kMaxTranscriptionAudioBytes - framing - 44) / 2);
  audio.resize(kMaxTranscriptionAudioBytes - framing, 0);
  ASSERT_EQ(framing + audio.size(), kMaxTranscriptionAudioBytes);
  {
    ProviderRig provider(json_answer(200, R"({"text":"long"})"));
    TakeRig rig;
    rig.client = provider.client.get();
    rig.finish(VoiceRecordedAudio{audio}, Engine::OpenAi);
    const auto seen = provider.server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].body.size(), kMaxTranscriptionAudioBytes);
    EXPECT_EQ(rig.state->stored(), (VoiceTakeResult{"long", std::nullopt}));
  }
  // One byte over the limit is answered as TooLong before a key is asked for or a connection made;
  // the checks below cover both.
  audio.push_back(0);
  ProviderRig provider(json_answer(200, R"({"text":"long"})"));
  TakeRig rig;
  rig.client = provider.client.get();
  rig.finish(VoiceRecordedAudio{audio}, Engine::OpenAi);
  EXPECT_EQ(rig.state->stored(), (VoiceTakeResult{std::nullopt, Fault::TooLong}));
  EXPECT_TRUE(provider.server.requests().empty());
  EXPECT_EQ(rig.keys->asked, 0);
}

}  // namespace voice_take_test
