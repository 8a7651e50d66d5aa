#include "nomvel/core/downloads.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "nomvel/core/hosts.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/platform/free_name.hpp"
#include "nomvel/url/url.hpp"
#include "module_paths.hpp"

namespace nomvel::core {

namespace {


// Characters Windows refuses in file names, and the invisible controls of text direction and line layout that
// would let a name show an extension it does not have.
bool is_replaced_in_file_name(char32_t c) {
  if (utf8::is_control(c)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
    case 0x061C:
    case 0x200E:
    case 0x200F:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  }
}

std::string_view trim_spaces_and_dots(std::string_view text) {
  const auto first = text.find_first_not_of(" .");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" .") - first + 1);
}

std::string_view trim_end_spaces_and_dots(std::string_view text) {
  const auto last = text.find_last_not_of(" .");
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// Device names Windows resolves in any folder, whatever extension follows.
bool is_device_stem(std::string_view stem) {
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CLOCK$"}) {
    if (stem == device) return true;
  }
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const auto number = stem.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
}

constexpr std::array<std::string_view, 152> kDangerousExtensions = {
    "exe",         "msi",          "msp",         "mst",          "com",          "scr",
    "pif",         "cpl",          "dll",         "sys",          "drv",          "ocx",
    "lnk",         "url",          "website",     "scf",          "msc",          "library-ms",
    "search-ms",   "searchconnector-ms", "settingcontent-ms", "gadget", "application", "appref-ms",
    "appx",        "appxbundle",   "msix",        "msixbundle",   "appinstaller", "msu",
    "diagcab",     "diagcfg",      "diagpkg",     "xll",          "wll",          "xnk",
    "ade",         "adp",          "mde",         "mdb",          "mda",          "mdz",
    "mdt",         "mdw",          "bat",         "cmd",          "ps1",          "ps1xml",
    "ps2",         "ps2xml",       "psc1",        "psc2",         "psm1",         "psd1",
    "msh",         "msh1",         "msh2",        "mshxml",       "msh1xml",      "msh2xml",
    "vb",          "vbe",          "vbs",         "vbscript",     "jse",          "ws",
    "wsc",         "wsf",          "wsh",         "hta",          "inf",          "ins",
    "isp",         "reg",          "sct",         "shb",          "shs",          "pcd",
    "plg",         "prf",          "prg",         "ops",          "sh",           "bash",
    "zsh",         "csh",          "tcsh",        "ksh",          "shar",         "command",
    "tool",        "terminal",     "scpt",        "scptd",        "applescript",  "workflow",
    "wflow",       "action",       "jar",         "jnlp",         "class",        "xbap",
    "crx",         "oxt",          "iqy",         "vsmacros",     "vss",          "vst",
    "vsw",         "docm",         "dotm",        "xlsm",         "xltm",         "xlam",
    "pptm",        "potm",         "ppam",        "ppsm",         "sldm",         "vsdm",
    "vssm",        "vstm",         "app",         "dmg",          "pkg",          "mpkg",
    "iso",         "img",          "dmgpart",     "imgpart",      "udif",         "ndif",
    "smi",         "dc42",         "diskcopy42",  "sparseimage",  "sparsebundle", "dvdr",
    "toast",       "dylib",        "apk",         "deb",          "rpm",          "appimage",
    "run",         "bin",          "mobileconfig", "configprofile", "webloc",     "inetloc",
    "fileloc",     "ftploc",
};

constexpr std::array<std::string_view, 29> kScriptExtensions = {
    "js",  "py",  "pyw", "pyc", "pyo", "pyd", "pyz", "pyzw", "rb",  "rbw",
    "pl",  "vhd", "vhdx", "chm", "hlp", "accdb", "accde", "accdr", "accda", "mad",
    "maf", "mag", "mam", "maq", "mar", "mas", "mat", "mav", "maw",
};

// What opening a file starts on a Linux desktop: launchers, and references that install software.
constexpr std::array<std::string_view, 5> kLinuxLauncherExtensions = {
    "desktop", "kdelnk", "flatpakref", "flatpakrepo", "snap",
};

bool is_absolute_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxDownloadPathBytes && path.front() == '/' &&
         path.find('\0') == std::string_view::npos;
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_directory_identity(std::string_view text) {
  if (text.size() != 33 && text.size() != 49) return false;
  return text[16] == ':' && is_hex(text.substr(0, 16)) && is_hex(text.substr(17));
}

// Control characters up to and including the space, and Unicode white space, have no place in a host.
bool is_refused_in_host(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string safe_download_file_name(std::string_view suggested, std::size_t limit) {
  const auto slash = suggested.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string out;
  std::size_t pos = 0;
  while (pos < last.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next(last, pos);
    if (!c) pos = start + 1;
    const std::size_t own = pos - start;
    if (out.size() + own > limit) break;
    if (!c || is_replaced_in_file_name(*c)) {
      out += '_';
    } else {
      out.append(last.substr(start, own));
    }
  }
  std::string name(trim_spaces_and_dots(out));
  if (name.empty()) return "download";
  const auto stem = trim_end_spaces_and_dots(std::string_view(name).substr(0, name.find('.')));
  if (is_device_stem(utf8::ascii_upper(stem))) name.insert(0, "_");
  return name;
}

bool is_safe_download_file_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxDownloadFileNameBytes &&
         safe_download_file_name(name, kMaxDownloadFileNameBytes) == name;
}

std::string unique_download_file_name(std::string_view name, std::uint64_t counter) {
  static_assert(kMaxDownloadFileNameBytes == platform::kMaxFreeFileNameBytes &&
                kMaxUniqueNameExtensionBytes == platform::kMaxNumberedExtensionBytes);
  return platform::numbered_file_name(name, counter);
}

bool is_dangerous_download_extension(std::string_view name, bool include_scripts) {
  const auto trimmed = trim_end_spaces_and_dots(name);
  const auto dot = trimmed.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == trimmed.size()) return false;
  const auto extension = utf8::ascii_lower(trimmed.substr(dot + 1));
  const auto listed = [&](const auto& list) { return std::find(list.begin(), list.end(), extension) != list.end(); };
  return listed(kDangerousExtensions) || listed(kLinuxLauncherExtensions) ||
         (include_scripts && listed(kScriptExtensions));
}

bool is_insecure_download(const url::Url& url) {
  return url.scheme() == "http" && (url.host().empty() || !is_valid_certificate_exception_host(url.host()));
}

// ---------------------------------------------------------------------------------------------------------------
// Records.

NOMVEL_JSON_TYPE(DownloadState) {
  using S = DownloadState;
  static const auto& decl = json::enumeration<S>(modules::kDownloads, "DownloadState")
                                .rename_all(json::Rename::SnakeCase)
                                .value(S::Pending, "Pending")
                                .value(S::Receiving, "Receiving")
                                .value(S::Paused, "Paused")
                                .value(S::Held, "Held")
                                .value(S::Cancelling, "Cancelling")
                                .value(S::Finalizing, "Finalizing")
                                .value(S::Completed, "Completed")
                                .value(S::Cancelled, "Cancelled")
                                .value(S::Interrupted, "Interrupted")
                                .value(S::Failed, "Failed")
                                .build();
  return decl;
}

namespace {

// A stored path is the text it was given; a value of another kind is refused as not being one.
struct StoredPathCodec {
  static bool read(json::Reader& r, std::optional<std::string>& v) {
    if (r.peek_null()) {
      v.reset();
      return r.parse_literal("null");
    }
    if (r.peek() != '"') return r.invalid_type("path string");
    return r.read_string(v.emplace());
  }
  static void write(json::Writer& w, const std::optional<std::string>& v) {
    json::ValueCodec<std::optional<std::string>>::write(w, v);
  }
  static json::TypeRef describe(json::Registry& reg) {
    return json::ValueCodec<std::optional<std::string>>::describe(reg);
  }
};

// A file time as its pair of numbers: exactly two, "a tuple of size 2".
struct FileTimePairCodec {
  using Pair = std::optional<std::array<std::int64_t, 2>>;
  static bool read(json::Reader& r, Pair& v) {
    if (r.peek_null()) {
      v.reset();
      return r.parse_literal("null");
    }
    return json::read_fixed_array(r, v.emplace(), "a tuple of size 2");
  }
  static void write(json::Writer& w, const Pair& v) { json::ValueCodec<Pair>::write(w, v); }
  static json::TypeRef describe(json::Registry& reg) { return json::ValueCodec<Pair>::describe(reg); }
};

}  // namespace

NOMVEL_JSON_TYPE(DownloadWriter) {
  static const auto& decl = json::record<DownloadWriter>(modules::kDownloads, "DownloadWriter")
                                .field("process", &DownloadWriter::process, json::required)
                                .field("created", &DownloadWriter::created, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(FileIdentity) {
  using F = FileIdentity;
  static const auto& decl = json::record<F>(modules::kDownloads, "FileIdentity")
                                .field("volume", &F::volume, json::required)
                                .field("file", &F::file, json::required)
                                .field("file_high", &F::file_high, json::default_when_missing)
                                .field("bytes", &F::bytes, json::required)
                                .field_as<FileTimePairCodec>("modified", &F::modified, json::default_when_missing)
                                .build();
  return decl;
}

// The store edits "revision", "state", "error", "writer_released" and reads "created_at" and "staging_identity"
// inside the stored text with SQL, so those keys and their JSON types stay as they are.
NOMVEL_JSON_TYPE(DownloadRecord) {
  using R = DownloadRecord;
  static const auto& decl = json::record<R>(modules::kDownloads, "DownloadRecord")
                                .field("id", &R::id, json::required)
                                .field("session", &R::session, json::required)
                                .field("revision", &R::revision, json::required)
                                .field("created_at", &R::created_at, json::required)
                                .field("filename", &R::filename, json::required)
                                .field("source", &R::source, json::required)
                                .field("source_is_context", &R::source_is_context, json::default_when_missing)
                                .field("state", &R::state, json::required)
                                .field("received", &R::received, json::required)
                                .field("total", &R::total, json::null_when_none)
                                .field("error", &R::error, json::null_when_none)
                                .field_as<StoredPathCodec>("destination", &R::destination, json::null_when_none)
                                .field_as<StoredPathCodec>("staging", &R::staging, json::null_when_none)
                                .field("staging_identity", &R::staging_identity, json::null_when_none)
                                .field("identity", &R::identity, json::null_when_none)
                                // May be left off the end of the array form; written as null when none.
                                .field("writer", &R::writer, json::default_when_missing)
                                .field("writer_released", &R::writer_released, json::default_when_missing)
                                .field("insecure", &R::insecure, json::omit_when_false)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(DownloadPreferences) {
  using P = DownloadPreferences;
  static const auto& decl =
      json::record<P>(modules::kDownloads, "DownloadPreferences",
                      " The default saves straight to the system Downloads folder, as other\n browsers do; asking first "
                      "is a choice people opt into.")
          .field("ask_destination", &P::ask_destination, json::required)
          .field("directory", &P::directory, json::null_when_none,
                 " Set only by the native directory picker, never accepted from page IPC.")
          .field("directory_identity", &P::directory_identity, json::default_when_missing,
                 " Read-only native directory identity; only the OS picker can mint it.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(DownloadView) {
  using V = DownloadView;
  static const auto& decl =
      json::record<V>(modules::kDownloads, "DownloadView")
          .field("id", &V::id, json::required)
          .decimal_text_field("revision", &V::revision, json::required)
          .decimal_text_field("created_at", &V::created_at, json::required)
          .field("filename", &V::filename, json::required)
          .field("source", &V::source, json::required)
          .field("source_is_context", &V::source_is_context, json::default_when_missing,
                 " For origin-less generated data, the displayed origin is page context.")
          .field("state", &V::state, json::required)
          .decimal_text_field("received", &V::received, json::required)
          .decimal_text_field("total", &V::total, json::null_when_none)
          .field("error", &V::error, json::null_when_none)
          .field("insecure", &V::insecure, json::required, " The file came over a connection that is not encrypted.")
          .ignore_unknown_keys()
          .build();
  return decl;
}

bool download_record_is_valid(const DownloadRecord& r) {
  if (!is_safe_download_file_name(r.filename)) return false;
  if (r.source.size() > kMaxDownloadSourceBytes || !parse_site_origin_text(r.source)) return false;
  if (r.revision == 0 || r.created_at < 0) return false;
  if ((r.destination && !is_absolute_path(*r.destination)) || (r.staging && !is_absolute_path(*r.staging))) {
    return false;
  }
  if (r.writer && (r.writer->process == 0 || r.writer->created == 0)) return false;
  return r.state != DownloadState::Completed || (r.destination && r.identity);
}

bool download_preferences_are_valid(const DownloadPreferences& p) {
  return (!p.directory || is_absolute_path(*p.directory)) &&
         (!p.directory_identity || is_directory_identity(*p.directory_identity));
}

std::optional<std::uint32_t> download_progress_update(DownloadRecord& r, std::uint64_t received, bool total_known,
                                                      std::uint64_t total) {
  if (r.state != DownloadState::Receiving) return std::nullopt;
  const bool received_changed = received != r.received;
  if (!received_changed && (!total_known || r.total == total)) return std::nullopt;
  r.revision = next_download_revision(r.revision);
  r.received = received;
  if (total_known) r.total = total;
  return r.revision;
}

DownloadView download_view(const DownloadRecord& r) {
  return DownloadView{r.id.to_string(), r.revision, r.created_at, r.filename, r.source, r.source_is_context,
                      r.state,          r.received, r.total,      r.error,    r.insecure};
}

// ---------------------------------------------------------------------------------------------------------------
// Identities of the files a record keeps and of the process that writes them, taken from the running system: a
// file by its open descriptor (never by path, which another process could swap), a process by its number and start
// time, which together do not repeat while the machine runs.

namespace {

// Seconds from 1601-01-01 to 1970-01-01, and 100-nanosecond units per second: the file time a record keeps.
constexpr std::int64_t kFileTimeEpochSeconds = 11'644'473'600;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10'000'000;

// Field 22 of /proc/<pid>/stat, counted from the closing parenthesis of the command name, which may itself hold
// spaces and parentheses.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t process) {
  std::ifstream in("/proc/" + std::to_string(process) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // After the name come field 3 (state) onwards; field 22 is the 20th of them.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<FileIdentity> capture_file_identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.file = static_cast<std::uint64_t>(st.st_ino);
  identity.bytes = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t file_time = (static_cast<std::int64_t>(st.st_mtim.tv_sec) + kFileTimeEpochSeconds) *
                                     kFileTimeUnitsPerSecond +
                                 static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 100;
  identity.modified = std::array<std::int64_t, 2>{file_time, 0};
  return identity;
}

std::optional<DownloadWriter> capture_download_writer(std::uint32_t process) {
  if (process == 0) return std::nullopt;
  const auto ticks = process_start_ticks(process);
  if (!ticks) return std::nullopt;
  // A process started in the boot's first tick still needs a start time a stored record accepts.
  return DownloadWriter{process, *ticks == 0 ? 1 : *ticks};
}

// ---------------------------------------------------------------------------------------------------------------
// Site keys.

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

std::optional<SiteKey> make_site_key(std::string_view scheme, std::string_view host, bool has_port,
                                     std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 255) return std::nullopt;
  for (std::size_t pos = 0; pos < host.size();) {
    const auto c = utf8::next(host, pos);
    if (!c || is_refused_in_host(*c)) return std::nullopt;
  }
  SiteKey key{utf8::ascii_lower(scheme), utf8::ascii_lower(host), port};
  if (!has_port || port == 0) {
    const auto fallback = default_port(key.scheme);
    if (!fallback) return std::nullopt;
    key.port = *fallback;
  }
  return key;
}

std::optional<SiteKey> site_key_of_url(const url::Url& url) {
  const auto fallback = default_port(url.scheme());
  if (!fallback || url.host().empty()) return std::nullopt;
  return make_site_key(url.scheme(), url.host(), true, url.port().value_or(*fallback));
}

std::string site_key_text(const SiteKey& key) {
  std::string out = key.host.find(':') == std::string::npos ? key.host : "[" + key.host + "]";
  if (default_port(key.scheme) != key.port) out += ":" + std::to_string(key.port);
  return out;
}

std::optional<SignInCredentials> check_sign_in_credentials(std::string& user_name, std::string& password) {
  const auto fits = [](const std::string& s, std::size_t min) {
    return s.size() >= min && s.size() <= kMaxSignInTextBytes && s.find('\0') == std::string::npos;
  };
  std::optional<SignInCredentials> out;
  if (fits(user_name, 1) && fits(password, 0)) out = SignInCredentials{user_name, password};
  // Whatever the verdict, the secret lives on only in the answer: the caller's texts are wiped where they lie.
  OPENSSL_cleanse(user_name.data(), user_name.size());
  OPENSSL_cleanse(password.data(), password.size());
  return out;
}

}  // namespace nomvel::core
