#include "nomvel/base/log_line.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace nomvel::base {

void write_log_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // One write call for the line: stderr is unbuffered, and a line in two pieces could be split by another thread's.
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
