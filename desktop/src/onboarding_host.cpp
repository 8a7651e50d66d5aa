/*
 * Serves the onboarding page and its assets to the main web view, and keeps the settings that tell
 * whether onboarding and the network choices are still open. A request passes the checks in handle
 * and then moves to the async runtime, where the asset is looked up and answered with security
 * headers. Once the main gate reports that the handover has started, requests get 404. Finishing
 * onboarding settles the network consent first and marks onboarding done last.
 */
#include "nomvel/desktop/onboarding_host.hpp"

#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace host = platform::host;

namespace onboarding_host {

// The path of the request URL; a URL that does not parse names no path at all.
std::string request_path(std::string_view uri) {
  const auto parsed = url::parse(uri);
  if (!parsed) return {};
  return parsed->path().empty() ? std::string("/") : std::string(parsed->path());
}

}  // namespace onboarding_host

std::expected<url::Url, std::string> onboarding_page_url() {
  // The web views reach a private scheme as http://<scheme>.localhost.
  const std::string text = "http://" + std::string(kOnboardingScheme) + ".localhost" + std::string(kOnboardingPagePath);
  if (auto parsed = url::parse(text)) return *std::move(parsed);
  return std::unexpected(std::string("relative URL without a base"));
}

// Besides the onboarding page itself, this admits absolute paths that end neither in a slash nor
// in ".html": "/app.js" passes, while "app.js" and "/assets/" do not. The empty path of an
// unparsed URL is refused as well.
bool onboarding_path_allowed(std::string_view path) {
  if (path.empty()) return false;
  if (path == kOnboardingPagePath) return true;
  if (!path.starts_with('/')) return false;
  if (path.ends_with('/')) return false;
  // ".html" has five characters, so a shorter path cannot end with it.
  if (path.size() < 5) return true;
  return !path.ends_with(".html");
}

host::SchemeResponse onboarding_refusal(int status) {
  AssetResponse refusal;
  refusal.status = static_cast<std::uint16_t>(status);
  // Refusals carry the same security headers as served assets.
  internal_page_security_headers(refusal.headers);
  return scheme_response(std::move(refusal));
}

host::SchemeResponse serve_onboarding_asset(const HostContext& context, std::string_view path) {
  if (!onboarding_path_allowed(path)) return onboarding_refusal(404);
  auto asset = lookup_asset(context, path);
  if (!asset) return onboarding_refusal(404);
  // Of the HTML pages only the onboarding page is served, also where a fallback reached another one.
  if (asset->content_type.starts_with("text/html") && path != kOnboardingPagePath) return onboarding_refusal(404);
  AssetResponse response;
  response.status = 200;
  response.headers.set("Content-Type", asset->content_type);
  if (asset->policy) response.headers.set("Content-Security-Policy", *asset->policy);
  internal_page_security_headers(response.headers);
  // Whether the page shows depends on state outside it: it is fetched anew each time.
  if (path == kOnboardingPagePath) response.headers.set("Cache-Control", "no-store");
  response.body = std::move(asset->bytes);
  return scheme_response(std::move(response));
}

OnboardingHost::OnboardingHost(std::shared_ptr<const HostContext> context, BlockingRunner run_blocking)
    : context_(std::move(context)), run_blocking_(std::move(run_blocking)) {}

// The gate arrives after construction. Until then handle treats the handover as not started and
// goes on serving; another call replaces the gate.
void OnboardingHost::watch_main_gate(ReadinessGate gate) {
  const std::lock_guard lock(mutex_);
  main_gate_.emplace(std::move(gate));
}

void OnboardingHost::handle(const host::SchemeRequest& request, host::SchemeResponder respond) const {
  if (request.label != kMainWebviewLabel || request.method != "GET") return respond(onboarding_refusal(403));
  bool handed_over = false;
  {
    // The lock covers only the look at the gate and is released before respond is called.
    const std::lock_guard lock(mutex_);
    handed_over = main_gate_ && main_gate_->handover_started().load();
  }
  if (handed_over) return respond(onboarding_refusal(404));
  std::string path = onboarding_host::request_path(request.uri);
  // serve_onboarding_asset repeats this check for its direct callers; here it saves a task for a
  // path that would be refused anyway.
  if (!onboarding_path_allowed(path)) return respond(onboarding_refusal(404));
  // A runner that cannot take the task drops the responder, which the host answers with its own 404.
  (void)run_blocking_([context = context_, path = std::move(path), respond = std::move(respond)]() mutable {
    respond(serve_onboarding_asset(*context, path));
  });
}

OnboardingHost::BlockingRunner onboarding_runtime_runner() {
  return [](std::move_only_function<void()> task) {
    AsyncRuntime* runtime = process_async_runtime();
    // On false the task is destroyed as this function returns, and its responder with it.
    if (runtime == nullptr) return false;
    asio::post(async_context(*runtime), std::move(task));
    return true;
  };
}

host::SchemeHandler onboarding_scheme_handler(std::shared_ptr<const OnboardingHost> host) {
  return [host = std::move(host)](const host::SchemeRequest& request, host::SchemeResponder respond) {
    host->handle(request, std::move(respond));
  };
}

// A stored setting decides alone. Without one, a saved session counts as onboarding done, and only
// a store with no session and a readable, empty deletion journal counts as new.
bool onboarding_pending_at_start(app::AppStorePort& store) {
  if (const auto stored = store.read_application_setting(kOnboardingSetting)) return *stored == "pending";
  const auto journal = store.read_profile_deletion_journal();
  const bool fresh = journal && journal->empty();
  const app::StoredSessionLoad saved = store.load_authoritative_session();
  if (saved.kind == app::StoredSessionKind::session) {
    (void)store.write_application_setting(kOnboardingSetting, "done");
    return false;
  }
  // A session load that ended in neither of the two known ways, or a journal that is unreadable or
  // not empty, writes nothing, so the next start decides again.
  if (saved.kind != app::StoredSessionKind::none || !fresh) return false;
  // Onboarding is marked pending only once the consent is. If the first write fails, neither is
  // stored by this step, and onboarding is still reported as pending for this start.
  if (store.write_application_setting(kNetworkConsentSetting, "pending")) {
    (void)store.write_application_setting(kOnboardingSetting, "pending");
  }
  return true;
}

// Fills in a missing consent from the onboarding setting: "pending" stays pending and "done"
// becomes answered. Any other value, or none, leaves the consent unwritten, and an existing
// consent is not touched.
void carry_network_consent(app::AppStorePort& store) {
  if (store.read_application_setting(kNetworkConsentSetting)) return;
  const auto onboarding = store.read_application_setting(kOnboardingSetting);
  if (onboarding == std::optional<std::string>("pending")) {
    (void)store.write_application_setting(kNetworkConsentSetting, "pending");
  } else if (onboarding == std::optional<std::string>("done")) {
    (void)store.write_application_setting(kNetworkConsentSetting, app::kNetworkConsentAnswered);
  }
}

// choices[i] belongs to kNetworkUseSettings[i], so the order of the array matters. The answered
// mark is written last: if the third switch fails, the first two are stored but this call does not
// mark the consent as answered.
bool write_network_choices(app::AppStorePort& store, const std::array<bool, 5>& choices) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (!store.write_application_setting(app::kNetworkUseSettings[i], choices[i] ? "true" : "false")) return false;
  }
  return store.write_application_setting(kNetworkConsentSetting, app::kNetworkConsentAnswered);
}

bool finish_onboarding_settings(app::AppStorePort& store) {
  // The empty braces make five false values, so a consent nobody has answered is stored as a
  // refusal of all five uses.
  if (store.read_application_setting(kNetworkConsentSetting) != std::optional<std::string>(app::kNetworkConsentAnswered) &&
      !write_network_choices(store, {})) {
    return false;
  }
  return store.write_application_setting(kOnboardingSetting, "done");
}

}  // namespace nomvel::desktop
