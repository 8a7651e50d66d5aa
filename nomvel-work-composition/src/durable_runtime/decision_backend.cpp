/*
 * Settles which backend serves a page's decisions and fetches the key it needs without blocking
 * the waiting step. The read runs on a thread pool and shares a KeyReadSlot with the waiter; the
 * slot's mutex decides whether the answer arrived first or the waiter gave up first.
 * finish_key_read turns that into a key or a short cause, and settle_decision_backend turns either
 * one into a setting.
 */
#include "nomvel/work_composition/durable_runtime/decision_backend.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>

namespace nomvel::work_composition::durable_runtime {

std::atomic<bool>& decision_key_stalled() {
  static std::atomic<bool> stalled{false};
  return stalled;
}

// A run promised no usage charge gets Emulation for any requested mode but None: Recommended
// becomes Emulation, while None stays None.
PageDecisionMode effective_decision_mode(PageDecisionMode requested, bool no_usage_charge) {
  if (!no_usage_charge || requested == PageDecisionMode::None) return requested;
  return PageDecisionMode::Emulation;
}

void settle_decision_backend(PageDecisionMode effective, std::expected<platform::SecretText, std::string_view> key,
                             PageDecisionBackend& setting, seams::WorkLogObserver* log) {
  const bool recommended = effective == PageDecisionMode::Recommended;
  if (key) {
    setting = recommended ? PageDecisionBackend::recommended(std::move(*key))
                          : PageDecisionBackend::interactions(std::move(*key));
    return;
  }
  if (log != nullptr) {
    log->observe_line(fmt::format("work: phase=decisions requested={} backend={} cause={}",
                                  recommended ? "recommended" : "interactions", recommended ? "emulation" : "planner",
                                  key.error()));
  }
  // Without a key only the recommended mode is replaced; otherwise the setting keeps the value the
  // caller gave it.
  if (recommended) setting = PageDecisionBackend::emulation();
}

namespace decision_detail {

void start_key_read(std::shared_ptr<KeyReadSlot> slot, std::shared_ptr<seams::DecisionKeyReader> reader,
                    asio::thread_pool& pool, asio::any_io_executor executor) {
  asio::post(pool, [slot = std::move(slot), reader = std::move(reader), executor = std::move(executor)]() mutable {
    std::optional<std::expected<platform::SecretText, seams::DecisionKeyFailure>> answer;
    try {
      if (reader) answer.emplace(reader->read_decision_service_key());
    } catch (...) {
      // A read that ended by an exception has no answer: the step reads it as "Join".
    }
    {
      const std::lock_guard lock(slot->mutex);
      // Abandoned: the answer is dropped (and its key wiped) here on the pool.
      if (slot->abandoned) return;
      slot->answer = std::move(answer);
      slot->ended = true;
    }
    asio::post(executor, [slot = std::move(slot)] {
      const std::lock_guard lock(slot->mutex);
      // Called with the mutex held, so WaitGuard's destructor cannot clear wake halfway through
      // the call; wake itself must not lock the slot.
      if (slot->wake) slot->wake();
    });
  });
}

WaitGuard::~WaitGuard() {
  const std::lock_guard lock(slot_->mutex);
  slot_->wake = nullptr;
  if (!slot_->ended) slot_->abandoned = true;
}

std::expected<platform::SecretText, std::string_view> finish_key_read(KeyReadSlot& slot, bool cancelled) {
  const std::lock_guard lock(slot.mutex);
  slot.wake = nullptr;
  if (!slot.ended) {
    // Tells a read still under way to drop its answer. Only a real timeout also sets the
    // process-wide stalled flag; a cancelled wait says nothing about the reader.
    slot.abandoned = true;
    if (cancelled) return std::unexpected(std::string_view("Join"));
    decision_key_stalled().store(true);
    return std::unexpected(std::string_view("Timeout"));
  }
  if (!slot.answer) return std::unexpected(std::string_view("Join"));
  if (!*slot.answer) return std::unexpected(seams::decision_key_failure_name(slot.answer->error()));
  return std::move(**slot.answer);
}

}  // namespace decision_detail

}  // namespace nomvel::work_composition::durable_runtime
