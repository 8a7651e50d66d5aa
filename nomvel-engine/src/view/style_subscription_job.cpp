#include <functional>
#include <mutex>
#include <utility>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/generic_style_cycle.hpp"
#include "nomvel/engine/style_subscription.hpp"

namespace nomvel::engine {

namespace style_subscription_job {

// Finishes the view's inspection when dropped, unless its request reached the page first. Only the inspection it
// belongs to is finished: a newer one keeps its slot. A request that changed while this one was out (a document
// committed meanwhile waited for the slot) is inspected then, through `post`, from whichever thread drops it.
class InspectionFinish {
 public:
  InspectionFinish(std::shared_ptr<SharedStyleState> style, std::uint64_t serial, ViewKey view,
                   std::function<bool(StyleTask)> post)
      : style_(std::move(style)), serial_(serial), view_(view), post_(std::move(post)) {}
  InspectionFinish(InspectionFinish&& other) noexcept
      : style_(std::exchange(other.style_, nullptr)),
        serial_(other.serial_),
        view_(other.view_),
        post_(std::move(other.post_)) {}
  InspectionFinish& operator=(InspectionFinish&&) = delete;
  ~InspectionFinish() {
    if (!style_) return;
    bool waited = false;
    {
      std::lock_guard lock(style_->mutex);
      ContentStyleState& state = style_->state;
      if (state.inspection_requested && state.requested_serial == serial_) {
        state.inspection_requested = false;
        waited = std::exchange(state.stale, false);
      }
    }
    if (waited && post_) {
      static_cast<void>(post_([view = view_](ContentStyleHost& host) { inspect_content_styles(host, view); }));
    }
  }
  void reached_page() { style_.reset(); }

 private:
  std::shared_ptr<SharedStyleState> style_;
  std::uint64_t serial_;
  ViewKey view_;
  std::function<bool(StyleTask)> post_;
};

std::string stylesheet_text(const Stylesheet& sheet) {
  if (!sheet) return {};
  return std::string(reinterpret_cast<const char*>(sheet->data()), sheet->size());
}

}  // namespace style_subscription_job

StyleJob content_style_subscription_job(ContentStyleHost& host, const StyleAnswerContext& context,
                                        const StyleInspection& inspection) {
  using style_subscription_job::InspectionFinish;
  const auto entry = host.views.find(context.view);
  if (entry == host.views.end() || !entry->second.cell) return nullptr;
  const StyleView& view = entry->second;

  auto request = std::make_unique<SubscriptionStyleRequest>();
  request->view = context.view;
  request->cell = context.cell;
  request->document_epoch = context.document_epoch;
  request->url = context.document_url;
  request->inspection = inspection;
  request->generation = context.serial;
  request->page_styles = style_subscription_job::stylesheet_text(host_style_set(host, context.view, context.document_url));
  bool paused = false;
  if (const auto settings = host.profiles.find(view.profile); settings != host.profiles.end() && settings->second.sites) {
    if (const auto site = core::blocker::parse_http_url_text(context.document_url)) {
      if (const auto found = settings->second.sites->sites.find(*site); found != settings->second.sites->sites.end()) {
        paused = found->second.paused;
        if (!paused) request->personal_styles = found->second.style_sheet;
      }
    }
  }
  // A site where blocking is paused hides nothing of the lists: its page gets the empty resources.
  if (const auto cosmetics = host.cosmetics.find(view.profile); !paused && cosmetics != host.cosmetics.end()) {
    request->blocker = cosmetics->second;
  }
  {
    std::lock_guard lock(view.style->mutex);
    request->fresh_subscription = view.style->state.subscription_stale;
  }

  return [request = std::move(request), context, token = inspection.token, session = view.session, post = host.post,
          finish = InspectionFinish(view.style, context.serial, context.view, host.post)]() mutable -> std::optional<std::string> {
    auto built = build_subscription_job(std::move(request));
    if (!built || !post) return std::nullopt;
    const bool fresh = !built->request->reuse;
    auto slot = std::make_shared<SubscriptionSlot>(
        SubscriptionRequest{context, fresh, built->request->fingerprint_digest, std::move(token),
                            built->request->has_rules});
    ContentStyleCall call{context, std::move(built->script), std::move(session), context.serial, std::move(slot)};
    // The request rides with the call and gives its budget charge back once the script went to the page, or once
    // the call was dropped; a refused post drops both at once.
    static_cast<void>(post([call = std::move(call), held = std::move(built->request),
                            finish = std::move(finish)](ContentStyleHost& at) mutable {
      if (run_content_style_call_task(at, std::move(call))) finish.reached_page();
    }));
    return std::nullopt;
  };
}

}  // namespace nomvel::engine
