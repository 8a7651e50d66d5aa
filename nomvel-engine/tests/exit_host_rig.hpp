#pragma once
// The rest of an engine host as the exit check asks it, for the tests of the check here and on the real browser:
// each hold is a flag, the native profile record is the environment it names, and the release drops the profile's
// records as the profile lifecycle does after a proven exit.

#include <cstdint>
#include <memory>
#include <vector>

#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/view_construction.hpp"

namespace exit_rig {

struct ExitHost final : nomvel::engine::ExitObserverHost {
  using ViewKey = nomvel::engine::ViewKey;
  using Environment = nomvel::platform::webview2::Environment;
  explicit ExitHost(nomvel::engine::ViewConstructionTables& tables) : tables(tables) {}
  nomvel::engine::ViewConstructionTables& tables;
  bool erasing = false;
  bool live_views = false;
  bool pending = false;
  bool container_failed = false;
  std::shared_ptr<Environment> native;
  std::vector<ViewKey> gone;
  std::vector<std::uint32_t> released;

  bool profile_erasing(const ViewKey&) override { return erasing; }
  bool profile_has_live_views(const ViewKey&) override { return live_views; }
  bool construction_pending(const ViewKey&) override { return pending; }
  bool container_registration_failed() override { return container_failed; }
  std::shared_ptr<Environment> native_profile_environment(const ViewKey&) override { return native; }
  void browser_gone(const ViewKey& profile) override { gone.push_back(profile); }
  void release_exited_profile(const ViewKey& profile, std::uint32_t browser,
                              const std::shared_ptr<Environment>&) override {
    released.push_back(browser);
    tables.captured_environments.erase(profile);
    tables.releasing.erase(profile);
  }
};

}  // namespace exit_rig
