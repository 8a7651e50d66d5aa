#include "nomvel/engine/agent_navigation_items.hpp"

#include <limits>
#include <utility>

#include "nomvel/engine/work_seed_store.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;

namespace {

EngineInstant now_of(const WorkSeedOwner& owner) {
  return owner.clock != nullptr ? owner.clock->now() : std::chrono::steady_clock::now();
}

bool before_deadline(const WorkSeedOwner& owner, const AgentNavigationItem& item) {
  return now_of(owner) < item.deadline;
}

// Every ending goes through here: the callback runs once, the waiter gets the same outcome, the owner is freed for
// the next lookup and its waiting contexts try again. The item's URLs go with it.
void end_item(const SharedSeedOwner& owner, AgentNavigationItem item, ItemOutcome outcome) {
  if (owner) owner->busy = false;
  if (item.callback) std::exchange(item.callback, nullptr)(outcome);
  if (item.reply) item.reply->send(outcome);
  if (owner) drain_agent_context_items(owner);
}

void clear_retry_state(WorkSeedOwner& owner) {
  owner.carry_flag = false;
  owner.retries = 0;
}

void store_transfer(WorkSeedOwner& owner, std::shared_ptr<CarryTask> task) {
  if (!task || task->finished()) return;
  if (owner.transfer && !owner.transfer->finished()) owner.transfer->finish();
  owner.transfer = std::move(task);
}

void carry_completed(const SharedSeedOwner& owner, AgentNavigationItem item, std::uint8_t form, std::uint8_t result,
                     std::uint8_t state) {
  if (form == 1) {
    if (state == kCarryAbandoned) return fail_agent_navigation_item(owner, std::move(item), state);
    return agent_context_deadline_step(owner, std::move(item), result == 0);
  }
  if (state == kCarryAbandoned) {
    owner->carry_flag = true;
    owner->retries = 0;
    return fail_agent_navigation_item(owner, std::move(item), state);
  }
  if (result == 0) {
    clear_retry_state(*owner);
    return start_cookie_carry(owner, std::move(item), 1);
  }
  if (owner->retries < std::numeric_limits<std::uint8_t>::max()) ++owner->retries;
  if (owner->retries < kCarryRetryLimit) return agent_context_deadline_step(owner, std::move(item), false);
  clear_retry_state(*owner);
  start_cookie_carry(owner, std::move(item), 1);
}

}  // namespace

SharedItemContext make_agent_item_context(CarryManagerLookup cookie_manager) {
  auto context = std::make_shared<AgentItemContext>();
  context->cookie_manager = std::move(cookie_manager);
  context->self = context;
  return context;
}

void queue_agent_navigation_item(const SharedItemContext& context, const SharedSeedOwner& owner,
                                 AgentNavigationItem item) {
  if (!context || !owner) return;
  owner->waiters.push_back(context);
  context->owner = owner;
  context->run_state = 0;
  // A displaced item is dropped unrun; its reply closes as it goes.
  context->pending = std::move(item);
  start_agent_navigation_item(context);
}

void start_agent_navigation_item(const SharedItemContext& context) {
  if (!context) return;
  const SharedSeedOwner owner = context->owner;
  if (!owner || owner->busy || !context->pending) return;
  AgentNavigationItem item = std::move(*context->pending);
  context->pending.reset();
  if (context->cancelled) return;
  if (!before_deadline(*owner, item)) return fail_agent_navigation_item(owner, std::move(item), 0);

  if (owner->store == nullptr || !address_stamp_name(owner->context_id, item.target_url)) {
    return fail_agent_navigation_item(owner, std::move(item), 0);
  }
  const SeedStamp stamp = check_address_stamp(*owner->store, owner->context_id, item.target_url);
  if (stamp == SeedStamp::Invalid) return fail_agent_navigation_item(owner, std::move(item), 0);
  const bool known = stamp == SeedStamp::Valid || owner->stamped.contains(item.target_url);

  const auto manager = context->cookie_manager ? context->cookie_manager() : nullptr;
  if (!manager) return fail_agent_navigation_item(owner, std::move(item), 0);

  owner->busy = true;
  context->busy = true;
  auto cell = std::make_shared<std::optional<AgentNavigationItem>>(std::move(item));
  const std::string target = (*cell)->target_url;
  const wv::Hr called = manager->GetCookies(
      target, [weak = context->self, cell, known](wv::Hr hr, std::vector<wv::Cookie> cookies) mutable {
        const SharedItemContext held = weak.lock();
        if (!held || !*cell) return;
        AgentNavigationItem taken = std::move(**cell);
        cell->reset();
        agent_item_cookies_received(held, std::move(taken), known, hr, std::move(cookies));
      });
  if (called.failed() && *cell) {
    AgentNavigationItem taken = std::move(**cell);
    cell->reset();
    context->busy = false;
    fail_agent_navigation_item(owner, std::move(taken), 0);
  }
}

void agent_item_cookies_received(const SharedItemContext& context, AgentNavigationItem item, bool known, wv::Hr hr,
                                 std::optional<std::vector<wv::Cookie>> cookies) {
  const SharedSeedOwner owner = context->owner;
  context->busy = false;
  if (owner) owner->busy = false;
  if (hr.failed() || !cookies || cookies->size() > kItemMaxCookies || context->cancelled || !owner) {
    if (owner) clear_retry_state(*owner);
    return fail_agent_navigation_item(owner, std::move(item), 0);
  }
  const bool holds_cookies = !cookies->empty();
  if (owner->active > 0) {
    if (!holds_cookies && !known) {
      context->pending = std::move(item);
      return;
    }
    return agent_context_deadline_step(owner, std::move(item), true);
  }
  if (!item.source) return agent_context_deadline_step(owner, std::move(item), false);
  start_cookie_carry(owner, std::move(item), holds_cookies && owner->carry_flag ? 2 : 1);
}

void agent_context_deadline_step(const SharedSeedOwner& owner, AgentNavigationItem item, bool with_stamp) {
  bool success = owner && before_deadline(*owner, item);
  if (success && with_stamp) {
    const auto name = address_stamp_name(owner->context_id, item.target_url);
    const bool written = owner->store != nullptr && name && write_seed_stamp(*owner->store, *name);
    success = written && before_deadline(*owner, item);
    if (success) owner->stamped.insert(item.target_url);
  }
  end_item(owner, std::move(item), {success ? kItemSuccess : kItemFailure, 0});
}

void fail_agent_navigation_item(const SharedSeedOwner& owner, AgentNavigationItem item, std::uint64_t reason) {
  end_item(owner, std::move(item), {kItemFailure, reason});
}

void start_cookie_carry(const SharedSeedOwner& owner, AgentNavigationItem item, std::uint8_t form) {
  if (!item.source) return agent_context_deadline_step(owner, std::move(item), false);
  const bool time_left =
      item.deadline - kCarryReserve > EngineInstant{} && now_of(*owner) < item.deadline - kCarryReserve;
  const std::size_t urls = item.carry_urls.size();
  if (!time_left || urls == 0 || urls > kCarryMaxUrls || !owner->start_carry) {
    return agent_context_deadline_step(owner, std::move(item), false);
  }
  auto cell = std::make_shared<std::optional<AgentNavigationItem>>(std::move(item));
  AgentNavigationItem& held = **cell;
  CarryRequest request{&held.carry_urls, held.deadline, held.serial, held.owner_handle, {}, {}};
  request.from = form == 1 ? held.source : owner->cookie_object;
  request.to = form == 1 ? owner->cookie_object : held.source;
  owner->busy = true;
  auto task = owner->start_carry(std::move(request),
                                 [weak = std::weak_ptr(owner), cell, form](std::uint8_t result, std::uint8_t state) {
                                   const SharedSeedOwner strong = weak.lock();
                                   if (!strong || !*cell) return;
                                   AgentNavigationItem taken = std::move(**cell);
                                   cell->reset();
                                   carry_completed(strong, std::move(taken), form, result, state);
                                 });
  if (!task && *cell) {
    AgentNavigationItem taken = std::move(**cell);
    cell->reset();
    return fail_agent_navigation_item(owner, std::move(taken), 0);
  }
  store_transfer(*owner, std::move(task));
}

void drain_agent_context_items(const SharedSeedOwner& owner) {
  if (!owner) return;
  const auto waiters = std::exchange(owner->waiters, {});
  for (const auto& waiter : waiters) start_agent_navigation_item(waiter.lock());
}

bool agent_context_ready_for_item(const AgentItemContext& context) {
  return context.run_state == 1 && !context.busy && (!context.transfers[0] || context.transfers[0]->finished());
}

bool count_agent_context_active(AgentItemContext& context) {
  if (!context.owner) return true;
  if (context.owner->busy || !agent_context_ready_for_item(context)) return false;
  if (context.counted) return true;
  context.counted = true;
  if (context.owner->active < std::numeric_limits<std::uint64_t>::max()) ++context.owner->active;
  return true;
}

bool cancel_agent_context_items(AgentItemContext& context) {
  context.cancelled = true;
  if (context.busy) return false;
  bool untouched = true;
  for (const auto& task : context.transfers) {
    if (!task || task->finished()) continue;
    if (task->phase() == kCarryPhaseRunning) task->set_phase(kCarryPhaseStopping);
    task->finish();
    untouched = false;
  }
  return untouched;
}

bool settle_agent_context_callback(AgentItemContext& context, std::uint8_t code) {
  auto callback = std::exchange(context.pending_callback, nullptr);
  if (!callback) return false;
  callback(code);
  return true;
}

}  // namespace nomvel::engine
