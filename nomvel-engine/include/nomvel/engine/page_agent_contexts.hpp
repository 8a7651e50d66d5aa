#pragma once
// The page assistant's agent contexts: a port that hands out at most one context detached from any view and one
// context bound to a browser view (that one lent out to up to three holders at once). Opening either kind lets go of
// a ready context of the other kind, and a view context for another view, capacity or a retired one is claimed
// before it is let go, so no agent work of an old context is still in flight when a new one starts. Every refusal is
// an answer code of the agent side (1 limit or bad request, 3 a context not ready yet, 10 failed or closed).
//
// Lock order: the port's slot state, then a view context's lease list; the list is changed only with both held.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/agent_context_port.hpp"

namespace nomvel::engine {

// A port refuses every context after this many opens of either kind, for its whole life.
inline constexpr std::uint16_t kPageAgentPortOpenLimit = 1'024;
inline constexpr std::uint8_t kViewAgentCapacityMin = 1;
inline constexpr std::uint8_t kViewAgentCapacityMax = 3;

// What every context opened through a port receives: the engine's main-loop hand-off and queue, its failure report
// and the UI thread's handling of the context's operations. Shared, never copied apart.
struct PageAgentEngineHandles {
  AgentMainLoopDispatcher dispatcher;
  AgentMainLoopPoster poster;
  EngineFailureCallback failure_callback;
  AgentOperationHandler operation_handler;
};
using SharedPageAgentEngineHandles = std::shared_ptr<const PageAgentEngineHandles>;

// A browser view as the engine names it.
struct PageAgentViewIdentity {
  std::array<std::uint64_t, 2> words{};
  friend bool operator==(const PageAgentViewIdentity&, const PageAgentViewIdentity&) = default;
};

// The context bound to one view: each lease is the admission port of one holder, listed under the context's own lock.
struct ViewAgentContext {
  PageAgentViewIdentity view;
  std::uint8_t capacity = kViewAgentCapacityMin;
  // Set once the view is gone: the next open claims this context and starts another.
  std::atomic<bool> retired{false};
  AgentPortList leases;
};
using SharedViewAgentContext = std::shared_ptr<ViewAgentContext>;

struct PageAgentSlotState {
  SharedAgentContext detached_context;
  SharedViewAgentContext view_context;
  std::uint16_t opened = 0;
  bool closed = false;
};

struct PageAgentContextPort {
  SharedPageAgentEngineHandles handles;
  // Shared with the port's owner, which sets it while it closes.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  base::PoisonableLock<PageAgentSlotState> slots;
};

// One holder's share of a view context.
struct ViewAgentLease {
  AgentPortHandle port;
  SharedViewAgentContext view_context;
  SharedPageAgentEngineHandles handles;
  std::shared_ptr<std::atomic<bool>> closing;
};

// What an opener hands back: the engine handles, the context and what the caller gave to be kept with it.
struct OpenedPageAgentContext {
  SharedPageAgentEngineHandles handles;
  std::variant<ViewAgentLease, SharedAgentContext> context;
  std::uint64_t caller_handle = 0;
  std::shared_ptr<void> caller_data;
};
using PageAgentOpen = std::expected<OpenedPageAgentContext, std::uint8_t>;

PageAgentOpen open_view_agent_context(PageAgentContextPort& port, PageAgentViewIdentity view, std::uint8_t capacity,
                                      std::uint64_t caller_handle, std::shared_ptr<void> caller_data);
PageAgentOpen open_detached_agent_context(PageAgentContextPort& port, std::uint64_t caller_handle,
                                          std::shared_ptr<void> caller_data);

// Gives a lease's place back to its view context (its admission port sealed); nothing for a detached context or a
// lease given back already.
void release_view_agent_lease(const OpenedPageAgentContext& opened);

// Closes the port for good: no context opens through it again.
void close_page_agent_port(PageAgentContextPort& port);

// A detached context's readiness as the openers read it (11 ready, 3 not connected, 10 failed).
std::uint8_t detached_context_state(const SharedAgentContext& context);

}  // namespace nomvel::engine
