/*
 * Carries out the start, stop and remove tasks for extensions running in a profile. A start checks
 * the request, prepares the profile's environment, retires a runtime already under the same key,
 * installs the folder through a host view and enters the result in the shared runtime table. Its
 * success or refusal comes back as text, which is then reported as one event. A stop retires the
 * table entry, while a remove takes the entry out or, if nothing runs, looks for the installed
 * extension through a temporary view. The remaining helpers judge folder paths and read the
 * manifest without touching the tables.
 */
#include "nomvel/engine/extension_runtime_tasks.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/accelerators.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

// Without an event sink the report is skipped, but the invalidation is still sent. It goes out
// after failures too, because a failed start may already have retired the earlier runtime.
void report_extension_start(const ExtensionHostTables& tables, const ExtensionRuntimeRequest& request,
                            std::string outcome, bool started) {
  if (tables.events) {
    ProfileReport report;
    report.profile = core::ids::ProfileId(core::Ulid{request.profile.high, request.profile.low});
    report.item = core::ids::ItemId(core::Ulid{request.extension.high, request.extension.low});
    report.flags[0] = started ? 1 : 0;
    // Copied here because the record on the next line moves the same string away.
    report.text = outcome;
    report.record = EngineRecord::of(ExtensionStartOutcome{request.extension, std::move(outcome), started});
    tables.events(EngineEvent::of<EngineEventKind::ExtensionRuntimeReport>(std::move(report)), std::nullopt);
  }
  send_actions_invalidated(tables, request.profile);
}

// "Reader" with version "1.2" gives "Reader 1.2"; an empty version adds no trailing space.
std::string extension_description(const ExtensionManifestRead& manifest) {
  std::string description = manifest.name;
  if (!manifest.version.empty()) description.append(" ").append(manifest.version);
  return description;
}

// First step of a start, a restart and the removal of an extension that is not running. An error
// from the path check passes through unchanged, while one from the bootstrap gets the startup
// prefix.
std::expected<void, std::string> start_extension_profile(ExtensionStartHost& host, const ViewKey& profile) {
  auto data_path = host.services.check_profile_data_path(profile);
  if (!data_path) return std::unexpected(std::move(data_path.error()));
  // The wait becomes a fixed point in time, taken after the path check so that the check does not
  // use any of it up.
  const auto deadline = extension_clock(host.tables).now() + kExtensionProfileStartupWait;
  if (auto booted = host.services.bootstrap_extension_profile(profile, *data_path, deadline); !booted) {
    return std::unexpected(std::string(kExtensionProfileStartupPrefix) + booted.error());
  }
  return {};
}

namespace {

// Steps 1 to 14; the outcome text of a refusal, or the started extension's description.
std::expected<std::string, std::string> start_extension_runtime(ExtensionStartHost& host,
                                                                 const ExtensionRuntimeRequest& request) {
  ExtensionHostTables& tables = host.tables;
  ExtensionStartServices& services = host.services;
  const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (services.profile_unavailable(request.profile)) return fail(kProfileUnavailableText);
  if (services.profile_is_private(request.profile)) return fail(kPrivateProfileExtensionsText);
  // An extension that already has a runtime takes no extra slot, so it can be started again even
  // when the table holds kMaxRunningExtensions entries.
  const bool replaces = find_extension_runtime(tables, request.profile, request.extension) != nullptr;
  if (tables.runtimes.size() >= kMaxRunningExtensions && !replaces) return fail(kEightExtensionsText);
  if (auto prepared = start_extension_profile(host, request.profile); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  // The id later becomes part of the options page URL and of the navigation grant, so it has to
  // parse before either is made.
  if (!core::parse_extension_id(request.extension_id)) return fail(kInvalidExtensionIdentityText);
  // Only a folder of the program's own store is installed: the id granted below must be the id of what it holds.
  if (!services.folder_is_owned(request.folder)) return fail(kExtensionFolderNotOwnedText);
  // Read before anything is retired: an unreadable manifest leaves the running extension as it
  // was.
  auto manifest = services.read_extension_manifest(request.folder);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Incrementing the maximum would wrap to 0, the generation that the temporary view in
  // remove_installed_extension uses, and later starts would repeat old numbers.
  if (tables.extension_generation == std::numeric_limits<std::uint64_t>::max()) {
    return fail(kExtensionGenerationExhaustedText);
  }
  const std::uint64_t generation = ++tables.extension_generation;
  if (replaces) {
    retire_extension_runtime(tables, host.host, host.construction, request.profile, request.extension, host.loop);
    // Asked a second time because retirement works on the profile's views and may change its
    // state. A refusal here has already spent the new generation.
    if (services.profile_unavailable(request.profile)) return fail(kReplacementNotRetiredText);
  }

  ExtensionRuntime runtime;
  runtime.key = ExtensionRuntimeKey{request.profile, request.extension, generation};
  runtime.extension_id = request.extension_id;
  runtime.identity = request.identity;
  // Names the start in progress while the view opens and the install runs. Every way out of that
  // stretch has to reset it, which is why both failure branches do so before returning.
  tables.starting = runtime.key;
  auto view = open_extension_host_view(tables, host.host, host.construction, runtime.key, request.extension_id,
                                       request.identity);
  if (!view) {
    tables.starting.reset();
    return std::unexpected(std::move(view.error()));
  }
  runtime.view = std::move(*view);
  // The request points at the local runtime, so the install must be finished before the runtime is
  // moved into the table below.
  ExtensionInstallRequest install{&runtime, request.folder, request.extension_id};
  if (auto installed = install_extension_in_host(install, host.loop); !installed) {
    tables.starting.reset();
    tear_down_extension_view(host.host, host.construction, request.profile, runtime.view);
    // disable_failed is read back from the request after the install has failed, and only then are
    // the profile's actions announced again.
    if (install.disable_failed) services.refresh_profile_native_sets(request.profile);
    return std::unexpected(std::move(installed.error()));
  }
  tables.starting.reset();
  if (!grant_extension_navigation(tables, request.profile, request.extension_id)) {
    // The new runtime is dropped whole: its view and the extension it installed.
    tear_down_extension_view(host.host, host.construction, request.profile, runtime.view);
    // The result is dropped because the caller gets the navigation text either way.
    if (runtime.native) static_cast<void>(remove_browser_extension(*runtime.native, host.loop));
    return fail(kNavigationGrantsUnavailableText);
  }
  if (const auto page = extension_options_page(manifest->json)) {
    // A manifest's paths are relative to the extension's root.
    runtime.options_page = resolve_extension_page_url("chrome-extension://" + request.extension_id + "/", *page);
  }
  // Kept for land_extension_host_restart, which installs again from this folder.
  runtime.folder = request.folder;
  // The action's key reaches the shell from the profile's pages only while this registration runs.
  if (auto shortcut = manifest_action_shortcut(manifest->json); shortcut && host.host.shortcuts) {
    shortcut->profile = request.profile;
    shortcut->extension = request.extension;
    // Ties the key to this one start, so it can be told from a key set by an earlier start of the
    // same extension.
    shortcut->generation = generation;
    host.host.shortcuts->set_extension_shortcut(*shortcut);
  }
  // Comes after the last step that can refuse, so the failure branches above have no table entry
  // to take back.
  enter_extension_runtime(tables, std::move(runtime));
  return extension_description(*manifest);
}

// Removes the installed extensions with exactly this id, seen through a temporary host view.
std::expected<void, std::string> remove_installed_extension(ExtensionStartHost& host,
                                                            const ExtensionRuntimeRequest& request, bool& found) {
  if (auto prepared = start_extension_profile(host, request.profile); !prepared) return prepared;
  auto view = open_extension_host_view(host.tables, host.host, host.construction,
                                       ExtensionRuntimeKey{request.profile, request.extension, 0},
                                       request.extension_id, request.identity);
  if (!view) return std::unexpected(std::move(view.error()));
  // Starts out as success: when no installed extension has the id, the result is no error and
  // `found` stays as the caller set it.
  std::expected<void, std::string> outcome;
  if (auto listed = list_browser_extensions(*view->web_view, host.loop); !listed) {
    outcome = std::unexpected(std::move(listed.error()));
  } else {
    for (const auto& extension : *listed) {
      if (!extension) continue;
      auto id = extension->get_Id();
      if (!id) {
        // Leaves the loop instead of returning, so that the temporary view is still torn down
        // below.
        outcome = std::unexpected(platform::webview2::hr_text(id.error()));
        break;
      }
      if (*id != request.extension_id) continue;
      // Set before the removal is tried, so the caller learns that the extension exists even if
      // removing it fails. After a success the loop goes on and catches further entries with the
      // same id.
      found = true;
      if (auto removed = remove_browser_extension(*extension, host.loop); !removed) {
        outcome = std::move(removed);
        break;
      }
    }
  }
  tear_down_extension_view(host.host, host.construction, request.profile, *view);
  return outcome;
}

}  // namespace

// With no runtime in the table there is nothing to retire, but an open popup is still closed and
// the actions are still announced.
void disable_extension_task(ExtensionStartHost& host, const ViewKey& profile, const ViewKey& extension) {
  ExtensionHostTables& tables = host.tables;
  if (find_extension_runtime(tables, profile, extension) == nullptr) {
    if (tables.native != nullptr) tables.native->close_popup(profile, extension);
    send_actions_invalidated(tables, profile);
    return;
  }
  // Compared with the set after retirement to see whether this call added the profile. A profile
  // that was already in the set causes no second refresh.
  const bool undisabled_before = tables.undisabled_profiles.contains(profile);
  retire_extension_runtime(tables, host.host, host.construction, profile, extension, host.loop);
  if (!undisabled_before && tables.undisabled_profiles.contains(profile)) {
    host.services.refresh_profile_native_sets(profile);
  }
}

void remove_extension_task(ExtensionStartHost& host, const ExtensionRuntimeRequest& request) {
  ExtensionHostTables& tables = host.tables;
  if (tables.native != nullptr) tables.native->close_popup(request.profile, request.extension);
  bool found = false;
  std::expected<void, std::string> outcome;
  // Extracting the node hands the runtime to this function and takes it out of the table at once,
  // so table lookups no longer meet it during the removal. It is destroyed when the function
  // returns.
  auto running = tables.runtimes.extract(std::pair(std::pair(request.profile.high, request.profile.low),
                                                   std::pair(request.extension.high, request.extension.low)));
  if (running) {
    ExtensionRuntime& runtime = running.mapped();
    found = true;
    remove_profile_extension_id(tables, request.profile, runtime.extension_id);
    // The flag is cleared before the removal and teardown, so other holders of it see the view as
    // dead from here on.
    if (runtime.view.live) runtime.view.live->store(false);
    // A runtime without a native extension leaves the outcome at success. The view is torn down
    // afterwards whatever the result.
    if (runtime.native) outcome = remove_browser_extension(*runtime.native, host.loop);
    tear_down_extension_view(host.host, host.construction, request.profile, runtime.view);
  } else {
    outcome = remove_installed_extension(host, request, found);
  }
  if (outcome) return;
  base::write_engine_diagnostic(std::string(kRemovalFailedPrefix) + outcome.error());
  if (found) host.services.refresh_profile_native_sets(request.profile);
}

// Judges the spelling of both paths first, then the disk. For root "/data/ext" and folder
// "/data/ext/a/b" it checks "/data/ext/a" and then "/data/ext/a/b", each of which must be a real
// directory and not a link.
bool extension_folder_in_store(platform::FileSystem& fs, const std::string& store_root, const std::string& folder) {
  const auto canonical = [](std::string_view path) {
    if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
    for (std::size_t at = 1; at <= path.size();) {
      // For "/a/b" the parts are "a" and "b"; the last search finds no slash, and the minimum
      // turns that into the path's length. "/a//b" is refused for its empty part.
      const std::size_t end = std::min(path.find('/', at), path.size());
      const std::string_view part = path.substr(at, end - at);
      if (part.empty() || part == "." || part == "..") return false;
      at = end + 1;
    }
    return true;
  };
  if (!canonical(store_root) || !canonical(folder)) return false;
  // The separator test stops "/data/ext2/a" from passing as a child of "/data/ext", since index 9
  // holds '2'. The root itself is refused by length, which also keeps that index in range.
  if (!folder.starts_with(store_root) || folder.size() <= store_root.size() + 1 || folder[store_root.size()] != '/') {
    return false;
  }
  // The root must resolve to its own spelling, otherwise comparing the folder's text with it would
  // say nothing about where the folder really is.
  if (auto root = fs.directory_final_path(store_root); !root || *root != store_root) return false;
  for (std::size_t end = store_root.size() + 1; end <= folder.size(); ++end) {
    if (end != folder.size() && folder[end] != '/') continue;
    const std::string step = folder.substr(0, end);
    const auto status = fs.status_no_follow(step);
    if (!status || status->type != platform::FileType::directory) return false;
  }
  const auto final_path = fs.directory_final_path(folder);
  return final_path && *final_path == folder;
}

// A string in "options_page" wins; if it is absent or not a string, "options_ui" is tried. Parsing
// runs without exceptions, so malformed JSON gives a discarded value, which is no object and ends
// as nullopt.
std::optional<std::string> extension_options_page(std::string_view manifest_json) {
  const auto manifest = nlohmann::json::parse(manifest_json, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  if (const auto page = manifest.find("options_page"); page != manifest.end() && page->is_string()) {
    return page->get<std::string>();
  }
  // The value at "/options_ui/page".
  const auto options = manifest.find("options_ui");
  if (options == manifest.end() || !options->is_object()) return std::nullopt;
  const auto page = options->find("page");
  return page != options->end() && page->is_string() ? std::optional(page->get<std::string>()) : std::nullopt;
}

std::optional<ExtensionActionShortcut> manifest_action_shortcut(std::string_view manifest_json) {
  const auto manifest = nlohmann::json::parse(manifest_json, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  const auto commands = manifest.find("commands");
  if (commands == manifest.end() || !commands->is_object()) return std::nullopt;
  auto command = commands->find("_execute_action");
  // The older name is tried only when "_execute_action" is absent, not when its value is unusable.
  if (command == commands->end()) command = commands->find("_execute_browser_action");
  if (command == commands->end() || !command->is_object()) return std::nullopt;
  const auto suggested = command->find("suggested_key");
  if (suggested == command->end() || !suggested->is_object()) return std::nullopt;
  auto key = suggested->find("linux");
  if (key == suggested->end()) key = suggested->find("default");
  if (key == suggested->end() || !key->is_string()) return std::nullopt;
  const auto parsed = core::parse_keyboard_accelerator(key->get<std::string>(), core::AcceleratorPlatform::Windows);
  // Shift alone is not enough: without Control or Alt the shortcut could fire during ordinary
  // typing.
  if (!parsed || (!parsed->control && !parsed->alt)) return std::nullopt;
  // Profile, extension and generation are left for start_extension_runtime to fill in.
  ExtensionActionShortcut shortcut;
  shortcut.virtual_key = core::accelerator_virtual_key(parsed->key);
  shortcut.control = parsed->control;
  shortcut.shift = parsed->shift;
  shortcut.alt = parsed->alt;
  return shortcut;
}

void start_extension_runtime_task(ExtensionStartHost& host, const ExtensionRuntimeRequest& request) {
  auto started = start_extension_runtime(host, request);
  if (started) {
    report_extension_start(host.tables, request, std::move(*started), true);
  } else {
    report_extension_start(host.tables, request, std::move(started.error()), false);
  }
}

}  // namespace nomvel::engine
