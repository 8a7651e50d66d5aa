#include "nomvel/base/log_line.hpp"

#include "nomvel/base/log_line_clock.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace nomvel::base {

namespace {

std::atomic<LogLineClock> log_line_clock{nullptr};

// The run's session, fixed by the first stamped line; one flag so that a concurrent first line waits for the winner.
std::once_flag log_line_session_once;
std::uint64_t log_line_session = 0;

}  // namespace

std::int64_t system_log_line_clock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void install_log_line_clock(LogLineClock clock) { log_line_clock.store(clock, std::memory_order_release); }

void write_log_line(std::string_view text) {
  std::string line;
  if (const LogLineClock clock = log_line_clock.load(std::memory_order_acquire)) {
    const std::int64_t read = clock();
    const std::uint64_t stamp = read > 0 ? static_cast<std::uint64_t>(read) : 0;
    std::call_once(log_line_session_once, [stamp] { log_line_session = stamp; });
    line = "ts_ms=" + std::to_string(stamp) + " session=" + std::to_string(log_line_session) + "-" +
           std::to_string(::getpid()) + " ";
  }
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One call for the whole line, made under the stream's own (reentrant) lock: every thread's standard-error output
  // goes through that lock, so lines never interleave, whichever file or pipe standard error is at the time.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

struct WorkDiagnostics {
  std::mutex lock;
  WorkDiagnosticSink sink;
};

WorkDiagnostics& work_diagnostics() {
  static WorkDiagnostics diagnostics;
  return diagnostics;
}

}  // namespace

void install_work_diagnostic_sink(WorkDiagnosticSink sink) {
  auto& diagnostics = work_diagnostics();
  const std::lock_guard guard(diagnostics.lock);
  diagnostics.sink = std::move(sink);
}

void write_work_diagnostic(std::string_view text) {
  auto& diagnostics = work_diagnostics();
  // Held while the sink writes, so that a sink being replaced is never called afterwards.
  const std::lock_guard guard(diagnostics.lock);
  if (diagnostics.sink) diagnostics.sink(text);
}

namespace {

// Set once and never freed, so the writers read it without a lock: a line may be written from any thread while the
// process ends.
std::atomic<const EngineDiagnosticSink*> engine_sink{nullptr};

}  // namespace

bool install_engine_diagnostic_sink(EngineDiagnosticSink sink) {
  if (!sink || engine_sink.load(std::memory_order_acquire) != nullptr) return false;
  auto* installed = new EngineDiagnosticSink(std::move(sink));  // NOLINT: lives as long as the process
  const EngineDiagnosticSink* expected = nullptr;
  if (engine_sink.compare_exchange_strong(expected, installed, std::memory_order_acq_rel)) return true;
  delete installed;
  return false;
}

void write_engine_diagnostic(std::string_view message) {
  if (const auto* sink = engine_sink.load(std::memory_order_acquire)) {
    (*sink)(message);
  } else {
    write_log_line(message);
  }
}

}  // namespace nomvel::base
