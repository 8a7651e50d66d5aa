#include "nomvel/desktop/voice_platform.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "nomvel/agentic/provider_transport/voice_take.hpp"
#include "nomvel/app/shell/voice_settings.hpp"
#include "nomvel/app/work_models/model_routes.hpp"
#include "nomvel/app/work_models/models_state.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/managed_state.hpp"
#include "nomvel/voice/capture.hpp"
#include "nomvel/voice/pulse_source.hpp"

namespace nomvel::desktop {

namespace voice_platform {

namespace transport = agentic::provider_transport;
using voice_ipc::VoiceEngineV1;

transport::ProviderKind voice_provider_of(VoiceEngineV1 engine) {
  return engine == VoiceEngineV1::Groq ? transport::ProviderKind::Groq : transport::ProviderKind::OpenAi;
}

// The Work model settings' key states: refreshed from the credential store when not known yet, then usable or not.
std::vector<VoiceEngineV1> work_model_keyed_engines() {
  auto& models = app::work_models::process_work_models();
  app::work_models::refresh_provider_key_states_now(models);
  const auto locked = models.lock_state();
  std::vector<VoiceEngineV1> keyed;
  for (const VoiceEngineV1 engine : {VoiceEngineV1::OpenAi, VoiceEngineV1::Groq}) {
    if (app::work_models::provider_is_usable(locked, voice_provider_of(engine))) keyed.push_back(engine);
  }
  return keyed;
}

// What the take commands and a take's sink reach: the one session and the host that tells "main".
struct VoiceTakeLinks {
  std::weak_ptr<VoiceSession> session;
  std::weak_ptr<VoiceTakeHost> host;
};

// The capture's reports for one take, on the capture thread: the meter to "main" and the capture's own end as a stop
// of the take, so that whatever it recorded is transcribed.
class DesktopVoiceSink final : public nomvel::voice::VoiceSink {
 public:
  DesktopVoiceSink(std::shared_ptr<const VoiceTakeLinks> links, std::uint32_t take)
      : links_(std::move(links)), take_(take) {}
  void levels(std::span<const float> levels) override {
    const auto host = links_->host.lock();
    if (!host || levels.empty()) return;
    host->voice_levels(voice_ipc::VoiceLevels{take_, voice_level_percents(levels)});
  }
  // This system's capture has no recognizer that streams words.
  void partial(std::string_view) override {}
  void ended(nomvel::voice::CaptureEnd end) override {
    base::write_log_line("voice: take=" + std::to_string(take_) +
                         " ended=" + std::string(nomvel::voice::capture_end_name(end)));
    const auto session = links_->session.lock();
    const auto host = links_->host.lock();
    if (session && host) static_cast<void>(session->stop_take(take_, *host));
  }
  void note(std::string_view text) override {
    base::write_log_line("voice: take=" + std::to_string(take_) + " " + std::string(text));
  }

 private:
  std::shared_ptr<const VoiceTakeLinks> links_;
  std::uint32_t take_;
};

// A running capture as the session holds it: stopped, it ends the recording and drops what it heard; finished, it
// hands the take over.
class SystemVoiceCapture final : public VoiceCapture {
 public:
  explicit SystemVoiceCapture(nomvel::voice::VoiceCapture capture) : capture_(std::move(capture)) {}
  void stop() override {
    if (capture_) nomvel::voice::cancel_voice_capture(std::move(*capture_));
    capture_.reset();
  }
  nomvel::voice::CapturedTake finish() {
    std::optional<nomvel::voice::VoiceCapture> capture = std::move(capture_);
    capture_.reset();
    return nomvel::voice::finish_voice_capture(std::move(capture));
  }

 private:
  std::optional<nomvel::voice::VoiceCapture> capture_;
};

class SystemCaptureStarter final : public VoiceCaptureStarter {
 public:
  SystemCaptureStarter(std::shared_ptr<const VoiceTakeLinks> links, nomvel::voice::PacketSourceFactory source)
      : links_(std::move(links)), source_(std::move(source)) {}
  std::expected<std::unique_ptr<VoiceCapture>, std::uint32_t> start_capture(
      std::uint32_t take, voice_ipc::VoiceEngineV1, const std::optional<std::string>& language) override {
    // Stop on pause stays off: the person ends a dictation, not a breath.
    auto started = nomvel::voice::start_voice_capture(language, false,
                                                      std::make_shared<DesktopVoiceSink>(links_, take), source_);
    if (!started) return std::unexpected(static_cast<std::uint32_t>(started.error()));
    return std::make_unique<SystemVoiceCapture>(std::move(*started));
  }

 private:
  std::shared_ptr<const VoiceTakeLinks> links_;
  nomvel::voice::PacketSourceFactory source_;
};

// No recognizer on the device: the engines are the keyed cloud ones.
class SystemVoice final : public VoiceSystem {
 public:
  explicit SystemVoice(std::function<std::vector<VoiceEngineV1>()> keyed) : keyed_(std::move(keyed)) {}
  std::vector<VoiceEngineV1> usable_cloud_engines() override { return keyed_ ? keyed_() : work_model_keyed_engines(); }
  std::vector<std::string> preferred_languages() override { return nomvel::voice::read_preferred_languages(); }
  std::optional<std::string> on_device_locale(const std::optional<std::string>&) override { return std::nullopt; }
  // The sound server grants every local client; a refusal shows only when a take starts.
  VoicePermissionV1 microphone_permission() override { return VoicePermissionV1::Granted; }

 private:
  std::function<std::vector<VoiceEngineV1>()> keyed_;
};

// A take's transcription; aborted, its result is dropped whenever it comes (the request itself runs to its end,
// bounded by the transcription's own limit).
class TakeTranscription final : public VoiceTranscription {
 public:
  void abort() override { aborted_.store(true); }
  bool aborted() const { return aborted_.load(); }

 private:
  std::atomic<bool> aborted_{false};
};

// The session as the finishing task sees it: an aborted task or a take no longer transcribing ends silently.
class SessionTakeState final : public transport::VoiceTakeState {
 public:
  SessionTakeState(std::weak_ptr<VoiceSession> session, std::shared_ptr<const TakeTranscription> task)
      : session_(std::move(session)), task_(std::move(task)) {}
  bool finish_take(std::uint32_t take, const transport::VoiceTakeResult&) override {
    const auto session = session_.lock();
    return session && !task_->aborted() && session->finish_take(take);
  }

 private:
  std::weak_ptr<VoiceSession> session_;
  std::shared_ptr<const TakeTranscription> task_;
};

transport::VoiceCaptureEnd capture_end_of(nomvel::voice::CapturedTake taken) {
  struct Ends {
    transport::VoiceCaptureEnd operator()(nomvel::voice::TakeAudio& audio) const {
      return transport::VoiceRecordedAudio{std::vector<std::uint8_t>(audio.wav.begin(), audio.wav.end())};
    }
    transport::VoiceCaptureEnd operator()(nomvel::voice::TakeText& text) const {
      return transport::VoiceRecognizedText{std::move(text.text)};
    }
    transport::VoiceCaptureEnd operator()(nomvel::voice::TakeNothing&) const {
      return transport::VoiceNothingRecorded{};
    }
    transport::VoiceCaptureEnd operator()(nomvel::voice::CaptureFault fault) const {
      return transport::VoiceCaptureFault{static_cast<std::uint8_t>(fault)};
    }
  };
  return std::visit(Ends{}, taken);
}

constexpr std::string_view kVoiceChangeLost = "voice: the change did not reach main";

// Where a voice event goes: "main"'s web view, on the main thread, since the events come from the runtime, the
// blocking pool and the capture thread.
struct VoiceEventRoute {
  std::function<std::shared_ptr<WebviewScriptRunner>()> scripts;
  std::function<std::shared_ptr<MainThreadRunner>()> main_thread;
};

// A change that does not reach "main" is logged; a level that does not is made good by the next one.
void emit_voice_changed(const VoiceEventRoute& route, const voice_ipc::VoiceChanged& event) {
  ManagedStateProjectionHost host(route.scripts, route.main_thread);
  if (!project_voice_changed(host, kMainLabel, "nomvel:voice-changed", event)) base::write_log_line(kVoiceChangeLost);
}

void emit_voice_levels(const VoiceEventRoute& route, const voice_ipc::VoiceLevels& levels) {
  ManagedStateProjectionHost host(route.scripts, route.main_thread);
  static_cast<void>(project_voice_levels(host, kMainLabel, "nomvel:voice-levels", levels));
}

class SystemTakeHost final : public VoiceTakeHost {
 public:
  SystemTakeHost(VoiceInputParts parts, std::weak_ptr<VoiceSession> session)
      : parts_(std::move(parts)), session_(std::move(session)) {}
  void voice_changed(const voice_ipc::VoiceChanged& event) override {
    emit_voice_changed(route(), event);
  }
  void voice_levels(const voice_ipc::VoiceLevels& levels) override {
    // Twenty-five a second: one that is lost is made good by the next, so none is logged.
    emit_voice_levels(route(), levels);
  }
  std::shared_ptr<VoiceTranscription> start_transcription(std::unique_ptr<VoiceCapture> capture, VoiceEngineV1 engine,
                                                          std::uint32_t take) override {
    auto task = std::make_shared<TakeTranscription>();
    // Only this system's captures are handed here; anything else ends the take as the capture's own fault.
    std::shared_ptr<SystemVoiceCapture> held(dynamic_cast<SystemVoiceCapture*>(capture.get()));
    if (held) static_cast<void>(capture.release());
    transport::VoiceTakeServices services;
    services.end_capture = [held]() -> asio::awaitable<std::optional<transport::VoiceCaptureEnd>> {
      if (!held) co_return transport::VoiceCaptureEnd(transport::VoiceCaptureFault{
          static_cast<std::uint8_t>(nomvel::voice::CaptureFault::Unsupported)});
      auto ended = co_await run_blocking_job([held] { return capture_end_of(held->finish()); });
      if (!ended) co_return std::nullopt;
      co_return std::move(*ended);
    };
    services.language_setting = [store = parts_.store]() -> asio::awaitable<std::optional<std::string>> {
      const auto port = store ? store() : nullptr;
      if (!port) co_return std::nullopt;
      auto language = co_await run_blocking_job([port] { return app::voice_language_setting(*port); });
      co_return language ? *language : std::nullopt;
    };
    services.transcription.keys = [keys = parts_.keys](transport::ProviderKind kind) {
      const VoiceEngineV1 engine = kind == transport::ProviderKind::Groq ? VoiceEngineV1::Groq : VoiceEngineV1::OpenAi;
      return keys ? keys(engine)
                  : app::work_models::provider_key_source(app::work_models::process_work_models(), kind);
    };
    services.transcription.client = parts_.client;
    services.state = std::make_shared<SessionTakeState>(session_, task);
    services.voice_changed = [route = route()](const voice_ipc::VoiceChanged& event) {
      emit_voice_changed(route, event);
    };
    services.log_line = [](std::string_view line) { base::write_log_line(line); };
    const asio::any_io_executor executor = runtime();
    if (!executor) {
      // No runtime (shutting down): the take fails now rather than stay transcribing for good.
      if (services.state->finish_take(take, {})) {
        voice_changed(voice_ipc::VoiceChanged{take, voice_ipc::VoicePhaseV1::Failed, engine, std::nullopt,
                                              std::nullopt, voice_ipc::VoiceFaultV1::Unavailable});
      }
      return task;
    }
    asio::co_spawn(executor, transport::finish_voice_take(std::move(services), take, engine), asio::detached);
    return task;
  }
  void stop_capture_later(std::unique_ptr<VoiceCapture> capture) override {
    if (!capture) return;
    // Joining the capture thread blocks: on a thread of its own, or here when none can start.
    std::shared_ptr<VoiceCapture> held(std::move(capture));
    if (!base::Thread::start("nomvel-voice-stop", [held] { held->stop(); })) held->stop();
  }
  // The microphone's privacy page has no counterpart among this system's settings.
  bool open_settings_page(std::string_view) override { return false; }

 private:
  VoiceEventRoute route() const { return VoiceEventRoute{parts_.scripts, parts_.main_thread}; }
  asio::any_io_executor runtime() const {
    if (parts_.runtime) return parts_.runtime;
    AsyncRuntime* const process = process_async_runtime();
    return process != nullptr ? async_context(*process).get_executor() : asio::any_io_executor();
  }

  VoiceInputParts parts_;
  std::weak_ptr<VoiceSession> session_;
};

}  // namespace voice_platform

std::vector<std::uint8_t> voice_level_percents(std::span<const float> levels) {
  std::vector<std::uint8_t> percents;
  percents.reserve(levels.size());
  for (const float level : levels) {
    const float kept = std::isnan(level) ? 0.0F : std::clamp(level, 0.0F, 1.0F);
    percents.push_back(static_cast<std::uint8_t>(std::lround(kept * 100.0F)));
  }
  return percents;
}

std::shared_ptr<VoiceCaptureStarter> system_voice_capture() {
  return std::make_shared<voice_platform::SystemCaptureStarter>(
      std::make_shared<const voice_platform::VoiceTakeLinks>(), nomvel::voice::pulse_packet_source());
}

void install_voice_input(platform::host::ManagedState& state, VoiceInputParts parts) {
  auto session = std::make_shared<VoiceSession>();
  nomvel::voice::PacketSourceFactory source =
      parts.source ? nomvel::voice::PacketSourceFactory(parts.source) : nomvel::voice::pulse_packet_source();
  auto system = std::make_shared<voice_platform::SystemVoice>(parts.keyed_engines);
  auto host = std::make_shared<voice_platform::SystemTakeHost>(std::move(parts), session);
  auto links = std::make_shared<const voice_platform::VoiceTakeLinks>(
      voice_platform::VoiceTakeLinks{session, std::static_pointer_cast<VoiceTakeHost>(host)});
  state.manage(session);
  state.manage(std::static_pointer_cast<VoiceSystem>(std::move(system)));
  state.manage(std::static_pointer_cast<VoiceCaptureStarter>(
      std::make_shared<voice_platform::SystemCaptureStarter>(std::move(links), std::move(source))));
  state.manage(std::static_pointer_cast<VoiceTakeHost>(std::move(host)));
}

}  // namespace nomvel::desktop
