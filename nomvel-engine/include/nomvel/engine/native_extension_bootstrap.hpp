#pragma once
// A WebView2 environment starts its browser with the options of the first view built in it, so a profile's
// extensions load only when its first native view is built with the profile's extension environment. The bootstrap
// makes sure of that before a profile's first content view and agent context: with no environment captured for the
// profile it builds a hidden 1 by 1 view with the extension environment, attests its browser and hands the view over;
// with one captured it checks that one instead. UI thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

inline constexpr std::string_view kBootstrapBuildFailedPrefix = "extensions: native bootstrap build failed: ";
inline constexpr std::string_view kBootstrapHardeningFailedPrefix = "extensions: native bootstrap hardening failed: ";

// The built, attested and hardened bootstrap view. Dropping it closes the view and releases its account.
struct NativeBootstrapView {
  ViewKey profile;
  BuiltContentView view;
  HeldReservation reservation;
};

// Nothing (the environment is ready), the bootstrap view, or the refusal.
using NativeBootstrapAnswer = std::expected<std::optional<NativeBootstrapView>, BootstrapRefusal>;

// What the bootstrap build is given.
struct NativeBootstrapBuild {
  std::string user_data_path;
  // The environment already captured for the profile; none builds a new one.
  std::shared_ptr<platform::webview2::Environment> existing;
  // The admitted extension environment, when the caller asked for admission.
  const ExtensionEnvironmentRecord* extension_environment = nullptr;
  EnvironmentHook hook;
  double width = 1;
  double height = 1;
};

// The host's neighbours the bootstrap calls.
class NativeBootstrapServices {
 public:
  virtual ~NativeBootstrapServices() = default;
  // Retires the profile's idle browser so that a fresh one can start; whether it did.
  virtual bool recycle_idle_browser(const ViewKey& profile,
                                    const std::shared_ptr<platform::webview2::Environment>& environment,
                                    platform::Clock::time_point deadline) = 0;
  // The profile's recorded browser process still runs and belongs to the current generation.
  virtual bool browser_process_record_allows(const ViewKey& profile) = 0;
  // Whether a browser may start for the data path (the rule writes its own line).
  virtual bool private_browser_start_rule(const std::string& data_path) = 0;
  // The exact WebView2 user-data path of the data path.
  virtual std::expected<std::string, std::string> canonical_udf_path(const std::string& data_path) = 0;
  virtual std::expected<BuiltContentView, std::string> build_bootstrap_view(const NativeBootstrapBuild& build) = 0;
  // The environment's actual folder must be the projected one and its browser's provenance retained.
  virtual std::expected<void, BootstrapRefusal> attest_environment(
      const ViewKey& profile, const std::shared_ptr<platform::webview2::Environment>& environment,
      const std::string& projected_path) = 0;
  virtual std::expected<void, std::string> harden(BuiltContentView& view) = 0;
  // The built view's finished controller taken out of its construction record, as a clean-up debt; none when the
  // view owes no native clean-up.
  virtual std::optional<CleanupIncident> take_finished_construction(BuiltContentView& view) = 0;
};

class EngineHost;

// How long a content view's construction lets its profile's bootstrap take.
inline constexpr std::chrono::seconds kContentBootstrapDeadline{5};

// The bootstrap's neighbours in the engine host: the bootstrap view is built by `builder` hidden, 1 by 1, in the
// window of the view it prepares and in the profile's settled browser options, then attested against the profile's
// folder and its browser's provenance and hardened like a content view.
class HostNativeBootstrap final : public NativeBootstrapServices {
 public:
  HostNativeBootstrap(EngineHost& host, ContentViewBuilder& builder, const ViewConstructionRequest& request);
  // This host never retires a browser another view of the profile may still be using: a fresh bootstrap over a
  // captured environment is allowed only by the browser's record.
  bool recycle_idle_browser(const ViewKey&, const std::shared_ptr<platform::webview2::Environment>&,
                            platform::Clock::time_point) override {
    return false;
  }
  bool browser_process_record_allows(const ViewKey& profile) override;
  bool private_browser_start_rule(const std::string& data_path) override;
  std::expected<std::string, std::string> canonical_udf_path(const std::string& data_path) override;
  std::expected<BuiltContentView, std::string> build_bootstrap_view(const NativeBootstrapBuild& build) override;
  std::expected<void, BootstrapRefusal> attest_environment(
      const ViewKey& profile, const std::shared_ptr<platform::webview2::Environment>& environment,
      const std::string& projected_path) override;
  std::expected<void, std::string> harden(BuiltContentView& view) override;
  // The web-view layer's record closes its controller when dropped and keeps whatever clean-up it still owes in its
  // own registry, which the construction bracket settles: a built view owes nothing here.
  std::optional<CleanupIncident> take_finished_construction(BuiltContentView&) override { return std::nullopt; }

 private:
  EngineHost& host_;
  ContentViewBuilder& builder_;
  const ViewConstructionRequest& request_;
};

// A content or agent view's bootstrap of its profile in the host, with the deadline `kContentBootstrapDeadline` from now, the
// admit flag set and the keep flag clear: the bootstrap view, when one was built, as the construction's hold.
std::expected<BootstrapHold, BootstrapRefusal> run_content_view_bootstrap(EngineHost& host,
                                                                         ContentViewBuilder& builder,
                                                                         ViewConstructionServices& services,
                                                                         const ViewConstructionRequest& request,
                                                                         const std::string& data_path);

NativeBootstrapAnswer run_native_extension_bootstrap(ExtensionHostTables& tables, ViewConstructionTables& host,
                                                     ViewConstructionServices& services,
                                                     NativeBootstrapServices& native, const ViewKey& profile,
                                                     platform::Clock::time_point deadline, const std::string& data_path,
                                                     bool admit, bool keep);

}  // namespace nomvel::engine
