/*
 * Copies a site's cookies from a source profile into an agent's own context. A run checks that the
 * request still owns its context, finds a cookie manager in a live view or a specially prepared
 * one, then plans and arms a transfer. Calls into the host may run other tasks, so the context is
 * looked up again after them rather than held. A prepared source is kept under the agent only when
 * the transfer started, and is let go when the request ends; a run that starts nothing settles the
 * request itself.
 */
#include "nomvel/engine/work_cookie_copy.hpp"

#include <utility>

#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

namespace work_cookie_copy {

// The context the request names, when the request still owns it and it can take a copy.
WorkCookieContext* owned_context(WorkCookieCopyHost& host, const SharedWorkCookieRequest& request) {
  // Ownership is by identity: a newer request for the same agent makes this one fail here, as does
  // a context that is closing or not yet ready.
  WorkCookieContext* context = host.find_context(request->agent);
  if (context == nullptr || context->owner.lock() != request || context->closing || !context->native_ready) {
    return nullptr;
  }
  return context;
}

// What the copy found of its source: a live view's manager, or a view prepared for it.
struct FoundSource {
  std::shared_ptr<platform::webview2::CookieManager> cookies;
  std::optional<PreparedCookieSource> prepared;
};

std::optional<FoundSource> find_source(WorkCookieCopyHost& host, const ViewKey& profile, EngineInstant deadline) {
  // Sources kept for agents whose context is gone are let go first, and constructions are drained
  // only if that removed something.
  if (host.prepared_sources().prune_cookie_source_profiles([&](const ViewKey& agent) { return host.find_context(agent) != nullptr; })) {
    host.drain_completed_constructions();
  }
  if (CookieSource live = host.find_profile_cookie_source(profile)) return FoundSource{std::move(*live), {}};
  auto prepared = host.prepare_cookie_source(profile, deadline);
  if (!prepared || !prepared->cookies) return std::nullopt;
  // A second reference, so the manager is still at hand for the transfer after the prepared source
  // has been moved away.
  auto cookies = prepared->cookies;
  return FoundSource{std::move(cookies), std::move(*prepared)};
}

// Steps after the request's checks; true when the transfer started.
bool start_copy(WorkCookieCopyHost& host, const SharedWorkCookieRequest& request, const std::string& site,
                EngineInstant deadline, FoundSource& source) {
  // Native calls above may have run other tasks: the context is looked up again.
  WorkCookieContext* context = owned_context(host, request);
  if (context == nullptr) return false;
  const auto plan = host.plan_cookie_copy(site, host.current_view_url(*context));
  if (!plan) return false;
  // Planning and reading the view's address are host calls as well, so the earlier pointer is not
  // reused.
  context = owned_context(host, request);
  if (context == nullptr || context->cookie_slot_busy || context->items_borrowed || !context->reader_available) {
    return false;
  }
  // Claimed before the last checks. Each decline below must free the slot again, or later copies
  // would find it busy; a started transfer leaves it claimed.
  context->cookie_slot_busy = true;
  const bool in_time = host.clock().now() - kWorkCookiePlanGrace < deadline;
  if (!in_time || plan->empty() || plan->size() > kWorkCookiePlanMaxEntries) {
    context->cookie_slot_busy = false;
    host.drain_agent_context_items(*context);
    return false;
  }
  context->transfer = make_cookie_transfer(context->destination, source.cookies, *plan, deadline,
                                           host.copy_outcome_sink(request), &host.clock());
  arm_cookie_transfer_step(context->transfer);
  return true;
}

}  // namespace work_cookie_copy

void PreparedCookieSources::keep_cookie_source_profile(const ViewKey& agent, PreparedCookieSource source) {
  kept_.insert_or_assign(agent, std::move(source));
}

bool PreparedCookieSources::release_kept_cookie_source_profile(const ViewKey& agent) { return kept_.erase(agent) > 0; }

std::optional<EngineInstant> work_cookie_copy_deadline(EngineInstant now) {
  const auto allowance = std::chrono::duration_cast<EngineInstant::duration>(kWorkCookieCopyAllowance);
  // Tested by subtraction so that the sum cannot overflow: with a maximum of 1000 and an allowance
  // of 30, 970 gives 1000 and 971 gives none.
  if (now > EngineInstant::max() - allowance) return std::nullopt;
  return now + allowance;
}

void run_work_cookie_copy(WorkCookieCopyHost& host, const SharedWorkCookieRequest& request) {
  if (!request) return;
  bool started = false;
  std::optional<PreparedCookieSource> prepared;
  // Wrapped in a lambda so that an early return still reaches the shared ending below, which
  // settles and drains.
  [&] {
    if (work_cookie_copy::owned_context(host, request) == nullptr || host.profile_closed(request->source_profile)) {
      return;
    }
    const std::optional<std::string> site = request->site;
    const auto deadline = work_cookie_copy_deadline(host.clock().now());
    if (!host.has_profile_environment(request->source_profile) || !site || !deadline) return;
    auto source = work_cookie_copy::find_source(host, request->source_profile, *deadline);
    if (!source) return;
    prepared = std::move(source->prepared);
    started = work_cookie_copy::start_copy(host, request, *site, *deadline, *source);
  }();
  if (started && prepared) {
    host.prepared_sources().keep_cookie_source_profile(request->agent, std::move(*prepared));
  }
  prepared.reset();  // a prepared source not kept goes here
  if (!started) host.settle_agent_cookie_request(request);
  host.drain_completed_constructions();
}

void end_agent_cookie_request(WorkCookieCopyHost& host, AgentHost& agents, const SharedWorkCookieRequest& request) {
  if (!request) return;
  if (host.prepared_sources().release_kept_cookie_source_profile(request->agent)) host.drain_completed_constructions();
  // Recorded before the request is settled, whether or not a source had been kept.
  agents.pending_profile_operations.insert(request->source_profile);
  host.settle_agent_cookie_request(request);
}

}  // namespace nomvel::engine
