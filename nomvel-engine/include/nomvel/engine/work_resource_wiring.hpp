#pragma once
// The engine host's Work resources on the web-view host layer: a resource's view is built by the tab views' builder,
// hidden in the parking window, in its profile's browser; its navigation action runs the watched navigation step
// over the real view, and the view's native loads and the step's timers enter the host as class-4 host tasks of
// their own. The Work side reaches the resources only through `post_work_resource_request`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/work_navigation.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/engine/work_resource_request.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

class ContentViewBuilder;
class EngineHost;

// ---- URL rules of a Work navigation ---------------------------------------------------------------------------------

// Scheme rules: 0 any visible URL; 3 to 5 https with a host and no credentials; 6 a web page (http or https with a
// host); every other rule https with a host, no credentials, a port in range and a path from the root.
inline constexpr std::uint8_t kSchemeRuleAny = 0;
inline constexpr std::uint8_t kSchemeRuleWeb = 6;
// URL rules 3 and 4 accept a landing on the same site (scheme and host, case folded); every other rule wants the
// exact URL, and those are also checked against the view's live URL.
inline constexpr std::uint8_t kUrlRuleSameSite = 3;
inline constexpr std::uint8_t kUrlRuleSameSiteToo = 4;

// Whether `url` meets the scheme rule and is visible: parsed, at most 8,192 bytes, no control or blank characters.
bool url_meets_scheme_rule(std::uint8_t rule, std::string_view url);
// An exact match, or for rules 3 and 4 the same scheme, host and port once case folded.
bool urls_match_by_rule(std::uint8_t rule, std::string_view expected, std::string_view landed);
bool rule_reads_live_url(std::uint8_t rule);

// The view's current URL within 8,192 UTF-16 units; none when it cannot be read or is longer.
std::optional<std::string> current_view_url(platform::webview2::WebView& view);
// Navigates the view's web view; false when WebView2 refused.
bool navigate_web_view(platform::webview2::WebView& view, std::string_view url);

// ---- The navigation step over a resource's view ---------------------------------------------------------------------

// What the step uses of a host resource: the resource's view, the thread's clocks, and a wake that re-enters the host
// as a class-4 task running the step again for `resource` while `running` is still its navigation.
class HostWorkNavigationPort final : public WorkNavigationPort {
 public:
  HostWorkNavigationPort(platform::Clock& clock, std::shared_ptr<platform::webview2::WebView> web_view,
                         ViewKey resource, std::weak_ptr<RunningWorkNavigation> running);

  platform::Clock::time_point monotonic_now() override { return clock_.now(); }
  NativeTimerCallback watch_wake() override;
  bool page_accepts_navigation() override { return web_view_ != nullptr; }
  bool page_checkable() override { return web_view_ != nullptr; }
  bool navigate_view(const NavigationView& view, std::string_view url) override;
  std::optional<std::string> current_view_url(const NavigationView& view) override;
  bool url_meets_scheme_rule(std::uint8_t rule, std::string_view url) override;
  bool urls_match_by_rule(std::uint8_t rule, std::string_view expected, std::string_view landed) override;
  bool rule_reads_live_url(std::uint8_t rule) override;
  // A retry is re-dispatched to the same view.
  bool start_retry(WorkNavigation& navigation, const NavigationRetry& retry) override;
  void complete_resource(NavigationLanded landed) override;
  void complete_owner(NavigationStepAnswer answer) override;

 private:
  void answer(NavigationStepAnswer answer);

  platform::Clock& clock_;
  std::shared_ptr<platform::webview2::WebView> web_view_;
  ViewKey resource_;
  std::weak_ptr<RunningWorkNavigation> running_;
};

// Starts the resource's navigation action: the operation enters its navigation step, the watch is armed, and the
// first step hands the navigation to the view. False when the operation cannot take the step or no watch could be
// armed (nothing is left running then).
// On success the Work side's `step` is taken: it hears the answer through the resource's media record
// (`settle_media_step`); on failure it is left where it was.
bool start_work_navigation(WorkResourceHost& host, WorkResource& resource,
                           std::shared_ptr<platform::webview2::WebView> web_view, WorkNavigationAction action,
                           std::unique_ptr<PendingStep>& step);
// A native load ended on the resource's view: recorded into its running navigation, whose step then runs again.
void report_work_navigation_load(WorkResourceHost& host, const ViewKey& resource);
// The watch of the resource's running navigation fired (or anything else woke it): one more step.
void wake_work_navigation(WorkResourceHost& host, const ViewKey& resource);

// Ends the resources `which` selects: each one's operation is closed, its wake and retry timers cancelled, and the
// resource dropped, which stops its tick, closes its view and gives its native account back. How many there were.
std::size_t end_work_resources_where(WorkResourceHost& work, const std::function<bool(const WorkResource&)>& which);

// The web view of a resource the host built; none for a resource without one.
std::shared_ptr<platform::webview2::WebView> work_resource_web_view(const WorkResource& resource);

// ---- Installation and posting ---------------------------------------------------------------------------------------

// The host's Work resources over `builder`, whose views are parked in `parking_window`; the builder outlives them.
std::shared_ptr<WorkResourceHost> make_host_work_resources(EngineHost& host,
                                                           std::shared_ptr<ContentViewBuilder> builder,
                                                           platform::win32::HWND parking_window);

// The Work side's wake of a request: the request is posted as a class-4 task under the plain key, which runs it on
// the host's Work resources (installed at the first request). A refused post takes the request back, while it is
// still in the slot, and advances its step with 7. False when the post was refused.
bool post_work_resource_request(const std::shared_ptr<WorkRequestSlot>& slot);

}  // namespace nomvel::engine
