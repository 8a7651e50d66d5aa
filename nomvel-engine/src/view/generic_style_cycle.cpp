/*
 * Runs scripts in a view's page and turns their answers into the view's next step: inspect the
 * styles again, pull generic styles, or rest. A subscription call starts in
 * run_content_style_call_task, whose completion posts to subscription_script_answered. An apply
 * starts in apply_generic_styles_task and ends in generic_styles_applied_task, which may pull
 * again and so keep the cycle turning. Completions reach the host through host.post instead of
 * touching it directly. The page can navigate between two steps, so the view is looked up again
 * and the request's context compared with the present document.
 */
#include "nomvel/engine/generic_style_cycle.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace generic_style_cycle {

// Drops the view's request in flight and starts a new pull.
void pull_afresh(ContentStyleHost& host, ViewKey view) {
  const auto entry = host.views.find(view);
  if (entry == host.views.end()) return;
  // The clear comes first so that pull_generic_styles does not meet the old pull still marked as
  // in flight.
  clear_generic_pull(*entry->second.style);
  pull_generic_styles(host, view);
}

}  // namespace generic_style_cycle

void subscription_script_answered(ContentStyleHost& host, SubscriptionSlot& slot, std::string_view answer) {
  // Taking the request out of the slot leaves it empty, so a second answer for the same slot ends
  // at the next line.
  auto taken = slot.with([](std::optional<SubscriptionRequest>& pending) { return std::exchange(pending, std::nullopt); });
  if (!taken || !taken->has_value()) return;
  SubscriptionRequest request = std::move(**taken);
  const ViewKey view = request.context.view;
  const auto entry = host.views.find(view);
  if (entry == host.views.end() || entry->second.cell != request.context.cell) return;
  const bool accepted = answer == "true";
  const bool committed =
      accepted && is_committed_document(*entry->second.cell, request.context.document_epoch, request.context.document_url);
  // The next step is chosen under the lock but posted after it is released.
  enum class Next : std::uint8_t { Rest, Inspect, Pull } next = Next::Rest;
  {
    std::lock_guard lock(entry->second.style->mutex);
    ContentStyleState& state = entry->second.style->state;
    // A different serial means that a newer request owns the state, so its flags,
    // inspection_requested included, stay untouched.
    if (state.serial != request.context.serial) return;
    // The inspection this answer ends is over, so that the view's next document is inspected rather than waited for.
    state.inspection_requested = false;
    if (committed) {
      // An existing page is updated in place, so fields not written here, such as generic_off,
      // keep their values.
      PageStyleIdentity& page = state.page ? *state.page : state.page.emplace();
      page.token = request.token;
      page.url = request.context.document_url;
      page.subscription = request.fingerprint;
      state.generic_subscription_live = request.generic;
      state.subscription_stale = false;
    }
    // Only the refusal of a fresh request forces a new inspection. Any other refusal leads to one
    // only if stale was set meanwhile, and otherwise the view rests.
    if (!accepted && request.fresh) {
      state.subscription_stale = true;
      if (state.page) state.page->subscription.reset();
      // The request the data was made for goes with it, so that the inspection asks the page afresh.
      state.last_request.reset();
      next = Next::Inspect;
    } else if (std::exchange(state.stale, false)) {
      next = Next::Inspect;
    } else if (accepted) {
      next = Next::Pull;
    }
  }
  if (next == Next::Rest || !host.post) return;
  if (next == Next::Inspect) {
    static_cast<void>(host.post([view](ContentStyleHost& h) { inspect_content_styles(h, view); }));
  } else {
    static_cast<void>(host.post([view](ContentStyleHost& h) { pull_generic_styles(h, view); }));
  }
}

// Answers true only when the script was started. A dropped call, a call turned into an inspection
// and a failed start all answer false.
bool run_content_style_call_task(ContentStyleHost& host, ContentStyleCall call) {
  const ViewKey view = call.context.view;
  if (!call.session || !call.slot) return false;
  enum class Turn : std::uint8_t { Drop, Inspect, Run };
  const auto turn = call.session->with([&](ContentStyleSession& session) {
    // The generation is compared before reinspect is taken, so an outdated call cannot use up the
    // flag meant for the current one.
    if (session.generation != call.generation) return Turn::Drop;
    if (std::exchange(session.reinspect, false)) return Turn::Inspect;
    return Turn::Run;
  });
  if (!turn || *turn == Turn::Drop) return false;
  if (*turn == Turn::Inspect) {
    inspect_content_styles(host, view);
    return false;
  }
  const auto entry = host.views.find(view);
  if (entry == host.views.end() || !entry->second.cell || entry->second.cell != call.context.cell ||
      entry->second.web_view != call.context.web_view || !entry->second.web_view) {
    return false;
  }
  ViewCell& cell = *entry->second.cell;
  const auto committed = committed_document_state(cell);
  if (!committed.committed || committed.epoch != call.context.document_epoch ||
      !is_committed_document(cell, call.context.document_epoch, call.context.document_url)) {
    return false;
  }
  auto answered = [post = host.post, slot = std::move(call.slot)](platform::webview2::Hr hr, std::string json) {
    if (!post) return;
    // A failed script is passed on as empty text, which is not "true" and so counts as a refusal.
    static_cast<void>(post([slot, answer = hr.succeeded() ? std::move(json) : std::string()](ContentStyleHost& h) {
      subscription_script_answered(h, *slot, answer);
    }));
  };
  return run_style_script(entry->second, std::move(call.script), std::move(answered)).succeeded();
}

void apply_generic_styles_task(ContentStyleHost& host, GenericApplyRequest request) {
  const ViewKey view = request.context.view;
  if (!style_request_current(request.context, host)) return generic_style_cycle::pull_afresh(host, view);
  const auto entry = host.views.find(view);
  if (entry == host.views.end() || !entry->second.web_view) return;
  const platform::webview2::Hr called = run_style_script(
      entry->second, apply_generic_call(request.arguments_json),
      [post = host.post, context = std::move(request.context)](platform::webview2::Hr hr, std::string json) mutable {
        if (!post) return;
        static_cast<void>(post([context = std::move(context), answer = hr.succeeded() ? std::move(json)
                                                                                      : std::string()](
                                   ContentStyleHost& h) { generic_styles_applied_task(h, context, answer); }));
      });
  if (called.failed()) {
    // A call that cannot start is dropped; the next trigger pulls again.
    if (const auto still = host.views.find(view); still != host.views.end()) clear_generic_pull(*still->second.style);
  }
}

void generic_styles_applied_task(ContentStyleHost& host, const StyleAnswerContext& context, std::string_view answer) {
  const auto entry = host.views.find(context.view);
  if (entry == host.views.end()) return;
  clear_generic_pull(*entry->second.style);
  // An answer of "true" asks for the next pull, and so does a document that changed during the
  // apply. Any other answer for a current request ends the cycle here.
  if (answer == "true" || !style_request_current(context, host)) pull_generic_styles(host, context.view);
}

}  // namespace nomvel::engine
