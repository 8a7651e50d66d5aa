#pragma once
// The cases of an extension's host view on Debian's browser: the view the test made serves as the host view, its
// browser is the observed one, and the profile's environment is the fixture's, started with extensions allowed.

#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/engine/extension_hosts.hpp"
#include "agent_stubs.hpp"
#include "real_view.hpp"

namespace nomvel::platform::real_view {

struct GivenHostView final : engine::ExtensionHostNative {
  engine::BuiltContentView view;
  std::optional<std::uint32_t> observed;
  std::expected<engine::BuiltContentView, std::string> build_host_view(const engine::ExtensionHostViewBuild&) override {
    return view;
  }
  std::optional<std::uint32_t> observed_browser_process(const engine::ViewKey&) override { return observed; }
  void close_popup(const engine::ViewKey&, const std::optional<engine::ViewKey>&) override {}
};

struct RealExtensionHost : RealView {
  void SetUp() override {
    extensions_enabled = true;
    RealView::SetUp();
  }
};

// A profile's extension tables with `controller`'s view as the host view of the runtime `key` opens.
struct ExtensionHostRig {
  GivenHostView native;
  // The construction tables outlive the extension tables: their ledger holds the host view's account.
  engine::ViewConstructionTables construction;
  engine::ExtensionHostTables tables;
  agent_stubs::InertConstructionServices neighbours;

  ExtensionHostRig(const std::shared_ptr<Controller>& controller, const std::shared_ptr<Environment>& environment,
                   const engine::ViewKey& profile, const std::filesystem::path& profile_folder) {
    native.view = engine::BuiltContentView{controller, *controller->get_CoreWebView2(), environment, nullptr};
    native.observed = *native.view.web_view->get_BrowserProcessId();
    tables.native = &native;
    construction.captured_environments[profile] = engine::CapturedEnvironment{environment, {}};
    tables.environments[profile] = engine::ExtensionEnvironmentRecord{profile_folder.string(), false, true};
  }

  // The runtime with its opened host view, entered in the tables.
  std::expected<engine::ExtensionRuntime*, std::string> open(const engine::ExtensionRuntimeKey& key,
                                                             const std::string& id) {
    auto opened =
        engine::open_extension_host_view(tables, construction, neighbours, key, id, engine::ExtensionIdentity{});
    if (!opened) return std::unexpected(opened.error());
    engine::ExtensionRuntime runtime;
    runtime.key = key;
    runtime.extension_id = id;
    runtime.view = std::move(*opened);
    return &engine::enter_extension_runtime(tables, std::move(runtime));
  }
};

}  // namespace nomvel::platform::real_view
