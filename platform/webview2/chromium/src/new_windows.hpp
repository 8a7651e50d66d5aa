#pragma once
// A page's request for a new window (window.open, a link to a new window). The browser opens the popup as a target of
// its own, paused and attached; the layer resumes it at once (a popup closed while paused leaves its opener's call
// hanging) with its requests held, learns its address (PopupAddresses), and asks the opener view's
// NewWindowRequested handlers. Handled with no window, the popup is closed and its site never asked; given a view of
// ours (put_NewWindow), the popup's address opens in that view and the popup is closed; otherwise the popup stays the
// browser's own window and its held requests go on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class NewWindowArgs final : public NewWindowRequestedEventArgs {
 public:
  // `decided` runs once: when the handlers returned without a deferral, or when the deferral completes.
  using Decided = std::function<void(const NewWindowArgs&)>;
  NewWindowArgs(std::string uri, bool user_initiated, Decided decided)
      : uri_(std::move(uri)), user_initiated_(user_initiated), decided_(std::move(decided)) {}

  Result<std::string> get_Uri() override { return uri_; }
  // Whether the opener's page held the person's activation as it asked; the browser's own pop-up blocker is off, so
  // a window without one reaches the handlers, which decide.
  Result<bool> get_IsUserInitiated() override { return user_initiated_; }
  Result<bool> get_Handled() override { return handled_; }
  Hr put_Handled(bool handled) override {
    handled_ = handled;
    return S_OK;
  }
  Hr put_NewWindow(std::shared_ptr<WebView> view) override {
    new_window_ = std::move(view);
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override;

  bool handled() const { return handled_; }
  const std::shared_ptr<WebView>& new_window() const { return new_window_; }
  const std::string& uri() const { return uri_; }
  // After the handlers ran: decides now unless a deferral was taken.
  void handlers_done();

 private:
  void decide();

  std::string uri_;
  bool user_initiated_;
  Decided decided_;
  bool handled_ = false;
  bool deferred_ = false;
  bool decided_once_ = false;
  std::shared_ptr<WebView> new_window_;
};

// The layer world's script that turns a link the person opens aside (the middle button, or a click with Ctrl, Shift
// or Meta) into a new window the page asks for. Left to the browser, such a link opens in a tab of the browser's own
// window, which has no opener to ask and is no view of the host's; asked for, it comes as every popup does, with its
// opener and its address, and the host decides where it goes. A link the page itself took (its handler prevented the
// default), a download link and a link of another scheme are left as they are.
std::string_view link_aside_world_script();

// How long a page's popup may take to name its address before it is asked about without one; as long, an address
// its opener asked for waits for the popup.
inline constexpr std::chrono::milliseconds kPopupAddressWait{2000};
// How many requests of a popup not yet decided are held; later ones fail.
inline constexpr std::size_t kPopupHeldRequests = 64;

// Pairs a page's requests for a new window with the popups that follow them. The opener's page names the address
// the moment it asks (its window-open event, sent before the browser shows a window of its own); the popup's target
// learns it only once its navigation is under way, and by then the browser's window may already have taken the focus
// from the opener's, which for a window that closes when it loses the focus is too late to be asked at all. So a
// popup is asked about with the address its opener asked for, whichever of the two arrives first; only an opener's
// latest request waits, and one whose popup never came (the browser refused it) is dropped once it is stale. The
// request also tells whether the person's activation was behind it, which only the opener's page knows; a request
// without an address (a window opened blank) pairs for that alone, the popup then waiting for an address of its own.
class PopupAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    std::string url;
    bool user_gesture = false;
    friend bool operator==(const Request&, const Request&) = default;
  };
  explicit PopupAddresses(Clock::duration stale_after) : stale_after_(stale_after) {}

  // The page of `opener` asked for a window: the popup of that opener waiting for its request, if there is one;
  // otherwise the request waits for the popup.
  std::optional<std::string> asked(const std::string& opener, Request request, Clock::time_point now);
  // A popup of `opener` came: the request its opener made, when it came first; otherwise the popup waits for it.
  std::optional<Request> attached(const std::string& opener, const std::string& popup, Clock::time_point now);
  // The popup was asked about (with an address of its own) or went: it waits no longer.
  void settled(const std::string& popup);
  // The target went: as an opener its request goes, as a popup it waits no longer.
  void gone(const std::string& target);

 private:
  struct Asked {
    Request request;
    Clock::time_point at;
  };
  Clock::duration stale_after_;
  std::map<std::string, Asked> asked_;                         // by opener
  std::vector<std::pair<std::string, std::string>> waiting_;  // (opener, popup), oldest first
};

}  // namespace nomvel::platform::webview2::chromium
