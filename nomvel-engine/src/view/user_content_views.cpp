/*
 * Registers user scripts with the browser for a view's future documents and, on request, runs them
 * in the open one. A new view gets them through initialization_scripts, document_creation_scripts
 * and install_document_creation_scripts, in that order; running views are updated by
 * install_scope_in_running_views. Both paths end in install_view_user_content, which replaces
 * whatever one source had installed. The view's record holds, per source, the generation and the
 * identifiers the browser answers with later; a late answer is kept or undone by comparing its
 * generation with the record's.
 */
#include "nomvel/engine/user_content_views.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "nomvel/core/routines.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "view/protocol_answers.hpp"

namespace nomvel::engine {

namespace user_content_views {

namespace wv = platform::webview2;
using Json = nlohmann::json;

// Neither the call's result nor the browser's answer is waited for, so callers drop the identifier
// from the record right away.
void remove_script(wv::WebView& web_view, const std::string& identifier) {
  // A view whose browser no longer answers has no documents left to run the script in.
  static_cast<void>(web_view.CallDevToolsProtocolMethod("Page.removeScriptToEvaluateOnNewDocument",
                                                        Json{{"identifier", identifier}}.dump(),
                                                        [](wv::Hr, std::string) {}));
}

// The record still holds `source` at the generation a call was made for: an answer for an older one is stale.
bool holds_generation(const ViewUserContent* record, ViewContentSource source, std::uint64_t generation) {
  if (record == nullptr) return false;
  const auto installed = record->installed.find(source);
  return installed != record->installed.end() && installed->second.generation == generation;
}

// The browser's identifier of a registered script: kept while its generation is still the one installed from its
// source, removed again otherwise.
void on_registered(const std::weak_ptr<wv::WebView>& weak_view, const std::weak_ptr<ViewUserContent>& weak_record,
                   ViewContentSource source, std::uint64_t generation, bool succeeded, std::string_view answer) {
  const auto parsed = protocol_answers::answer_object(succeeded, answer, kUserContentAnswerLimit);
  const Json* id = parsed ? protocol_answers::member(*parsed, "/identifier") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
  const auto web_view = weak_view.lock();
  if (!web_view) return;
  if (const auto record = weak_record.lock(); holds_generation(record.get(), source, generation)) {
    record->installed.at(source).scripts.push_back(id->get<std::string>());
    return;
  }
  // The source was replaced or emptied while the call was out. That step could not remove this
  // script, as its identifier was not yet known, so it is removed here.
  remove_script(*web_view, id->get_ref<const std::string&>());
}

}  // namespace user_content_views

// Scripts of one owner share a world and different owners get different ones: the bare prefix
// without a principal, else the prefix followed by the kind and the owner's id.
std::string user_content_world(const core::UserScriptOwner& world) {
  std::string name(kUserContentWorldPrefix);
  const auto* principal = std::get_if<core::UserScriptOwner::Principal>(&world.value);
  if (principal == nullptr) return name;
  if (const auto* set = std::get_if<core::UserScriptOwnerKind::Userscript>(&principal->kind.value)) {
    return name + "-userscript-" + set->id.to_string();
  }
  // A kind that is neither a userscript nor an extension makes std::get throw.
  return name + "-extension-" + core::hex_lower(std::get<core::UserScriptOwnerKind::Extension>(principal->kind.value).id);
}

// Replaces all that the source installed in this view with the entries of the registration; an
// empty registration only removes. With a null view or record nothing happens.
void install_view_user_content(const std::shared_ptr<platform::webview2::WebView>& web_view,
                               const std::shared_ptr<ViewUserContent>& record, ViewContentSource source,
                               const UserContentRegistration& registration, bool run_now) {
  using user_content_views::Json;
  if (!web_view || !record) return;
  if (const auto earlier = record->installed.find(source); earlier != record->installed.end()) {
    for (const auto& identifier : earlier->second.scripts) user_content_views::remove_script(*web_view, identifier);
    record->installed.erase(earlier);
  }
  if (registration.entries.empty()) return;
  // The browser runs a session's scripts for new documents only once its page events are on.
  if (!record->page_events) {
    // Stays false when the call fails, so the next install tries again.
    record->page_events = web_view->CallDevToolsProtocolMethod("Page.enable", "{}", [](platform::webview2::Hr,
                                                                                        std::string) {})
                              .succeeded();
  }
  // Set before the calls below, because each answer is checked against this generation. An answer
  // for generation 3 that arrives once 4 is installed fails the check and its script is removed
  // again, so a new revision needs a generation of its own.
  record->installed[source].generation = registration.generation;
  // The browser runs the scripts of a new document in the order they were registered: the order of the entries.
  for (const auto& entry : registration.entries) {
    const Json params{{"source", document_script_source(entry)}, {"worldName", user_content_world(entry.world)}};
    // The callback holds weak pointers, so a pending answer keeps neither the view nor its record
    // alive.
    const auto called = web_view->CallDevToolsProtocolMethod(
        "Page.addScriptToEvaluateOnNewDocument", params.dump(),
        [weak_view = std::weak_ptr(web_view), weak_record = std::weak_ptr(record), source,
         generation = registration.generation](platform::webview2::Hr hr, std::string answer) {
          user_content_views::on_registered(weak_view, weak_record, source, generation, hr.succeeded(), answer);
        });
    // A view that takes no more calls has no documents to come.
    if (called.failed()) return;
  }
  if (!run_now) return;
  // The open document is past its start: each entry runs there once now, in the world its later documents give it.
  for (const auto& entry : registration.entries) {
    // Asks the record afresh on each call, so it turns false as soon as the source is replaced or
    // emptied, or the record is gone.
    const auto still_installed = [weak_record = std::weak_ptr(record), source, generation = registration.generation] {
      return user_content_views::holds_generation(weak_record.lock().get(), source, generation);
    };
    IsolatedHelperPlacement placement{kUserContentWorldPrefix,
                                      isolated_helper_declaration(entry.source ? *entry.source : std::string(),
                                                                  kUserContentRanCheck),
                                      kUserContentRan, kUserContentAnswerLimit, still_installed};
    placement.world_name = user_content_world(entry.world);
    if (!place_isolated_helper(web_view, std::move(placement), [](std::optional<std::int64_t>) {})) return;
  }
}

bool runs_in_main_frame_only(const InjectionEntry& entry) { return entry.frame_target == kMainFrameOnly; }

// The browser starts registered scripts in subframes too, so an entry meant for the main frame
// alone is wrapped in guard text; others go out unchanged. A missing source counts as empty text.
std::string document_script_source(const InjectionEntry& entry) {
  const std::string_view source = entry.source ? std::string_view(*entry.source) : std::string_view();
  if (!runs_in_main_frame_only(entry)) return std::string(source);
  std::string guarded;
  guarded.reserve(kMainFrameGuardHead.size() + source.size() + kMainFrameGuardTail.size());
  guarded.append(kMainFrameGuardHead).append(source).append(kMainFrameGuardTail);
  return guarded;
}

// Lists scripts in the order they are to be registered: process-wide sources first, then those of
// the profile. The first number of a source is its rank: 0 for the global owner, 1 for named
// owners, 2 for a profile's scope. Either table may be null.
std::vector<InitializationScript> initialization_scripts(const UserContentTable* process,
                                                         const UserContentScopes* registered, const ViewKey& profile) {
  std::vector<InitializationScript> list;
  // The host's table is hashed with keys of its own: its named owners are put in key order, after the global one.
  std::vector<std::pair<ViewContentSource, const UserContentRegistration*>> process_sources;
  if (process != nullptr) {
    for (const auto& [owner, registration] : *process) {
      const auto* named = std::get_if<UserContentOwnerKey::Owner>(&owner.value);
      process_sources.emplace_back(named == nullptr ? ViewContentSource{0, {}}
                                                    : ViewContentSource{1, core::Ulid{named->high, named->low}},
                                   &registration);
    }
    // Only the source is compared; the registration pointers would give an order that can change
    // from run to run.
    std::ranges::sort(process_sources, {}, &std::pair<ViewContentSource, const UserContentRegistration*>::first);
  }
  std::vector<std::pair<ViewContentSource, const UserContentRegistration*>> profile_sources;
  if (registered != nullptr) {
    const core::Ulid scope{profile.high, profile.low};
    for (const auto& [key, table] : registered->registrations) {
      if (key.scope != scope) continue;
      for (const auto& [owner, registration] : table)
        profile_sources.emplace_back(ViewContentSource{2, key.owner}, &registration);
    }
  }
  std::size_t profile_scripts = 0;
  for (const auto& [source, registration] : profile_sources) profile_scripts += registration->entries.size();
  list.reserve(kProcessWideScriptRoom + profile_scripts);
  for (const auto* sources : {&process_sources, &profile_sources}) {
    for (const auto& [source, registration] : *sources) {
      for (const auto& entry : registration->entries) list.push_back({source, registration->generation, entry});
    }
  }
  return list;
}

std::vector<DocumentCreationScript> document_creation_scripts(const std::vector<InitializationScript>& list) {
  std::vector<DocumentCreationScript> scripts;
  for (const auto& script : list) {
    // Entries for another moment are left out; the rest keep their order, which the later grouping
    // by source relies on.
    if (script.entry.run_at != kRunAtDocumentCreated) continue;
    scripts.push_back({script, runs_in_main_frame_only(script.entry)});
  }
  return scripts;
}

std::shared_ptr<ViewUserContent> install_document_creation_scripts(
    const std::shared_ptr<platform::webview2::WebView>& web_view, const std::vector<DocumentCreationScript>& scripts) {
  auto record = std::make_shared<ViewUserContent>();
  // A source registers its scripts together, so that its next revision replaces all of them.
  for (std::size_t first = 0; first < scripts.size();) {
    const ViewContentSource source = scripts[first].script.source;
    UserContentRegistration registration;
    registration.generation = scripts[first].script.generation;
    // Scripts of one source have to be adjacent, since a second group for it would replace the
    // first. Sources A, A, B give first 0 and next 2, then first 2 and next 3: two installs.
    std::size_t next = first;
    for (; next < scripts.size() && scripts[next].script.source == source; ++next)
      registration.entries.push_back(scripts[next].script.entry);
    install_view_user_content(web_view, record, source, registration, false);
    first = next;
  }
  return record;
}

void install_scope_in_running_views(EngineHost& host, const UserContentScopeKey& key) {
  const auto& scopes = host.user_content_scopes().registrations;
  const auto found = scopes.find(key);
  // Stands in for a key that is gone or has an empty table: with no entries, the install only
  // removes.
  static const UserContentRegistration kNone{};
  const ViewContentSource source{2, key.owner};
  const auto reinstall = [&](ConstructedView& view) {
    if (core::Ulid{view.profile.high, view.profile.low} != key.scope) return;
    if (!view.user_content) view.user_content = std::make_shared<ViewUserContent>();
    const UserContentRegistration* registration = &kNone;
    if (found != scopes.end() && !found->second.empty()) registration = &found->second.begin()->second;
    install_view_user_content(view.web_view, view.user_content, source, *registration, true);
  };
  auto& tasks = host.view_tasks();
  for (auto& [view, entry] : tasks.views) reinstall(entry.native);
  // The spare view is updated as well, since it would otherwise keep the scripts of the earlier
  // registration.
  if (tasks.spare) reinstall(tasks.spare->view.native);
}

}  // namespace nomvel::engine
