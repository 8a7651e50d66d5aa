// The capture thread and the handle around it: start waits for the microphone, the thread reads what the source has
// ready, measures it under the record's lock and tells the sink outside it, and pauses 20 ms whenever nothing is
// ready; finish and cancel stop the thread and take the samples out.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "nomvel/voice/capture.hpp"

namespace nomvel::voice {

namespace capture_thread {

// One past the last CaptureFault (Unsupported is 6), so a single status byte can carry either a
// fault or success. A new fault numbered 7 would be read as a successful open.
constexpr std::uint8_t kOpened = 7;
// A silent packet of more than a second is the source's fault; it counts as one second of zeros.
constexpr std::size_t kMaxSilentFrames = kTakeRate;

}  // namespace capture_thread

// Owned jointly by the handle and the thread's function, so a thread left behind after the join
// limit still works on live memory. `mutex` guards the record, `status_mutex` guards the status,
// and `stop` needs neither.
struct CaptureShared {
  std::shared_ptr<VoiceSink> sink;
  std::mutex mutex;
  CaptureRecord record;
  std::atomic<bool> stop{false};

  // The start's one status: opened, or the fault byte.
  std::mutex status_mutex;
  std::condition_variable status_told;
  std::optional<std::uint8_t> status;

  // The first value wins. That is what lets StatusGuard tell unconditionally on the way out
  // without overwriting an earlier result.
  void tell(std::uint8_t value) {
    {
      const std::lock_guard lock(status_mutex);
      if (status) return;
      status = value;
    }
    status_told.notify_all();
  }
};

namespace capture_thread {

// Tells NoMicrophone when the body leaves without having told anything else.
struct StatusGuard {
  CaptureShared& shared;
  ~StatusGuard() { shared.tell(static_cast<std::uint8_t>(CaptureFault::NoMicrophone)); }
};

void run(CaptureShared& shared, const PacketSourceFactory& factory) {
  // Constructed before anything can return, so a missing factory or source still wakes the waiting
  // start instead of letting it run into its time limit.
  const StatusGuard guard{shared};
  std::unique_ptr<PacketSource> source = factory ? factory() : nullptr;
  if (!source) return;
  if (const auto fault = source->open()) {
    // A failed open may leave some of its resources behind; they are released before the start
    // learns of the fault.
    source->close();
    shared.tell(static_cast<std::uint8_t>(*fault));
    return;
  }
  shared.tell(kOpened);
  std::vector<float> inputs;
  bool lost = false;
  while (!lost && !shared.stop.load()) {
    // Takes every ready packet before pausing. `stop` is read only between such runs, and once
    // seen there it ends the loop without another read.
    for (;;) {
      inputs.clear();
      const PacketSource::Packet packet = source->next(inputs);
      if (packet.kind == PacketSource::Packet::Kind::Failed) {
        if (shared.sink) shared.sink->ended(CaptureEnd::Lost);
        lost = true;
        break;
      }
      if (packet.kind == PacketSource::Packet::Kind::Empty) break;
      // Silence becomes real zeros so that it lengthens the take and counts towards the quiet and
      // elapsed times. A silent packet of 48,000 frames is stored as 16,000 zeros.
      if (packet.silent || inputs.empty()) inputs.assign(std::min(packet.frames, kMaxSilentFrames), 0.0F);
      PacketReport report;
      {
        const std::lock_guard lock(shared.mutex);
        // Reached when the handle stopped waiting for this thread and already took the samples:
        // packets are still drained, but neither measured nor reported.
        if (shared.record.finished) continue;
        report = take_packet(shared.record, inputs);
      }
      // The report was filled under the lock and is delivered after its release, levels before the
      // end reason they led to.
      if (!shared.sink) continue;
      if (!report.levels.empty()) shared.sink->levels(report.levels);
      if (report.end) shared.sink->ended(*report.end);
    }
    if (!lost) std::this_thread::sleep_for(kIdlePause);
  }
  source->close();
}

}  // namespace capture_thread

std::string_view capture_fault_name(CaptureFault fault) {
  switch (fault) {
    case CaptureFault::MicrophoneDenied:
      return "MicrophoneDenied";
    case CaptureFault::RecognitionDenied:
      return "RecognitionDenied";
    case CaptureFault::NoMicrophone:
      return "NoMicrophone";
    case CaptureFault::LanguageUnavailable:
      return "LanguageUnavailable";
    case CaptureFault::DictationOff:
      return "DictationOff";
    case CaptureFault::Recognizer:
      return "Recognizer";
    case CaptureFault::Unsupported:
      return "Unsupported";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new enumerator has no name here.
  return "Unsupported";
}

VoiceCapture::VoiceCapture(std::shared_ptr<CaptureShared> shared, base::Thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

// The capture held so far is stopped before its members are replaced. Without the self check,
// assigning a handle to itself would end its own capture.
VoiceCapture& VoiceCapture::operator=(VoiceCapture&& other) noexcept {
  if (this == &other) return *this;
  if (shared_) static_cast<void>(stop_and_take());
  shared_ = std::move(other.shared_);
  thread_ = std::move(other.thread_);
  return *this;
}

VoiceCapture::~VoiceCapture() {
  // A moved-from handle has a null `shared_`, so only the current owner stops the thread.
  if (shared_) static_cast<void>(stop_and_take());
}

// Can run twice on one handle: finish and cancel call it, then the destructor does. The second
// call gets no samples, because the exchange left none.
VoiceCapture::Taken VoiceCapture::stop_and_take() {
  // Must precede the join, since the thread otherwise loops on and the join would use up its whole
  // limit.
  shared_->stop.store(true);
  // A thread that does not end in time is left to end alone; the record is marked finished all the same, so it
  // measures nothing more.
  static_cast<void>(thread_.join_until(platform::real_clock().now() + kCaptureJoinLimit));
  // Needed even after the join, because a thread that missed the limit may still be inside
  // take_packet.
  const std::lock_guard lock(shared_->mutex);
  shared_->record.finished = true;
  return Taken{std::exchange(shared_->record.samples, std::nullopt),
               shared_->record.voiced_ms >= kVoicedForSpeechMs, shared_->record.output_rate};
}

std::expected<VoiceCapture, CaptureFault> start_voice_capture(const std::optional<std::string>& locale,
                                                              bool stop_on_pause, std::shared_ptr<VoiceSink> sink,
                                                              const PacketSourceFactory& source) {
  if (locale) return std::unexpected(CaptureFault::LanguageUnavailable);
  auto shared = std::make_shared<CaptureShared>();
  shared->sink = std::move(sink);
  shared->record = CaptureRecord::started(stop_on_pause);
  // Both captures are copies, so the thread never refers to this call's parameters, which may be
  // gone while it runs.
  auto thread = base::Thread::start("nomvel-voice",
                                    [shared, source] { capture_thread::run(*shared, source); });
  if (!thread) return std::unexpected(CaptureFault::NoMicrophone);
  std::optional<std::uint8_t> status;
  {
    std::unique_lock lock(shared->status_mutex);
    // The predicate catches a status told before the wait began and ignores spurious wakeups.
    // After ten seconds the status simply stays empty.
    shared->status_told.wait_for(lock, kCaptureOpenLimit, [&] { return shared->status.has_value(); });
    status = shared->status;
  }
  if (status == capture_thread::kOpened) return VoiceCapture(std::move(shared), std::move(*thread));
  // If the source opens only after the wait gave up, the thread finds `stop` set before its first
  // read and closes the source again.
  shared->stop.store(true);
  static_cast<void>(thread->join_until(platform::real_clock().now() + kCaptureJoinLimit));
  // Covers the timeout and keeps the cast below within the enumeration's values.
  if (!status || *status > static_cast<std::uint8_t>(CaptureFault::Unsupported)) {
    return std::unexpected(CaptureFault::NoMicrophone);
  }
  return std::unexpected(static_cast<CaptureFault>(*status));
}

CapturedTake finish_voice_capture(std::optional<VoiceCapture> capture) {
  if (!capture || !capture->shared_) return TakeNothing{};
  const VoiceCapture::Taken taken = capture->stop_and_take();
  if (!taken.samples || !taken.speech || taken.rate == 0) return TakeNothing{};
  // 8,000 samples at 16,000 Hz give 500 ms. Division rounds down, so fewer than 16 samples give 0
  // and count as nothing.
  const auto duration = static_cast<std::uint32_t>(taken.samples->size() * 1000 / taken.rate);
  if (duration == 0) return TakeNothing{};
  return TakeAudio{wav_file(*taken.samples, taken.rate), duration};
}

void cancel_voice_capture(VoiceCapture capture) {
  if (capture.shared_) static_cast<void>(capture.stop_and_take());
}

namespace capture_languages {

// "de_DE.UTF-8@euro" as "de-DE"; none for "C", "POSIX" or anything that is no tag.
std::optional<std::string> tag_of(std::string_view name) {
  // Cutting comes before the comparison, so "C.UTF-8" is recognized as "C" and names no language.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX" || name.size() > 35) return std::nullopt;
  std::string tag;
  for (const char c : name) {
    // Digits pass too, so "es_419" becomes "es-419".
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '_' && c != '-') return std::nullopt;
    tag += c == '_' ? '-' : c;
  }
  if (tag.front() == '-' || tag.back() == '-') return std::nullopt;
  return tag;
}

}  // namespace capture_languages

std::vector<std::string> preferred_languages(const std::function<std::optional<std::string>(const char*)>& variable) {
  std::vector<std::string> out;
  // "de_DE::en" yields "de-DE" and "en": the empty entry is skipped and the order kept. A list
  // without a single usable tag falls through to the locale variables.
  if (const auto list = variable("LANGUAGE"); list && !list->empty()) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      if (auto tag = capture_languages::tag_of(rest.substr(0, colon))) out.push_back(std::move(*tag));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (!out.empty()) return out;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = variable(name);
    // An empty variable counts as unset. The first one with a value decides even when it names no
    // language: LC_ALL=C with LANG=de_DE gives an empty list.
    if (!value || value->empty()) continue;
    if (auto tag = capture_languages::tag_of(*value)) out.push_back(std::move(*tag));
    break;
  }
  return out;
}

std::vector<std::string> read_preferred_languages() {
  return preferred_languages([](const char* name) -> std::optional<std::string> {
    // Copied into a string at once, since a later change to the environment may invalidate the
    // pointer.
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  });
}

}  // namespace nomvel::voice
