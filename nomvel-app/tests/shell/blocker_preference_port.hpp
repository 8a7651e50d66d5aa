#pragma once
// A store port that records each write and read of a profile's blocker preference with its completion, for the
// test to answer as the storage actor would; `admits` stands for a store that takes the requests.

#include <cstdint>
#include <utility>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app::test_support {

class BlockerPreferencePort final : public AppStorePort {
 public:
  struct Write {
    core::ids::ProfileId profile;
    std::uint64_t expected = 0;
    bool enabled = false;
    friend bool operator==(const Write&, const Write&) = default;
  };
  bool write_blocker_preference(core::ids::ProfileId profile, std::uint64_t expected_revision, bool enabled,
                                BlockerPreferenceCompletion completion) override {
    writes.push_back({profile, expected_revision, enabled});
    if (!admits) return false;
    pending.push_back(std::move(completion));
    return true;
  }
  bool read_blocker_preference(core::ids::ProfileId profile, BlockerPreferenceCompletion completion) override {
    reads.push_back(profile);
    if (!admits) return false;
    pending.push_back(std::move(completion));
    return true;
  }
  // The oldest request not answered yet.
  BlockerPreferenceCompletion take() {
    BlockerPreferenceCompletion first = std::move(pending.front());
    pending.erase(pending.begin());
    return first;
  }

  bool admits = true;
  std::vector<Write> writes;
  std::vector<core::ids::ProfileId> reads;
  std::vector<BlockerPreferenceCompletion> pending;
};

}  // namespace nomvel::app::test_support
