#pragma once
// The exit check of a profile's previous browser, answered from the engine host's own tables. A profile is held
// while it is being erased, while anything of it is live (a tab view, the warm spare, the hidden view its data is
// cleared through, an agent context, a Work resource, an extension runtime) and while another construction of it is
// under way (a construction debt, a native operation the agent side avoids it for, its browser still starting); the
// host's container is the parking window its hidden views are built in. The release drops the exited browser's
// records as its own exit event would have, once the records, the held process and the environment all agree.

#include <cstdint>
#include <memory>

#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

class EngineHost;

class HostExitObserver final : public ExitObserverHost {
 public:
  HostExitObserver(EngineHost& host, platform::win32::HWND parking_window)
      : host_(host), parking_window_(parking_window) {}

  bool profile_erasing(const ViewKey& profile) override;
  bool profile_has_live_views(const ViewKey& profile) override;
  bool construction_pending(const ViewKey& profile) override;
  // No parking window could be made: the hidden views would have nowhere to be built and torn down.
  bool container_registration_failed() override;
  // The environment captured for the profile, which is its native record here.
  std::shared_ptr<platform::webview2::Environment> native_profile_environment(const ViewKey& profile) override;
  // The download manager keeps nothing per browser: a download of the profile ends with its view, which is gone.
  void browser_gone(const ViewKey& profile) override;
  // Drops the runtime-version observer and the captured environment, takes the profile out of the retiring set and
  // reports the views retired for it (`ProfileViewsEnded`) unless it is quarantined. Records that name another
  // process or environment, or a browser whose held process still runs, quarantine the profile instead.
  void release_exited_profile(const ViewKey& profile, std::uint32_t browser_process,
                              const std::shared_ptr<platform::webview2::Environment>& environment) override;

 private:
  EngineHost& host_;
  platform::win32::HWND parking_window_;
};

}  // namespace nomvel::engine
