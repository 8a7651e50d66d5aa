/*
 * Gathers the system and release names that the about command reports, and serialises its record.
 * On Linux the text is put together from os-release and uname; the Windows text comes from two
 * values fetched through a caller-supplied reader and worded by system_version_text. A source that
 * cannot be read leads to a shorter text, not to an error.
 */
#include "nomvel/desktop/about.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>

#include "nomvel/desktop/app_commands.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::desktop::about {

namespace {

// The value of one "KEY=value" line of os-release, its quotes and backslash escapes undone.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The first line with this key decides, even when its value is empty. Asking for '=' right
    // after the key keeps NAME from matching a longer key that begins with it.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    line.remove_prefix(key.size() + 1);
    const bool quoted = line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front();
    if (quoted) line = line.substr(1, line.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Escapes are undone only inside quotes: "a\"b" gives a"b, while a backslash in an unquoted
      // value stays.
      if (quoted && line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

void write_about_info(const AboutInfo& info, std::string& out) { json::append(out, info); }

std::string read_windows_version(const VersionValueReader& reader) {
  const auto read = [&](std::string_view value) -> std::optional<std::string> {
    auto text = reader ? reader(kWindowsVersionKey, value) : std::nullopt;
    // An overlong value counts as absent; for the build number that leaves plain "Windows 10".
    if (text && text->size() >= kRegistryStringBytes) return std::nullopt;
    return text;
  };
  const auto build = read(kCurrentBuildNumber);
  const auto display = read(kDisplayVersion);
  return system_version_text(build, display);
}

std::string describe_linux_release(std::string_view os_release, std::string_view kernel) {
  auto name = os_release_value(os_release, "PRETTY_NAME");
  if (!name || name->empty()) name = os_release_value(os_release, "NAME");
  std::string out = name && !name->empty() ? *name : "Linux";
  if (!kernel.empty()) out += " (kernel " + std::string(kernel) + ")";
  return out;
}

namespace {

std::string about_os_release_text() {
  std::string text;
  // The first file that opens is used, even if it is empty.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path, std::ios::binary);
    if (!file) continue;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    break;
  }
  return text;
}

}  // namespace

std::string read_system_version() {
  struct utsname system {};
  // The view points into system, so system has to live until the text is built.
  const std::string_view kernel = ::uname(&system) == 0 ? std::string_view(system.release) : std::string_view{};
  return describe_linux_release(about_os_release_text(), kernel);
}

std::string read_release_name() { return describe_linux_release(about_os_release_text(), {}); }

}  // namespace nomvel::desktop::about
