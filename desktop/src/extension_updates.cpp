/*
 * Keeps store extensions up to date from a background thread. Each pass lists the installed copies
 * by profile, asks the store about them in one request, and installs an answer with a higher
 * version or holds it for review. The catalog is read twice, once to build the question and again
 * after the download, because profiles can change in between. The thread and its owner share only
 * a stop flag under a mutex, so stopping interrupts the wait between passes but not a running
 * pass.
 */
#include "nomvel/desktop/extension_updates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/navigation.hpp"
#include "nomvel/desktop/extension_store.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::desktop {

namespace {

struct InstalledCopy {
  core::ids::ProfileId profile;
  ExtensionCatalogEntry entry;
};

// Entries match as whole strings, so a narrower host pattern counts as lacking even when a wider
// held one would cover it. Order and duplicates do not matter, and an empty `asked` lacks nothing.
bool extension_update_lacks(const std::vector<std::string>& held, const std::vector<std::string>& asked) {
  return std::ranges::any_of(asked, [&](const std::string& each) { return std::ranges::find(held, each) == held.end(); });
}

// Installs the update in every profile that holds the extension, or holds it for a review in all of them: staged
// once to learn what it asks for, then once more for each further profile (an installation takes its staged copy).
std::optional<std::string> apply_extension_update(WebExtensions& extensions, const ExtensionStore& store,
                                                  const app::ShellActorHandle& shell, const UpdateAnswer& answer,
                                                  const std::vector<InstalledCopy>& listed) {
  auto bytes = store.download_package(answer.id);
  if (!bytes) return std::move(bytes).error();
  // The download takes its time: each profile's entry is read again, and one removed or installed from a file since
  // the pass listed it is left alone.
  std::vector<InstalledCopy> copies;
  for (const InstalledCopy& copy : listed) {
    auto current = webext::find_store_entry(
        extensions.root(), copy.profile, [&](const ExtensionCatalogEntry& entry) { return entry.id == answer.id; },
        platform::real_file_system());
    if (current) copies.push_back(InstalledCopy{copy.profile, std::move(*current)});
  }
  // No copy left to update is not a failure, so nothing gets logged for it.
  if (copies.empty()) return std::nullopt;
  // The hash is compared only when the answer carries one, and before any staging, so a mismatch
  // leaves no staged copy behind.
  if (answer.hash_sha256 && !package_matches_hash(*bytes, *answer.hash_sha256)) {
    return std::string(kPackageHashMismatchText);
  }
  ExtensionPackageSource source;
  source.downloaded = std::move(*bytes);
  source.signed_as = answer.id;
  auto first = extensions.stage_package_review(source, copies.front().profile);
  if (!first) return std::move(first).error();
  // The package asks for the same things in each profile, but what was granted can differ. One
  // copy that needs a review holds the update back in all of them.
  const bool review = std::ranges::any_of(
      copies, [&](const InstalledCopy& copy) { return update_needs_review(copy.entry, *first); });
  if (review) {
    // Nothing will install this staged copy now, so it has to be discarded here.
    extensions.discard_staged_package(*first);
    for (const InstalledCopy& copy : copies) {
      // Dereferencing the version relies on the caller having dropped answers without one.
      if (auto failure = extensions.hold_extension_update(copy.profile, answer.id, copy.entry.install,
                                                          *answer.version)) {
        return failure;
      }
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    // `first` was staged for the front profile, which is index 0 here, so it is moved from exactly
    // once and with the right profile.
    auto staged = i == 0 ? std::move(first) : extensions.stage_package_review(source, copies[i].profile);
    if (!staged) return std::move(staged).error();
    // Both marks are set before the registration, so that it and the installation see an update
    // that replaces this install.
    staged->review.update = true;
    staged->replaces_install = copies[i].entry.install;
    auto registration = extensions.register_pending_installation(*staged);
    if (!registration) {
      extensions.discard_staged_package(*staged);
      return std::move(registration).error();
    }
    // A failure ends the loop at once; profiles earlier in the list have already been updated by
    // then.
    if (auto failure = extensions.install_reviewed_package(shell, *staged, *registration)) return failure;
  }
  return std::nullopt;
}

}  // namespace

// An update may ask for less than was granted without a review, but anything new needs one.
// `nativeMessaging` is taken out of the granted list first, so an update that asks for it needs a
// review even if the installed copy already had it.
bool update_needs_review(const ExtensionCatalogEntry& installed, const PendingExtensionReview& update) {
  if (installed.sideloaded) return true;
  std::vector<std::string> granted = installed.permissions;
  std::erase(granted, std::string("nativeMessaging"));
  return extension_update_lacks(granted, update.permissions) || extension_update_lacks(installed.hosts, update.hosts);
}

void run_extension_update_pass(WebExtensions& extensions, const ExtensionStore& store,
                               const app::ShellActorHandle& shell, const ExtensionUpdatePorts& ports) {
  const auto log = [&](const std::string& line) {
    if (ports.log) ports.log(line);
  };
  // A missing port counts as a refusal.
  if (!ports.network_allowed || !ports.network_allowed()) return;
  // Ordered by identifier; an extension in several profiles is asked about with the version met first.
  std::map<std::string, std::string> versions;
  std::map<std::string, std::vector<InstalledCopy>> copies;
  for (const core::ids::ProfileId& profile : extensions.catalog_profiles()) {
    for (ExtensionCatalogEntry& entry : extensions.load_catalog(profile)) {
      if (entry.sideloaded || !core::parse_extension_id(entry.id)) continue;
      versions.try_emplace(entry.id, entry.version);
      // The map key is read before `entry` is moved from, because the object expression is
      // evaluated ahead of the call's arguments.
      copies[entry.id].push_back(InstalledCopy{profile, std::move(entry)});
    }
  }
  if (versions.empty()) return;
  std::vector<ExtensionUpdateProbe> probes;
  for (const auto& [id, version] : versions) {
    if (auto probe = update_check_entry(id, version)) probes.push_back(std::move(*probe));
  }
  const auto answer = store.check_updates(probes);
  if (!answer) {
    log(fmt::format("extensions: update check failed: {}", answer.error()));
    return;
  }
  for (const UpdateAnswer& each : read_update_answer(*answer)) {
    if (each.status != "ok" || !each.version) continue;
    const auto known = versions.find(each.id);
    if (known == versions.end()) continue;
    // An equal or older version is skipped, so an answer that repeats the installed version causes
    // no download.
    if (compare_extension_versions(*each.version, known->second) != std::strong_ordering::greater) continue;
    // `copies` has the same keys as `versions`, so the lookup finds a filled list. A failure is
    // logged and the next extension still gets its turn.
    if (auto failure = apply_extension_update(extensions, store, shell, each, copies[each.id])) {
      log(fmt::format("extensions: could not update {}: {}", each.id, *failure));
    }
  }
}

std::unique_ptr<ExtensionUpdateChecker> ExtensionUpdateChecker::start(std::shared_ptr<WebExtensions> extensions,
                                                                      std::shared_ptr<const ExtensionStore> store,
                                                                      app::ShellActorHandle shell,
                                                                      ExtensionUpdatePorts ports,
                                                                      platform::Clock& clock) {
  std::unique_ptr<ExtensionUpdateChecker> checker(new ExtensionUpdateChecker());
  // The destructor uses both the shared state and the clock, so they are set before the thread
  // start that can fail and destroy the checker.
  checker->shared_ = std::make_shared<Shared>();
  checker->clock_ = &clock;
  auto started = base::Thread::start(
      std::string(kExtensionUpdateThreadName),
      [shared = checker->shared_, extensions = std::move(extensions), store = std::move(store),
       shell = std::move(shell), ports = std::move(ports), &clock] {
        std::chrono::seconds wait = kFirstExtensionUpdatePass;
        while (true) {
          {
            std::unique_lock lock(shared->mutex);
            // The lock is released before the pass runs, so the destructor can set the flag
            // without waiting for a download.
            if (clock.wait_until(lock, shared->wake, clock.now() + wait, [&] { return shared->stopping; })) return;
          }
          run_extension_update_pass(*extensions, *store, shell, ports);
          // The interval counts from the end of a pass, so passes do not overlap.
          wait = kExtensionUpdateInterval;
        }
      },
      clock);
  if (!started) return nullptr;
  checker->thread_ = std::move(*started);
  return checker;
}

ExtensionUpdateChecker::~ExtensionUpdateChecker() {
  {
    const std::lock_guard lock(shared_->mutex);
    // Set under the mutex, so the change cannot fall between the thread's check of the flag and
    // its going to sleep.
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  // The wait is bounded because a pass in the middle of a download does not look at the flag.
  static_cast<void>(thread_.join_until(clock_->now() + std::chrono::seconds(2)));
}

}  // namespace nomvel::desktop
