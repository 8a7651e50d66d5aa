#pragma once
// What a command wrote, turned into what Work keeps and shows. The capture keeps the start and the end of a command's
// output stream, its size and a digest of all of it, whatever the command writes; the step's record is a short text
// made from the capture; a runner process's whole output is text only when it is clean.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_commands/runner_failure.hpp"
#include "nomvel/core/work/local.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::size_t kCaptureHeadBytes = 2'048;
inline constexpr std::size_t kCaptureTailBytes = 260'096;
inline constexpr std::size_t kCollectedTextBytes = 16'384;
inline constexpr std::size_t kCollectedHeadBytes = 2'048;
// As a test excerpt words a withheld text: the step's record and the model get this in place of the output.
inline constexpr std::string_view kCollectedWithheldText = "Recognizable credential content was withheld";

// The bounded capture of one command's output. The tail is a ring: a new byte past its size overwrites the oldest, so a
// long stream never moves what was kept.
class CommandOutputRecorder {
 public:
  CommandOutputRecorder();
  ~CommandOutputRecorder();
  CommandOutputRecorder(CommandOutputRecorder&&) noexcept;
  CommandOutputRecorder& operator=(CommandOutputRecorder&&) noexcept;
  CommandOutputRecorder(const CommandOutputRecorder&) = delete;
  CommandOutputRecorder& operator=(const CommandOutputRecorder&) = delete;

  const std::string& head() const { return head_; }
  // The kept tail, oldest byte first.
  std::string tail() const;
  // Every byte appended, saturating at the largest 64-bit value.
  std::uint64_t total() const { return total_; }
  // The SHA-256 of every byte appended so far; the capture goes on afterwards.
  std::array<std::uint8_t, 32> sha256() const;

 private:
  friend void append_command_output(CommandOutputRecorder& capture, std::string_view bytes);
  friend struct CommandOutputRecorderAccess;
  struct Digest;

  std::string head_;
  std::vector<char> ring_;  // kCaptureTailBytes once anything reached the tail
  std::size_t ring_start_ = 0;
  std::size_t ring_size_ = 0;
  std::uint64_t total_ = 0;
  std::unique_ptr<Digest> digest_;
};

// Never fails.
void append_command_output(CommandOutputRecorder& capture, std::string_view bytes);

// The step's record of the capture: at most 16,384 bytes of text (control characters but tab and line feed made spaces,
// invalid bytes made U+FFFD), a 2,048-byte head joined to the end when the output was longer, the byte count capped at
// 32 bits, `elapsed_ms` left 0 for the caller. Never fails.
core::work::WorkCommandOutputV1 collect_command_output(const CommandOutputRecorder& capture);

// A runner process's complete output as text: `OperationFailed` for invalid UTF-8 or a control character other than
// tab, line feed and carriage return; `CredentialWithheld` for a private key, looked for first.
std::expected<std::string, RunnerFailure> command_output_text(std::string_view output);

}  // namespace nomvel::app::work_commands
