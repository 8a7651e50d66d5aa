// Real capture through a private sound server: a pipe source at 22,050 Hz 16-bit mono fed a spoken sentence, which
// the server converts to the capture's 16 kHz float, so the take goes through the whole path a microphone's does.
#include "nomvel/voice/pulse_source.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace voice_pulse_test {

using namespace nomvel::voice;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The shell's exit status is the answer, zero when it finds the program. The name goes into the
// command unquoted, so it must be a plain word.
bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The spoken sentence as the synthesizer writes it: 22,050 Hz 16-bit mono PCM, without its WAV header.
std::string spoken(const std::string& text) {
  std::string out;
  // The text stands between single quotes in the shell command, so it must not contain one.
  FILE* pipe = ::popen(("espeak-ng --stdout '" + text + "'").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 65536> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  ::pclose(pipe);
  // Output of 44 bytes or fewer holds no samples and gives an empty string, which the size check
  // in the test turns into a failure.
  return out.size() > 44 ? out.substr(44) : std::string();
}

// A sound server of the test's own, in a folder of its own, stopped with the test.
class PrivateServer {
 public:
  // The process id in the folder's name keeps test processes that run at the same time apart.
  PrivateServer() : folder_(fs::temp_directory_path() / ("nomvel-voice-" + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before the server is started to read it.
    std::ofstream(folder_ / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                           << (folder_ / "native").string() << "\n"
                                           << "load-module module-pipe-source source_name=mic file="
                                           << fifo().string() << " format=s16le rate=22050 channels=1\n"
                                           << "set-default-source mic\n";
    // Home and runtime folder both point into the test's folder, so the server shares no state
    // with a sound server the user is running.
    const std::string home = "HOME=" + folder_.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + folder_.string();
    const std::string config = (folder_ / "server.pa").string();
    // -n leaves out the default script, so only the modules in server.pa are loaded. Without
    // daemonizing, the spawned process is the server itself and pid_ can be signalled and waited
    // for. An idle time of -1 keeps it running while no client is connected.
    std::vector<std::string> arguments = {"pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                                          "--use-pid-file=no", "--log-target=stderr"};
    std::vector<char*> argv;
    // argv points into the strings, so `arguments` must not change or go away before the spawn;
    // the same holds for `environment` and envp. Both arrays have to end with a null pointer.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = {home, runtime, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (folder_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // A failed spawn leaves pid_ unspecified, so it is set back to -1, which ready() and the
    // destructor take as no server to wait for or stop.
    if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PrivateServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The overload with an error code does not throw when a file cannot be removed, as a
    // destructor must not.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Waits, within a bound, for the server's socket and its pipe.
  bool ready() const {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The client needs the socket and the test needs the pipe, and they come from two different
      // modules, so one being there says nothing about the other.
      if (fs::exists(folder_ / "native") && fs::exists(fifo())) return true;
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string address() const { return "unix:" + (folder_ / "native").string(); }
  fs::path fifo() const { return folder_ / "mic.fifo"; }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

class LevelSink final : public VoiceSink {
 public:
  void levels(std::span<const float> levels) override {
    const std::lock_guard lock(mutex_);
    levels_.insert(levels_.end(), levels.begin(), levels.end());
    changed_.notify_all();
  }
  void partial(std::string_view) override {}
  void ended(CaptureEnd) override {}
  void note(std::string_view) override {}
  std::vector<float> wait_for(std::size_t count) {
    // Gives back what has come after 30 s at most, even if that is fewer than `count`, so the
    // caller has to check the size.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return levels_.size() >= count; });
    return levels_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> levels_;
};

// Sets a variable for the case's life.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. A
    // variable that was not set leaves was_ empty, and the destructor then unsets it instead of
    // setting it to an empty value.
    if (const char* was = std::getenv(name)) was_ = was;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (was_) {
      ::setenv(name_, was_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the test passes literals.
  const char* name_;
  std::optional<std::string> was_;
};

TEST(VoicePulseCapture, ASpokenSentenceThroughTheServerIsATakeAndNoServerIsNoMicrophone) {
  if (!on_path("pulseaudio") || !on_path("espeak-ng")) {
    // With CI set, missing programs fail the test, so it cannot drop out of those runs as a mere
    // skip.
    if (std::getenv("CI") != nullptr) FAIL() << "pulseaudio and espeak-ng are needed (scripts/install-deps)";
    GTEST_SKIP() << "no pulseaudio or espeak-ng";
  }
  {
    // No server listens at this address. The block restores the variable before the private
    // server's address is set.
    const ScopedVariable nowhere("PULSE_SERVER", "unix:" + (fs::temp_directory_path() / "nomvel-no-server").string());
    const auto refused = start_voice_capture(std::nullopt, false, std::make_shared<LevelSink>(), pulse_packet_source());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CaptureFault::NoMicrophone);
  }

  // Declared before the variable and the capture, so it is destroyed after them and the server
  // outlives its client even when an assertion returns early.
  PrivateServer server;
  ASSERT_TRUE(server.ready());
  const ScopedVariable at("PULSE_SERVER", server.address());
  const std::string sentence = spoken("Voice input turns what you say into text for the page");
  ASSERT_GT(sentence.size(), 22'050u);  // more than half a second
  // Two bytes a sample make 44,100 bytes a second: 132,300 bytes are 3 s.
  const double seconds = static_cast<double>(sentence.size()) / (2 * 22'050);

  auto sink = std::make_shared<LevelSink>();
  auto capture = start_voice_capture(std::nullopt, false, sink, pulse_packet_source());
  ASSERT_TRUE(capture.has_value()) << capture_fault_name(capture.error());
  {
    // Opened this way, a pipe that nobody reads fails at once instead of blocking, so a valid
    // descriptor also shows that the server has its end open.
    const int fifo = ::open(server.fifo().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    // The pipe is fed as a microphone speaks, in real time: the server hands on at once whatever the pipe holds,
    // and a record stream holds one second.
    std::size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 30s;
    while (written < sentence.size() && std::chrono::steady_clock::now() < deadline) {
      const auto spoken_by_now = static_cast<std::size_t>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 2 * 22'050);
      // Clearing the lowest bit keeps half a sample from being asked for: 4,411 bytes by the clock
      // become 4,410.
      const std::size_t due = std::min(sentence.size(), spoken_by_now & ~std::size_t{1});
      if (due <= written) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const ssize_t n = ::write(fifo, sentence.data() + written, due - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else {
        // A full pipe makes the write fail instead of wait, so it is tried again after a rest. The
        // deadline bounds this, and the check after the loop reports what is left.
        std::this_thread::sleep_for(5ms);
      }
    }
    ::close(fifo);
    ASSERT_EQ(written, sentence.size());
  }
  // Levels on the way, one per 40 ms of what the server delivered: most of the sentence, some of it loud.
  const auto expected = static_cast<std::size_t>(seconds * 25 * 0.9);
  // At 25 levels a second with a tenth allowed for loss, a sentence of 3 s asks for 67 levels.
  const std::vector<float> levels = sink->wait_for(expected);
  ASSERT_GE(levels.size(), expected);
  EXPECT_GT(*std::ranges::max_element(levels), 0.5F);

  const CapturedTake take = finish_voice_capture(std::move(*capture));
  ASSERT_TRUE(std::holds_alternative<TakeAudio>(take));  // at least 400 ms voiced
  const TakeAudio& audio = std::get<TakeAudio>(take);
  // 900 instead of 1,000 ms a second is the same allowance of a tenth.
  EXPECT_GE(audio.duration_ms, static_cast<std::uint32_t>(seconds * 900));
  ASSERT_GT(audio.wav.size(), 44u);
  EXPECT_EQ(audio.wav.substr(0, 4), "RIFF");
  EXPECT_EQ(audio.wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(audio.wav.substr(24, 4), std::string("\x80\x3e\x00\x00", 4));  // 16,000 Hz
  // The data chunk's length, low byte first. Each char passes through an unsigned byte so that
  // values above 0x7f are not sign-extended over the higher bits, and the top one is widened to 32
  // unsigned bits before its shift by 24.
  const auto data_bytes = static_cast<std::uint8_t>(audio.wav[40]) | static_cast<std::uint8_t>(audio.wav[41]) << 8 |
                          static_cast<std::uint8_t>(audio.wav[42]) << 16 |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(audio.wav[43])) << 24;
  EXPECT_EQ(data_bytes, audio.wav.size() - 44);
  // Worked out from left to right in whole numbers: 96,000 bytes are 48,000 samples, or 3,000 ms.
  EXPECT_EQ(audio.duration_ms, data_bytes / 2 * 1000 / 16'000);
}

}  // namespace voice_pulse_test
