#pragma once
// A profile's content-rule policy on the running engine host: the host task of the port's content-rule policy
// operation, which hands the shell's compiled policy to the host's content-policy table, and the native side that
// table's replacement calls on this engine.
//
// A set's requests are decided by the tab views' own request handler (request_blocking.hpp) over the rule engines
// the set carries: putting a set on a view the blocker lists installs a further registration of that view's request
// filter, sharing its filter set and book, whose handler alone decides until it is retired; a view the blocker does
// not list gets a filter set and decision of its own over the set's engines. The desktop's compiler makes no rule
// engines yet, and its port refuses a compilation with rules before it is posted.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/filter_registration.hpp"
#include "nomvel/engine/site_styles.hpp"
#include "nomvel/engine/view_content_policy.hpp"

namespace nomvel::engine {

class EngineHost;

// Gives every open document of the profile its site's sheet again.
void refresh_profile_site_styles(EngineHost& host, ViewKey profile);
// The profile's site settings on the host: its views' pause and every open document's site sheet.
void apply_profile_site_settings(EngineHost& host, ViewKey profile, SharedSiteSettings settings);
// Stores the site's style set in the profile's table (`store_site_style`) and refreshes the profile's documents;
// an empty site or a sheet over 16,384 bytes changes nothing, and a table full at 4,096 sites still refreshes.
// False when nothing was stored.
bool store_profile_site_style(EngineHost& host, ViewKey profile, std::string site, Stylesheet stylesheet);
// An erased profile's content tables (policy, site settings, site styles, cosmetics, scriptlet program) are dropped
// and the profile stays tombstoned, so nothing that arrives later for it brings an entry back.
void forget_erased_profile_content(EngineHost& host, ViewKey profile);

// The operation numbers whose tasks these bodies run: the profile's content-rule policy, and its site settings.
inline constexpr std::uint8_t kContentRulePolicyOperation = 89;
inline constexpr std::uint8_t kSiteSettingsOperation = 9;
inline constexpr std::uint8_t kScriptletProgramOperation = 7;

// A filter installation as the policy side carries it: its registration, or the outcome code of a failure (3 when
// nothing of it was left behind, 4 when some of it stayed stranded).
std::expected<NativeFilterRegistration, std::uint8_t> carry_filter_registration(
    ViewKey view, std::expected<ContentFilterRegistration, FilterInstallFailure> installed);

class HostContentPolicyNative final : public ContentPolicyNative {
 public:
  explicit HostContentPolicyNative(EngineHost& host) : host_(host) {}
  EngineHost& host() const { return host_; }

  std::expected<NativeFilterRegistration, std::uint8_t> install_view_content_filter(
      ViewKey view, const ContentFilterSet& filters) override;
  std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(
      ViewKey view, const ContentFilterSet& filters) override;
  std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) override;
  // The profile's filter set in force, with its native registration, goes into its rule record
  // (`publish_profile_rules`), the previous handles released; a quarantined profile's record stays gone.
  void rebind_content_rules(ViewKey profile) override;
  // Nothing native listens for a rule-less set, so there is nothing to rebind or refresh.
  void rebind_content_protection_listener(ViewKey view) override;
  void refresh_content_styles(ViewKey profile) override;
  // No profile has a scriptlet program yet: the report follows at once.
  bool refresh_scriptlets(ViewKey profile, std::uint64_t revision) override;
  // The view leaves the host's view tasks as a closed tab does.
  void retire_closing_view(ViewKey view) override;
  // Through the host's event sink: a view's report with its event target, a profile's without.
  void emit_event(const ViewLiveFlag* target, EngineEvent event) override;

 private:
  EngineHost& host_;
};

// The body of the content-rule policy operation: the policy goes into the host's table, and a profile waiting for
// its first application applies it at once; once applied, its rule engines decide the profile's requests. The body
// of the site-set operation: the profile's site settings (a `SiteSettingsDelivery`) pause blocking per site and give
// each open document of the profile its site's sheet. The body of the scriptlet operation: the profile's program
// source (a `ProfileScriptletSource`) replaces the one before and is registered again on every live view of the
// profile. Every other operation goes on to `others` (none: not carried out).
class ContentRulePolicyBodies final : public PortTaskBodies {
 public:
  explicit ContentRulePolicyBodies(std::shared_ptr<PortTaskBodies> others = {}) : others_(std::move(others)) {}
  void run_port_task(EngineHost& host, PortTask& task) override;
  bool performs(std::uint8_t operation) const override {
    return operation == kSiteSettingsOperation || operation == kScriptletProgramOperation ||
           operation == kContentRulePolicyOperation || (others_ && others_->performs(operation));
  }

 private:
  // The host's table with this engine's native side bound to it.
  ContentPolicyHost& bound_table(EngineHost& host);

  std::shared_ptr<PortTaskBodies> others_;
  std::unique_ptr<HostContentPolicyNative> native_;
};

}  // namespace nomvel::engine
