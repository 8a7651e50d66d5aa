#pragma once
// Before an agent view of a Work goes to a page, the page must be ready in the view's profile: its address was
// completed before (an address stamp in the profile's work seed store), the view already holds cookies for it, or the
// owner's cookies are carried into the view. Each such preparation is an item with a deadline and a callback that
// runs exactly once. The contexts of one agent profile share a `WorkSeedOwner`, which lets one cookie lookup run at a
// time, counts the contexts that present, remembers the addresses stamped since start and wakes the contexts that
// wait. UI thread only; nothing here re-enters itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform {
class Clock;
}

namespace nomvel::engine {

class WorkSeedStore;

inline constexpr std::uint8_t kItemFailure = 0;
inline constexpr std::uint8_t kItemSuccess = 1;
// A cookie lookup answering more than this many cookies fails its item.
inline constexpr std::size_t kItemMaxCookies = 8'192;
// A carry takes at most this many URLs and needs this much time left before the item's deadline.
inline constexpr std::size_t kCarryMaxUrls = 8;
inline constexpr std::chrono::seconds kCarryReserve{10};
// Second-form carries failing this many times in a row fall back to the first form.
inline constexpr std::uint8_t kCarryRetryLimit = 3;
// The transfer state byte of an abandoned carry.
inline constexpr std::uint8_t kCarryAbandoned = 2;

struct ItemOutcome {
  std::uint8_t outcome = kItemFailure;
  std::uint64_t reason = 0;
  friend bool operator==(const ItemOutcome&, const ItemOutcome&) = default;
};

// One end of a carry: the cookie manager of the owner's side or of the view.
using CarryEnd = std::shared_ptr<platform::webview2::CookieManager>;

struct AgentNavigationItem {
  std::vector<std::string> carry_urls;
  std::string target_url;
  EngineInstant deadline{};
  std::move_only_function<void(ItemOutcome)> callback;
  // The waiter's end of the item: an item dropped unrun (displaced by a newer one) closes it, so its waiter learns
  // at once that no answer will come instead of waiting out its own deadline.
  std::optional<base::ReplySender<ItemOutcome>> reply;
  std::shared_ptr<const void> owner_handle;
  std::uint64_t serial = 0;
  CarryEnd source;  // present when cookies may be carried
};

// The running cookie carry (the transfer task of the agent's cookie channel).
class CarryTask {
 public:
  virtual ~CarryTask() = default;
  virtual bool finished() const = 0;
  virtual std::uint8_t phase() const = 0;
  virtual void set_phase(std::uint8_t phase) = 0;
  // Ends the task; its completion then reports it abandoned.
  virtual void finish() = 0;
};

// The transfer's start: the item's URLs, deadline, serial and owner handle, and the two ends in the order the form
// asks for (from, to); the completion receives the result byte and the state byte. None when it cannot start.
struct CarryRequest {
  const std::vector<std::string>* urls = nullptr;
  EngineInstant deadline{};
  std::uint64_t serial = 0;
  std::shared_ptr<const void> owner_handle;
  CarryEnd from;
  CarryEnd to;
};
using CarryCompletion = std::move_only_function<void(std::uint8_t result, std::uint8_t state)>;
using CarryStarter = std::function<std::shared_ptr<CarryTask>(CarryRequest, CarryCompletion)>;

struct AgentItemContext;
using SharedItemContext = std::shared_ptr<AgentItemContext>;

struct WorkSeedOwner {
  // Held weakly: a context holds its owner, and a context gone while it waited has nothing left to wake.
  std::vector<std::weak_ptr<AgentItemContext>> waiters;
  std::uint64_t active = 0;
  std::string context_id;
  const WorkSeedStore* store = nullptr;
  std::set<std::string> stamped;
  bool busy = false;
  bool carry_flag = false;
  std::uint8_t retries = 0;
  std::shared_ptr<CarryTask> transfer;
  CarryEnd cookie_object;  // the owner's end of a carry
  CarryStarter start_carry;
  platform::Clock* clock = nullptr;
};
using SharedSeedOwner = std::shared_ptr<WorkSeedOwner>;

// The context's view side: the view's cookie manager as `agent_cookie_manager_for_carry` answers it, none for any
// answer other than the two interfaces.
using CarryManagerLookup = std::function<std::shared_ptr<platform::webview2::CookieManager>()>;

struct AgentItemContext {
  std::uint8_t run_state = 1;
  std::array<std::shared_ptr<CarryTask>, 2> transfers;
  std::optional<AgentNavigationItem> pending;
  bool busy = false;
  bool cancelled = false;
  bool counted = false;
  SharedSeedOwner owner;
  CarryManagerLookup cookie_manager;
  std::move_only_function<void(std::uint8_t)> pending_callback;
  std::weak_ptr<AgentItemContext> self;
};
SharedItemContext make_agent_item_context(CarryManagerLookup cookie_manager);

void queue_agent_navigation_item(const SharedItemContext& context, const SharedSeedOwner& owner,
                                 AgentNavigationItem item);
void start_agent_navigation_item(const SharedItemContext& context);
// The lookup's completion: `known` says whether the target's address was known when the lookup started.
void agent_item_cookies_received(const SharedItemContext& context, AgentNavigationItem item, bool known,
                                 platform::webview2::Hr hr,
                                 std::optional<std::vector<platform::webview2::Cookie>> cookies);
void agent_context_deadline_step(const SharedSeedOwner& owner, AgentNavigationItem item, bool with_stamp);
void fail_agent_navigation_item(const SharedSeedOwner& owner, AgentNavigationItem item, std::uint64_t reason);
// Form 1 carries from the item's source into the owner's end (the agent profile), form 2 the other way round.
void start_cookie_carry(const SharedSeedOwner& owner, AgentNavigationItem item, std::uint8_t form);
void drain_agent_context_items(const SharedSeedOwner& owner);
bool agent_context_ready_for_item(const AgentItemContext& context);
bool count_agent_context_active(AgentItemContext& context);
bool cancel_agent_context_items(AgentItemContext& context);
bool settle_agent_context_callback(AgentItemContext& context, std::uint8_t code);

// The phases of a transfer task that `cancel_agent_context_items` moves before finishing it.
inline constexpr std::uint8_t kCarryPhaseRunning = 9;
inline constexpr std::uint8_t kCarryPhaseStopping = 8;

}  // namespace nomvel::engine
