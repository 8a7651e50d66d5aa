// The native extension bootstrap of a content view's profile over the engine host and the web-view layer.

#include <memory>
#include <string>
#include <utility>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/native_extension_bootstrap.hpp"
#include "nomvel/engine/view_hardening.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace native_bootstrap_wiring {

// A bootstrap view's hardening, kept with the layer's record of the view it guards: its handlers are removed
// before the view is closed.
struct HardenedRecord {
  std::shared_ptr<void> record;
  // Members are destroyed in reverse order, so this one has to stay declared after the record for
  // the handlers to go first.
  ViewHardening hardening;
};

}  // namespace native_bootstrap_wiring

HostNativeBootstrap::HostNativeBootstrap(EngineHost& host, ContentViewBuilder& builder,
                                         const ViewConstructionRequest& request)
    : host_(host), builder_(builder), request_(request) {}

// Allows the profile only while its captured environment belongs to the current native generation
// and its browser process is seen running. A capture made under generation 3 is refused once the
// table says 4, even if that process still runs.
bool HostNativeBootstrap::browser_process_record_allows(const ViewKey& profile) {
  const ViewConstructionTables& tables = host_.view_construction();
  const auto captured = tables.captured_environments.find(profile);
  if (captured == tables.captured_environments.end()) return false;
  const auto generation = tables.native_generations.find(profile);
  return generation != tables.native_generations.end() && generation->second == captured->second.generation &&
         platform::probe_process(captured->second.browser) == platform::ProcessState::running;
}

// The engine:: qualifier is needed here and in canonical_udf_path: the member of the same name
// would otherwise hide the free function.
bool HostNativeBootstrap::private_browser_start_rule(const std::string& data_path) {
  return engine::private_browser_start_rule(host_.view_construction(), data_path);
}

std::expected<std::string, std::string> HostNativeBootstrap::canonical_udf_path(const std::string& data_path) {
  return engine::canonical_udf_path(construction_file_system(host_.view_construction()), data_path);
}

std::expected<BuiltContentView, std::string> HostNativeBootstrap::build_bootstrap_view(
    const NativeBootstrapBuild& build) {
  // Only what places the view and picks its browser is the prepared view's; the bootstrap view loads nothing.
  ViewConstructionRequest bootstrap;
  bootstrap.view = request_.view;
  bootstrap.profile = request_.profile;
  bootstrap.storage = request_.storage;
  bootstrap.initial_url = "about:blank";
  bootstrap.target_window = request_.target_window;
  bootstrap.bounds = ViewBounds{0, 0, build.width, build.height};
  ContentViewBuild view_build;
  view_build.data_path = build.user_data_path;
  view_build.captured = build.existing;
  // Lets the caller learn of an environment even when the build fails after creating it.
  view_build.hook = build.hook;
  // The options are taken from the prepared view's request, not from the reduced one above.
  // WebView2 refuses environments on one user data folder whose options differ, so both views have
  // to agree.
  view_build.options = profile_environment_options(host_.view_construction(), request_.profile,
                                                   [this] { return builder_.environment_options(request_); });
  return builder_.build_view(bootstrap, view_build);
}

// Checks the environment's folder before its browser process. A wrong folder is a Mismatch, while
// a missing environment or a process that fails verification counts as Construction.
std::expected<void, BootstrapRefusal> HostNativeBootstrap::attest_environment(
    const ViewKey& profile, const std::shared_ptr<platform::webview2::Environment>& environment,
    const std::string& projected_path) {
  if (!environment) return std::unexpected(BootstrapRefusal::Construction);
  if (!verify_user_data_folder(*environment, projected_path)) return std::unexpected(BootstrapRefusal::Mismatch);
  if (!verify_browser_process_provenance(host_.view_construction(), profile, environment,
                                         builder_.environment_browser_process(*environment))) {
    return std::unexpected(BootstrapRefusal::Construction);
  }
  return {};
}

// On failure the view keeps its old host record unchanged, and the caller still has to dispose of
// the view.
std::expected<void, std::string> HostNativeBootstrap::harden(BuiltContentView& view) {
  namespace wv = platform::webview2;
  if (!view.controller) return std::unexpected(wv::hr_text(wv::E_POINTER));
  auto hardened = harden_webview2_view(*view.controller, request_.storage.is_private(), nullptr);
  if (!hardened) return std::unexpected(wv::hr_text(hardened.error()));
  // The old record moves inside the new one, so whoever holds the view's host record now holds its
  // hardening as well.
  view.host_record = std::make_shared<native_bootstrap_wiring::HardenedRecord>(
      native_bootstrap_wiring::HardenedRecord{std::move(view.host_record), std::move(*hardened)});
  return {};
}

// Has three outcomes: a refusal, an empty hold when no bootstrap view was needed, or a hold that
// shares ownership of the view and its reservation. An empty hold is therefore a success and must
// not be read as an error.
std::expected<BootstrapHold, BootstrapRefusal> run_content_view_bootstrap(EngineHost& host,
                                                                         ContentViewBuilder& builder,
                                                                         ViewConstructionServices& services,
                                                                         const ViewConstructionRequest& request,
                                                                         const std::string& data_path) {
  HostNativeBootstrap native(host, builder, request);
  ExtensionHostTables& tables = host.extension_hosts();
  // The deadline is made from the same clock the bootstrap later compares it with. The last two
  // arguments admit the profile's extension environment and do not ask to keep a view, so a
  // profile with a matching captured environment gets no bootstrap view.
  auto answer = run_native_extension_bootstrap(tables, host.view_construction(), services, native, request.profile,
                                               extension_clock(tables).now() + kContentBootstrapDeadline, data_path,
                                               true, false);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return BootstrapHold{};
  return std::make_shared<NativeBootstrapView>(std::move(**answer));
}

}  // namespace nomvel::engine
