/*
 * Decides whether an additional browser window may open and, if so, prepares it for the builder.
 * Shutdown, the label and the configuration are checked first, so a refusal there leaves nothing
 * behind. The window starts on a blank page while its real start address is held by a readiness
 * gate, which is entered in the shared table under the window's label before the build and taken
 * out again if the build fails.
 */
#include "nomvel/desktop/browser_window_gate.hpp"

#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/startup_failure.hpp"

namespace nomvel::desktop {

std::expected<void, std::string> create_browser_window(platform::host::Application& app, std::string_view label,
                                                       const BrowserWindowRequest& request,
                                                       const HostContext& context,
                                                       const std::shared_ptr<WebviewEngine>& engine,
                                                       const PrivilegedBrowserWindowBuilder& build) {
  const auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  auto& state = app.state();
  // An absent coordinator does not block the window; only a shutdown already requested does.
  if (const auto coordinator = state.try_state<ShutdownCoordinator>();
      coordinator && coordinator->shutdown_requested.load()) {
    return refuse(kBrowserWindowNotAdmitted);
  }
  const auto policy = state.try_state<PrivilegedViewPolicy>();
  const auto window = browser_window_for_label(policy ? policy->windows.get() : nullptr, label);
  // The label must belong to a known window numbered above the main one; the main window itself is
  // refused.
  if (!window || *window <= kMainBrowserWindow) return refuse(kBrowserWindowNotAdmitted);

  if (context.windows.empty()) return refuse(kBrowserWindowConfigurationMissing);
  const auto trusted = resolve_privileged_start_url(context, context.windows.front().page);
  if (!trusted) return std::unexpected(trusted.error());
  // The first configured window serves as the template; only its label and page are replaced.
  WindowDefinition definition = context.windows.front();
  definition.label = std::string(label);
  auto blank = url::parse("about:blank");
  if (!blank) return refuse("relative URL without a base");
  definition.page = std::move(*blank);
  ReadinessGate gate(*trusted);
  // The opening time is set before the gate is passed on to the table and the builder.
  if (const auto reveal = state.try_state<RevealContext>(); reveal && reveal->clock != nullptr) {
    gate.set_opened_at(reveal->clock->now());
  }

  const auto table = state.try_state<BrowserGateTable>();
  if (!table) return refuse(kBrowserGateRegistryMissing);
  // A label already in the table is refused before the build, so the forget below only removes an
  // entry made by this call.
  if (!table->insert(std::string(label), gate)) return refuse(kBrowserGateExists);
  auto built = build(app, PreparedBrowserWindow{std::string(label), std::move(definition), gate, request}, engine);
  if (!built) table->forget(label);
  return built;
}

}  // namespace nomvel::desktop
