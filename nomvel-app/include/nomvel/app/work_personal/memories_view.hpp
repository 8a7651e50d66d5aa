#pragma once
// The memories page's one call: the person's change, when there is one, then the listing afresh. A text the memory
// check refuses is no failure: the answer says why and lists what is stored. A change the store failed answers its
// failure with nothing listed, so the page never shows an old list as if the change had been made.

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "nomvel/app/work_personal/personal_store.hpp"
#include "nomvel/ipc/work_personal.hpp"

namespace nomvel::app::work_personal {

using ipc::work::personal::WorkMemoryChangeV1;
using ipc::work::personal::WorkMemoryQueryV1;
using ipc::work::personal::WorkMemoryRefusalV1;
using ipc::work::personal::WorkMemoryResponseV1;

// A listing holds at most this many memories.
inline constexpr std::uint16_t kMemoriesViewLimit = 500;

struct WorkMemoriesRequest {
  // The admitted profile, or the command layer's refusal.
  std::expected<core::ids::ProfileId, WorkFailureV1> admitted = std::unexpected(WorkFailureV1::Unavailable);
  // The profile text as the page sent it, answered unchanged.
  std::string profile;
  WorkMemoryQueryV1 query;
  std::optional<WorkMemoryChangeV1> change;
};

// The refusal the page is shown for a verdict; none for an accepted text.
std::optional<WorkMemoryRefusalV1> memory_refusal_of(core::work::personal::MemoryTextVerdict verdict);

// The answer to a request that ends with `failure`: nothing listed.
WorkMemoryResponseV1 refused_memories_view(std::string profile, WorkFailureV1 failure);

asio::awaitable<WorkMemoryResponseV1> build_work_memories_view(PersonalStore& store, WorkMemoriesRequest request);

}  // namespace nomvel::app::work_personal
