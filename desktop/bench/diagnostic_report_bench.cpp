// The diagnostic report and the log behind it: one log line redacted, the report once its parts are in, the
// program's lines through the standard-error pipe into the files, and where the writer's queue starts dropping.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/base/log_line_clock.hpp"
#include "nomvel/desktop/diagnostic_log.hpp"
#include "nomvel/desktop/diagnostic_report.hpp"
#include "nomvel/desktop/log_redaction.hpp"
#include "nomvel/platform/fakes.hpp"

namespace diagnostic_report_bench {

using namespace nomvel::desktop;

// A log line of 4,096 bytes mixing what the redactor looks for with plain words.
std::string mixed_line() {
  // The home path and the name "alice" match what `bench_context` gives for HOME and USER, so
  // those replacements are exercised too.
  const std::vector<std::string> words{"ts_ms=1767225600123", "engine:", "navigation", "url=https://a.example/x?q=1",
                                       "took=12",             "token:",  "/home/alice/notes.txt", "alice",
                                       "10.0.0.1:80",         "a@b.example", "phase=start", "title=Bank",
                                       "123e4567-e89b-12d3-a456-426614174000", "fe80::1", "main.rs", "plain"};
  std::string line;
  // Repeats the 16 words in order until the length is reached; the resize then trims the
  // overshoot, which may cut the last word short.
  for (std::size_t i = 0; line.size() < 4'096; ++i) line += words[i % words.size()] + " ";
  line.resize(4'096);
  return line;
}

RedactionContext bench_context() {
  // The lookup returns fixed values instead of reading the process environment, so the work is the
  // same on every machine and under every account.
  return build_redaction_context(
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return "/home/alice";
        if (name == "USER") return "alice";
        return std::nullopt;
      },
      std::nullopt, "0123456789abcdef0123456789abcdef01234567");
}

void BM_RedactLogText(benchmark::State& state) {
  const std::string line = mixed_line();
  for (auto _ : state) {
    // Built anew in each round, so its cost is part of the result and nothing carries over from
    // the round before.
    RedactionContext context = bench_context();
    benchmark::DoNotOptimize(redact_log_text(context, line));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactLogText)->Unit(benchmark::kMicrosecond);

void BM_DiagnosticReport(benchmark::State& state) {
  const ReportFacts facts{"1.0.8-beta.2", "1.0.8-beta.2", "0123456789abcdef0123456789abcdef01234567", 93'784,
                          "Debian GNU/Linux 12 (bookworm) (x64)", "WebView2 131.0.6778.85 (Evergreen, stable)",
                          "2 (1920x1080 at 1x, 2560x1440 at 1.25x)", "off", {}};
  std::vector<std::string> raw;
  for (int i = 0; i < state.range(0); ++i) {
    // Alternates two shapes: 0 gives a voice line with take=0, 1 a navigation line whose address
    // ends in q=1.
    raw.push_back(i % 2 == 0 ? "voice: take=" + std::to_string(i) + " phase=start engine=open_ai fault=busy"
                             : "navigation: url=https://example.com/a?q=" + std::to_string(i) + " took=12");
  }
  // Taken once, so all rounds build the report for the same moment.
  const auto created = std::chrono::system_clock::now();
  for (auto _ : state) {
    // One context serves all lines of a report, as opposed to one per line.
    RedactionContext context = bench_context();
    std::vector<std::string> lines;
    lines.reserve(raw.size());
    for (const auto& line : raw) lines.push_back(redact_log_text(context, line));
    benchmark::DoNotOptimize(build_diagnostic_report(diagnostic_rows(facts), {}, lines, created));
  }
  state.SetItemsProcessed(state.iterations());
}
// With 0 there are no log lines, which leaves the fixed cost of the context and the rows; the
// difference to 300 is the cost of the lines.
BENCHMARK(BM_DiagnosticReport)->Arg(0)->Arg(300);

// Standard error as a desktop launch has it, for the length of one case; put back afterwards.
struct DetachedStandardError {
  // A member initialiser runs before the constructor's body, so this duplicates the original
  // descriptor before `dup2` replaces it.
  int saved = ::dup(STDERR_FILENO);
  DetachedStandardError() {
    // `dup2` gives standard error its own reference, so the opened descriptor can be closed
    // straight away.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~DetachedStandardError() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
};

// Lines per second of the program's writer with the log's reader and writer running.
void BM_LogLinesThroughThePipe(benchmark::State& state) {
  nomvel::platform::ScratchDirectory folder;
  nomvel::base::install_log_line_clock(nomvel::base::system_log_line_clock);
  // Must precede opening the log, which puts its pipe in place of standard error. Declared after
  // the folder, it is destroyed first, so standard error is restored before the folder goes.
  const DetachedStandardError detached;
  if (open_diagnostic_log(folder.path()) != DiagnosticLogOpening::Opened) {
    state.SkipWithError("the log did not open");
    return;
  }
  const std::string message = "bench: phase=write n=12 took=3 a line of an ordinary length";
  // Only the program's side is timed; the drain after the loop gives the reader and writer up to
  // five seconds to finish.
  for (auto _ : state) nomvel::base::write_log_line(message);
  state.SetItemsProcessed(state.iterations());
  (void)drain_diagnostic_log(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}
BENCHMARK(BM_LogLinesThroughThePipe);

// How many separate chunks a stalled writer's queue takes before the reader drops them (the one in the writer's
// hands counted).
void BM_ChunkQueueDropPoint(benchmark::State& state) {
  std::size_t kept = 0;
  for (auto _ : state) {
    nomvel::platform::ScratchDirectory folder;
    const DetachedStandardError detached;
    // Static, so the hook can reach both flags without a capture and they outlive the round. They
    // are reset before the log opens, since the previous round left them true.
    static std::atomic<bool> stalled;
    static std::atomic<bool> released;
    stalled = false;
    released = false;
    DiagnosticLogSeams seams;
    seams.before_chunk = [] {
      // The first chunk reports that the writer is held, then blocks until release. Later chunks
      // pass straight through, because `released` stays true.
      stalled = true;
      released.wait(false);
    };
    if (open_diagnostic_log(folder.path(), seams) != DiagnosticLogOpening::Opened) {
      state.SkipWithError("the log did not open");
      return;
    }
    for (int i = 0; i < 64; ++i) {
      const std::string line = "chunk " + std::to_string(i) + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      // Waiting until the pipe is empty means the reader has taken this line before the next is
      // written, so two lines cannot merge into one chunk. After the first line the loop also
      // waits for `stalled`, so the writer is already holding that chunk when the others start to
      // queue.
      int queued = 1;
      while (::ioctl(STDERR_FILENO, FIONREAD, &queued) == 0 && queued > 0) std::this_thread::yield();
      while (i == 0 && !stalled) std::this_thread::yield();
    }
    // Comes before the drain, which could not finish while the writer is still held.
    released = true;
    released.notify_all();
    (void)drain_diagnostic_log(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // Every chunk was exactly one line, so counting lines counts the chunks that were kept.
    std::ifstream log(folder / std::string(kDiagnosticLogFile));
    kept = 0;
    for (std::string line; std::getline(log, line);) ++kept;
  }
  state.counters["kept_chunks"] = static_cast<double>(kept);
}
// The result is the counter, not the time, and it comes from the last round, so a few rounds are
// enough.
BENCHMARK(BM_ChunkQueueDropPoint)->Iterations(3);

}  // namespace diagnostic_report_bench
