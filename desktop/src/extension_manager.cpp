// The extension manager's reviews, installations and catalog changes. A package is copied into a staging folder
// of its own and read only from there: the review describes that copy, the copy's digest is checked again before it
// is moved into place, and only a moved copy is ever handed to the shell to run.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "extension_files.hpp"
#include "nomvel/app/actor/handle.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/extension_store.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/engine/extension_runtime_wiring.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/webext/crx.hpp"
#include "nomvel/webext/extension_id.hpp"
#include "nomvel/webext/manifest.hpp"
#include "nomvel/webext/package_archive.hpp"
#include "nomvel/webext/permissions.hpp"
#include "nomvel/webext/windows_compat.hpp"

namespace nomvel::desktop {

namespace extension_manager {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kStagingFolderName = "staging";
constexpr std::string_view kStagedPackageName = "package";
constexpr std::size_t kMaxManifestNameChars = 256;

// The first bytes of a SHA-256 digest, each half-byte written as a letter "a" to "p": the browser's own way of
// naming an extension after its key.
std::string extension_id_of_key(std::string_view key) { return webext::extension_id_from_public_key(key); }

// A key as manifests carry it: base64, possibly wrapped over several lines.
std::optional<std::string> key_bytes(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  if (compact.empty()) return std::nullopt;
  return platform::cdp::bytes_of_base64(compact);
}

std::string digest_hex(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

std::optional<std::string> read_bounded(const std::string& path, std::size_t limit) {
  auto file = platform::real_file_system().open(path, platform::OpenMode::read);
  if (!file) return std::nullopt;
  auto text = file->read_up_to(limit + 1);
  if (!text || text->size() > limit) return std::nullopt;
  return std::move(*text);
}

bool write_new_file(const std::string& path, std::string_view bytes) {
  auto file = platform::real_file_system().open(path, platform::OpenMode::create_new);
  return file && file->write_all(bytes) && file->sync();
}

// Written beside the target and renamed over it, so a reader sees the old text or the new, never a part.
bool replace_file(const fs::path& path, std::string_view bytes) {
  const std::string temporary = path.string() + ".tmp";
  platform::FileSystem& files = platform::real_file_system();
  static_cast<void>(files.remove_file(temporary));
  if (!write_new_file(temporary, bytes)) return false;
  return files.rename_file(temporary, path.string()).has_value();
}

// A package file as a whole; larger than the CRX limit is too large to be an extension. Opened without blocking and
// without following a link, and read only when it is a regular file: a dropped path that turned into a pipe or a
// device between the check and the open can neither hang the read nor feed it without end.
std::expected<std::string, std::string> read_package_file(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(std::string(kFileUnreadableText));
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(std::string(kFileUnreadableText));
  }
  constexpr std::size_t kReadLimit = webext::kCrxMaxBytes + 1;
  std::string bytes;
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, kReadLimit));
  std::size_t filled = 0;
  while (filled < kReadLimit) {
    if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kReadLimit));
    const ssize_t read = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return std::unexpected(std::string(kFileUnreadableText));
    if (read == 0) break;
    filled += static_cast<std::size_t>(read);
  }
  if (filled > webext::kCrxMaxBytes) return std::unexpected(std::string(kExtensionTooLargeText));
  bytes.resize(filled);
  return bytes;
}

void remove_quietly(const fs::path& path) {
  if (!path.empty()) static_cast<void>(platform::real_file_system().remove_tree(path.string()));
}

// Copies a package tree file by file. A link, a device or a pipe anywhere refuses the package: a copy made through
// one could read, or later run, something outside the folder the person chose.
void copy_package_folder(const fs::path& from, const fs::path& to, std::size_t depth, PackageCopy& copy) {
  platform::FileSystem& files = platform::real_file_system();
  if (depth > kMaxPackageDepth) {
    copy.failure = unpack_refusal_text("its folders are nested too deeply");
    return;
  }
  if (!files.create_directory(to.string())) {
    copy.failure = std::string(kInstallationFailedText);
    return;
  }
  auto names = files.list_directory(from.string(), kMaxPackageFiles + 1);
  if (!names) {
    copy.failure = std::string(kFileUnreadableText);
    return;
  }
  std::ranges::sort(*names);
  for (const std::string& name : *names) {
    if (copy.failure) return;
    const fs::path source = from / name;
    const auto status = files.status_no_follow(source.string());
    if (!status) {
      copy.failure = std::string(kFileUnreadableText);
      return;
    }
    if (status->type == platform::FileType::directory) {
      copy_package_folder(source, to / name, depth + 1, copy);
      continue;
    }
    if (status->type == platform::FileType::symlink) {
      copy.failure = unpack_refusal_text("it holds a link");
      return;
    }
    if (status->type != platform::FileType::regular) {
      copy.failure = unpack_refusal_text("it holds something that is not a file or a folder");
      return;
    }
    if (++copy.files > kMaxPackageFiles || copy.bytes + status->size > kMaxPackageBytes) {
      copy.failure = std::string(kExtensionTooLargeText);
      return;
    }
    const auto bytes = read_bounded(source.string(), static_cast<std::size_t>(kMaxPackageBytes - copy.bytes));
    if (!bytes) {
      copy.failure = std::string(kFileUnreadableText);
      return;
    }
    copy.bytes += bytes->size();
    if (!write_new_file((to / name).string(), *bytes)) {
      copy.failure = std::string(kInstallationFailedText);
      return;
    }
  }
}

void digest_folder(EVP_MD_CTX* context, const fs::path& folder, const std::string& relative, bool& readable) {
  platform::FileSystem& files = platform::real_file_system();
  auto names = files.list_directory(folder.string(), kMaxPackageFiles + 1);
  if (!names) {
    readable = false;
    return;
  }
  std::ranges::sort(*names);
  for (const std::string& name : *names) {
    const std::string path = relative + "/" + name;
    const auto status = files.status_no_follow((folder / name).string());
    if (!status) {
      readable = false;
      return;
    }
    // The kind, the path and the length frame each file's bytes, so no two trees share a digest by shifting bytes.
    const std::string kind = status->type == platform::FileType::directory ? "d" : "f";
    const std::string header = kind + std::to_string(path.size()) + ":" + path;
    EVP_DigestUpdate(context, header.data(), header.size());
    if (status->type == platform::FileType::directory) {
      digest_folder(context, folder / name, path, readable);
      continue;
    }
    const auto bytes = status->type == platform::FileType::regular
                           ? read_bounded((folder / name).string(), static_cast<std::size_t>(kMaxPackageBytes))
                           : std::nullopt;
    if (!bytes) {
      readable = false;
      return;
    }
    const std::string length = std::to_string(bytes->size()) + ":";
    EVP_DigestUpdate(context, length.data(), length.size());
    EVP_DigestUpdate(context, bytes->data(), bytes->size());
  }
}

// The digest of a staged package; none when any part of it cannot be read as a plain file or folder.
std::optional<std::string> package_digest(const fs::path& package) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return std::nullopt;
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  bool readable = true;
  digest_folder(context, package, "", readable);
  std::string digest = digest_hex(context);
  EVP_MD_CTX_free(context);
  if (!readable) return std::nullopt;
  return digest;
}

std::vector<std::string> string_list(const Json& manifest, std::string_view key) {
  std::vector<std::string> list;
  const auto found = manifest.find(key);
  if (found == manifest.end() || !found->is_array()) return list;
  for (const Json& item : *found) {
    if (item.is_string()) list.push_back(item.get<std::string>());
  }
  return list;
}

bool host_pattern(std::string_view text) { return text == "<all_urls>" || text.find("://") != std::string_view::npos; }

// The manifest's API permissions and the hosts it may read, both forms of the manifest counted.
std::pair<std::vector<std::string>, std::vector<std::string>> manifest_access(const Json& manifest) {
  std::vector<std::string> permissions;
  std::vector<std::string> hosts = string_list(manifest, "host_permissions");
  for (std::string& entry : string_list(manifest, "permissions")) {
    (host_pattern(entry) ? hosts : permissions).push_back(std::move(entry));
  }
  if (const auto scripts = manifest.find("content_scripts"); scripts != manifest.end() && scripts->is_array()) {
    for (const Json& script : *scripts) {
      if (script.is_object()) std::ranges::move(string_list(script, "matches"), std::back_inserter(hosts));
    }
  }
  for (auto* list : {&permissions, &hosts}) {
    std::ranges::sort(*list);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return {std::move(permissions), std::move(hosts)};
}

// The manifest as the extension package library reads it.
std::optional<webext::JsonValue> package_manifest(const Json& manifest) {
  auto value = webext::parse_lenient_json(manifest.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The review lines of a manifest as the review and the extensions list show them.
std::vector<std::string> access_warnings(const Json& manifest) {
  const auto value = package_manifest(manifest);
  return value ? webext::permission_summary(*value) : std::vector<std::string>{};
}

// What the extension will not be able to do here, said before it is installed.
std::vector<std::string> engine_limitations(const Json& manifest) {
  const auto value = package_manifest(manifest);
  return value ? webext::windows_limitations(*value, webext::api_permissions(*value)) : std::vector<std::string>{};
}

// How many enabled extensions the catalogs hold across all profiles, `id` left out.
std::size_t enabled_elsewhere(const WebExtensions& extensions, std::string_view id) {
  std::size_t count = 0;
  for (const app::ProfileExtensionSet& set : extensions.profile_extension_sets()) {
    count += static_cast<std::size_t>(std::ranges::count_if(
        set.extensions, [&](const app::ExtensionRuntimeRecord& record) { return record.extension_id != id; }));
  }
  return count;
}

std::optional<std::string> save_failure_text(std::optional<std::string> failure) {
  if (!failure) return std::nullopt;
  for (const std::string_view sentence : {webext::kExtensionProfileRemovedText, webext::kRegistryUnavailableText,
                                          webext::kExtensionStateUnavailableText}) {
    if (*failure == sentence) return failure;
  }
  return std::string(kCatalogUnavailableText);
}

// An icon shown in the review and the Extensions page is carried as a "data:" URL; a larger file is left out
// rather than bloating every catalog read.
constexpr std::size_t kMaxIconBytes = 524'287;
constexpr std::uint32_t kPreferredIconPixels = 48;

std::optional<std::uint32_t> icon_size_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A path inside the package as a manifest names it: relative once a leading "/" is dropped, never climbing out.
std::optional<fs::path> package_resource_path(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path path;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") path /= std::string(part);
    start = end + 1;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

// The manifest's icon of at least 48 pixels (the smallest such), else its largest; absent whenever anything about
// it does not read.
std::optional<std::string> icon_data_url(const fs::path& package, const Json& manifest) {
  const auto icons = manifest.find("icons");
  if (icons == manifest.end()) return std::nullopt;
  std::vector<std::pair<std::uint32_t, fs::path>> listed;
  if (icons->is_string()) {
    if (auto path = package_resource_path(icons->get<std::string>())) listed.emplace_back(0, std::move(*path));
  } else if (icons->is_object()) {
    for (const auto& [size_text, value] : icons->items()) {
      const auto size = icon_size_of(size_text);
      auto path = value.is_string() ? package_resource_path(value.get<std::string>()) : std::nullopt;
      if (size && path) listed.emplace_back(*size, std::move(*path));
    }
  }
  if (listed.empty()) return std::nullopt;
  // By size; equal sizes keep the manifest's order.
  std::vector<std::size_t> order(listed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return std::tie(listed[a].first, a) < std::tie(listed[b].first, b);
  });
  std::vector<std::pair<std::uint32_t, fs::path>> sorted;
  for (const std::size_t i : order) sorted.push_back(std::move(listed[i]));
  listed = std::move(sorted);
  const auto preferred =
      std::ranges::find_if(listed, [](const auto& icon) { return icon.first >= kPreferredIconPixels; });
  const fs::path& chosen = (preferred != listed.end() ? *preferred : listed.back()).second;
  const auto status = platform::real_file_system().status_no_follow((package / chosen).string());
  if (!status || status->type != platform::FileType::regular) return std::nullopt;
  const auto bytes = read_bounded((package / chosen).string(), kMaxIconBytes);
  if (!bytes) return std::nullopt;
  const std::string name = chosen.filename().string();
  const std::string_view type = name.ends_with(".svg")                               ? "image/svg+xml"
                                : name.ends_with(".jpg") || name.ends_with(".jpeg") ? "image/jpeg"
                                                                                     : "image/png";
  return "data:" + std::string(type) + ";base64," + platform::cdp::base64_of(*bytes);
}

// A run-time request's number: decimal digits after an optional "+", within 64 bits.
std::optional<std::uint64_t> access_request_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace extension_manager

namespace xm = extension_manager;
namespace fs = std::filesystem;

std::string unpack_refusal_text(std::string_view reason) {
  return "The package can't be unpacked safely (" + std::string(reason) + ").";
}
std::string manifest_refusal_text(std::string_view reason) {
  return "The extension's manifest is invalid (" + std::string(reason) + ").";
}
std::string prepare_refusal_text(std::string_view reason) {
  return "The extension can't be prepared (" + std::string(reason) + ").";
}

std::optional<PreparedManifestSummary> read_prepared_manifest(const std::filesystem::path& folder) {
  const auto text = xm::read_bounded((folder / "manifest.json").string(), kMaxManifestBytes);
  if (!text) return std::nullopt;
  const xm::Json manifest = xm::Json::parse(*text, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  PreparedManifestSummary summary;
  summary.warnings = xm::access_warnings(manifest);
  const auto options_ui = manifest.find("options_ui");
  summary.has_options = manifest.contains("options_page") ||
                        (options_ui != manifest.end() && options_ui->is_object() && options_ui->contains("page"));
  return summary;
}

std::expected<ExtensionPackageSource, std::string> WebExtensions::download_store_package(std::string_view id,
                                                                                        core::ids::ProfileId) {
  const std::shared_ptr<const ExtensionStore> store = store_;
  if (!store) return std::unexpected(std::string(kDownloadsUnavailableText));
  auto bytes = store->download_package(id);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  ExtensionPackageSource source;
  source.downloaded = std::move(*bytes);
  source.signed_as = std::string(id);
  return source;
}

std::expected<PendingExtensionReview, std::string> WebExtensions::stage_package_review(
    const ExtensionPackageSource& source, core::ids::ProfileId profile) {
  platform::FileSystem& files = platform::real_file_system();
  // A chosen file is read whole once: a CRX when it begins with "Cr24", otherwise a zip. Only these bytes are
  // checked and unpacked, so a file changed after the check is never what gets installed. A store download is
  // only ever a CRX signed as the extension that was asked for: a redirect to another package installs nothing.
  std::shared_ptr<const std::string> file_bytes;
  std::optional<std::string_view> package_bytes;
  std::optional<webext::CrxPackage> crx;
  if (source.downloaded) {
    if (!source.downloaded->starts_with("Cr24")) return std::unexpected(std::string(kPackageNotSignedByPublisherText));
    file_bytes = std::make_shared<const std::string>(*source.downloaded);
    package_bytes = *file_bytes;
  } else {
    if (!source.path.is_absolute()) return std::unexpected(std::string(kFileUnreadableText));
    const auto status = files.status_no_follow(source.path.string());
    if (!status) return std::unexpected(std::string(kFileUnreadableText));
    if (status->type == platform::FileType::regular) {
      auto bytes = xm::read_package_file(source.path);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      file_bytes = std::make_shared<const std::string>(std::move(*bytes));
      package_bytes = *file_bytes;
    } else if (status->type != platform::FileType::directory) {
      return std::unexpected(std::string(kFileUnreadableText));
    }
  }
  if (package_bytes && package_bytes->starts_with("Cr24")) {
    const auto expected = source.signed_as.empty() ? std::nullopt : std::optional<std::string_view>(source.signed_as);
    auto read = webext::read_crx3_package(*package_bytes, expected);
    // A download was asked for as one extension: a signature of any other key is not its publisher's.
    if (!read) {
      return std::unexpected(std::string(source.downloaded ? kPackageNotSignedByPublisherText : kPackageNotSignedText));
    }
    crx = std::move(*read);
  }

  PendingExtensionReview pending;
  pending.profile = profile;
  pending.review.review_id = core::new_time_ordered_id();
  pending.review.from_file = source.from_file;
  // A CRX's signature proves the key its identifier is made from, wherever the file came from.
  pending.publisher_verified = crx.has_value();
  pending.staging = root() / std::string(xm::kStagingFolderName) / pending.review.review_id;
  std::error_code error;
  fs::create_directories(pending.staging.parent_path(), error);
  if (!files.create_directory(pending.staging.string())) return std::unexpected(std::string(kInstallationFailedText));
  const auto refuse = [&](std::string text) -> std::expected<PendingExtensionReview, std::string> {
    xm::remove_quietly(pending.staging);
    return std::unexpected(std::move(text));
  };
  const fs::path package = pending.staging / std::string(xm::kStagedPackageName);
  if (package_bytes) {
    const std::string_view archive = crx ? crx->archive : std::string_view(*package_bytes);
    const auto unpacked = webext::extract_package_archive(archive, package.string());
    if (!unpacked) return refuse(unpack_refusal_text(unpacked.error().message()));
    if (crx) {
      if (auto keyed = webext::write_manifest_key(package.string(), crx->public_key); !keyed) {
        return refuse(manifest_refusal_text(keyed.error()));
      }
    }
  } else {
    xm::PackageCopy copy;
    xm::copy_package_folder(source.path, package, 0, copy);
    if (copy.failure) return refuse(std::move(*copy.failure));
  }

  // From here on only the copy is read.
  const auto text = xm::read_bounded((package / "manifest.json").string(), kMaxManifestBytes);
  if (!text) return refuse(manifest_refusal_text("there is no readable manifest.json"));
  xm::Json manifest = xm::Json::parse(*text, nullptr, false);
  if (!manifest.is_object()) return refuse(manifest_refusal_text("it is not a JSON object"));
  const auto manifest_version = manifest.find("manifest_version");
  if (manifest_version == manifest.end() || !manifest_version->is_number_integer() ||
      (*manifest_version != 2 && *manifest_version != 3)) {
    return refuse(manifest_refusal_text("its manifest_version is not 2 or 3"));
  }
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string() ||
      !webext::is_extension_version(version->get<std::string>())) {
    return refuse(std::string(kNoValidVersionText));
  }
  if (*manifest_version == 2) return refuse(prepare_refusal_text(kManifestV3OnlyReason));
  const auto read = engine::read_manifest_in_folder(files, package.string());
  if (!read || read->name.empty() || read->name.size() > xm::kMaxManifestNameChars) {
    return refuse(manifest_refusal_text("it has no usable name"));
  }
  // The browser names an extension after its key; a folder without one gets a key of its own folder's path, so the
  // same folder installed again is the same extension and its name is known before the browser loads it.
  std::string key;
  if (const auto given = manifest.find("key"); given != manifest.end()) {
    const auto decoded = given->is_string() ? xm::key_bytes(given->get<std::string>()) : std::nullopt;
    if (!decoded) return refuse(manifest_refusal_text("its key is not base64"));
    key = *decoded;
  } else if (package_bytes && !crx) {
    // A zip is stored as it came and prepared again from those bytes: an identity it does not carry itself could
    // not be given back to it.
    return refuse(std::string(kStablePackageIdentityText));
  } else {
    key = "nomvel-unpacked-extension:" + fs::weakly_canonical(source.path, error).string();
    manifest["key"] = platform::cdp::base64_of(key);
    if (!xm::replace_file(package / "manifest.json", manifest.dump(2))) {
      return refuse(std::string(kInstallationFailedText));
    }
  }
  // The original kept for later preparations: the package's bytes, or a folder's copy with the identity it was
  // given, so that a copy prepared from it again runs as the same extension.
  if (file_bytes) {
    pending.original.bytes = file_bytes;
    pending.original.crx = crx.has_value();
  } else {
    pending.original.folder = pending.staging.string() + ".src";
    xm::PackageCopy original;
    xm::copy_package_folder(package, pending.original.folder, 0, original);
    if (original.failure) {
      xm::remove_quietly(pending.original.folder);
      return refuse(std::move(*original.failure));
    }
  }
  auto identity = source_identity(pending.original);
  if (!identity) {
    xm::remove_quietly(pending.original.folder);
    return refuse(std::move(identity).error());
  }
  pending.source = std::move(*identity);
  const auto refuse_staged = [&](std::string text) {
    xm::remove_quietly(pending.original.folder);
    return refuse(std::move(text));
  };
  WebExtensionReview& review = pending.review;
  review.id = xm::extension_id_of_key(key);
  review.name = read->name;
  review.version = version->get<std::string>();
  if (const auto description = manifest.find("description"); description != manifest.end() &&
                                                               description->is_string()) {
    review.description = description->get<std::string>();
  }
  auto [permissions, hosts] = xm::manifest_access(manifest);
  review.warnings = xm::access_warnings(manifest);
  review.icon = xm::icon_data_url(package, manifest);
  pending.permissions = std::move(permissions);
  pending.hosts = std::move(hosts);

  const auto catalog = read_catalog_for_change(profile);
  if (catalog.state == webext::CatalogState::Refused) {
    return refuse_staged(std::string(webext::kRegistryUnavailableText));
  }
  const auto installed = std::ranges::find(catalog.entries, review.id, &ExtensionCatalogEntry::id);
  if (installed != catalog.entries.end()) {
    // Only the store's own signature may replace what the store installed: an unsigned file of the same name could
    // otherwise take over its grants.
    if (!installed->sideloaded && !crx) return refuse_staged(std::string(kStoreInstallHoldsIdentityText));
    if (installed->version == review.version) return refuse_staged(std::string(kAlreadyInstalledText));
    review.update = true;
  }
  review.limitations = xm::engine_limitations(manifest);
  if (xm::enabled_elsewhere(*this, review.id) >= kMaxRunningExtensions) {
    review.limitations.emplace_back(kRunLimitLimitation);
  }
  const fs::path extension_folder = root() / std::string(kExtensionPackagesFolderName) / review.id;
  if (auto failure = check_package_path_length(extension_folder, package)) return refuse_staged(std::move(*failure));
  // Prepared for the access it will run with: an update keeps the installed one's. Should the access change before
  // the installation, the key tells the preparation pass that this copy is stale.
  const ExtensionAccess access =
      installed != catalog.entries.end() ? installed->access : ExtensionAccess{ExtensionAccessAll{}};
  if (auto failure = prepare_package_copy(package, access)) return refuse_staged(std::move(*failure));
  pending.compat = extension_compat_key(access);
  auto digest = xm::package_digest(package);
  if (!digest) return refuse_staged(std::string(kInstallationFailedText));
  pending.digest = std::move(*digest);
  return pending;
}

std::optional<PendingExtensionReview> WebExtensions::keep_pending_review(PendingExtensionReview review) {
  const std::scoped_lock lock(reviews_mutex_);
  return std::exchange(pending_, std::move(review));
}

std::expected<ClaimedExtensionReview, std::string_view> WebExtensions::claim_pending_review(std::string_view review_id,
                                                                                            std::string_view id) {
  auto slot = acquire_extension_operation_slot();
  if (!slot) return std::unexpected(slot.error());
  const std::scoped_lock lock(reviews_mutex_);
  if (!pending_ || pending_->review.review_id != review_id || pending_->review.id != id) {
    return std::unexpected(kNothingToInstallText);
  }
  ClaimedExtensionReview claimed{std::move(*pending_), std::move(*slot)};
  pending_.reset();
  return claimed;
}

std::optional<PendingExtensionReview> WebExtensions::withdraw_pending_review(std::string_view review_id) {
  const std::scoped_lock lock(reviews_mutex_);
  if (!pending_ || pending_->review.review_id != review_id) return std::nullopt;
  return std::exchange(pending_, std::nullopt);
}

std::optional<std::string> WebExtensions::pending_review_id() const {
  const std::scoped_lock lock(reviews_mutex_);
  return pending_ ? std::optional(pending_->review.review_id) : std::nullopt;
}

std::expected<ExtensionRegistration, std::string> WebExtensions::register_pending_installation(
    const PendingExtensionReview& review) {
  std::error_code error;
  const fs::path resolved = fs::canonical(root(), error);
  if (error) return std::unexpected(std::string(kExtensionProfileRemovedText));
  std::shared_ptr<core::extensions::PendingInstallation> lease;
  {
    auto registry = webext::extension_registry_lock().lock();
    if (!registry) return std::unexpected(std::string(registry.error()));
    lease = core::extensions::add_pending_installation(
        leases_, resolved / std::string(kExtensionPackagesFolderName) / review.review.id, review.profile);
  }
  if (!lease) return std::unexpected(std::string(kTooManyPendingInstallationsText));
  return ExtensionRegistration{*core::parse_canonical_ulid(core::new_time_ordered_id()), std::move(lease)};
}

std::optional<std::string> WebExtensions::install_reviewed_package(const app::ShellActorHandle& shell,
                                                                   const PendingExtensionReview& review,
                                                                   const ExtensionRegistration& registration) {
  // Whatever happens below, nothing staged for this review stays behind.
  struct Discard {
    WebExtensions& owner;
    const PendingExtensionReview& review;
    ~Discard() { owner.discard_staged_package(review); }
  } discard{*this, review};
  const fs::path package = review.staging / std::string(xm::kStagedPackageName);
  if (xm::package_digest(package) != review.digest) return std::string(kChangedSinceReviewText);
  // A lease let go of, or a root that moved since it was taken, installs nothing.
  std::error_code resolved_error;
  const fs::path resolved = fs::canonical(root(), resolved_error);
  const auto lease_holds = [&] {
    return !resolved_error && registration.lease &&
           core::extensions::pending_installation_matches(
               *registration.lease, resolved / std::string(kExtensionPackagesFolderName) / review.review.id,
               review.profile);
  };
  if (!lease_holds()) return std::string(kExtensionProfileRemovedText);

  // The original first, and outside the lock (it may be large): a prepared package is only ever one that can be
  // prepared again from what is stored. One no entry comes to name is the package cleanup's.
  const fs::path folder = root() / std::string(kExtensionPackagesFolderName) / review.review.id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (auto failure = store_package_source(folder, review.source, review.original)) return failure;
  {
    auto state = webext::extension_state_lock().lock();
    if (!state) return std::string(state.error());
    auto catalog = read_catalog_for_change(review.profile);
    if (catalog.state == webext::CatalogState::Refused) return std::string(webext::kRegistryUnavailableText);
    if (review.replaces_install) {
      const auto replaced = std::ranges::find(catalog.entries, review.review.id, &ExtensionCatalogEntry::id);
      if (replaced == catalog.entries.end() || replaced->install != *review.replaces_install || replaced->sideloaded) {
        return std::string(kChangedSinceReviewText);
      }
    }
    ExtensionCatalogEntry entry;
    entry.install = core::format_ulid(registration.install);
    entry.id = review.review.id;
    entry.name = review.review.name;
    entry.version = review.review.version;
    entry.description = review.review.description;
    entry.enabled = true;
    entry.source = review.source;
    entry.prepared_digest = review.digest;
    entry.permissions = review.permissions;
    entry.hosts = review.hosts;
    entry.icon = review.review.icon;
    entry.sideloaded = review.review.from_file;
    entry.publisher_verified = review.publisher_verified;
    std::optional<std::string> replaced_package;
    const auto installed = std::ranges::find(catalog.entries, entry.id, &ExtensionCatalogEntry::id);
    if (installed != catalog.entries.end()) {
      // An update keeps the person's choices for the extension and the installation they were made for.
      entry.install = installed->install;
      entry.enabled = installed->enabled;
      entry.pinned = installed->pinned;
      entry.access = installed->access;
      entry.started = installed->started;
      entry.native_messaging_granted = installed->native_messaging_granted && review.publisher_verified;
      replaced_package = installed->package;
    }
    entry.compat = review.compat;
    entry.package = package_folder_name(entry.source, entry.compat, entry.prepared_digest);
    const fs::path target = folder / entry.package;
    // A folder of that name holds this very content already (its name is made of it).
    const auto existing = platform::real_file_system().status_no_follow(target.string());
    if (!existing && !platform::real_file_system().rename_file(package.string(), target.string())) {
      return std::string(kInstallationFailedText);
    }
    const std::string package_name = entry.package;
    if (installed != catalog.entries.end()) {
      *installed = std::move(entry);
    } else {
      catalog.entries.push_back(std::move(entry));
    }
    std::optional<std::string> failure;
    {
      // The first installation into a profile makes its catalog: the raw write, after the lease is checked again
      // under the lock its registry shares with the write, so a profile removed meanwhile gets none.
      auto registry = webext::extension_registry_lock().lock();
      if (!registry) {
        failure = std::string(registry.error());
      } else if (!lease_holds()) {
        failure = std::string(kExtensionProfileRemovedText);
      } else {
        failure = xm::save_failure_text(webext::write_extension_catalog(catalog_path(review.profile), catalog.entries,
                                                                        platform::real_file_system()));
      }
    }
    if (failure) {
      if (!existing) xm::remove_quietly(target);
      return failure;
    }
    if (replaced_package && *replaced_package != package_name && plain_package_folder_name(*replaced_package)) {
      xm::remove_quietly(folder / *replaced_package);
    }
  }
  // The pass takes the state lock again for its commit, whose byte check covers the gap.
  prepare_and_commit_profile(shell, review.profile);
  return std::nullopt;
}

std::optional<std::string> WebExtensions::hold_extension_update(core::ids::ProfileId profile, std::string_view id,
                                                                std::string_view install, std::string_view version) {
  auto state = webext::extension_state_lock().lock();
  if (!state) return std::string(state.error());
  auto catalog = read_catalog_for_change(profile);
  if (catalog.state == webext::CatalogState::Refused) return std::string(webext::kRegistryUnavailableText);
  const auto found = std::ranges::find(catalog.entries, id, &ExtensionCatalogEntry::id);
  if (found == catalog.entries.end() || found->install != install || found->sideloaded) return std::nullopt;
  if (found->held_update == version) return std::nullopt;
  found->held_update = std::string(version);
  return xm::save_failure_text(
      webext::save_extension_catalog(root(), profile, catalog.entries, platform::real_file_system()));
}

void WebExtensions::discard_staged_package(const PendingExtensionReview& review) {
  xm::remove_quietly(review.staging);
  xm::remove_quietly(review.original.folder);
}

std::optional<std::string> WebExtensions::apply_extension_change(const app::ShellActorHandle& shell,
                                                                 core::ids::ProfileId profile, const std::string& id,
                                                                 const ExtensionChange& change) {
  std::optional<ExtensionCatalogEntry> removed;
  {
    auto state = webext::extension_state_lock().lock();
    if (!state) return std::string(state.error());
    auto catalog = read_catalog_for_change(profile);
    if (catalog.state == webext::CatalogState::Refused) return std::string(webext::kRegistryUnavailableText);
    const auto found = std::ranges::find(catalog.entries, id, &ExtensionCatalogEntry::id);
    if (found == catalog.entries.end()) return std::string(kNotInstalledText);
    switch (change.kind) {
      case ExtensionChangeKind::SetEnabled:
        found->enabled = change.on;
        break;
      case ExtensionChangeKind::SetPinned:
        found->pinned = change.on;
        break;
      case ExtensionChangeKind::SetAccess:
        if (change.sites) {
          found->access = ExtensionAccessSites{*change.sites};
        } else {
          found->access = ExtensionAccessAll{};
        }
        break;
      case ExtensionChangeKind::Uninstall:
        removed = std::move(*found);
        catalog.entries.erase(found);
        break;
    }
    if (auto failure = xm::save_failure_text(
            webext::save_extension_catalog(root(), profile, catalog.entries, platform::real_file_system()))) {
      return failure;
    }
  }
  // A pin is the chrome's alone: the engine runs the same packages.
  if (change.kind == ExtensionChangeKind::SetPinned) return std::nullopt;
  if (removed) {
    // Its data is erased by the shell; its package goes with it. Only a well-formed id names a folder below the
    // packages folder: a catalog edited by hand may hold any text.
    const auto extension_folder = webext::extension_package_folder(root(), removed->id);
    if (const auto install = core::parse_canonical_ulid(removed->install)) {
      app::ExtensionRuntimeRecord record{*install, removed->version, removed->started, 0, removed->id, {}};
      if (extension_folder && plain_package_folder_name(removed->package)) {
        record.package_path = (*extension_folder / removed->package).string();
      }
      static_cast<void>(app::try_send_to_shell_actor(shell, app::extension_removed_message(profile, record)));
    }
    if (extension_folder) xm::remove_quietly(*extension_folder);
  }
  // The locks are let go of before the pass: its commit takes them again and checks the catalog is what it read.
  prepare_and_commit_profile(shell, profile);
  return std::nullopt;
}

void WebExtensions::clean_packages(const std::function<void(std::string_view)>& log) {
  auto state = webext::extension_state_lock().lock();
  if (!state) return;
  // A pass in flight may be about to use a folder no catalog names yet; after a failed commit the catalog on disk
  // is older than what the engine runs.
  if (preparations_in_flight_.load() > 0 || cleanup_deferred_.load()) return;
  std::map<std::string, std::set<std::string>, std::less<>> kept;
  for (const core::ids::ProfileId profile : catalog_profiles()) {
    const auto catalog = webext::load_extension_catalog(root(), profile, platform::real_file_system());
    if (catalog.state == webext::CatalogState::Refused) {
      if (log) log("extensions: package cleanup skipped: a catalog is unreadable");
      return;
    }
    for (const ExtensionCatalogEntry& entry : catalog.entries) {
      // A name that is not one plain component keeps nothing: it never named a folder below "packages".
      if (!core::parse_extension_id(entry.id)) continue;
      std::set<std::string>& names = kept[entry.id];
      if (plain_package_folder_name(entry.package)) names.insert(entry.package);
      const std::string& stem = entry.source.empty() ? entry.version : entry.source;
      if (plain_package_folder_name(stem)) {
        for (const std::string_view suffix : {".crx", ".zip", ".src"}) names.insert(stem + std::string(suffix));
      }
    }
  }
  xm::remove_quietly(root() / "catalog-icons");
  platform::FileSystem& files = platform::real_file_system();
  const fs::path packages = root() / std::string(kExtensionPackagesFolderName);
  const auto ids = files.list_directory(packages.string(), kMaxPackageFiles);
  if (!ids) return;
  for (const std::string& id : *ids) {
    const auto held = kept.find(id);
    if (held == kept.end()) {
      xm::remove_quietly(packages / id);
      continue;
    }
    const auto children = files.list_directory((packages / id).string(), kMaxPackageFiles);
    if (!children) continue;
    for (const std::string& child : *children) {
      if (!held->second.contains(child)) xm::remove_quietly(packages / id / child);
    }
  }
}

void WebExtensions::note_access_request(ipc::WebExtensionAccessRequestView request) {
  const std::scoped_lock lock(reviews_mutex_);
  std::erase_if(access_requests_, [&](const ipc::WebExtensionAccessRequestView& held) {
    return held.request == request.request;
  });
  // Requests nobody answers must not pile up without end: the oldest goes first.
  if (access_requests_.size() >= kMaxPendingAccessRequests) access_requests_.erase(access_requests_.begin());
  access_requests_.push_back(std::move(request));
}

std::optional<std::string> WebExtensions::answer_extension_access(const app::ShellActorHandle&,
                                                                  const ipc::WebExtensionAccessRequestView& request,
                                                                  bool allowed) {
  const auto profile = request.profile_id.size() == core::kUlidTextLength
                           ? core::parse_lenient_ulid(request.profile_id)
                           : std::nullopt;
  if (!profile) return std::string(kInvalidProfileText);
  if (!xm::access_request_number(request.request)) return std::string(kInvalidRequestText);
  std::optional<ipc::AccessAnswer> answer;
  {
    const std::scoped_lock lock(reviews_mutex_);
    auto taken = ipc::access_answer_rule(access_requests_, request, allowed);
    if (!taken) return std::string(ipc::access_answer_refusal_text(taken.error()));
    std::erase_if(access_requests_, [&](const ipc::WebExtensionAccessRequestView& held) {
      return held.request == taken->request.request;
    });
    answer = std::move(*taken);
  }
  if (!answer->allowed) return std::nullopt;
  // Only the lists the shell reported are recorded: the front-end's echo chose nothing but the answer.
  const ipc::WebExtensionAccessRequestView& granted = answer->request;
  const core::ids::ProfileId catalog_profile(*profile);
  auto state = webext::extension_state_lock().lock();
  if (!state) return std::string(state.error());
  auto catalog = read_catalog_for_change(catalog_profile);
  if (catalog.state == webext::CatalogState::Refused) return std::string(webext::kRegistryUnavailableText);
  const auto found = std::ranges::find(catalog.entries, granted.extension_id, &ExtensionCatalogEntry::id);
  if (found == catalog.entries.end()) return std::nullopt;
  if (std::ranges::find(granted.permissions, std::string_view("nativeMessaging")) != granted.permissions.end()) {
    found->native_messaging_granted = found->publisher_verified;
  }
  const auto add_missing = [](std::vector<std::string>& into, const std::vector<std::string>& wanted) {
    for (const std::string& each : wanted) {
      if (std::ranges::find(into, each) == into.end()) into.push_back(each);
    }
  };
  add_missing(found->permissions, granted.permissions);
  add_missing(found->hosts, granted.patterns);
  return xm::save_failure_text(
      webext::save_extension_catalog(root(), catalog_profile, catalog.entries, platform::real_file_system()));
}

}  // namespace nomvel::desktop
