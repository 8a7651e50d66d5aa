#pragma once
// The desktop host port: the window operations the application core asks of the desktop. The core calls it from
// its own threads; the port only finds the window's chrome web view there (window 1 is "main", window n
// "browser-<n>", none while the window closes) and carries the work to the UI thread, where the caption bar takes
// the chrome's layout and the privileged checks run in the chrome's web view.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/platform/host/theme.hpp"

namespace nomvel::desktop {

// Where the chrome of a window lies around its content, as the caption bar takes it.
struct CaptionLayout {
  core::SplitRect chrome;
  bool sidebar_on_right = false;
  bool has_content = false;
  friend bool operator==(const CaptionLayout&, const CaptionLayout&) = default;
};

// The privileged checks' answers: the script was handed to the chrome's web view, or it was not.
inline constexpr std::uint8_t kCheckHandedToChrome = 1;
inline constexpr std::uint8_t kCheckNotHanded = 2;

// What the port reaches of the web-view host, the caption bar and the privileged checks.
class ChromeWindowHost {
 public:
  virtual ~ChromeWindowHost() = default;
  // Any thread: the label of the window's chrome web view; none while the window closes or when it has none.
  virtual std::optional<std::string> webview_label_for_window(std::uint64_t window) = 0;
  // Any thread: every window that `webview_label_for_window` names a chrome for now, window 1 first.
  virtual std::vector<std::uint64_t> chrome_windows() = 0;
  // Any thread: false when the task could not be posted (it is then dropped).
  virtual bool post_to_main_thread(std::function<void()> task) = 0;
  // UI thread: the caption bar of the web view's window takes the layout.
  virtual void apply_caption_layout(std::string_view label, const CaptionLayout& layout) = 0;
  // UI thread: the return-to-browsing check and the tab presentation check in the web view. kCheckHandedToChrome
  // when the check runs and will answer through the callback; any other answer drops the callback uncalled.
  virtual std::uint8_t project_browser_return(std::string_view label, std::uint64_t request,
                                              const ipc::ItemsState& layout, app::ReturnLayoutCompletion completion) = 0;
  virtual std::uint8_t evaluate_tab_presentation(std::string_view label, const app::PresentationRequest& request,
                                                 app::PresentationCallback completion) = 0;
  // UI thread: the keyboard goes to the web view of that label, wherever it was (a page's view, say); nothing
  // where there is no such view.
  virtual void give_keyboard_to(std::string_view label) { static_cast<void>(label); }
  // UI thread: the application's theme, which every chrome web view's colours follow from now on.
  virtual void set_application_theme(platform::host::ThemeSetting theme) { static_cast<void>(theme); }
  // UI thread: a request to the window of the web view of that label (come back from the task bar, be shown, take
  // the focus); false where there is no such window or it refused.
  enum class WindowRequest : std::uint8_t { Unminimize, Show, Focus };
  virtual bool request_window(std::string_view label, WindowRequest request) {
    static_cast<void>(label);
    static_cast<void>(request);
    return false;
  }
};

// The port. It answers at once: a window without a chrome web view (or a loop that no longer takes work) gets false
// or kPresentationNotApplied, and the callback is released uncalled. Otherwise the work is posted and the answer is
// true or kPresentationFollows: the callback is then always called, once, with false (or the verdict 0) when the
// check could not be handed to the chrome on the UI thread.
class WindowChromePort final : public app::DesktopHostPort {
 public:
  explicit WindowChromePort(std::shared_ptr<ChromeWindowHost> host) : host_(std::move(host)) {}

  bool place_window_chrome(std::uint64_t window, const core::SplitRect& chrome, bool sidebar_on_right,
                           bool has_content) override;
  std::uint8_t present_tab_to_chrome(std::uint64_t window, const app::PresentationRequest& request,
                                     app::PresentationCallback callback) override;
  std::uint8_t present_return_layout(std::uint64_t window, std::uint64_t revision, const ipc::ItemsState& layout,
                                     app::ReturnLayoutCompletion completion) override;

 private:
  std::shared_ptr<ChromeWindowHost> host_;
};

// A presentation the chrome can be asked to check: the projection names the request's item and shows exactly the
// committed URL.
bool presentation_is_consistent(const app::PresentationRequest& request);

}  // namespace nomvel::desktop
