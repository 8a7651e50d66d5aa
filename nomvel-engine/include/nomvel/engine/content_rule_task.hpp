#pragma once
// A profile's content-rule policy on the running engine host: the host task of the port's content-rule policy
// operation, which hands the shell's compiled policy to the host's content-policy table, and the native side that
// table's replacement calls on this engine.
//
// This engine has no native request filter for rule sets yet, so the only sets that reach it are those without
// rules (the allow-all policy every profile starts with); the desktop's port refuses a compilation with rules
// before it is posted. Putting a rule-less set on a view installs nothing native, which is why a view's
// registration here is only a number the host hands out.

#include <cstdint>
#include <expected>
#include <memory>

#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_port.hpp"

namespace nomvel::engine {

class EngineHost;

// The operation number whose task this body runs.
inline constexpr std::uint8_t kContentRulePolicyOperation = 89;

class HostContentPolicyNative final : public ContentPolicyNative {
 public:
  explicit HostContentPolicyNative(EngineHost& host) : host_(host) {}
  EngineHost& host() const { return host_; }

  std::expected<NativeFilterRegistration, std::uint8_t> install_view_content_filter(
      ViewKey view, const ContentFilterSet& filters) override;
  std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(
      ViewKey view, const ContentFilterSet& filters) override;
  std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) override;
  // Nothing native listens for a rule-less set, so there is nothing to rebind or refresh.
  void rebind_content_protection_listener(ViewKey view) override;
  void rebind_content_rules(ViewKey profile) override;
  void refresh_content_styles(ViewKey profile) override;
  // No profile has a scriptlet program yet: the report follows at once.
  bool refresh_scriptlets(ViewKey profile, std::uint64_t revision) override;
  // The view leaves the host's view tasks as a closed tab does.
  void retire_closing_view(ViewKey view) override;
  // Through the host's event sink: a view's report with its event target, a profile's without.
  void emit_event(const ViewLiveFlag* target, EngineEvent event) override;

 private:
  EngineHost& host_;
  std::uint64_t next_registration_ = 0;
};

// The body of the content-rule policy operation: the policy goes into the host's table, and a profile waiting for
// its first application applies it at once. Every other operation goes on to `others` (none: not carried out).
class ContentRulePolicyBodies final : public PortTaskBodies {
 public:
  explicit ContentRulePolicyBodies(std::shared_ptr<PortTaskBodies> others = {}) : others_(std::move(others)) {}
  void run_port_task(EngineHost& host, PortTask& task) override;

 private:
  // The host's table with this engine's native side bound to it.
  ContentPolicyHost& bound_table(EngineHost& host);

  std::shared_ptr<PortTaskBodies> others_;
  std::unique_ptr<HostContentPolicyNative> native_;
};

}  // namespace nomvel::engine
