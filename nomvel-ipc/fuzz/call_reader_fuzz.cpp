// libFuzzer target over the reading of a front-end call: the input is the call's body, and each argument below is
// fetched and read as its command reads it. Any input must end in a value or in one refusal: the text that wraps the
// reason for that argument and command, the same text each time the input is read, never a crash, a sanitizer report
// or unbounded recursion. A memory or skill change that reads must write back to a text that reads to the same
// change.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 3 --target fuzz_ipc_call_reader
//   build/fuzz/nomvel-ipc/fuzz_ipc_call_reader -max_len=65536

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nomvel/core/notes.hpp"
#include "nomvel/ipc/arguments.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_personal.hpp"

namespace {

using nomvel::platform::host::InvokeBody;

// Reads the argument twice: a refusal must be the one wrapped text, and the same both times.
template <class T>
void read_argument(std::string_view command, std::string_view key, const InvokeBody& body) {
  const auto first = nomvel::ipc::read_command_argument<T>(command, key, body);
  const auto second = nomvel::ipc::read_command_argument<T>(command, key, body);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) return;
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  const std::string& refusal = first.error();
  if (refusal != second.error() || !refusal.starts_with(prefix) || refusal.size() == prefix.size()) std::abort();
}

// A change that reads writes back to a text that reads to the same change.
template <class T>
void read_change(std::string_view command, const InvokeBody& body) {
  read_argument<T>(command, "change", body);
  const auto change = nomvel::ipc::read_command_argument<T>(command, "change", body);
  if (!change) return;
  const InvokeBody again{"{\"change\":" + nomvel::json::write(*change) + "}"};
  const auto reread = nomvel::ipc::read_command_argument<T>(command, "change", again);
  if (!reread || nomvel::json::write(*reread) != nomvel::json::write(*change)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InvokeBody body{std::string(reinterpret_cast<const char*>(data), size)};
  read_change<nomvel::ipc::work::personal::WorkMemoryChangeV1>("work_change_memory", body);
  read_change<nomvel::ipc::work::personal::WorkSkillChangeV1>("work_change_skill", body);
  read_argument<nomvel::ipc::work::WorkCallV1>("work_call", "call", body);
  read_argument<nomvel::ipc::HistoryCall>("history_call", "call", body);
  read_argument<nomvel::core::notes::NoteCall>("note_call", "call", body);
  read_argument<nomvel::ipc::desktop::passwords::PasswordCall>("passwords_call", "call", body);
  read_argument<std::string>("work_call", "", body);
  return 0;
}
