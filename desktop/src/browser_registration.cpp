/*
 * Registers the program as the user's web browser on a freedesktop desktop. A product name is
 * first reduced to a registration name, which then names a desktop entry that starts the program.
 * register_as_browser writes that entry to a temporary file, renames it into place, refreshes the
 * desktop's cache and finally has xdg-mime make it the default for the browser types. The entry
 * must be in place before xdg-mime is given its name. Errors come back as text, except those of
 * the cache refresh, which are dropped.
 */
#include "nomvel/desktop/browser_registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "nomvel/core/name_filter.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/text_hygiene.hpp"
#include "nomvel/platform/process_job.hpp"

namespace nomvel::desktop {

namespace {

constexpr std::size_t kHashedNameLetters = 16;
constexpr std::size_t kHashedNameDigits = 16;

// One argument of an entry's Exec line: always quoted, with the characters the quoting reserves escaped, then
// escaped once more as the key file's string values are, and with "%" doubled so no field code is read into it.
std::string exec_argument(std::string_view argument) {
  // The first pass quotes, the second escapes the result, and the order matters because the second
  // must also double the backslashes the first added. For example, a$b becomes "a\$b" and then
  // "a\\$b", a single backslash ends up as four, and 50% becomes "50%%".
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative there
    // and wrongly count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void refresh_desktop_database(const std::string& folder, const BrowserRegistration& registration) {
  platform::CommandSetup setup;
  setup.environment = registration.environment;
  setup.discard_errors = true;
  const std::vector<std::string> argv{"update-desktop-database", folder};
  auto started = platform::start_command_job(argv, setup);
  if (!started) return;
  // A tool still running at the time limit is ended, so that it cannot hold up the registration.
  if (!started->job->exit_code(registration.command_limit)) (void)started->job->terminate(1);
}

std::string errno_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace

std::string desktop_entry_exec_argument(std::string_view argument) { return exec_argument(argument); }

std::string browser_registration_name(std::string_view raw_product_name) {
  // A backslash or a control character would end up in the association's class name; they never count.
  std::string cleaned;
  core::strip_backslash_and_controls(cleaned, raw_product_name);
  const std::string_view product_name = cleaned;
  // Only a short name made up wholly of ASCII letters and digits is kept as it is. An empty name,
  // or one with a space such as "My App", goes on to the hashed form.
  const bool plain = !product_name.empty() && product_name.size() <= kRegistrationNameMaxBytes &&
                     std::ranges::all_of(product_name, [](char c) { return core::utf8::is_ascii_alnum(c); });
  if (plain) return std::string(product_name);
  std::string letters;
  ascii_alnum_prefix(letters, product_name, kHashedNameLetters);
  if (letters.empty()) letters = "Nomvel";
  // The hash covers the whole cleaned name and not just the letters kept in front, so long names
  // that begin alike still get different results. Sixteen hex digits hold 64 bits of it.
  const auto digest = core::work::sha256_digest(product_name);
  return letters + "-" + core::hex_lower(digest).substr(0, kHashedNameDigits);
}

std::optional<std::string> browser_desktop_entry(std::string_view name, std::string_view program) {
  // The path must be absolute. Control characters are refused in both values because a line break
  // would end the line and let the rest be read as further keys; the name is written without any
  // escaping.
  if (program.empty() || program.front() != '/' || has_control_character(program) || has_control_character(name)) {
    return std::nullopt;
  }
  std::string mime;
  // Every type gets its semicolon, the last one too: a/b and c/d give "a/b;c/d;".
  for (const auto type : kBrowserMimeTypes) {
    mime += type;
    mime += ';';
  }
  // The "%U" stands outside the quoted argument, so it stays a field code that the launcher
  // replaces with the addresses to open. A "%" in the program's own path is doubled by
  // exec_argument and stays literal.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         std::string(name) +
         "\n"
         "GenericName=Web Browser\n"
         "Comment=" + std::string(kBrowserDescription) + "\n"
         "Exec=" +
         exec_argument(program) +
         " %U\n"
         "Terminal=false\n"
         "StartupNotify=true\n"
         "Categories=Network;WebBrowser;\n"
         "MimeType=" +
         mime + "\n";
}

// The name goes into the file name unchanged, so it must contain no slash.
std::expected<void, std::string> register_as_browser(std::string_view name, const BrowserRegistration& registration) {
  if (registration.data_home.empty() || registration.data_home.front() != '/') {
    return std::unexpected(std::string("the user's data folder is not known"));
  }
  const auto entry = browser_desktop_entry(name, registration.program);
  if (!entry) return std::unexpected("the program's path cannot start from a desktop entry: " + registration.program);

  namespace fs = std::filesystem;
  const fs::path folder = fs::path(registration.data_home) / "applications";
  std::error_code error;
  // The mode is set to 0700 only on a folder created here; one that already exists keeps its
  // permissions.
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder, error);
    if (error) return std::unexpected("cannot create " + folder.string() + ": " + errno_text(error));
    (void)::chmod(folder.c_str(), 0700);
  }
  const std::string file_id = std::string(name) + ".desktop";
  const fs::path target = folder / file_id;
  // The temporary file sits in the target's folder so that the rename stays on one file system and
  // replaces the old entry in one step. With the name App and process 42 it is ".App.desktop.42";
  // the process number keeps two running programs from writing the same file.
  const fs::path temporary = folder / ("." + file_id + "." + std::to_string(::getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *entry;
    // Flushing first makes a late write error, such as a full disk, show in the stream's state
    // before it is tested. The enclosing block then closes the file before the rename.
    out.flush();
    if (!out) {
      fs::remove(temporary, error);
      return std::unexpected("cannot write " + temporary.string());
    }
  }
  fs::rename(temporary, target, error);
  if (error) {
    // A second error code is used for the clean-up so that the rename's own error survives for the
    // message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected("cannot write " + target.string() + ": " + errno_text(error));
  }

  // The desktop's cache of which entry opens what is brought up to date; without the tool (or when it fails) the
  // desktop rereads the folder on its own later, so its outcome changes nothing here.
  refresh_desktop_database(folder.string(), registration);

  // xdg-mime takes the entry's file name, not its path. A failure from here on is reported, but
  // the entry already written stays in place.
  std::vector<std::string> argv{"xdg-mime", "default", file_id};
  for (const auto type : kBrowserMimeTypes) argv.emplace_back(type);
  platform::CommandSetup setup;
  setup.environment = registration.environment;
  setup.discard_errors = true;
  auto started = platform::start_command_job(argv, setup);
  if (!started) return std::unexpected("xdg-mime could not start: " + started.error().message);
  const auto code = started->job->exit_code(registration.command_limit);
  if (!code) {
    (void)started->job->terminate(1);
    return std::unexpected("xdg-mime did not finish in time");
  }
  if (*code != 0) return std::unexpected("xdg-mime failed with exit code " + std::to_string(*code));
  return {};
}

}  // namespace nomvel::desktop
