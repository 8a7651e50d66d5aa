/*
 * Opens, releases and closes agent contexts for a page. One slot state per port holds either a
 * view context, which several leases share, or a detached context, but not both. An opening checks
 * the closed flags and the open limit, clears the slot of the other kind, then makes a new port
 * and hands it out. Old work must be settled before its slot is reused. The ports made here share
 * the closing flag, so closing the page's port reaches them too.
 */
#include "nomvel/engine/page_agent_contexts.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::engine {

namespace {

bool port_closing(const PageAgentContextPort& port) { return port.closing && port.closing->load(); }

// A new admission port of a context opened through `port`: it fails with the engine's failure report and refuses
// work once the port's owner closes.
SharedAgentPort new_context_port(const PageAgentContextPort& port) {
  auto made = make_agent_port(port.handles ? port.handles->failure_callback : EngineFailureCallback{});
  made->owner_closing = port.closing;
  return made;
}

// The old view context must hand back every lease before another takes its place: 11 when it was claimed.
std::uint8_t claim_view_context(ViewAgentContext& context) { return claim_agent_port_slots(context.leases); }

}  // namespace

// Any gap on the way to the port reads as kAgentFailed: no context, a guarded state that cannot be
// entered, no main port yet, or a null one. Otherwise the port's own state is the answer.
std::uint8_t detached_context_state(const SharedAgentContext& context) {
  if (!context) return kAgentFailed;
  const auto port = context->state.with([](AgentContextState& s) { return s.main_port; });
  if (!port || !*port || !**port) return kAgentFailed;
  return agent_port_state(make_agent_port_handle(**port));
}

PageAgentOpen open_view_agent_context(PageAgentContextPort& port, PageAgentViewIdentity view, std::uint8_t capacity,
                                      std::uint64_t caller_handle, std::shared_ptr<void> caller_data) {
  if (capacity < kViewAgentCapacityMin || capacity > kViewAgentCapacityMax) {
    return std::unexpected(kAgentRefusedCapacity);
  }
  // The slot access wraps the lambda's answer in a result of its own. The outer one fails when the
  // state could not be entered; the inner one carries the refusal code or the opened context.
  const auto answer = port.slots.with([&](PageAgentSlotState& s) -> PageAgentOpen {
    if (s.closed || port_closing(port)) return std::unexpected(kAgentFailed);
    // A successful opening raises opened, and release_view_agent_lease does not lower it, so the
    // limit counts openings made, not those still held.
    if (s.opened >= kPageAgentPortOpenLimit) return std::unexpected(kAgentRefusedCapacity);
    if (s.detached_context) {
      const std::uint8_t state = detached_context_state(s.detached_context);
      if (state != kAgentSettled) return std::unexpected(state);
      s.detached_context.reset();
    }
    // The same view and capacity reuse the context and add a lease to it. A change of either, or a
    // retired context, needs the old leases claimed first; on any answer but kAgentSettled the old
    // context stays in its slot.
    if (s.view_context &&
        (s.view_context->view != view || s.view_context->capacity != capacity || s.view_context->retired.load())) {
      const std::uint8_t claimed = claim_view_context(*s.view_context);
      if (claimed != kAgentSettled) return std::unexpected(claimed);
      s.view_context.reset();
    }
    if (!s.view_context) {
      auto made = std::make_shared<ViewAgentContext>();
      made->view = view;
      made->capacity = capacity;
      s.view_context = std::move(made);
    }
    const SharedViewAgentContext context = s.view_context;
    // The lease list is entered from inside the slot state. Code that entered the two in the
    // reverse order could deadlock.
    const auto leased = context->leases.handles.with([&](std::vector<AgentPortHandle>& leases) -> PageAgentOpen {
      if (leases.size() >= context->capacity) return std::unexpected(kAgentRefusedCapacity);
      // The lease holds a shared pointer to its context, so the context outlives its slot for as
      // long as the lease is held.
      ViewAgentLease lease{make_agent_port_handle(new_context_port(port)), context, port.handles, port.closing};
      leases.push_back(lease.port);
      ++s.opened;
      return OpenedPageAgentContext{port.handles, std::move(lease), caller_handle, std::move(caller_data)};
    });
    if (!leased) return std::unexpected(kAgentFailed);
    return *leased;
  });
  if (!answer) return std::unexpected(kAgentFailed);
  return *answer;
}

PageAgentOpen open_detached_agent_context(PageAgentContextPort& port, std::uint64_t caller_handle,
                                          std::shared_ptr<void> caller_data) {
  const auto answer = port.slots.with([&](PageAgentSlotState& s) -> PageAgentOpen {
    if (s.closed || port_closing(port)) return std::unexpected(kAgentFailed);
    if (s.opened >= kPageAgentPortOpenLimit) return std::unexpected(kAgentRefusedCapacity);
    if (s.view_context) {
      const std::uint8_t claimed = claim_view_context(*s.view_context);
      if (claimed != kAgentSettled) return std::unexpected(claimed);
      s.view_context.reset();
    }
    if (s.detached_context) {
      const std::uint8_t state = detached_context_state(s.detached_context);
      // A failed context is told to stop and is closed, yet this call still returns kAgentFailed
      // and leaves it in the slot.
      if (state == kAgentFailed) {
        s.detached_context->stop->store(true);
        close_agent_context(*s.detached_context);
      }
      if (state != kAgentSettled) return std::unexpected(state);
    }
    auto context = std::make_shared<AgentContext>();
    if (port.handles) {
      context->dispatcher = port.handles->dispatcher;
      context->poster = port.handles->poster;
      context->failure_callback = port.handles->failure_callback;
      context->operation_handler = port.handles->operation_handler;
    }
    context->state.recover([&](AgentContextState& c, bool) { c.main_port = new_context_port(port); });
    s.detached_context = context;
    ++s.opened;
    return OpenedPageAgentContext{port.handles, std::move(context), caller_handle, std::move(caller_data)};
  });
  if (!answer) {
    // A holder died inside the slot state: nothing it guards can be trusted, so the owner is told to close.
    if (port.closing) port.closing->store(true);
    return std::unexpected(kAgentFailed);
  }
  return *answer;
}

// Does nothing for a detached context. Ports are compared by identity, and only a call that takes
// the handle out of the list seals the port, so a second release of the same lease changes
// nothing.
void release_view_agent_lease(const OpenedPageAgentContext& opened) {
  const auto* lease = std::get_if<ViewAgentLease>(&opened.context);
  if (!lease || !lease->view_context || !lease->port.port) return;
  const auto removed = lease->view_context->leases.handles.recover([&](std::vector<AgentPortHandle>& leases, bool) {
    const auto found =
        std::ranges::find_if(leases, [&](const AgentPortHandle& held) { return held.port == lease->port.port; });
    if (found == leases.end()) return false;
    leases.erase(found);
    return true;
  });
  if (removed) seal_agent_port(*lease->port.port);
}

void close_page_agent_port(PageAgentContextPort& port) {
  // The flag goes up first, so that ports sharing it can refuse new work before the slots are
  // emptied.
  if (port.closing) port.closing->store(true);
  SharedAgentContext detached;
  SharedViewAgentContext view;
  port.slots.recover([&](PageAgentSlotState& s, bool) {
    s.closed = true;
    detached = std::exchange(s.detached_context, nullptr);
    view = std::exchange(s.view_context, nullptr);
  });
  // Both are closed after the slot state has been left, so closing does not run while it is held.
  // A second call finds the slots empty and closes nothing more.
  if (detached) close_agent_context(*detached);
  if (view) close_port_list(view->leases);
}

}  // namespace nomvel::engine
