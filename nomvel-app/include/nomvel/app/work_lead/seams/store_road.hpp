#pragma once
// What the run handle asks of the run's road to the Work store: admission to send a command, the read of the
// Work's recorded run state and of a source it keeps, and the command that records the run as suspended for the
// person.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead::seams {

enum class StoreAdmissionState : std::uint8_t { Admitted, RetryLater, Refused };

struct StoreAdmissionAnswer {
  StoreAdmissionState state = StoreAdmissionState::Admitted;
  // The store's words for a refusal, for the log.
  std::string refusal;
};

enum class StoreCommandAnswer : std::uint8_t { Done, Conflict, Gone };

// One recorded step of the run as the store gives it back.
struct RunStepView {
  core::work::ids::WorkStepId id;
  core::work::runtime::WorkStepKindV1 kind;
  // 1: settled by the person.
  std::uint8_t state = 0;
  std::array<std::uint64_t, 2> outcome{};
};

// A source as the Work keeps it: the address it stands for, when it has one.
struct StoredSource {
  std::optional<std::string> address;
  friend bool operator==(const StoredSource&, const StoredSource&) = default;
};

class RunStoreRoad {
 public:
  virtual ~RunStoreRoad() = default;
  virtual asio::awaitable<StoreAdmissionAnswer> try_store_admission() = 0;
  // The run's recorded steps, or nothing when the store gives nothing.
  virtual asio::awaitable<std::optional<std::vector<RunStepView>>> read_run_state() = 0;
  // The source `item` (from 1) of the read the Work keeps under `read`; nothing when the Work keeps no such source
  // or the store gives nothing.
  virtual asio::awaitable<std::optional<StoredSource>> read_stored_source(core::work::ids::WorkArtifactId read,
                                                                          std::uint16_t item) = 0;
  // Records the run as waiting for the person, under a new time-ordered command and the wall time in Unix ms.
  virtual asio::awaitable<StoreCommandAnswer> submit_suspension(core::work::ids::WorkCommandId command,
                                                                std::int64_t wall_ms) = 0;
};

}  // namespace nomvel::app::work_lead::seams
