#pragma once
// The questions a page puts to the person while it runs (open a link in another application, a blocked pop-up, a
// sign-in, a download, a form on an unencrypted page, a password to save, a page that stopped responding): how the
// engine's events open them on a tab, how the person's answers are applied, and what each asks of the engine. A tab
// holds at most one; a refused question is answered to the engine at once where the engine waits for an answer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/desktop_opener.hpp"

namespace nomvel::url {
class Url;
}  // namespace nomvel::url
namespace nomvel::engine {
class EngineEvent;
}  // namespace nomvel::engine

namespace nomvel::app {

struct ShellState;
class ShellModel;

inline constexpr auto kUnresponsiveWait = std::chrono::seconds(30);
inline constexpr std::string_view kDownloadDecisionNotKept = "downloads: the site's answer could not be kept";

enum class PageRequestAnswer : std::uint8_t { Allow = 0, AlwaysAllow = 1, Dismiss = 2 };

struct ShellPageRequests {
  // When the person chose to wait for a tab's page.
  std::map<core::ids::ItemId, platform::Clock::time_point> unresponsive_waits;
};

// A sign-in's user name and password; whatever is not handed to the engine is overwritten with zeros over the whole
// capacity of its buffers before it is released.
struct HttpCredentials {
  HttpCredentials() = default;
  HttpCredentials(std::string user, std::string password);
  HttpCredentials(HttpCredentials&&) noexcept = default;
  HttpCredentials& operator=(HttpCredentials&&) noexcept = default;
  ~HttpCredentials();
  void wipe();
  std::string user;
  std::string password;
};

// The profile's remembered decisions about pop-ups, other applications and downloads.
class PageDecisionStore {
 public:
  virtual ~PageDecisionStore() = default;
  virtual bool remember_popup_site(core::ids::ProfileId profile, std::string_view site) = 0;
  virtual bool remember_external_app(core::ids::ProfileId profile, std::string_view origin,
                                     std::string_view scheme) = 0;
  virtual bool external_app_remembered(core::ids::ProfileId profile, std::string_view origin,
                                       std::string_view scheme) = 0;
  // The site's remembered download decision: true allowed, false refused, none when nothing is remembered.
  virtual std::optional<bool> download_decision(core::ids::ProfileId profile, std::string_view site) = 0;
  virtual bool set_site_download_decision(core::ids::ProfileId profile, std::string_view site, bool allow) = 0;
};

// Hands a link to the desktop's own opener for its scheme; false when it could not be handed over.
class ExternalLinkOpener {
 public:
  virtual ~ExternalLinkOpener() = default;
  virtual bool open(std::string_view link) = 0;
};
inline constexpr std::string_view kNoApplicationOpenedLink = "engine: no application opened an allowed link";
inline constexpr int kLinkOpenersAtOnce = platform::kOpenersAtOnce;

// The desktop's opener for links: the platform's, which writes "engine: no application opened an allowed link" when
// no opener took a link, and so does this when none could be started.
class DesktopLinkOpener final : public ExternalLinkOpener {
 public:
  using Programs = platform::DesktopOpener::Programs;
  using Settled = platform::DesktopOpener::Settled;

  DesktopLinkOpener();
  explicit DesktopLinkOpener(Programs programs, Settled settled = {});
  bool open(std::string_view link) override;

 private:
  platform::DesktopOpener opener_;
};

// A link another application may open: a valid custom scheme, and never one the browser or the file system serves.
bool external_link_allowed(const url::Url& link);
// Checks the link again and hands it over: 0 taken, 1 refused.
std::uint8_t open_link_externally(ExternalLinkOpener& opener, const url::Url& link);

// What page requests call of the rest of the shell.
class PageRequestHooks {
 public:
  virtual ~PageRequestHooks() = default;
  virtual PageDecisionStore& decisions(ShellState& state) = 0;
  virtual ExternalLinkOpener& opener() = 0;
  virtual void project_tab_view(ShellState& state, core::ids::ItemId item) = 0;
  // The tab shown in the Work pane.
  virtual bool is_work_pane_tab(const ShellState& state, core::ids::ItemId item) = 0;
  // The focused window shows ordinary browsing content (no tool view, no internal page).
  virtual bool shows_browsing_content(const ShellState& state) = 0;
  // Opens the address in a new tab.
  virtual OperationAnswer open_url_in_new_tab(ShellState& state, const url::Url& url) = 0;
};

// Opening, as the engine intake calls them.
void take_external_app_request(ShellState& state, ShellModel& model, PageRequestHooks& hooks, core::ids::ItemId item,
                               std::string_view link, std::optional<std::string> app_name, bool handler,
                               std::optional<std::string> origin);
void take_blocked_popup(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item,
                        std::optional<std::string_view> target);
// The engine's report of a window it kept a page from opening (event 48): whether the event was one.
bool take_blocked_popup_event(ShellState& state, PageRequestHooks& hooks, const engine::EngineEvent& event);
void take_http_auth_request(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item,
                            core::HttpAuthRequest request);
// None closes a sign-in of any id.
void close_http_auth_request(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item,
                             std::optional<std::uint32_t> request_id);
// The engine's sign-in events: a prompt asked for (its id, the origin shown, whether the origin is insecure and a
// retry) opens the sign-in on the view's tab, and a withdrawn one closes it; false for any other event.
bool take_sign_in_event(ShellState& state, PageRequestHooks& hooks, const engine::EngineEvent& event);
// The engine's offer of a page's link to another application (event 49: the link, the application's name when the
// system knows one, whether the person asked, and the origin that asked when the engine names one) opens the
// request on the view's tab; false for any other event.
bool take_external_app_event(ShellState& state, ShellModel& model, PageRequestHooks& hooks,
                             const engine::EngineEvent& event);
void take_download_request(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item,
                           core::DownloadRequest request);
// The engine's site download questions: one asked for (its number and the request it describes) goes to the view's
// tab, a withdrawn one closes it; false for any other event. A question without its description is refused.
bool take_download_question_event(ShellState& state, PageRequestHooks& hooks, const engine::EngineEvent& event);
void close_download_request(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item,
                            std::uint32_t request_id);
void dismiss_download_request(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item);
void take_insecure_autofill(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item);
void take_password_offer(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item, std::string_view site,
                         std::uint32_t offer_id);
void take_responsiveness(ShellState& state, PageRequestHooks& hooks, core::ids::ItemId item, bool responsive);

// The person's answers.
OperationAnswer answer_page_request(ShellState& state, ShellModel& model, PageRequestHooks& hooks,
                                    core::ids::ItemId item, std::uint32_t serial, PageRequestAnswer answer);
// No credentials answers the sign-in as a cancel.
OperationAnswer answer_http_auth(ShellState& state, ShellModel& model, PageRequestHooks& hooks, core::ids::ItemId item,
                                 std::uint32_t request_id, std::optional<HttpCredentials> credentials);

}  // namespace nomvel::app
