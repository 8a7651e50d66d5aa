// The stored originals and the preparation pass. The engine runs only prepared copies, each built from an original
// kept under a name made of its content; a pass finds the copies that are stale for an entry's access and builds
// them again from those originals, and its result reaches the engine only when the catalog is still the one it read.

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "extension_files.hpp"
#include "nomvel/app/actor/handle.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/extension_futures.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/webext/crx.hpp"
#include "nomvel/webext/package_archive.hpp"
#include "nomvel/webext/windows_compat.hpp"

namespace nomvel::desktop {

namespace extension_preparation {

namespace fs = std::filesystem;
namespace xm = extension_manager;

// The digits of the hash kept in a package name. At four bits each, 16 of them keep 64 bits of the
// SHA-256, and "pkg-" makes the whole name 20 characters long.
constexpr std::size_t kPackageNameDigits = 16;
constexpr std::size_t kRebuildSuffixLength = 6;

std::string os_text(int error) { return std::generic_category().message(error); }

// A symbolic link is judged as a link and not by what it points to, so it counts as neither a
// regular file nor a folder. A status that can't be read also gives false, which callers take as
// "not there".
bool is_kind(const fs::path& path, platform::FileType type) {
  const auto status = platform::real_file_system().status_no_follow(path.string());
  return status && status->type == type;
}

// ".rebuild-" and six random characters: a crash leaves the folder behind for the package cleanup, never a name a
// later pass could mistake for a package.
std::optional<std::string> rebuild_folder_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, kRebuildSuffixLength> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
  std::string name = ".rebuild-";
  // The remainder maps each byte onto one of the 36 characters: 200 % 36 is 20, which is "u". The
  // name only has to be free, so the slightly uneven spread does no harm.
  for (const unsigned char byte : random) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

// Nullopt means the file already in place can be used. The target's name carries a hash of its
// content, so different bytes under it mean the stored file no longer matches its name; it is
// reported and never overwritten.
std::optional<std::string> same_stored_bytes(const fs::path& target, const std::string& bytes) {
  auto stored = xm::read_package_file(target);
  if (!stored) return std::move(stored).error();
  if (*stored != bytes) return std::string(kSourceIdentityTakenText);
  return std::nullopt;
}

// Writes everything under the temporary name first and gives the file its final name last, so a
// crash midway leaves no half-written original under a name that later passes rely on. Nullopt is
// success.
std::optional<std::string> store_bytes(const fs::path& target, const fs::path& temporary, const std::string& bytes) {
  if (is_kind(target, platform::FileType::regular)) return same_stored_bytes(target, bytes);
  // O_EXCL makes the open fail when the temporary name is taken, so this call writes only to a
  // file it has created itself.
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return os_text(errno);
  // Declared after the open succeeded, so a failed open never deletes a file that belongs to
  // someone else. Once the link exists, removing the temporary name leaves the content reachable
  // under the target name.
  struct Unlink {
    const fs::path& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink{temporary};
  std::size_t written = 0;
  int failure = 0;
  // write may take fewer bytes than offered, so the loop goes on from what was accepted. An
  // interrupted call is repeated and any other error ends the loop with its errno saved, before
  // close can change it.
  while (written < bytes.size()) {
    const ssize_t wrote = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(wrote);
  }
  // Flushed before the link is made, so the final name isn't given to content that the system has
  // yet to write out.
  if (failure == 0 && ::fsync(descriptor) != 0) failure = errno;
  ::close(descriptor);
  if (failure != 0) return os_text(failure);
  // link fails when the target exists, where a plain rename would replace it. That is how two
  // writers of the same original are kept from overwriting each other.
  if (::link(temporary.c_str(), target.c_str()) == 0) return std::nullopt;
  // Another writer stored it first: accepted when it is this very package.
  if (errno == EEXIST) return same_stored_bytes(target, bytes);
  return os_text(errno);
}

// The folder counterpart of store_bytes: copy under a temporary name, then rename without
// replacing. A folder can't be hard-linked, so the rename is what publishes it in one step.
std::optional<std::string> store_folder(const fs::path& target, const fs::path& temporary, const fs::path& from,
                                        std::string_view identity) {
  // Accepts a folder that is already there only if hashing it again gives the wanted identity. The
  // name alone isn't enough, since files inside could have changed since it was stored.
  const auto same_folder = [&]() -> std::optional<std::string> {
    const auto digest = xm::package_digest(target);
    if (!digest) return std::string(kFileUnreadableText);
    if ("src-" + *digest != identity) return std::string(kSourceIdentityTakenText);
    return std::nullopt;
  };
  if (is_kind(target, platform::FileType::directory)) return same_folder();
  xm::PackageCopy copy;
  xm::copy_package_folder(from, temporary, 0, copy);
  if (copy.failure) {
    xm::remove_quietly(temporary);
    return copy.failure;
  }
  // The rename refuses an existing target. If it fails, the temporary copy goes, and a folder that
  // has appeared at the target meanwhile is accepted when its digest matches.
  const auto moved = platform::real_file_system().rename_file_no_replace(temporary.string(), target.string());
  if (moved) return std::nullopt;
  xm::remove_quietly(temporary);
  if (is_kind(target, platform::FileType::directory)) return same_folder();
  return std::string(kInstallationFailedText);
}

// What a successful rebuild hands back for the catalog entry: the folder name, the identity of the
// original, the digest of the prepared files and, for store packages only, the permissions read
// from the manifest.
struct Rebuilt {
  std::string package;
  std::string source;
  std::string digest;
  std::optional<std::vector<std::string>> reviewed_permissions;
};

// Builds the entry's prepared copy again from its stored original; the temporary folder goes whichever way it ends.
std::expected<Rebuilt, std::string> rebuild_package(const fs::path& folder, const ExtensionCatalogEntry& entry,
                                                    const std::string& compat) {
  // An entry that records no source has its original filed under the version instead, so version
  // 1.2 is looked for as "1.2.crx", then "1.2.zip", then "1.2.src".
  const std::string& stem = entry.source.empty() ? entry.version : entry.source;
  ExtensionPackageOriginal original;
  // The first kind found wins. A .crx that exists but can't be read ends the rebuild with its
  // error and doesn't fall through to the .zip.
  for (const auto& [suffix, crx] : {std::pair{".crx", true}, std::pair{".zip", false}}) {
    const fs::path path = folder / (stem + suffix);
    if (!is_kind(path, platform::FileType::regular)) continue;
    auto bytes = xm::read_package_file(path);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    original.bytes = std::make_shared<const std::string>(std::move(*bytes));
    original.crx = crx;
    break;
  }
  // No archive was found, so the unpacked folder is the last candidate. From here on, empty bytes
  // mean that the original is a folder, and later branches rely on that.
  if (!original.bytes) {
    original.folder = folder / (stem + ".src");
    if (!is_kind(original.folder, platform::FileType::directory)) return std::unexpected(os_text(ENOENT));
  }
  // Only a signature proves a store package's identity: its zip or folder could be anyone's.
  if (!entry.sideloaded && !original.crx) return std::unexpected(std::string(kStorePackageUnavailableText));
  auto identity = source_identity(original);
  if (!identity) return std::unexpected(std::move(identity).error());
  // The original is hashed again on each rebuild, so a file altered since it was stored is
  // refused. An entry without a recorded source has nothing to compare with and takes the identity
  // just computed.
  if (!entry.source.empty() && *identity != entry.source) {
    return std::unexpected(std::string(kOriginalIdentityChangedText));
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  const auto name = rebuild_folder_name();
  if (!name) return std::unexpected(std::string(kInstallationFailedText));
  const fs::path work = folder / *name;
  // Declared before anything is unpacked, so each return below clears the work folder. After a
  // successful rename the work path no longer exists and there is nothing left to remove.
  struct Remove {
    const fs::path& path;
    ~Remove() { xm::remove_quietly(path); }
  } remove{work};

  if (original.crx) {
    // The id is checked first because read_crx3_package is asked for a package belonging to
    // exactly this extension.
    if (!core::parse_extension_id(entry.id)) return std::unexpected(std::string("invalid extension id"));
    auto crx = webext::read_crx3_package(*original.bytes, entry.id);
    if (!crx) return std::unexpected(crx.error().message());
    auto unpacked = webext::extract_package_archive(crx->archive, work.string());
    if (!unpacked) return std::unexpected(unpacked.error().message());
    // The key goes into the manifest before it is read below and before the digest is taken, so
    // both see the manifest with its key.
    if (auto keyed = webext::write_manifest_key(work.string(), crx->public_key); !keyed) {
      return std::unexpected(std::move(keyed.error()));
    }
  } else if (original.bytes) {
    auto unpacked = webext::extract_package_archive(*original.bytes, work.string());
    if (!unpacked) return std::unexpected(unpacked.error().message());
  } else {
    xm::PackageCopy copy;
    xm::copy_package_folder(original.folder, work, 0, copy);
    if (copy.failure) return std::unexpected(std::move(*copy.failure));
  }

  const auto text = xm::read_bounded((work / "manifest.json").string(), kMaxManifestBytes);
  if (!text) return std::unexpected(manifest_refusal_text("there is no readable manifest.json"));
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. That
  // value is not an object, so the next check also covers text that isn't JSON at all.
  const nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
  if (!manifest.is_object()) return std::unexpected(manifest_refusal_text("it is not a JSON object"));
  const auto version = manifest.find("version");
  // The comparison is on the text and not on the numbers: an entry for "1.0" refuses a manifest
  // that says "1.0.0". This keeps an original of another version from being run under this entry.
  if (version == manifest.end() || !version->is_string() || version->get<std::string>() != entry.version) {
    return std::unexpected(std::string(kOriginalVersionChangedText));
  }
  Rebuilt rebuilt;
  // Taken from the manifest parsed before prepare_package_copy runs, so nothing that preparation
  // changes in the folder can enter this list.
  if (!entry.sideloaded) rebuilt.reviewed_permissions = xm::manifest_access(manifest).first;
  if (auto failure = prepare_package_copy(work, entry.access)) return std::unexpected(std::move(*failure));
  // Taken after preparation, so the digest and the package name built from it describe the files
  // the engine will run, not those of the original.
  auto digest = xm::package_digest(work);
  if (!digest) return std::unexpected(std::string("the prepared package can't be read"));
  rebuilt.package = package_folder_name(*identity, compat, *digest);
  // Done before the package gets its final name, so a published package has its original stored
  // beside it. The call computes the identity once more and refuses an original that has changed
  // since the check above.
  if (auto failure = store_package_source(folder, *identity, original)) return std::unexpected(std::move(*failure));
  const fs::path target = folder / rebuilt.package;
  // A folder of that name was built from this very content already.
  if (!is_kind(target, platform::FileType::directory)) {
    const auto moved = platform::real_file_system().rename_file_no_replace(work.string(), target.string());
    // A failed rename is still fine when the target is a folder by now: another pass has published
    // the same name first, and this work folder is dropped.
    if (!moved && !is_kind(target, platform::FileType::directory)) {
      return std::unexpected(std::string(kInstallationFailedText));
    }
  }
  rebuilt.source = std::move(*identity);
  rebuilt.digest = std::move(*digest);
  return rebuilt;
}

}  // namespace extension_preparation

namespace xprep = extension_preparation;

// The prefix records the kind and the rest is a content hash, so the same bytes held as .crx and
// as .zip get two different identities. For a folder the hash is package_digest over its files.
std::expected<std::string, std::string> source_identity(const ExtensionPackageOriginal& original) {
  if (original.bytes) return (original.crx ? "crx-" : "zip-") + core::work::sha256_hex(*original.bytes);
  if (original.folder.empty()) return std::unexpected(std::string(kFileUnreadableText));
  auto digest = extension_manager::package_digest(original.folder);
  if (!digest) return std::unexpected(std::string(kFileUnreadableText));
  return "src-" + *digest;
}

// Files the original under its identity inside the extension's folder. The caller passes the
// identity it has already accepted, and a mismatch means the original changed in between. Nullopt
// is success, including when it was stored before.
std::optional<std::string> store_package_source(const std::filesystem::path& extension_folder,
                                                std::string_view expected, const ExtensionPackageOriginal& original) {
  auto identity = source_identity(original);
  if (!identity) return std::move(identity).error();
  if (*identity != expected) return std::string(kReviewedSourceChangedText);
  // A fresh id for each call keeps two simultaneous stores of one original from sharing a
  // temporary name. Both names lie in the extension's folder, since link and rename work only
  // within one file system.
  const std::string transient = "." + core::new_time_ordered_id();
  if (original.bytes) {
    return xprep::store_bytes(extension_folder / (*identity + (original.crx ? ".crx" : ".zip")),
                              extension_folder / (transient + ".tmp"), *original.bytes);
  }
  return xprep::store_folder(extension_folder / (*identity + ".src"), extension_folder / (transient + ".src"),
                             original.folder, *identity);
}

// Gives the text that tells whether a prepared copy still suits an entry's access: the pass
// rebuilds when it differs from the stored one. A site list passes its sites, click access an
// empty list, and access to all sites passes nullopt, which is not the same as an empty list.
std::string extension_compat_key(const ExtensionAccess& access) {
  const webext::WindowsHostScripts scripts = webext::windows_host_scripts();
  if (const auto* sites = std::get_if<ExtensionAccessSites>(&access)) {
    return webext::windows_compat_key(sites->sites, scripts);
  }
  // On-click access is never prepared: it takes the key of no site, as a copy for an empty site list would, and such
  // a copy grants no site either.
  if (std::holds_alternative<ExtensionAccessClick>(access)) {
    return webext::windows_compat_key(std::vector<std::string>{}, scripts);
  }
  return webext::windows_compat_key(std::nullopt, scripts);
}

// Changes the given folder in place, so it must be a working copy and never the stored original.
// Nullopt is success; otherwise the text says why.
std::optional<std::string> prepare_package_copy(const std::filesystem::path& folder, const ExtensionAccess& access) {
  auto prepared = webext::prepare_windows_copy_for_access(folder.string(), access, webext::windows_host_scripts());
  if (!prepared) return std::move(prepared).error();
  return std::nullopt;
}

// Checks before installation whether the deepest file would still fit once the package lies in its
// final folder. The real name isn't needed for that, only its length, so zeros stand in for the
// digits.
std::optional<std::string> check_package_path_length(const std::filesystem::path& extension_folder,
                                                     const std::filesystem::path& package) {
  auto longest = webext::longest_relative_path(package.string());
  if (!longest) return longest.error().message;
  // Every package name has the same length: "pkg-" and its digits.
  const std::string placed = (extension_folder / ("pkg-" + std::string(xprep::kPackageNameDigits, '0'))).string();
  auto fits = webext::check_windows_path_length(placed, *longest);
  if (!fits) return std::move(fits).error();
  return std::nullopt;
}

// Hashes the three parts joined by line breaks, which keep neighbouring parts from running
// together. A change in the original, the access key or the prepared files gives a new name, so a
// new copy lands beside the old one and never over it.
std::string package_folder_name(std::string_view identity, std::string_view compat, std::string_view digest) {
  const std::string text = std::string(identity) + "\n" + std::string(compat) + "\n" + std::string(digest);
  return "pkg-" + core::work::sha256_hex(text).substr(0, xprep::kPackageNameDigits);
}

PackageDescriptor build_package_descriptor(const std::filesystem::path& package_path,
                                           const ExtensionCatalogEntry& entry, core::Ulid install, bool restart) {
  PackageDescriptor descriptor;
  descriptor.package_path = package_path.string();
  descriptor.install = install;
  descriptor.extension_id = entry.id;
  descriptor.version = entry.version;
  descriptor.started = entry.started;
  descriptor.permissions = entry.permissions;
  if (std::holds_alternative<ExtensionAccessAll>(entry.access)) {
    descriptor.host_grants = entry.hosts;
  } else if (const auto* sites = std::get_if<ExtensionAccessSites>(&entry.access)) {
    for (const std::string& site : sites->sites) {
      descriptor.host_grants.push_back("*://" + site + "/*");
      descriptor.host_grants.push_back("*://*." + site + "/*");
    }
  }
  const bool requested =
      std::ranges::find(entry.permissions, std::string_view("nativeMessaging")) != entry.permissions.end();
  // A verified publisher is required in either case; then a "nativeMessaging" permission or a
  // separate grant is enough. An unverified entry that lists the permission still gets false.
  descriptor.native_messaging = entry.publisher_verified && (requested || entry.native_messaging_granted);
  descriptor.publisher_verified = entry.publisher_verified;
  descriptor.restart = restart;
  return descriptor;
}

void WebExtensions::log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    base::write_log_line(line);
  }
}

// Works on a copy of the catalog's entries and saves nothing itself. Nullopt means the pass
// couldn't start or the restricted install is gone or disabled; one package that fails to build is
// recorded in the result and the others go on.
std::optional<PreparationResult> WebExtensions::prepare_extension_package(core::ids::ProfileId profile,
                                                                          std::optional<core::Ulid> restriction) {
  namespace fs = std::filesystem;
  // Raised under the lock the cleanup holds for its whole run, so the cleanup never starts between this pass's
  // decision and its use of a folder.
  std::optional<PreparationHold> hold;
  {
    auto state = webext::extension_state_lock().lock();
    if (!state) return std::nullopt;
    // From here the hold owns the raised count, so each early return below gives it back. On
    // success it moves into the result and lasts until commit_prepared_packages lets it go.
    preparations_in_flight_.fetch_add(1);
    hold.emplace(&preparations_in_flight_);
  }
  auto catalog = read_catalog_for_change(profile);
  if (catalog.state == webext::CatalogState::Refused) return std::nullopt;
  // The restriction only decides whether the pass runs at all. The loop below still visits each
  // enabled entry, because the commit sends the profile's whole set.
  if (restriction) {
    const std::string wanted = core::format_ulid(*restriction);
    const auto found = std::ranges::find(catalog.entries, wanted, &ExtensionCatalogEntry::install);
    if (found == catalog.entries.end() || !found->enabled) return std::nullopt;
  }
  PreparationResult result{restriction, std::move(catalog.bytes), std::move(catalog.entries), false, {},
                           {},          std::move(*hold)};
  const fs::path packages = root() / std::string(kExtensionPackagesFolderName);
  for (ExtensionCatalogEntry& entry : result.entries) {
    if (!entry.enabled) continue;
    const auto install = core::parse_canonical_ulid(entry.install);
    // The log gets the exact reason, while the result carries a general text. Past the limit, or
    // without a readable install id, the failure is still logged but no longer listed.
    const auto fail = [&](std::string_view why) {
      log("extensions: could not rebuild " + entry.id + ": " + std::string(why));
      if (install && result.failures.size() < kMaxPreparationFailures) {
        result.failures.push_back(
            PreparationFailure{*install, entry.id, entry.version, std::string(kPackageNotPreparedText)});
      }
    };
    // The catalog is text on disk: only a well-formed id and plain names are ever joined below "packages".
    const std::string& stem = entry.source.empty() ? entry.version : entry.source;
    if (!core::parse_extension_id(entry.id) || !plain_package_folder_name(stem) ||
        (!entry.package.empty() && !plain_package_folder_name(entry.package))) {
      fail("the catalog entry names no safe package folder");
      continue;
    }
    const std::string compat = extension_compat_key(entry.access);
    const fs::path folder = packages / entry.id;
    // A copy is reused only if its folder exists and its key matches the access. An entry without
    // a source or a digest is rebuilt even when its folder is there, which fills in those fields.
    const bool current = !entry.package.empty() &&
                         xprep::is_kind(folder / entry.package, platform::FileType::directory) &&
                         entry.compat == compat && !entry.source.empty() && !entry.prepared_digest.empty();
    if (!current) {
      // On failure the entry keeps its old values and gets no descriptor, so the engine isn't
      // handed a copy that is known to be stale.
      auto rebuilt = xprep::rebuild_package(folder, entry, compat);
      if (!rebuilt) {
        fail(rebuilt.error());
        continue;
      }
      entry.package = std::move(rebuilt->package);
      entry.source = std::move(rebuilt->source);
      entry.prepared_digest = std::move(rebuilt->digest);
      entry.compat = compat;
      // Set only for store packages, whose signature was checked during the rebuild. That is why
      // the entry may now count as verified and its permissions are replaced by those of the
      // manifest.
      if (rebuilt->reviewed_permissions) {
        entry.permissions = std::move(*rebuilt->reviewed_permissions);
        entry.publisher_verified = true;
      }
      result.changed = true;
    }
    if (!install) continue;
    bool restart = false;
    // The key recorded as started differs from the current one, as after a change of access, so
    // this extension needs a restart. Recording the new key keeps the next pass from asking again.
    if (entry.started != compat) {
      entry.started = compat;
      result.changed = true;
      restart = true;
    }
    result.descriptors.push_back(build_package_descriptor(folder / entry.package, entry, *install, restart));
  }
  return result;
}

// The second half of a pass: under the lock it checks that the result is still valid, saves the
// entries and sends the set to the shell. False means that nothing was handed over.
bool WebExtensions::commit_prepared_packages(const app::ShellActorHandle& shell, core::ids::ProfileId profile,
                                             PreparationResult result) {
  auto state = webext::extension_state_lock().lock();
  if (!state || !app::shell_actor_is_accepting(shell.weak())) return false;
  // A change that landed after the pass read the catalog has its own pass; this one's result is stale.
  const auto now = webext::load_extension_catalog(root(), profile, platform::real_file_system());
  // The whole file is compared byte for byte, so any change to the catalog, even to another entry,
  // discards this result and can't be overwritten by it.
  if (now.state == webext::CatalogState::Refused || now.bytes != result.catalog_bytes) return false;
  // This branch doesn't end the commit: it logs, raises the deferred cleanup flag and goes on to
  // send the set.
  if (result.changed && webext::save_extension_catalog(root(), profile, result.entries, platform::real_file_system())) {
    log(kCommitDeferredCleanupLog);
    cleanup_deferred_.store(true);
  }
  app::ProfileExtensionSet set;
  set.profile = profile;
  set.restart = result.restriction;
  for (PackageDescriptor& descriptor : result.descriptors) {
    set.extensions.push_back(
        app::ExtensionRuntimeRecord{descriptor.install, std::move(descriptor.version), std::move(descriptor.started), 0,
                                    std::move(descriptor.extension_id), std::move(descriptor.package_path)});
  }
  // Failed entries are listed as not running, with the reason. They carry no package path, so
  // there is nothing for the engine to load.
  for (PreparationFailure& failure : result.failures) {
    app::ExtensionRuntimeRecord record{
        failure.install, std::move(failure.version), {}, 0, std::move(failure.extension_id), {}};
    set.extras.push_back(app::ExtensionListEntry{
        std::move(record), app::ExtensionStartState{app::ExtensionStartKind::NotRunning, {}, std::move(failure.text)}});
  }
  const bool posted = app::send_to_shell_actor_weak(shell.weak(), app::set_profile_extensions_message(std::move(set)));
  // Lowered before the lock goes, so the cleanup never sees the handed-over folders unclaimed.
  { const PreparationHold done = std::move(result.hold); }
  return posted;
}

// The first check spares the builds when the shell is already closing. It may close during the
// pass, so the commit asks again under the lock.
bool WebExtensions::prepare_and_commit_profile(const app::ShellActorHandle& shell, core::ids::ProfileId profile) {
  if (!app::shell_actor_is_accepting(shell.weak())) return false;
  auto result = prepare_extension_package(profile);
  if (!result) return false;
  return commit_prepared_packages(shell, profile, std::move(*result));
}

// Nullopt means that the new set was sent, not that the extension runs: if its package still can't
// be built, that arrives as a failure inside the set.
std::optional<std::string> WebExtensions::retry_installation(const app::ShellActorHandle& shell,
                                                             core::ids::ProfileId profile, core::Ulid install) {
  auto result = prepare_extension_package(profile, install);
  if (!result || !commit_prepared_packages(shell, profile, std::move(*result))) {
    return std::string(kInstalledExtensionChangedText);
  }
  return std::nullopt;
}

}  // namespace nomvel::desktop
