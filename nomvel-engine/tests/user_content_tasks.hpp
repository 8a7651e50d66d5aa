#pragma once
// The user-content policy task as the engine port hands it to the host: the scope's content with the charge the
// port's ledger recorded for it (entered into `ledger` here, as the port's admission would).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "nomvel/core/injected_content.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/user_content_policy.hpp"

namespace user_content_tasks {

inline nomvel::engine::PortTask user_content_task(const std::shared_ptr<nomvel::engine::UserContentLedger>& ledger,
                                                  std::uint64_t owner, nomvel::engine::ViewKey profile,
                                                  std::uint64_t revision, nomvel::core::UserContentSet content,
                                                  std::uint64_t bytes = 64) {
  using namespace nomvel::engine;
  const PendingUserContentCharge pending{{owner, profile}, revision, bytes};
  {
    std::lock_guard lock(ledger->mutex);
    ledger->pending.push_back(pending);
    ledger->bytes += pending.bytes;
    ledger->profiles.insert(profile);
  }
  PortCall call;
  call.profile = profile;
  call.token = revision;
  call.payload = PortPayload::of(std::move(content));
  call.second_payload = PortPayload::of(UserContentCharge(ledger, pending, true));
  return PortTask{kUserContentPolicyOperation, std::move(call), std::nullopt};
}

}  // namespace user_content_tasks
