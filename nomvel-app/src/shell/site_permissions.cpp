/*
 * Keeps each profile's remembered site decisions and applies changes to them. Pop-up, download and
 * app-link decisions live in per-profile tables that are filled from the store on first use; a
 * change is written to the store first, then to the table, and the pop-up and download tables are
 * then mirrored to the engine. The other kinds are set in the engine, and camera, microphone and
 * geolocation also in the profile's catalog of prompt answers. Those changes finish later, through
 * messages that carry the operation's token back to the shell. The listing joins the tables, the
 * engine's decisions and the catalog into one view.
 */
#include "nomvel/app/shell/site_permissions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace site_permissions {

using core::ids::ItemId;
using core::ids::ProfileId;

// Decides where a profile's decisions may live. Saved profiles use the store, private ones keep
// download and app-link decisions in memory alone and have no pop-up table, and a profile without
// a record gets no table at all.
enum class ProfileStanding : std::uint8_t { Unknown, Private, Saved };

ProfileStanding standing_of(const ShellState& state, ProfileId profile) {
  const auto* record = core::profiles_get(state.tables.profiles, profile);
  if (record == nullptr) return ProfileStanding::Unknown;
  return record->kind == core::ProfileKind::Incognito ? ProfileStanding::Private : ProfileStanding::Saved;
}

void mirror_popup_sites(ShellState& state, ProfileId profile) {
  const auto found = state.site_decisions.popup_sites.find(profile);
  // The engine gets the whole list each time, so a removed site disappears by being absent. A
  // table that was not loaded is not sent, since an empty list would tell the engine that no site
  // is allowed.
  if (found == state.site_decisions.popup_sites.end() || !state.ports.engine) return;
  static_cast<void>(state.ports.engine->apply_popup_sites(
      profile, std::vector<std::string>(found->second.begin(), found->second.end())));
}

void mirror_download_sites(ShellState& state, ProfileId profile) {
  const auto found = state.site_decisions.download_sites.find(profile);
  if (found == state.site_decisions.download_sites.end() || !state.ports.engine) return;
  std::vector<std::pair<std::string, bool>> decisions;
  // The engine takes a plain yes or no per origin; cleared origins are not in the table, so they
  // need no third value.
  for (const auto& [origin, value] : found->second) decisions.emplace_back(origin, value == kDownloadAllowed);
  static_cast<void>(state.ports.engine->apply_download_sites(profile, decisions));
}

// Answers from the store and the engine return to the shell as this message, and the token tells
// which operation has ended.
ShellMessage completion_message(const std::string& token, bool success) {
  ShellMessage message(shell_kind::kStoreBackedCompletion);
  message.set_byte(kCommandFlagAt, success ? 1 : 0);
  message.attach(8, token);
  return message;
}

ShellMessage decision_message(PagePermissionDecisionRecord record) {
  ShellMessage message(kPagePermissionDecisionKind);
  message.attach(kPagePermissionDecisionAt, std::move(record));
  return message;
}

// A page's prompt answered "remember" is kept in the profile's catalog, which decides the site's next prompts before
// the engine is asked: once the engine has taken a decision, the catalog is read and follows it (message 136), or a
// forgotten answer would go on deciding unseen. Either failure answers the operation as failed.
std::move_only_function<void(bool)> catalog_following(const ShellState& state, std::string token,
                                                      core::ids::ProfileId profile, std::string origin,
                                                      core::PagePermissionKind kind, std::uint8_t decision) {
  // Runs after the caller has returned, perhaps after the shell has gone. So it owns copies of the
  // strings and holds the actor weakly, which keeps a late answer from extending the shell's life.
  return [weak = WeakShellActorHandle(state.actor_core), store = state.ports.store, token = std::move(token), profile,
          origin = std::move(origin), kind, decision](bool applied) mutable {
    const auto failed = [&] { static_cast<void>(send_to_shell_actor_weak(weak, completion_message(token, false))); };
    if (!applied || !store) return failed();
    // The record gets a copy of the token, not the token itself: failed() below still needs it
    // when the store does not take the load.
    const bool sent = store->load_page_permission_decisions(
        profile, [weak, record = PagePermissionDecisionRecord{token, profile, origin, kind, decision, std::nullopt}](
                     PagePermissionLoad load) mutable {
          // A failed load leaves the catalog empty, and apply_page_permission_decision answers
          // such a record as refused by the store.
          if (load) record.catalog = std::move(*load);
          static_cast<void>(send_to_shell_actor_weak(weak, decision_message(std::move(record))));
        });
    if (!sent) failed();
  };
}

// The profile's remembered prompt answers of the kinds the listing shows, added to `view` where the engine named no
// decision of the same origin and kind.
void add_remembered_answers(ipc::SitePermissionsView& view, const core::PagePermissionCatalog& catalog,
                            std::optional<std::string_view> origin) {
  using Kind = ipc::SitePermissionKindView;
  using Decision = ipc::SitePermissionDecisionView;
  for (const core::PagePermissionGrant& grant : catalog.grants) {
    // The listing's kinds are the site kinds in their order; those that keep prompt answers say which they keep.
    std::optional<Kind> kind;
    // Searches page_permission_kind_of_site_kind backwards. For a camera grant the loop stores the
    // one site kind that maps to camera; a grant whose kind no site kind maps to leaves this empty
    // and is skipped.
    for (std::uint8_t site_kind = 0; site_kind < site_permission_kind::kCount; ++site_kind) {
      if (page_permission_kind_of_site_kind(site_kind) == grant.kind) kind = static_cast<Kind>(site_kind);
    }
    if (!kind || (origin && grant.origin != *origin)) continue;
    // The engine's word wins. If it lists the camera as blocked for an origin and the catalog
    // holds an allow for the same pair, the view keeps the block alone. Entries added by this loop
    // count as well, so a repeated grant is not listed twice.
    const bool named = std::ranges::any_of(view.entries, [&](const ipc::SitePermissionView& entry) {
      return entry.kind == *kind && entry.origin == grant.origin;
    });
    if (named) continue;
    const Decision decision = grant.decision == core::PagePermissionDecision::Allow ? Decision::Allow : Decision::Block;
    view.entries.push_back(ipc::site_permission_view(grant.origin, *kind, decision, std::nullopt));
  }
}

}  // namespace site_permissions

using site_permissions::ProfileStanding;
using site_permissions::standing_of;

void ensure_popup_sites(ShellState& state, core::ids::ProfileId profile) {
  auto& tables = state.site_decisions.popup_sites;
  // A table that is present means loaded, even when it is empty, so the store is read once per
  // profile and not on each use.
  if (tables.contains(profile) || standing_of(state, profile) != ProfileStanding::Saved || !state.ports.store) return;
  auto loaded = state.ports.store->load_popup_sites(profile);
  // No table is stored after a failed load, so the next use tries again and callers can tell "not
  // loaded" from "no sites".
  if (!loaded) return;
  tables.emplace(profile, std::set<std::string>(loaded->begin(), loaded->end()));
  site_permissions::mirror_popup_sites(state, profile);
}

void ensure_download_sites(ShellState& state, core::ids::ProfileId profile) {
  auto& tables = state.site_decisions.download_sites;
  const ProfileStanding standing = standing_of(state, profile);
  if (tables.contains(profile) || standing == ProfileStanding::Unknown) return;
  std::map<std::string, std::uint8_t> table;
  // A private profile skips the store and starts with an empty table, which then lives as long as
  // the shell's state does.
  if (standing == ProfileStanding::Saved) {
    auto loaded = state.ports.store ? state.ports.store->load_download_sites(profile) : std::nullopt;
    if (!loaded) return;
    for (const StoredDownloadSite& site : *loaded) {
      table[site.origin] = site.allowed ? kDownloadAllowed : kDownloadBlocked;
    }
  }
  tables.emplace(profile, std::move(table));
  site_permissions::mirror_download_sites(state, profile);
}

void ensure_app_link_sites(ShellState& state, core::ids::ProfileId profile) {
  auto& tables = state.site_decisions.app_link_sites;
  const ProfileStanding standing = standing_of(state, profile);
  // Has no mirror step at the end, unlike the other two: app-link decisions are looked up here
  // through external_app_remembered.
  if (tables.contains(profile) || standing == ProfileStanding::Unknown) return;
  std::set<std::pair<std::string, std::string>> table;
  if (standing == ProfileStanding::Saved) {
    auto loaded = state.ports.store ? state.ports.store->load_app_link_sites(profile) : std::nullopt;
    if (!loaded) return;
    for (StoredAppLinkSite& site : *loaded) table.emplace(std::move(site.origin), std::move(site.scheme));
  }
  tables.emplace(profile, std::move(table));
}

bool set_popup_site(ShellState& state, core::ids::ProfileId profile, std::string_view origin, bool allowed) {
  if (standing_of(state, profile) != ProfileStanding::Saved) return false;
  ensure_popup_sites(state, profile);
  const auto found = state.site_decisions.popup_sites.find(profile);
  // The table is still missing when the load failed. Changing a list that could not be read is
  // refused.
  if (found == state.site_decisions.popup_sites.end()) return false;
  const std::string key(origin);
  // Nothing to do when the table already agrees. Removing a site that was never allowed compares
  // false with false and succeeds without a write.
  if (found->second.contains(key) == allowed) return true;
  // The store goes first: if it refuses, the table and the engine keep the old decision and all
  // three still agree.
  if (!state.ports.store || !state.ports.store->save_popup_site(profile, origin, allowed)) return false;
  if (allowed) {
    found->second.insert(key);
  } else {
    found->second.erase(key);
  }
  site_permissions::mirror_popup_sites(state, profile);
  return true;
}

bool set_download_site(ShellState& state, core::ids::ProfileId profile, std::string_view origin, std::uint8_t value) {
  ensure_download_sites(state, profile);
  const auto found = state.site_decisions.download_sites.find(profile);
  if (found == state.site_decisions.download_sites.end()) return false;
  auto& table = found->second;
  const std::string key(origin);
  const auto entry = table.find(key);
  // An origin without an entry counts as clear, so clearing it again ends at the next line without
  // a write.
  const std::uint8_t current = entry == table.end() ? kSiteDecisionClear : entry->second;
  if (current == value) return true;
  // The limit holds for new origins only. In a full table an existing entry can still change
  // between allowed and blocked, or be cleared.
  if (value != kSiteDecisionClear && entry == table.end() && table.size() >= kMaxDownloadSites) return false;
  if (standing_of(state, profile) == ProfileStanding::Saved) {
    // The store takes three cases: true for allowed, false for blocked, and empty to remove the
    // origin's record.
    const std::optional<bool> stored =
        value == kSiteDecisionClear ? std::nullopt : std::optional(value == kDownloadAllowed);
    if (!state.ports.store || !state.ports.store->save_download_site(profile, origin, stored)) return false;
  }
  if (value == kSiteDecisionClear) {
    table.erase(key);
  } else {
    table[key] = value;
  }
  site_permissions::mirror_download_sites(state, profile);
  return true;
}

AppLinkChange set_app_link_site(ShellState& state, core::ids::ProfileId profile, std::string_view origin,
                                std::string_view scheme, bool allowed) {
  // Checked before anything is loaded, and for removals too, so an invalid scheme never reaches
  // the table or the store.
  if (!core::is_valid_custom_scheme(scheme)) return AppLinkChange::Failed;
  ensure_app_link_sites(state, profile);
  auto& tables = state.site_decisions.app_link_sites;
  const auto found = tables.find(profile);
  if (found == tables.end()) return AppLinkChange::Failed;
  auto& table = found->second;
  const std::pair<std::string, std::string> pair{std::string(origin), std::string(scheme)};
  // Decisions are held per pair of origin and scheme: allowing one scheme for an origin leaves its
  // other schemes undecided.
  if (table.contains(pair) == allowed) return AppLinkChange::Unchanged;
  // An addition is taken while at most 511 pairs are held, so the table never holds more than 512.
  if (allowed && table.size() >= kMaxAppLinkSites) return AppLinkChange::Failed;
  if (standing_of(state, profile) == ProfileStanding::Saved &&
      (!state.ports.store || !state.ports.store->save_app_link_site(profile, origin, scheme, allowed))) {
    // What storage holds is no longer known: read it again on next use.
    tables.erase(found);
    // The erase has ended the life of what `table` refers to, so nothing after it may use that
    // reference.
    return AppLinkChange::Failed;
  }
  if (allowed) {
    table.insert(pair);
  } else {
    table.erase(pair);
  }
  return AppLinkChange::Changed;
}

std::optional<SiteDecisionScope> site_decision_scope_of_item(const ShellState& state, core::ids::ItemId item) {
  const auto profile = item_profile(state.tables, item);
  // Private profiles get no scope here, although they do hold download and app-link decisions in
  // memory.
  if (!profile || standing_of(state, *profile) != ProfileStanding::Saved) return std::nullopt;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  // A scope needs a tab whose URL yields a site origin; items of another sort, and tabs without a
  // URL, give none.
  if (tab == nullptr || !tab->url) return std::nullopt;
  auto origin = core::site_origin_of_url(*tab->url);
  if (!origin) return std::nullopt;
  return SiteDecisionScope{*profile, std::move(*origin)};
}

// Names the site kinds whose prompt answers are kept in the catalog. An empty result tells
// set_site_permission that the engine's answer alone completes the change.
std::optional<core::PagePermissionKind> page_permission_kind_of_site_kind(std::uint8_t kind) {
  switch (kind) {
    case site_permission_kind::kCamera:
      return core::PagePermissionKind::Camera;
    case site_permission_kind::kMicrophone:
      return core::PagePermissionKind::Microphone;
    case site_permission_kind::kGeolocation:
      return core::PagePermissionKind::Geolocation;
    default:
      return std::nullopt;
  }
}

void forget_session_decisions(ShellState& state, core::ids::ProfileId profile, std::string_view origin,
                              core::PagePermissionKind kind) {
  // An answer given for this session would otherwise stay in force beside the new setting.
  // Profile, origin and kind must all match, so answers for the site's other kinds stay.
  std::erase_if(state.permission_prompt.session_decisions, [&](const SessionPermissionDecision& decision) {
    return decision.profile == profile && decision.origin == origin && decision.kind == kind;
  });
}

void post_store_backed_completion(ShellState& state, const std::string& token, bool success) {
  // Sent through the mailbox, so the completion is handled as a message of its own and not inside
  // the caller's step.
  static_cast<void>(send_to_shell_actor_weak(WeakShellActorHandle(state.actor_core),
                                             site_permissions::completion_message(token, success)));
}

// A returned answer ends the operation now. An empty return means it was handed on, and a later
// message with the same token will end it, so the caller must not answer it itself.
std::optional<OperationAnswer> set_site_permission(ShellState& state, const std::string& token,
                                                   std::string_view origin, std::uint8_t kind, std::uint8_t decision,
                                                   std::optional<std::string_view> scheme) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  const core::ids::ProfileId profile = window->profile;
  // kSiteDecisionClear is the highest decision value, so the comparison rejects whatever lies
  // beyond the known ones before the switch reads it.
  if (standing_of(state, profile) != ProfileStanding::Saved || kind >= site_permission_kind::kCount ||
      decision > kSiteDecisionClear) {
    return answers::kInvalidScope;
  }
  const auto kept = [](bool done) { return done ? answers::kApplied : answers::kStoreRefused; };
  switch (kind) {
    case site_permission_kind::kPopups:
      // Pop-up sites have an allow list and nothing else: block and clear both take the site off
      // it. App links below work the same way.
      return kept(set_popup_site(state, profile, origin, decision == kSiteDecisionAllow));
    case site_permission_kind::kDownloads: {
      // Downloads tell all three decisions apart, and their table has its own constants for
      // allowed and blocked.
      const std::uint8_t value = decision == kSiteDecisionClear   ? kSiteDecisionClear
                                 : decision == kSiteDecisionAllow ? kDownloadAllowed
                                                                  : kDownloadBlocked;
      return kept(set_download_site(state, profile, origin, value));
    }
    case site_permission_kind::kAppLinks:
      // An app-link decision is about one scheme, so without a scheme there is no pair to store.
      if (!scheme) return answers::kStoreRefused;
      return kept(set_app_link_site(state, profile, origin, *scheme, decision == kSiteDecisionAllow) !=
                  AppLinkChange::Failed);
    default:
      break;
  }
  const auto page_kind = page_permission_kind_of_site_kind(kind);
  if (page_kind) forget_session_decisions(state, profile, origin, *page_kind);
  if (!state.actor_core) return answers::kStoreRefused;
  // For kinds without remembered prompt answers, the engine's result completes the operation
  // directly.
  std::move_only_function<void(bool)> done = [weak = WeakShellActorHandle(state.actor_core), token](bool applied) {
    static_cast<void>(send_to_shell_actor_weak(weak, site_permissions::completion_message(token, applied)));
  };
  if (page_kind) {
    // For a kind with prompt answers, the engine's success is only the first half: the catalog has
    // to be read and changed before the token is completed.
    done = site_permissions::catalog_following(state, token, profile, std::string(origin), *page_kind, decision);
  }
  if (!state.ports.engine ||
      !state.ports.engine->set_site_permission_in_engine(profile, origin, kind, decision, std::move(done))) {
    return answers::kNativeRefused;
  }
  // The engine has taken the change, and `done` carries the outcome later.
  return std::nullopt;
}

// Second half of a camera, microphone or geolocation change: brings the catalog in line with what
// the engine took. As in set_site_permission, an empty return means that a later message completes
// the token.
std::optional<OperationAnswer> apply_page_permission_decision(ShellState& state, const std::string& token,
                                                               core::ids::ProfileId profile, std::string_view origin,
                                                               core::PagePermissionKind kind, std::uint8_t decision,
                                                               const std::optional<core::PagePermissionCatalog>& catalog) {
  using Op = core::PagePermissionChange::Op;
  if (!catalog || decision > kSiteDecisionClear) return answers::kStoreRefused;
  // A clear comes out as Deny here, so the code below tests for clear first. Otherwise clearing a
  // remembered deny would look like no change and the grant would stay.
  const auto chosen = decision == kSiteDecisionAllow ? core::PagePermissionDecision::Allow
                                                     : core::PagePermissionDecision::Deny;
  const auto found = std::ranges::find_if(catalog->grants, [&](const core::PagePermissionGrant& grant) {
    return grant.origin == origin && grant.kind == kind;
  });
  core::PagePermissionChange change;
  if (found != catalog->grants.end()) {
    if (decision != kSiteDecisionClear && found->decision == chosen) return answers::kUnchanged;
    // Changing or removing a grant names its id and the revision that was read; adding one starts
    // at revision 0 with a new id and carries the origin.
    change = {decision == kSiteDecisionClear ? Op::Remove : Op::SetDecision, found->revision, found->id, kind, chosen,
              {}};
  } else {
    // Clearing what was never remembered needs no write.
    if (decision == kSiteDecisionClear) return answers::kUnchanged;
    platform::Clock& clock = state.actor_core ? state.actor_core->clock : platform::real_clock();
    change = {Op::Add, 0, core::new_ulid_at(work::wall_file_time(clock)), kind, chosen, std::string(origin)};
  }
  if (!core::check_page_permission_changes(std::span(&change, 1))) return answers::kStoreRefused;
  if (!state.actor_core || !state.ports.store) return answers::kStoreRefused;
  auto done = [weak = WeakShellActorHandle(state.actor_core), token](PagePermissionWriteResult result) {
    static_cast<void>(send_to_shell_actor_weak(
        weak, site_permissions::completion_message(token, result == PagePermissionWriteResult::Written)));
  };
  // The catalog's revision goes along with the change, so the store can tell whether the catalog
  // has moved on since it was read.
  if (!state.ports.store->save_page_permission_change(profile, catalog->revision, change, std::move(done))) {
    return answers::kStoreRefused;
  }
  return std::nullopt;
}

// The reply may be called before this function returns or much later, when the engine and the
// store have answered. Without a focused window it gets no view at all.
void site_permissions_view(ShellState& state, std::optional<std::string_view> origin, SitePermissionsReply reply) {
  using Kind = ipc::SitePermissionKindView;
  using Decision = ipc::SitePermissionDecisionView;
  std::vector<Kind> kinds;
  for (std::uint8_t kind = 0; kind < site_permission_kind::kCount; ++kind) kinds.push_back(static_cast<Kind>(kind));
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) {
    reply(std::nullopt);
    return;
  }
  const core::ids::ProfileId profile = window->profile;
  const ProfileStanding standing = standing_of(state, profile);
  if (standing != ProfileStanding::Saved) {
    ipc::SitePermissionsView view = ipc::private_site_permissions(std::move(kinds));
    // Unknown profiles share this path with private ones; the flag tells the reader which of the
    // two it was.
    view.is_private = standing == ProfileStanding::Private;
    reply(std::move(view));
    return;
  }
  ensure_popup_sites(state, profile);
  ensure_download_sites(state, profile);
  ensure_app_link_sites(state, profile);
  auto view = std::make_shared<ipc::SitePermissionsView>();
  view->kinds = std::move(kinds);
  const auto& tables = state.site_decisions;
  const auto popups = tables.popup_sites.find(profile);
  const auto downloads = tables.download_sites.find(profile);
  const auto app_links = tables.app_link_sites.find(profile);
  // A table that failed to load does not stop the listing. Its entries are left out and the view
  // is marked as incomplete.
  view->complete = popups != tables.popup_sites.end() && downloads != tables.download_sites.end() &&
                   app_links != tables.app_link_sites.end();
  // Without an origin the listing covers all sites.
  const auto asked = [&](std::string_view site) { return !origin || site == *origin; };
  if (popups != tables.popup_sites.end()) {
    for (const std::string& site : popups->second) {
      if (!asked(site)) continue;
      view->entries.push_back(ipc::site_permission_view(site, Kind::Popups, Decision::Allow, std::nullopt));
    }
  }
  if (downloads != tables.download_sites.end()) {
    for (const auto& [site, allowed] : downloads->second) {
      if (!asked(site)) continue;
      const Decision decision = allowed == kDownloadAllowed ? Decision::Allow : Decision::Block;
      view->entries.push_back(ipc::site_permission_view(site, Kind::Downloads, decision, std::nullopt));
    }
  }
  if (app_links != tables.app_link_sites.end()) {
    for (const auto& [pair_origin, scheme] : app_links->second) {
      if (asked(pair_origin)) {
        view->entries.push_back(ipc::site_permission_view(pair_origin, Kind::AppLinks, Decision::Allow, scheme));
      }
    }
  }
  // The engine's decisions, then the prompt answers the profile remembered: the reply is shared so that it is still
  // there to answer with the shell's part when the engine refuses.
  const std::optional<std::string> asked_origin = origin ? std::optional<std::string>(*origin) : std::nullopt;
  // Takes whatever the engine answered and adds the catalog's grants before passing it on. It owns
  // the asked origin as a string, because the view the caller passed in may be gone by the time it
  // runs.
  auto shared_reply = std::make_shared<SitePermissionsReply>(
      [store = state.ports.store, profile, asked_origin,
       reply = std::move(reply)](std::optional<ipc::SitePermissionsView> answered) mutable {
        // Without a view from the engine's callback there is nothing to join, so the catalog is
        // not read.
        if (!answered) return reply(std::nullopt);
        // Both the load's callback and the refusal path below may have to answer, so the reply and
        // the joined view are shared between them.
        auto kept = std::make_shared<SitePermissionsReply>(std::move(reply));
        auto joined = std::make_shared<ipc::SitePermissionsView>(std::move(*answered));
        const bool sent = store && store->load_page_permission_decisions(
                                       profile, [kept, joined, asked_origin](PagePermissionLoad load) {
                                         if (load) {
                                           // Comes after the engine's entries are in the view,
                                           // because those decide which grants are left out.
                                           site_permissions::add_remembered_answers(*joined, *load, asked_origin);
                                         } else {
                                           joined->complete = false;
                                         }
                                         (*kept)(std::move(*joined));
                                       });
        if (!sent) {
          // A refused load still answers with everything gathered so far, marked as incomplete.
          joined->complete = false;
          (*kept)(std::move(*joined));
        }
      });
  const bool taken = state.ports.engine &&
                     state.ports.engine->query_site_permissions(
                         profile, origin.value_or(std::string_view()), view,
                         [shared_reply](std::shared_ptr<const ipc::SitePermissionsView> answered) {
                           (*shared_reply)(answered ? std::optional(*answered) : std::nullopt);
                         });
  // No engine, or one that refuses: the shell's own entries go through the same join. With one
  // allowed pop-up site and one remembered camera answer, the listing holds both and is marked as
  // incomplete.
  if (!taken) {
    ipc::SitePermissionsView alone = *view;
    alone.complete = false;
    (*shared_reply)(std::move(alone));
  }
}

void answer_site_permissions_request(ShellState& state, ShellMessage& message) {
  auto reply =
      message.detach<base::ReplySender<ShellOptionalReply>>(*shell_reply_at(preference_kind::kSitePermissions));
  // Without a reply sender nobody is waiting, so the tables are not even loaded.
  if (!reply) return;
  // No attached record and a record without an origin both ask for all sites. The view made from
  // it points into the message, so it is good for the length of this call only.
  const auto* origin = message.attached<std::optional<std::string>>(kPreferenceRecordAt);
  const std::optional<std::string_view> asked =
      origin != nullptr && *origin ? std::optional<std::string_view>(**origin) : std::nullopt;
  site_permissions_view(state, asked,
                        [reply = std::move(*reply)](std::optional<ipc::SitePermissionsView> view) mutable {
                          // A missing view is sent as an empty reply, which the requester can tell
                          // apart from a listing without entries.
                          if (!view) {
                            static_cast<void>(reply.send(std::nullopt));
                            return;
                          }
                          const std::string text = json::write(*view);
                          static_cast<void>(reply.send(ShellBytes(text.begin(), text.end())));
                        });
}

std::optional<OperationAnswer> take_site_permission_message(ShellState& state, const ShellMessage& command,
                                                            const std::string& token) {
  const auto* change = command.attached<SitePermissionChange>(kPreferenceRecordAt);
  if (change == nullptr) return answers::kInvalidInput;
  // A change that names no decision means clear. The cast, like the one for the kind below, relies
  // on the view's enum numbering its values as the shell's constants do.
  const std::uint8_t decision = change->decision ? static_cast<std::uint8_t>(*change->decision) : kSiteDecisionClear;
  const std::optional<std::string_view> scheme =
      change->scheme ? std::optional<std::string_view>(*change->scheme) : std::nullopt;
  return set_site_permission(state, token, change->origin, static_cast<std::uint8_t>(change->kind), decision, scheme);
}

bool ShellSiteDecisions::remember_popup_site(core::ids::ProfileId profile, std::string_view site) {
  // False for a private profile, since pop-up sites are remembered for saved ones only.
  return set_popup_site(state_, profile, site, true);
}

bool ShellSiteDecisions::remember_external_app(core::ids::ProfileId profile, std::string_view origin,
                                               std::string_view scheme) {
  // A pair that was already remembered counts as success. For a private profile it is held in
  // memory and not written.
  return set_app_link_site(state_, profile, origin, scheme, true) != AppLinkChange::Failed;
}

bool ShellSiteDecisions::external_app_remembered(core::ids::ProfileId profile, std::string_view origin,
                                                 std::string_view scheme) {
  // The first question for a profile loads its table. If that fails, the answer is false, as for a
  // pair that was never remembered, and the next question tries again.
  ensure_app_link_sites(state_, profile);
  const auto found = state_.site_decisions.app_link_sites.find(profile);
  return found != state_.site_decisions.app_link_sites.end() &&
         found->second.contains({std::string(origin), std::string(scheme)});
}

// Empty when the site has no decision, and also when the table could not be loaded, so an empty
// answer must not be taken for a block.
std::optional<bool> ShellSiteDecisions::download_decision(core::ids::ProfileId profile, std::string_view site) {
  ensure_download_sites(state_, profile);
  const auto found = state_.site_decisions.download_sites.find(profile);
  if (found == state_.site_decisions.download_sites.end()) return std::nullopt;
  const auto entry = found->second.find(std::string(site));
  if (entry == found->second.end()) return std::nullopt;
  return entry->second == kDownloadAllowed;
}

bool ShellSiteDecisions::set_site_download_decision(core::ids::ProfileId profile, std::string_view site, bool allow) {
  // Can set allowed or blocked but not clear; clearing goes through set_site_permission. False
  // means the table was missing or full, or the store refused.
  return set_download_site(state_, profile, site, allow ? kDownloadAllowed : kDownloadBlocked);
}

}  // namespace nomvel::app
