/*
 * Answers the voice commands of the browser windows and keeps the state of the one dictation take
 * that may run at a time. A start checks the settings, claims the session, opens the microphone on
 * the blocking pool and then hands the capture to the session; a stop passes it on for
 * transcription, and a cancel drops it. VoiceSession guards its phase with a mutex and calls the
 * host only after letting go of it. Since slow work runs outside the lock, later steps compare the
 * take number and phase again before they change anything.
 */
#include "nomvel/desktop/voice_commands.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "nomvel/agentic/provider_transport/voice_take.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/app/shell/voice_settings.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/voice/capture.hpp"

namespace nomvel::desktop {

namespace voice_commands {

using voice_ipc::VoiceEngineV1;

// The cast goes by number, so both enums must number their engines alike. Only `unset` has no
// counterpart and becomes an empty optional; setting_of is the way back.
std::optional<VoiceEngineV1> engine_of(app::VoiceEngine engine) {
  if (engine == app::VoiceEngine::unset) return std::nullopt;
  return static_cast<VoiceEngineV1>(engine);
}
app::VoiceEngine setting_of(const std::optional<VoiceEngineV1>& engine) {
  return engine ? static_cast<app::VoiceEngine>(*engine) : app::VoiceEngine::unset;
}

struct VoiceParts {
  std::shared_ptr<app::AppStorePort> store;
  std::shared_ptr<VoiceSystem> system;
};
VoiceParts voice_parts(const CommandCall& call) {
  return VoiceParts{installed_state<app::AppStorePort>(call), installed_state<VoiceSystem>(call)};
}

// Runs `write` (given the store, when there is one) and then the status, on the blocking pool.
template <class Write>
asio::awaitable<CommandAnswer> status_after(VoiceParts parts, Write write) {
  // The job owns the parts, which keeps the store and system alive while it runs on another
  // thread. The status is computed after the write, so the answer already shows the new setting. A
  // failed job answers with the empty status.
  auto status = co_await run_blocking_job([parts = std::move(parts), write = std::move(write)] {
    if (parts.store) write(*parts.store);
    return compute_voice_status(parts.store.get(), parts.system.get());
  });
  co_return answer_value(status ? *status : empty_voice_status());
}

asio::awaitable<CommandAnswer> voice_status_body(const CommandCall& call) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_value(empty_voice_status());
  co_return co_await status_after(voice_parts(call), [](app::AppStorePort&) {});
}

asio::awaitable<CommandAnswer> voice_choose_engine_body(const CommandCall& call) {
  // Two layers: the outer one fails when the argument cannot be read, and the inner optional is
  // empty when no engine was given, which stores `unset`. An unreadable argument is answered
  // before the caller is checked.
  auto engine = optional_future_argument<VoiceEngineV1>(call, 0);
  if (!engine) co_return std::move(engine).error();
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_value(empty_voice_status());
  co_return co_await status_after(voice_parts(call), [chosen = setting_of(*engine)](app::AppStorePort& store) {
    static_cast<void>(app::set_voice_engine(store, chosen));
  });
}

asio::awaitable<CommandAnswer> voice_choose_language_body(const CommandCall& call) {
  auto language = optional_future_argument<std::string>(call, 0);
  if (!language) co_return std::move(language).error();
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_value(empty_voice_status());
  // A tag that breaks the rule writes nothing: the status then shows the language stored before.
  co_return co_await status_after(voice_parts(call), [chosen = std::move(*language)](app::AppStorePort& store) {
    if (chosen && !app::is_language_tag(*chosen)) return;
    static_cast<void>(app::set_voice_language(store, chosen ? std::optional<std::string_view>(*chosen) : std::nullopt));
  });
}

voice_ipc::VoiceChanged take_event(std::uint32_t take, voice_ipc::VoicePhaseV1 phase, VoiceEngineV1 engine) {
  voice_ipc::VoiceChanged event;
  event.take = take;
  event.phase = phase;
  event.engine = engine;
  return event;
}

struct TakeParts {
  std::shared_ptr<VoiceSession> session;
  std::shared_ptr<VoiceTakeHost> host;
};
// The session and its host; none when either is missing (the command then answers false).
std::optional<TakeParts> take_parts(const CommandCall& call) {
  auto session = installed_state<VoiceSession>(call);
  auto host = installed_state<VoiceTakeHost>(call);
  if (!session || !host) return std::nullopt;
  return TakeParts{std::move(session), std::move(host)};
}

void voice_stop(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto take = command_argument<Unsigned32Argument>(call, 0);
  if (!take) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto parts = take_parts(call);
  answer_command(call, parts && parts->session->stop_take(static_cast<std::uint32_t>(take->value), *parts->host));
}

void voice_cancel(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto parts = take_parts(call);
  answer_command(call, parts && parts->session->cancel(*parts->host));
}

void voice_open_privacy(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto kind = command_argument<ipc::desktop::voice::VoicePrivacyV1>(call, 0);
  if (!kind) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // Only the microphone has a settings page; recognition and dictation have none to open.
  const auto host = installed_state<VoiceTakeHost>(call);
  answer_command(call, *kind == ipc::desktop::voice::VoicePrivacyV1::Microphone && host &&
                           host->open_settings_page(kMicrophonePrivacyPage));
}

// ---- Starting a take ----------------------------------------------------------------------------------------------

using agentic::provider_transport::voice_log_name;

// A start's failure code by the capture's own name of it; a failed job, or a code no capture gives, is Unsupported.
std::string_view start_fault_name(std::optional<std::uint32_t> code) {
  // The range is tested before the cast, so a number above Unsupported never becomes an enum value
  // without a name.
  constexpr auto kLast = static_cast<std::uint32_t>(nomvel::voice::CaptureFault::Unsupported);
  const auto fault = code && *code <= kLast ? static_cast<nomvel::voice::CaptureFault>(*code)
                                            : nomvel::voice::CaptureFault::Unsupported;
  return nomvel::voice::capture_fault_name(fault);
}

// The answer carries only the fault, and the log line names it too. It leaves the session alone,
// so a caller that has already claimed a take must give it up first.
VoiceStartV1 voice_start_refused(voice_ipc::VoiceFaultV1 fault) {
  base::write_log_line("voice: phase=refused fault=" + voice_log_name(fault));
  return VoiceStartV1{std::nullopt, std::nullopt, fault};
}

// Every check that can refuse without a claim comes first. From begin_take on, each way out must
// either leave the take listening or bring the session back to Idle, or later starts would be
// answered Busy.
asio::awaitable<CommandAnswer> voice_start_body(const CommandCall& call) {
  using voice_ipc::VoiceFaultV1;
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) {
    co_return answer_value(VoiceStartV1{std::nullopt, std::nullopt, VoiceFaultV1::Unavailable});
  }
  const auto session = installed_state<VoiceSession>(call);
  const auto starter = installed_state<VoiceCaptureStarter>(call);
  const auto host = installed_state<VoiceTakeHost>(call);
  if (!session || !starter || !host) co_return answer_value(voice_start_refused(VoiceFaultV1::Unavailable));
  // This early look only spares the status job when a take is running. Two starts can both pass
  // it; begin_take decides between them under the lock.
  if (session->phase() != VoicePhase::Idle) co_return answer_value(voice_start_refused(VoiceFaultV1::Busy));

  auto status = co_await run_blocking_job([parts = voice_parts(call)] {
    return read_voice_status(compute_voice_status(parts.store.get(), parts.system.get()));
  });
  if (!status) co_return answer_value(voice_start_refused(VoiceFaultV1::Unavailable));
  if (!status->engine) co_return answer_value(voice_start_refused(VoiceFaultV1::NoEngine));
  const voice_ipc::VoiceEngineV1 engine = *status->engine;
  // On-device recognition cannot run without a locale. read_voice_status gives this pair, an
  // engine with no language, when the on-device engine was chosen but nothing is usable.
  if (engine == voice_ipc::VoiceEngineV1::OnDevice && !status->language) {
    co_return answer_value(voice_start_refused(VoiceFaultV1::LanguageUnavailable));
  }

  // Drawn before the claim: a start that loses the race still used its number, so numbers never repeat.
  const std::uint32_t take = session->draw_take();
  if (!session->begin_take(take, engine)) co_return answer_value(voice_start_refused(VoiceFaultV1::Busy));
  auto started = co_await run_blocking_job([starter, take, engine, language = std::move(status->language)] {
    return starter->start_capture(take, engine, language);
  });
  // Three failures meet here: the job itself failed, the starter returned an error, or it returned
  // a null capture. Only the second has a code; the others are reported as Unavailable.
  if (!started || !*started || **started == nullptr) {
    const std::optional<std::uint32_t> code =
        started && !*started ? std::optional<std::uint32_t>(started->error()) : std::nullopt;
    const VoiceFaultV1 fault = code ? capture_fault_of(*code) : VoiceFaultV1::Unavailable;
    base::write_log_line("voice: take=" + std::to_string(take) + " phase=start engine=" + voice_log_name(engine) +
                         " fault=" + std::string(start_fault_name(code)));
    // Frees the claim made by begin_take, and with it a cancel that came in while the microphone
    // was opening.
    static_cast<void>(session->abandon_start(take));
    co_return answer_value(voice_start_refused(fault));
  }
  // Cancelled or replaced while the microphone opened: the capture must not outlive its take.
  if (auto left = session->start_listening(take, std::move(**started))) {
    host->stop_capture_later(std::move(left));
    // All three fields are empty: the take did not start, yet nothing went wrong, so there is no
    // fault to show.
    co_return answer_value(VoiceStartV1{});
  }
  base::write_log_line("voice: take=" + std::to_string(take) + " phase=listening engine=" + voice_log_name(engine));
  host->voice_changed(take_event(take, voice_ipc::VoicePhaseV1::Listening, engine));
  co_return answer_value(VoiceStartV1{take, engine, std::nullopt});
}

struct VoiceWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
constexpr std::array<VoiceWrapper, 3> kVoiceWrappers{{
    {"voice_stop", &voice_stop},
    {"voice_cancel", &voice_cancel},
    {"voice_open_privacy", &voice_open_privacy},
}};

struct VoiceFuture {
  std::string_view name;
  AsyncCommandBody body;
};
// These bodies are coroutines that may wait for the blocking pool, while the wrappers above answer
// before they return. Each table has its own lookup, so "voice_start" is found by
// voice_command_body and not by voice_command_wrapper.
constexpr std::array<VoiceFuture, 4> kVoiceFutures{{
    {"voice_status", &voice_status_body},
    {"voice_start", &voice_start_body},
    {"voice_choose_engine", &voice_choose_engine_body},
    {"voice_choose_language", &voice_choose_language_body},
}};

}  // namespace voice_commands

namespace voice_status {
constexpr std::string_view kVoiceModule = "nomvel_desktop_lib::voice";

NOMVEL_JSON_TYPE(VoicePermissionV1) {
  using E = VoicePermissionV1;
  static const auto& decl = json::enumeration<E>(kVoiceModule, "VoicePermissionV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Granted, "Granted")
                                .value(E::Undetermined, "Undetermined")
                                .value(E::Denied, "Denied")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(VoiceStatusV1) {
  using T = VoiceStatusV1;
  static const auto& decl = json::record<T>(kVoiceModule, "VoiceStatusV1")
                                .field("version", &T::version, json::required)
                                .field("engines", &T::engines, json::required)
                                .field("chosen", &T::chosen, json::null_when_none)
                                .field("effective", &T::effective, json::null_when_none)
                                .field("language", &T::language, json::null_when_none)
                                .field("languages", &T::languages, json::required)
                                .field("on_device", &T::on_device, json::null_when_none)
                                .field("microphone", &T::microphone, json::required)
                                .build();
  return decl;
}

// Three shapes leave voice_start: take and engine for a running take, fault alone for a refusal,
// and nothing set for a start that was cancelled on the way.
NOMVEL_JSON_TYPE(VoiceStartV1) {
  using T = VoiceStartV1;
  static const auto& decl = json::record<T>(kVoiceModule, "VoiceStartV1")
                                .field("take", &T::take, json::null_when_none)
                                .field("engine", &T::engine, json::null_when_none)
                                .field("fault", &T::fault, json::null_when_none)
                                .build();
  return decl;
}
}  // namespace voice_status

// Relaxed order is enough: the atomic add alone makes the numbers differ, and the session's other
// state is guarded by the mutex.
std::uint32_t VoiceSession::draw_take() { return next_take_.fetch_add(1, std::memory_order_relaxed); }

bool VoiceSession::abandon_start(std::uint32_t take) {
  std::lock_guard lock(mutex_);
  if (phase_ != VoicePhase::Starting || take_ != take) return false;
  phase_ = VoicePhase::Idle;
  cancel_requested_ = false;
  return true;
}

// Test and claim happen under one lock, so of two starts that both saw Idle just one gets true.
// The loser leaves the winner's take and engine untouched.
bool VoiceSession::begin_take(std::uint32_t take, voice_ipc::VoiceEngineV1 engine) {
  std::lock_guard lock(mutex_);
  if (phase_ != VoicePhase::Idle) return false;
  phase_ = VoicePhase::Starting;
  cancel_requested_ = false;
  take_ = take;
  engine_ = engine;
  return true;
}

// Ownership shows in the result: null means the session kept the capture, anything else is the
// capture handed back, which the caller must stop.
std::unique_ptr<VoiceCapture> VoiceSession::start_listening(std::uint32_t take, std::unique_ptr<VoiceCapture> capture) {
  std::lock_guard lock(mutex_);
  if (phase_ != VoicePhase::Starting || take_ != take) return capture;
  // A cancel during Starting takes effect here, the first moment there is a capture to give back.
  if (cancel_requested_) {
    phase_ = VoicePhase::Idle;
    cancel_requested_ = false;
    return capture;
  }
  phase_ = VoicePhase::Listening;
  capture_ = std::move(capture);
  return nullptr;
}

// Works in two locked steps with the host called in between. The host may call back into the
// session, as finish_take does, and that would block on a mutex still held here.
bool VoiceSession::stop_take(std::uint32_t take, VoiceTakeHost& host) {
  std::unique_ptr<VoiceCapture> capture;
  voice_ipc::VoiceEngineV1 engine{};
  {
    std::lock_guard lock(mutex_);
    // The number keeps a late stop for take 4 from ending take 5. Of two stops for the same take,
    // the second finds Transcribing and returns false.
    if (phase_ != VoicePhase::Listening || take_ != take) return false;
    capture = std::move(capture_);
    phase_ = VoicePhase::Transcribing;
    transcription_.reset();
    engine = engine_;
  }
  // An on-device take has no wait worth showing: its text follows at once.
  if (engine != voice_ipc::VoiceEngineV1::OnDevice) {
    host.voice_changed(voice_commands::take_event(take, voice_ipc::VoicePhaseV1::Transcribing, engine));
  }
  std::shared_ptr<VoiceTranscription> task = host.start_transcription(std::move(capture), engine, take);
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    // The host ran without the lock, so the take may have been cancelled or finished by now, and a
    // new one may even have begun. The task is stored only if this take is still transcribing.
    if (phase_ == VoicePhase::Transcribing && take_ == take) {
      transcription_ = task;
      kept = true;
    }
  }
  // Cancelled between the two steps: the new task must not outlive its take.
  if (!kept && task) task->abort();
  return true;
}

bool VoiceSession::stop_listening_take(VoiceTakeHost& host) {
  std::uint32_t take = 0;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != VoicePhase::Listening) return false;
    take = take_;
  }
  // Another stop between the read and this one makes it find another phase and change nothing.
  return stop_take(take, host);
}

// What a cancel does depends on the phase. Listening has a capture to stop and Transcribing a task
// to abort, though the task is still null if stop_take has not stored it yet; stop_take then
// aborts it itself.
bool VoiceSession::cancel(VoiceTakeHost& host) {
  std::unique_ptr<VoiceCapture> capture;
  std::shared_ptr<VoiceTranscription> task;
  std::uint32_t take = 0;
  voice_ipc::VoiceEngineV1 engine{};
  {
    std::lock_guard lock(mutex_);
    if (phase_ == VoicePhase::Idle) return false;
    if (phase_ == VoicePhase::Starting) {
      // There is no capture to stop yet, so only the wish is noted. The phase stays Starting, and
      // new starts are refused until start_listening or abandon_start settles this one.
      cancel_requested_ = true;
      return true;
    }
    capture = std::move(capture_);
    task = std::move(transcription_);
    take = take_;
    engine = engine_;
    // Set under the lock, so a transcription that ends from now on gets false from finish_take.
    phase_ = VoicePhase::Idle;
  }
  if (capture) host.stop_capture_later(std::move(capture));
  if (task) task->abort();
  host.voice_changed(voice_commands::take_event(take, voice_ipc::VoicePhaseV1::Cancelled, engine));
  return true;
}

// Finish and cancel compete for the same take, and whichever locks first wins; the other sees a
// changed phase. True therefore tells the caller that the result still counts.
bool VoiceSession::finish_take(std::uint32_t take) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // transcription's destructor runs with the mutex free.
  std::shared_ptr<VoiceTranscription> done;
  std::lock_guard lock(mutex_);
  if (phase_ != VoicePhase::Transcribing || take_ != take) return false;
  phase_ = VoicePhase::Idle;
  done = std::move(transcription_);
  return true;
}

VoicePhase VoiceSession::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

bool VoiceSession::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancel_requested_;
}

CommandWrapper voice_command_wrapper(std::string_view name) {
  const auto found = std::ranges::find(voice_commands::kVoiceWrappers, name, &voice_commands::VoiceWrapper::name);
  return found == voice_commands::kVoiceWrappers.end() ? nullptr : found->wrapper;
}

VoiceStatusV1 empty_voice_status() { return VoiceStatusV1{}; }

// Either pointer may be null. Without a store there is no chosen engine or language; without a
// system the stored settings are still returned, but with no engines and nothing effective.
VoiceStatusV1 compute_voice_status(app::AppStorePort* store, VoiceSystem* system) {
  using voice_ipc::VoiceEngineV1;
  VoiceStatusV1 status;
  if (store != nullptr) {
    status.chosen = voice_commands::engine_of(app::voice_engine_setting(*store));
    status.language = app::voice_language_setting(*store);
  }
  if (system == nullptr) return status;
  status.languages = system->preferred_languages();
  status.on_device = system->on_device_locale(status.language);
  status.microphone = system->microphone_permission();
  const std::vector<VoiceEngineV1> cloud = system->usable_cloud_engines();
  if (status.on_device) status.engines.push_back(VoiceEngineV1::OnDevice);
  // The loop runs over a fixed list rather than over `cloud`, so the order offered does not depend
  // on the order in which the system reports its engines.
  for (const VoiceEngineV1 engine : {VoiceEngineV1::OpenAi, VoiceEngineV1::Groq}) {
    if (std::ranges::find(cloud, engine) != cloud.end()) status.engines.push_back(engine);
  }
  const auto usable = [&](VoiceEngineV1 engine) { return std::ranges::find(cloud, engine) != cloud.end(); };
  // The choice holds only while it is usable; otherwise the order is on-device, OpenAi, Groq. With
  // Groq chosen but not usable, no on-device locale and OpenAi usable, effective is OpenAi while
  // chosen still says Groq.
  if (status.chosen && *status.chosen != VoiceEngineV1::OnDevice && usable(*status.chosen)) {
    status.effective = status.chosen;
  } else if (status.on_device) {
    status.effective = VoiceEngineV1::OnDevice;
  } else if (usable(VoiceEngineV1::OpenAi)) {
    status.effective = VoiceEngineV1::OpenAi;
  } else if (usable(VoiceEngineV1::Groq)) {
    status.effective = VoiceEngineV1::Groq;
  }
  return status;
}

// Reduces the status to what a start needs. The language is the on-device locale and is left empty
// for a cloud engine.
VoiceTakeStatus read_voice_status(const VoiceStatusV1& status) {
  if (status.effective) {
    const bool on_device = *status.effective == voice_ipc::VoiceEngineV1::OnDevice;
    return VoiceTakeStatus{status.effective, on_device ? status.on_device : std::nullopt};
  }
  // Nothing is usable, but the on-device choice is passed on so that the start reports
  // LanguageUnavailable instead of NoEngine.
  if (status.chosen == voice_ipc::VoiceEngineV1::OnDevice) return VoiceTakeStatus{status.chosen, std::nullopt};
  return {};
}

voice_ipc::VoiceFaultV1 capture_fault_of(std::uint32_t code) {
  using voice_ipc::VoiceFaultV1;
  // The position in the array is the capture's code, so the order must follow the capture's
  // numbering: 0 gives MicrophoneDenied, 2 NoMicrophone, and 5 or more Unavailable.
  constexpr std::array<VoiceFaultV1, 5> kCaptureFaults{VoiceFaultV1::MicrophoneDenied, VoiceFaultV1::RecognitionDenied,
                                                       VoiceFaultV1::NoMicrophone, VoiceFaultV1::LanguageUnavailable,
                                                       VoiceFaultV1::DictationOff};
  return code < kCaptureFaults.size() ? kCaptureFaults[code] : VoiceFaultV1::Unavailable;
}

AsyncCommandBody voice_command_body(std::string_view name) {
  const auto found = std::ranges::find(voice_commands::kVoiceFutures, name, &voice_commands::VoiceFuture::name);
  return found == voice_commands::kVoiceFutures.end() ? nullptr : found->body;
}

}  // namespace nomvel::desktop
