#pragma once
// Action records for the settle, batch and execution tests: one action identity per page context, and settle
// entries that wait on it.

#include <cstdint>

#include "nomvel/agentic/observation/approval_facts.hpp"
#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"
#include "snapshot_builder.hpp"

namespace action_testing {

using namespace nomvel::agentic::observation;

// The action of batch number 77 on page context `context`, its digest filled with `digest_byte`.
inline ActionIdentity action_identity(std::uint8_t context = 1, std::uint8_t digest_byte = 0x11) {
  const auto identity = snapshot_testing::page_identity(kTopFrameNumber, "https://shop.test/", context);
  ActionDigest digest{};
  digest.fill(digest_byte);
  return ActionIdentity{.digest = digest,
                        .page = identity.key,
                        .target = NodeTarget{.identity = identity, .generation = 5, .runtime_key = 104, .ref = 4,
                                             .operations = kOpClick},
                        .target_value = std::nullopt,
                        .action_number = 77,
                        .kind = ActionKind::Click};
}

inline SettleEntry settle_entry(std::uint8_t context, std::uint64_t first_id, std::uint64_t second_id,
                                SettleWait wait = {}, std::uint64_t deadline = 5'000) {
  return SettleEntry{.action = action_identity(context),
                     .first_id = first_id,
                     .second_id = second_id,
                     .wait_id = second_id,
                     .wait = wait,
                     .started_at = 0,
                     .deadline = deadline,
                     .last_mutation = 0,
                     .status = SettleCode::Waiting,
                     .settled_at = std::nullopt,
                     .evidence = {}};
}

}  // namespace action_testing
