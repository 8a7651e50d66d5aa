#pragma once
// Stand-ins for what the durable runtime asks of its neighbours: a decision key reader whose answer, hold and
// failure a test sets, a Work log that keeps its lines, and an engine whose clock a test sets.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/work_composition/seams/bridge.hpp"
#include "nomvel/work_composition/seams/decision_key.hpp"
#include "nomvel/work_composition/seams/engine.hpp"

namespace work_composition_support {

using nomvel::work_composition::seams::DecisionKeyFailure;

class FakeDecisionKeyReader final : public nomvel::work_composition::seams::DecisionKeyReader {
 public:
  // The key text the read answers, or its failure; `held` keeps the read blocked until `release`, `throws` ends it
  // by an exception.
  explicit FakeDecisionKeyReader(std::expected<std::string, DecisionKeyFailure> answer, bool held = false,
                                 bool throws = false)
      : answer_(std::move(answer)), held_(held), throws_(throws) {}

  std::expected<nomvel::platform::SecretText, DecisionKeyFailure> read_decision_service_key() override {
    ++reads;
    {
      std::unique_lock lock(mutex_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    struct Ended {
      std::atomic<bool>& flag;
      ~Ended() { flag = true; }
    } ended{finished};
    if (throws_) throw std::runtime_error("read task aborted");
    if (!answer_) return std::unexpected(answer_.error());
    return nomvel::platform::SecretText::copy_of(*answer_);
  }

  bool started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  std::atomic<int> reads{0};
  std::atomic<bool> finished{false};

 private:
  std::expected<std::string, DecisionKeyFailure> answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool held_;
  bool throws_;
};

class RecordingWorkLog final : public nomvel::work_composition::seams::WorkLogObserver {
 public:
  void observe_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class FakeEngine final : public nomvel::work_composition::seams::Engine {
 public:
  // Milliseconds since `origin`; none when `clock_fails`.
  std::optional<std::uint64_t> engine_clock_now_ms() override {
    if (clock_fails) return std::nullopt;
    return now_ms;
  }
  std::optional<std::uint64_t> engine_clock_deadline(Instant instant) override {
    if (instant < origin) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(instant - origin).count());
  }
  std::string browser_failure_cause() override { return failure_cause; }

  Instant origin{};
  std::uint64_t now_ms = 0;
  bool clock_fails = false;
  std::string failure_cause;
};

}  // namespace work_composition_support
