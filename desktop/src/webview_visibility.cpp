/*
 * Shows or hides labelled webviews from two independent reasons, suspended and minimized. Both
 * setters store their reason under the label and then hand the controller the combined answer, so
 * a view is asked to be visible only while neither holds. Minimizing also lowers the view's memory
 * target and keeps the earlier level until the window is restored.
 */
#include "nomvel/desktop/webview_visibility.hpp"

namespace nomvel::desktop {

namespace wv = platform::webview2;

WebViewVisibility::Reasons& WebViewVisibility::reasons(std::string_view label) {
  auto found = reasons_.find(label);
  if (found == reasons_.end()) found = reasons_.emplace(std::string(label), Reasons{}).first;
  return found->second;
}

bool WebViewVisibility::set_suspended(std::string_view label, wv::Controller& controller, bool suspended,
                                      const Log& log) {
  Reasons& held = reasons(label);
  held.suspended = suspended;
  // The reason is stored before this call, so it still counts at the next change when the
  // controller refuses now.
  if (controller.put_IsVisible(!held.suspended && !held.minimized).succeeded()) return true;
  if (log) log(kVisibilityRefused);
  return false;
}

void WebViewVisibility::set_minimized(std::string_view label, wv::Controller& controller, bool minimized) {
  Reasons& held = reasons(label);
  // A repeated report stops here; a second minimize would otherwise read LOW as the level to
  // restore.
  if (held.minimized == minimized) return;
  held.minimized = minimized;
  (void)controller.put_IsVisible(!held.suspended && !held.minimized);
  const auto view = controller.get_CoreWebView2();
  if (!view || !*view) return;
  const auto memory = (*view)->as_WebView_19();
  if (!memory || *memory == nullptr) return;
  if (minimized) {
    const auto before = (*memory)->get_MemoryUsageTargetLevel();
    if (!before) return;
    // The earlier level is kept only once LOW was accepted, so a restore has something to undo.
    if ((*memory)->put_MemoryUsageTargetLevel(wv::MemoryUsageTargetLevel::LOW).succeeded()) {
      saved_levels_.insert_or_assign(std::string(label), *before);
    }
    return;
  }
  const auto saved = saved_levels_.find(label);
  if (saved == saved_levels_.end()) return;
  (void)(*memory)->put_MemoryUsageTargetLevel(saved->second);
  saved_levels_.erase(saved);
}

void WebViewVisibility::forget(std::string_view label) {
  if (const auto found = reasons_.find(label); found != reasons_.end()) reasons_.erase(found);
  if (const auto found = saved_levels_.find(label); found != saved_levels_.end()) saved_levels_.erase(found);
}

}  // namespace nomvel::desktop
