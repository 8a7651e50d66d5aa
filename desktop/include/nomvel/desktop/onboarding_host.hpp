#pragma once
// The onboarding host: while onboarding is pending the main window shows the onboarding page of the embedded
// front-end from the private scheme `nomvel-onboarding` (origin http://nomvel-onboarding.localhost) instead of the
// application origin. The scheme serves that page and the scripts, stylesheets and images it needs, only to the main
// window, only for reading, and only until the handover to the browser page started. Every request is answered
// exactly once: refusals at once, assets from a task off the UI thread, which never decompresses.

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/window_reveal.hpp"
#include "nomvel/platform/host/application.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kOnboardingPagePath = "/onboarding.html";
// The onboarding document the main window starts on while onboarding is pending.
inline constexpr std::string_view kOnboardingDocument = "http://nomvel-onboarding.localhost/onboarding.html";

// The onboarding page's parsed address: the page on the host under which the web views see the private scheme
// `nomvel-onboarding`; a parse failure's text otherwise.
std::expected<url::Url, std::string> onboarding_page_url();

// The onboarding page itself, and every absolute path that is neither a folder nor another HTML page.
bool onboarding_path_allowed(std::string_view path);

// A refusal: the status, an empty body and the internal-page security headers.
platform::host::SchemeResponse onboarding_refusal(int status);

// The answer for an admitted request path: 404 for a refused path, one that names no file (after the lookup's
// fallbacks) or an HTML page other than the onboarding page; otherwise 200 with the content type, the page's policy
// when it has one, the security headers and, for the onboarding page, "Cache-Control: no-store".
platform::host::SchemeResponse serve_onboarding_asset(const HostContext& context, std::string_view path);

class OnboardingHost {
 public:
  // Runs a task off the UI thread; false when it could not be started (the task, and its responder, are dropped).
  using BlockingRunner = std::function<bool(std::move_only_function<void()>)>;
  OnboardingHost(std::shared_ptr<const HostContext> context, BlockingRunner run_blocking);

  // Set-up hands over the main window's gate once it exists; before that nothing has been handed over.
  void watch_main_gate(ReadinessGate gate);

  // The scheme handler's body, on the UI thread: refusals at once, everything else on the blocking runner.
  void handle(const platform::host::SchemeRequest& request, platform::host::SchemeResponder respond) const;

 private:
  std::shared_ptr<const HostContext> context_;
  BlockingRunner run_blocking_;
  mutable std::mutex mutex_;
  std::optional<ReadinessGate> main_gate_;
};

// The runner the program serves the onboarding page with: the process's async runtime, never the UI thread; without
// a runtime nothing is started.
OnboardingHost::BlockingRunner onboarding_runtime_runner();

// The handler registered for the scheme.
platform::host::SchemeHandler onboarding_scheme_handler(std::shared_ptr<const OnboardingHost> host);

// ---- The onboarding settings of the application store ----------------------------------------------------------

inline constexpr std::string_view kOnboardingSetting = core::setting_key::kOnboarding;
using app::kNetworkConsentSetting;

// Whether onboarding is pending at start: a stored "onboarding" answers by being exactly "pending". Without one the
// store's records decide: a saved session marks an existing profile ("onboarding" becomes "done"); nothing saved
// and an empty deletion journal mark a fresh one ("network.consent", then "onboarding", become "pending"); any
// other answer, a store that cannot answer among them, leaves onboarding not pending and writes nothing.
bool onboarding_pending_at_start(app::AppStorePort& store);
// Carries an onboarding state from before the consent setting over into it: with no "network.consent" stored,
// "onboarding" = "pending" gives "pending" and "done" gives "answered"; anything else writes nothing.
void carry_network_consent(app::AppStorePort& store);
// Writes the five network uses (app::kNetworkUseSettings, in that order) as "true"/"false", then the consent as
// answered. False at the first refused write, whose predecessors stay written; otherwise whether the consent was
// accepted.
bool write_network_choices(app::AppStorePort& store, const std::array<bool, 5>& choices);
// Records onboarding as finished: unless the network consent was answered, every network use is turned off and the
// consent marked answered first; then "onboarding" becomes "done". Whether the last write was accepted; a refused
// write stops it.
bool finish_onboarding_settings(app::AppStorePort& store);

}  // namespace nomvel::desktop
