#include "nomvel/engine/content_rule_task.hpp"

#include <utility>

#include "nomvel/engine/compiled_blocker.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/scriptlet_program.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"

namespace nomvel::engine {

std::expected<NativeFilterRegistration, std::uint8_t> carry_filter_registration(
    ViewKey view, std::expected<ContentFilterRegistration, FilterInstallFailure> installed) {
  // A preparation that left nothing behind is the view's not being ready for it; one that left slots stranded
  // leaves the native state unknown.
  if (!installed) {
    return std::unexpected(installed.error().left == FilterInstallLeft::NothingLeft ? kPolicyOutcomeViewNotReady
                                                                                    : kPolicyOutcomeUnknownNativeState);
  }
  return NativeFilterRegistration{view, 0, std::make_shared<ContentFilterRegistration>(std::move(*installed))};
}

std::expected<NativeFilterRegistration, std::uint8_t> HostContentPolicyNative::install_view_content_filter(
    ViewKey view, const ContentFilterSet&) {
  // The view's own decision follows the profile's request policy, which the applied set's engines become.
  return carry_filter_registration(view, install_listed_view_filter(host_.request_blocking(), view));
}

std::expected<NativeFilterRegistration, std::uint8_t> HostContentPolicyNative::create_view_content_filter(
    ViewKey view, const ContentFilterSet& filters) {
  // A view the blocker lists already has a decision and a filter set: a second set of its own would be a second
  // handler judging and counting each request.
  if (host_.request_blocking().views.contains(view)) return install_view_content_filter(view, filters);
  if (const HostViewEntry* entry = host_view_entry(host_, view); entry != nullptr && entry->web_view) {
    return carry_filter_registration(view, create_unlisted_view_filter(entry->web_view, filters.requests, entry->cell));
  }
  // A Work resource's view: no record of the host's holds its documents.
  if (WorkResourceHost* work = host_.work_resources()) {
    if (const auto found = work->resources.find(view); found != work->resources.end()) {
      if (auto web_view = work_resource_web_view(found->second)) {
        return carry_filter_registration(view, create_unlisted_view_filter(web_view, filters.requests, nullptr));
      }
    }
  }
  return std::unexpected(kPolicyOutcomeViewNotReady);
}

std::uint8_t HostContentPolicyNative::remove_view_filters(const NativeFilterRegistration& registration) {
  return retire_filter_registration(registration);
}

void HostContentPolicyNative::rebind_content_protection_listener(ViewKey) {}
void HostContentPolicyNative::rebind_content_rules(ViewKey profile) {
  ContentPolicyHost& table = host_.content_policy();
  // A quarantined profile gave up its rule handles so that its browser could exit; a settlement that ends later
  // must not take them again.
  if (host_.view_construction().quarantined.contains(profile)) return;
  const auto entry = table.profiles.find(profile);
  if (entry == table.profiles.end() || !entry->second.current) return;
  // Chromium keeps no rule store per profile: each view's request filter is a registration of its own, held in the
  // view's slot, so the profile's native registration stays empty unless a replacement brought one.
  RuleRegistrationHandle registration;
  if (const auto native = table.native_profiles.find(profile); native != table.native_profiles.end()) {
    registration = native->second.current.handles[0];
  }
  // Nothing holds a record borrowed across a settlement; one that was keeps its handles until the next.
  static_cast<void>(publish_profile_rules(table, profile, entry->second.current, std::move(registration)));
}
void HostContentPolicyNative::refresh_content_styles(ViewKey) {}
bool HostContentPolicyNative::refresh_scriptlets(ViewKey profile, std::uint64_t revision) {
  // The profile's scriptlet program goes on its views again; the revision settles once it is on every one.
  bind_content_tables(host_);
  return apply_profile_scriptlet_program(host_.scriptlets(), profile, revision);
}

void HostContentPolicyNative::retire_closing_view(ViewKey view) {
  static_cast<void>(retire_task_view(host_.view_tasks(), view));
}

void HostContentPolicyNative::emit_event(const ViewLiveFlag* target, EngineEvent event) {
  const EngineEventSink& events = host_.wiring().events;
  if (!events) return;
  events(std::move(event), target ? std::optional<ViewLiveFlag>(*target) : std::nullopt);
}

ContentPolicyHost& ContentRulePolicyBodies::bound_table(EngineHost& host) {
  ContentPolicyHost& table = host.content_policy();
  if (!native_ || &native_->host() != &host) native_ = std::make_unique<HostContentPolicyNative>(host);
  table.native = native_.get();
  if (!table.failure) table.failure = host.wiring().failure;
  return table;
}

void refresh_profile_site_styles(EngineHost& host, ViewKey profile) {
  RequestBlockingHost& blocking = host.request_blocking();
  for (const auto& [view, entry] : blocking.views) {
    if (entry.profile != profile) continue;
    const auto found = host.views().find(view);
    if (found == host.views().end() || !found->second.cell) continue;
    if (const auto committed = committed_document_url(*found->second.cell)) {
      apply_view_site_styles(blocking, host.content_styles(), view, committed->url, false);
    }
  }
  reapply_profile_styles(host.content_styles(), profile);
}

namespace {

bool erased_profile(EngineHost& host, ViewKey profile) {
  return host.content_policy().tombstoned_profiles.contains(profile);
}

}  // namespace

void forget_erased_profile_content(EngineHost& host, ViewKey profile) {
  forget_erased_content_policy(host.content_policy(), profile);
  host.request_blocking().profiles.erase(profile);
  ContentStyleHost& styles = host.content_styles();
  styles.site_styles.erase(profile);
  styles.profiles.erase(profile);
  styles.generic_indexes.erase(profile);
  styles.cosmetics.erase(profile);
  styles.generic_held_back.erase(profile);
  host.scriptlets().sources.erase(profile);
  host.scriptlets().settlements.erase(profile);
}

void apply_profile_site_settings(EngineHost& host, ViewKey profile, SharedSiteSettings settings) {
  set_profile_site_settings(host.request_blocking(), profile, settings);
  // The sites paused now are the ones the profile's scriptlet program skips.
  if (settings && set_scriptlet_site_preferences(host.scriptlets(), profile, *settings)) {
    bind_content_tables(host);
    replace_scriptlet_program(host.scriptlets(), profile);
  }
  host.content_styles().profiles[profile].sites = std::move(settings);
  refresh_profile_site_styles(host, profile);
}

bool store_profile_site_style(EngineHost& host, ViewKey profile, std::string site, Stylesheet stylesheet) {
  if (erased_profile(host, profile) || site.empty() || (stylesheet && stylesheet->size() > kMaxSiteStyleBytes)) return false;
  // A full table keeps its sites, and the documents still take their sheets again.
  const bool stored =
      store_site_style(host.content_styles().site_styles[profile], std::move(site), std::move(stylesheet));
  refresh_profile_site_styles(host, profile);
  return stored;
}

void ContentRulePolicyBodies::run_port_task(EngineHost& host, PortTask& task) {
  if (task.operation == kSiteSettingsOperation) {
    if (auto* delivery = task.call.payload.get<SiteSettingsDelivery>()) {
      const bool erased = erased_profile(host, task.call.profile);
      if (!erased) apply_profile_site_settings(host, task.call.profile, delivery->settings);
      if (delivery->answer) delivery->answer->answer(!erased);
    }
    return;
  }
  if (task.operation == kScriptletProgramOperation) {
    if (auto* source = task.call.payload.get<ProfileScriptletSource>(); source && !erased_profile(host, task.call.profile)) {
      bind_content_tables(host);
      host.scriptlets().sources.insert_or_assign(task.call.profile, std::move(*source));
      replace_scriptlet_program(host.scriptlets(), task.call.profile);
    }
    return;
  }
  if (task.operation != kContentRulePolicyOperation) {
    if (others_) others_->run_port_task(host, task);
    return;
  }
  const auto* policy = task.call.payload.get<ContentRulePolicy>();
  if (policy == nullptr || !policy->filters) return;
  ContentPolicyHost& table = bound_table(host);
  const ViewKey profile = task.call.profile;
  // A profile the host refuses views for as tombstoned is one whose policy is dropped unheard.
  if (host.view_construction().tombstoned.contains(profile)) table.tombstoned_profiles.insert(profile);
  apply_content_rule_policy(table, profile, policy->revision, policy->filters);
  // Nothing here waits for a profile's first application: a view of the profile is created only once a policy was
  // applied, so holding the first one back until the profile has views would keep its views out for good.
  release_waiting_content_policy(table, profile);
  // The applied set's rule engines decide the profile's requests from now on.
  if (const auto entry = table.profiles.find(profile);
      entry != table.profiles.end() && entry->second.current == policy->filters) {
    set_profile_request_policy(host.request_blocking(), profile, policy->filters->requests);
    set_profile_hide_rules(host.request_blocking(), profile, policy->filters->hide_rules);
    if (policy->filters->hide_rules) {
      host.content_styles().cosmetics.insert_or_assign(profile, policy->filters->hide_rules);
    } else {
      host.content_styles().cosmetics.erase(profile);
    }
    // The lists' generic hides reach the pages through the generic cycle of the profile's provider.
    host.content_styles().profiles[profile].generic = compiled_generic_provider(policy->filters->hide_rules);
    if (auto index = compiled_generic_index(policy->filters->hide_rules)) {
      host.content_styles().generic_indexes.insert_or_assign(profile, std::move(index));
    } else {
      host.content_styles().generic_indexes.erase(profile);
    }
    refresh_profile_site_styles(host, profile);
  }
}

}  // namespace nomvel::engine
