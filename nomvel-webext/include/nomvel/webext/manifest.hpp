#pragma once
// An unpacked extension's "manifest.json", read as extension authors write it, with the locale messages its
// "__MSG_" references name and typed readers for the members the browser uses. Only the reading of the folder
// fails; every reader degrades to none or an empty list, so a malformed optional member never stops a load.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "nomvel/webext/json_value.hpp"

namespace nomvel::webext {

// Every file of a package is at most this large, the manifest and its locale files included.
inline constexpr std::uint64_t kPackageFileMaxBytes = 134'217'728;
inline constexpr std::string_view kManifestFile = "manifest.json";

struct LocaleMessage {
  std::string message;
  std::unordered_map<std::string, std::string> placeholders;  // name lower-cased in ASCII → content
};
// Message name lower-cased in ASCII → message.
using LocaleMessages = std::unordered_map<std::string, LocaleMessage>;

struct ManifestError {
  enum class Kind : unsigned char { Read, Json, NotObject };
  Kind kind = Kind::Read;
  std::string detail;
  std::string message() const;
};

struct LoadedManifest {
  JsonValue manifest;  // an object
  LocaleMessages messages;
};

std::expected<LoadedManifest, ManifestError> read_manifest(const std::string& folder);
// The text with every "__MSG_name__" whose name is known replaced by its expanded message.
std::string localize_text(const LoadedManifest& loaded, std::string_view text);
std::string expand_message(std::string_view message, const std::unordered_map<std::string, std::string>& placeholders);
// The localised text of a member that is a text.
std::optional<std::string> localized_member(const LoadedManifest& loaded, std::string_view name);

// One to four dot-separated numbers of at most 65535, without leading zeros.
bool is_extension_version(std::string_view text);
// The "version" text when it is one.
std::optional<std::string> extension_version(const JsonValue& manifest);

struct ExtensionIcon {
  std::uint32_t size = 0;  // 0 for an icon given as a plain text
  std::string path;
  friend bool operator==(const ExtensionIcon&, const ExtensionIcon&) = default;
};
// Ascending by size; equal sizes keep their order.
std::vector<ExtensionIcon> manifest_icons(const JsonValue& manifest);

namespace background {
struct ServiceWorker {
  std::string path;  // query and fragment kept
  bool module = false;
  friend bool operator==(const ServiceWorker&, const ServiceWorker&) = default;
};
struct Scripts {
  std::vector<std::string> paths;  // never empty
  friend bool operator==(const Scripts&, const Scripts&) = default;
};
struct Page {
  std::string path;
  friend bool operator==(const Page&, const Page&) = default;
};
struct None {
  friend bool operator==(const None&, const None&) = default;
};
}  // namespace background
using Background = std::variant<background::None, background::ServiceWorker, background::Scripts, background::Page>;
Background manifest_background(const JsonValue& manifest);

enum class RunAt : unsigned char { DocumentStart = 0, DocumentEnd = 1, DocumentIdle = 2 };
struct ContentScript {
  std::vector<std::string> matches;
  std::vector<std::string> exclude_matches;
  std::vector<std::string> js;
  std::vector<std::string> css;
  bool main_world = false;
  bool all_frames = false;
  RunAt run_at = RunAt::DocumentIdle;
  friend bool operator==(const ContentScript&, const ContentScript&) = default;
};
std::vector<ContentScript> manifest_content_scripts(const JsonValue& manifest);

// A path inside the extension's folder: leading "/" and "./" dropped, empty and "." segments dropped, the query or
// fragment kept as written; none for a path that climbs out or names what another system cannot hold.
std::optional<std::string> normalize_resource_path(std::string_view text);
// No ":", no space or "." at the end, and no device name of another system as its stem ("con.js", "LPT1").
bool is_portable_path_segment(std::string_view segment);

}  // namespace nomvel::webext
