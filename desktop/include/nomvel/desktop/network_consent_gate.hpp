#pragma once
// Whether the content-policy service may download filter-list updates, kept in the service's own flag so that it
// never asks the settings store itself. The gate recomputes the flag from the two settings that decide it: at
// installation, when either setting changes, and at the end of onboarding.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace nomvel::app {
class AppStorePort;
}

namespace nomvel::desktop {

class ManagedContentPolicy;

class NetworkConsentGate {
 public:
  // The process's application store; null until set-up installed it.
  using StoreLookup = std::function<std::shared_ptr<app::AppStorePort>()>;
  // Runs a job on the blocking pool without waiting for it; false when it could not be started.
  using BlockingStart = std::function<bool(std::move_only_function<void()>)>;

  NetworkConsentGate(StoreLookup store, BlockingStart start_blocking);
  NetworkConsentGate(const NetworkConsentGate&) = delete;
  NetworkConsentGate& operator=(const NetworkConsentGate&) = delete;

  // Remembers the service (weakly) on the first call only, then applies the current settings; a later call keeps
  // the first service and drops its own.
  void install(const std::shared_ptr<ManagedContentPolicy>& service);
  // Recomputes the service's flag: allowed only when "network.consent" is exactly "answered" and
  // "network.blocker-updates" is not exactly "false"; not allowed while no store is installed or it does not answer.
  // Nothing happens before installation or once the service is gone.
  void refresh();
  // Starts a refresh on the blocking pool for a change of either deciding setting; other keys are ignored. True when
  // a refresh was started.
  bool setting_changed(std::string_view key);
  // Starts a refresh on the blocking pool without waiting for it (the end of onboarding); false when it could not be
  // started.
  bool start_refresh();

 private:
  StoreLookup store_;
  BlockingStart start_blocking_;
  std::mutex install_mutex_;
  bool installed_ = false;
  std::weak_ptr<ManagedContentPolicy> service_;
  // Serializes the refreshes, so the flag ends with the answer of the last one to take it.
  std::mutex refresh_mutex_;
};

// The program's gate, over the program's store and the process's blocking pool (defined with the program's store).
NetworkConsentGate& process_network_consent_gate();

}  // namespace nomvel::desktop
