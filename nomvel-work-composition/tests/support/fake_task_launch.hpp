#pragma once
// A Work run whose profile, charge promise, clock and identifiers a test sets, and a task launch that keeps what it
// was handed (so a launched task holds the handles compile gave it) or refuses with a kind a test sets.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "nomvel/work_composition/seams/task_launch.hpp"
#include "nomvel/work_composition/seams/work_run.hpp"

namespace work_composition_support {

namespace seams = nomvel::work_composition::seams;

class FakeWorkRun final : public seams::WorkRunContext {
 public:
  nomvel::core::Ulid profile_id() const override { return profile; }
  bool no_usage_charge() const override { return free_only; }
  Instant run_active_time() const override { return active_until; }
  seams::WorkRunIds run_ids() const override { return ids; }

  nomvel::core::Ulid profile{1, 2};
  bool free_only = false;
  Instant active_until = Instant{} + std::chrono::hours(1);
  seams::WorkRunIds ids{.run = {7, 8}, .work = {9, 10}};
};

// Settings whose every copy counts once when the last holder lets it go.
class CountedSettings final : public seams::PageAgentSettings {
 public:
  explicit CountedSettings(std::shared_ptr<int> released) : released_(std::move(released)) {}
  ~CountedSettings() override { ++*released_; }

 private:
  std::shared_ptr<int> released_;
};

class RecordingLauncher final : public seams::PageTaskLauncher {
 public:
  struct Launched final : seams::LaunchedPageTask {
    Launched(seams::PageTaskConfiguration c, seams::StewardChoice s)
        : configuration(std::move(c)), steward(std::move(s)) {}
    seams::PageTaskConfiguration configuration;
    seams::StewardChoice steward;
  };

  std::expected<std::unique_ptr<seams::LaunchedPageTask>, nomvel::core::work::WorkRefusal> launch(
      seams::PageTaskConfiguration configuration, seams::StewardChoice steward, seams::WorkRunIds ids,
      std::uint8_t flag) override {
    ++launches;
    last_ids = ids;
    last_flag = flag;
    if (refusal) return std::unexpected(*refusal);
    auto task = std::make_unique<Launched>(std::move(configuration), std::move(steward));
    last = task.get();
    return task;
  }

  std::optional<nomvel::core::work::WorkRefusal> refusal;
  int launches = 0;
  const Launched* last = nullptr;
  seams::WorkRunIds last_ids;
  std::uint8_t last_flag = 0;
};

}  // namespace work_composition_support
