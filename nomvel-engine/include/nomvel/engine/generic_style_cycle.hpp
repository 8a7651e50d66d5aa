#pragma once
// What follows a content view's subscription script and the generic cosmetic cycle. The page's answer to its
// subscription data either keeps that data as the view's, or marks the view stale and starts over with an
// inspection; a kept subscription goes on to pull the page's generic tokens. The tokens a pull brought back are
// handed to the page helper, and its answer decides whether the view pulls again at once ("true": more tokens are
// waiting) or rests until the next trigger. A request that no longer matches its view is dropped and the view pulls
// afresh. UI thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/lock.hpp"

#include "nomvel/engine/content_styles.hpp"

namespace nomvel::engine {

// The subscription data a view's subscription script handed to its page, and whether it was fresh (not a reuse).
struct SubscriptionRequest {
  StyleAnswerContext context;
  bool fresh = false;
  StyleFingerprint fingerprint{};
  std::string token;
  bool generic = false;  // the resources hold generic hides, which the engine's generic cycle unlocks
};
using SubscriptionSlot = base::PoisonableLock<std::optional<SubscriptionRequest>>;

// The completion of the subscription script: takes the request out of its slot (none ends it) and, while the view
// still carries the request's serial, finishes its inspection and keeps the data (with whether the generic cycle
// runs for it) on an exact "true" for the committed document, or marks the
// view stale and posts an inspection when a fresh subscription was refused; otherwise a pending re-inspection is
// posted, or, after "true", a generic pull.
void subscription_script_answered(ContentStyleHost& host, SubscriptionSlot& slot, std::string_view answer);

// One call of the content-style layer into a view: the view as the call found it, the script, the session and
// generation it was made in, and the slot its answer is taken from (`subscription_script_answered`).
struct ContentStyleCall {
  StyleAnswerContext context;
  std::string script;
  SharedStyleSession session;
  std::uint64_t generation = 0;
  std::shared_ptr<SubscriptionSlot> slot;
};

// Runs the call only while its session is on the call's generation (a pending re-inspection runs instead) and the
// view still shows the document the call was made for; its answer comes back as a host task running
// `subscription_script_answered`. Anything else drops the call. True when the script went to the page.
bool run_content_style_call_task(ContentStyleHost& host, ContentStyleCall call);

// An apply of generic styles: the pull's context and the helper's arguments (a JSON array).
struct GenericApplyRequest {
  StyleAnswerContext context;
  std::string arguments_json;
};

// Runs the apply script for a request still current on a listed view; its answer comes back as a host task running
// `generic_styles_applied_task`. A request no longer current is dropped and the view pulls again.
void apply_generic_styles_task(ContentStyleHost& host, GenericApplyRequest request);
// The page's answer (empty for a failed call): the request is dropped; exactly "true", or a request no longer
// current, pulls again.
void generic_styles_applied_task(ContentStyleHost& host, const StyleAnswerContext& context, std::string_view answer);

}  // namespace nomvel::engine
