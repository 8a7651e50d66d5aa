// The record stream: connected, checked and read with the asynchronous API under a main loop that is iterated without
// blocking, so that every call returns at once and the capture thread keeps its own pauses.
#include "nomvel/voice/pulse_source.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace nomvel::voice {

namespace pulse_source {

constexpr std::chrono::milliseconds kReadyPoll{5};

// Each pointer is non-null exactly while its object is owned, which `next` and `close` rely on.
// There is no locking: PulseAudio's callbacks run inside the loop iterations made by the calling
// thread.
class PulseSource final : public PacketSource {
 public:
  // Does nothing after an explicit close, which leaves all three pointers null.
  ~PulseSource() override { close(); }

  // Builds loop, context and stream in that order. An early return leaves what exists so far in
  // the members for `close` to free, and keeps the context's error code readable for
  // fault_of_context.
  std::optional<CaptureFault> open() override {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return CaptureFault::NoMicrophone;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Nomvel");
    if (context_ == nullptr) return CaptureFault::NoMicrophone;
    // Without this flag the client library may try to start a sound server when none is running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fault_of_context();
    if (!iterate_until([this] { return context_ready(); })) return fault_of_context();
    // The wait also ends when the context fails or terminates, so its success alone does not mean
    // ready.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return fault_of_context();

    // The default source of a machine without a microphone is the speakers' loopback: no microphone.
    std::optional<std::string> source;
    bool answered = false;
    // The C callback takes a lambda without captures, so the addresses of the locals travel
    // through its data pointer.
    struct Asked {
      std::optional<std::string>* source;
      bool* answered;
    } asked{&source, &answered};
    pa_operation* info = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* server, void* data) {
          auto* into = static_cast<Asked*>(data);
          // The server info is valid only during the callback, hence the copy into a string.
          if (server != nullptr && server->default_source_name != nullptr) *into->source = server->default_source_name;
          *into->answered = true;
        },
        &asked);
    if (info == nullptr) return fault_of_context();
    // Also stops when the connection dies, instead of waiting out the limit for an answer that
    // cannot come.
    const bool told = iterate_until([&] { return answered || !context_alive(); });
    // Gives up only this reference to the operation; it does not cancel it.
    pa_operation_unref(info);
    if (!told || !answered) return fault_of_context();
    if (!source || source->empty() || source->ends_with(".monitor")) return CaptureFault::NoMicrophone;

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kTakeRate, 1};
    stream_ = pa_stream_new(context_, "voice input", &spec, nullptr);
    if (stream_ == nullptr) return fault_of_context();
    // -1 leaves a value to the server; those three fields matter for playback only. A fragment of
    // 1,280 bytes is 320 floats, or 20 ms, the same length as one meter chunk.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(kPulseMaxLength);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(kPulseFragmentBytes);
    // The null device selects the default source. The flag asks the server to fit the device's
    // latency to the fragment size.
    if (pa_stream_connect_record(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
      return fault_of_context();
    }
    // Leaving the creating state can also mean failure, so READY is checked separately.
    if (!iterate_until([this] {
          const pa_stream_state_t state = pa_stream_get_state(stream_);
          return state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED;
        }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fault_of_context();
    }
    return std::nullopt;
  }

  Packet next(std::vector<float>& into) override {
    const Packet failed{Packet::Kind::Failed, 0, false};
    if (loop_ == nullptr || stream_ == nullptr) return failed;
    // One pass that does not block; it lets the library receive the data that the size query below
    // reports.
    if (pa_mainloop_iterate(loop_, 0, nullptr) < 0) return failed;
    if (!context_alive() || pa_stream_get_state(stream_) != PA_STREAM_READY) return failed;
    const std::size_t readable = pa_stream_readable_size(stream_);
    if (readable == static_cast<std::size_t>(-1)) return failed;
    if (readable == 0) return Packet{};
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return failed;
    // Nothing was peeked, so there is no fragment to drop.
    if (bytes == 0) return Packet{};
    const std::size_t frames = bytes / sizeof(float);
    Packet packet{Packet::Kind::Ready, frames, data == nullptr};  // a hole in the stream reads as silence
    if (data != nullptr) {
      into.resize(frames);
      // Copied before the drop, since the peeked memory belongs to the stream and is valid only
      // until then.
      std::memcpy(into.data(), data, frames * sizeof(float));
    }
    // Moves on to the next fragment, for holes as well; without it the next peek would return the
    // same one.
    if (pa_stream_drop(stream_) < 0) return failed;
    return packet;
  }

  // Releases in reverse order of creation, as the stream depends on the context and the context on
  // the loop. Nulling each pointer makes repeated calls harmless and `next` report a failed read.
  void close() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_ != nullptr) {
      pa_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

 private:
  // Needs a non-null context; FAILED and TERMINATED are the states it never leaves.
  bool context_alive() const {
    const pa_context_state_t state = pa_context_get_state(context_);
    return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
  }
  bool context_ready() const {
    const pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !context_alive();
  }
  // Runs the loop without blocking until `done` holds, for at most the ready limit.
  template <class Done>
  bool iterate_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPulseReadyLimit;
    while (!done()) {
      if (pa_mainloop_iterate(loop_, 0, nullptr) < 0) return false;
      // Checked again right after the iteration, so a condition just met costs no further sleep
      // and is not lost to the deadline.
      if (done()) break;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kReadyPoll);
    }
    return true;
  }
  // Only an access error reads as a denied microphone; a timeout or a refused connection without
  // that code becomes NoMicrophone.
  CaptureFault fault_of_context() const {
    return context_ != nullptr && pa_context_errno(context_) == PA_ERR_ACCESS ? CaptureFault::MicrophoneDenied
                                                                               : CaptureFault::NoMicrophone;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

}  // namespace pulse_source

PacketSourceFactory pulse_packet_source() {
  // Connects to nothing yet; the server is first contacted in `open`.
  return [] { return std::make_unique<pulse_source::PulseSource>(); };
}

}  // namespace nomvel::voice
