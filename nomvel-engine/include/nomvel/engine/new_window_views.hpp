#pragma once
// Views a page opens. A page's new-window request that its view's handler allowed becomes a new tab view, built in
// the opener's profile and window beside it, kept only while the opener still shows the document that asked, and
// offered to the shell with event 45. The page's request stays deferred until the shell answers: when it adopts
// the tab the new view takes the page's window (its address loads there); when it lets the offer go the view is
// retired and nothing opens. The profiles' popup allow-lists, which let a listed site open windows without a
// gesture, are kept on the UI thread beside them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::webview_host {
class DeferredNewWindowRequest;
}

namespace nomvel::engine {

class EngineHost;
class MainLoopDispatcher;

inline constexpr std::uint8_t kPageWindowCreated = 2;
inline constexpr std::uint8_t kPageWindowRefused = 3;

// What the opener's handler hands over: the opener, the document (its liveness epoch) the request was made under,
// the URL, event 45's flag byte, and the page's deferred request, which is refused whenever it is dropped unanswered.
struct PageWindowRequest {
  ViewKey opener;
  std::uint64_t opener_document = 0;
  std::string url;
  std::uint8_t flag = 1;
  std::shared_ptr<webview_host::DeferredNewWindowRequest> request;
};

// UI thread, inside the host: builds the view and offers it (kPageWindowCreated) or refuses, leaving nothing of it
// in any table (kPageWindowRefused). The shell's answer comes back to the UI thread through `loop`.
std::uint8_t create_page_window_view(EngineHost& host, std::shared_ptr<MainLoopDispatcher> loop,
                                     PageWindowRequest request);

// The UI thread's popup allow-list of a profile: its whole set of origins, replacing the previous one. False when
// the lists are in use.
bool set_popup_sites(const ViewKey& profile, std::vector<std::string> origins);
// Whether the profile's list holds the origin; a list in use holds nothing.
bool popup_site_listed(const ViewKey& profile, std::string_view origin);

// The engine's window services as the program's content views ask them: the popup allow-lists above, no outside
// handler applications, no page of an installed extension (the program installs none), and new windows opened
// through the thread's engine host.
class HostNewWindowServices final : public NewWindowServices {
 public:
  explicit HostNewWindowServices(std::shared_ptr<MainLoopDispatcher> loop, platform::Clock* clock = nullptr)
      : loop_(std::move(loop)), clock_(clock) {}
  bool popup_allowed(const ViewKey& profile, std::string_view site_origin) override;
  bool route_to_outside_handler(std::string_view url) override;
  std::uint8_t open_window_for_request(const ViewHandlerState& opener, std::string_view url,
                                       platform::webview2::NewWindowRequestedEventArgs& request,
                                       std::shared_ptr<platform::webview2::Deferral>& deferral) override;
  bool is_browser_or_extension_page(std::string_view url) override;
  platform::Clock::time_point now() override;

 private:
  std::shared_ptr<MainLoopDispatcher> loop_;
  platform::Clock* clock_;
};

}  // namespace nomvel::engine
