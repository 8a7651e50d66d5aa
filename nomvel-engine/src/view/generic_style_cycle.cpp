#include "nomvel/engine/generic_style_cycle.hpp"

#include <utility>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace generic_style_cycle {

// Drops the view's request in flight and starts a new pull.
void pull_afresh(ContentStyleHost& host, ViewKey view) {
  const auto entry = host.views.find(view);
  if (entry == host.views.end()) return;
  clear_generic_pull(*entry->second.style);
  pull_generic_styles(host, view);
}

}  // namespace generic_style_cycle

void apply_generic_styles_task(ContentStyleHost& host, GenericApplyRequest request) {
  const ViewKey view = request.context.view;
  if (!style_result_is_current(request.context, host)) return generic_style_cycle::pull_afresh(host, view);
  const auto entry = host.views.find(view);
  if (entry == host.views.end() || !entry->second.web_view) return;
  const platform::webview2::Hr called = entry->second.web_view->ExecuteScript(
      apply_generic_call(request.arguments_json),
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
  if (answer == "true" || !style_result_is_current(context, host)) pull_generic_styles(host, context.view);
}

}  // namespace nomvel::engine
