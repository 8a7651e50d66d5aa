#include "nomvel/platform/registry/key_store.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform::registry {

namespace {

constexpr std::string_view kMagic = "nomvel-volatile-key-v1";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kFolderMarker = ".boot";
// A key holds a handful of values, a typed one at most kTypedValueLimit bytes written as hexadecimal digits; anything
// longer was not written by this store, and a write that would pass it is refused.
constexpr std::size_t kKeyFileLimit = 65'536;

std::unexpected<FsError> last_error() { return std::unexpected(FsError::from_errno(errno)); }

// Folder and key names become single file names; a leading dot is kept for the store's own temporary files.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name.front() != '.' &&
         name.find_first_of(std::string_view("/\0\n", 3)) == std::string_view::npos;
}

bool is_value_name(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name.find_first_of(std::string_view(" \n\0", 3)) == std::string_view::npos;
}

std::unexpected<FsError> bad_name() {
  return std::unexpected(FsError::make(FsErrorKind::invalid_input, "volatile key name is not a plain name"));
}

std::string serialize(std::string_view boot_id, const KeyValues& values) {
  std::string out;
  out.append(kMagic).push_back('\n');
  out.append("boot ").append(boot_id).push_back('\n');
  for (const auto& [name, data] : values.values) out.append(name).append(" ").append(std::to_string(data)).push_back('\n');
  // A typed value: "<name> =<type>:<hex bytes>", which no number line can be mistaken for.
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& typed : values.typed) {
    out.append(typed.name).append(" =").append(std::to_string(typed.type)).push_back(':');
    for (unsigned char b : typed.bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    out.push_back('\n');
  }
  return out;
}

std::optional<TypedValue> parse_typed(std::string_view name, std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || (text.size() - colon - 1) % 2 != 0) return std::nullopt;
  TypedValue typed{std::string(name), 0, {}};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + colon, typed.type);
  if (ec != std::errc() || ptr != text.data() + colon) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = colon + 1; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    typed.bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (typed.bytes.size() > kTypedValueLimit) return std::nullopt;
  return typed;
}

struct Parsed {
  std::string boot_id;
  KeyValues values;
};

std::optional<Parsed> parse(std::string_view text) {
  Parsed parsed;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line_no == 0) {
      if (line != kMagic) return std::nullopt;
    } else if (line_no == 1) {
      if (!line.starts_with("boot ") || line.size() == 5) return std::nullopt;
      parsed.boot_id = line.substr(5);
    } else {
      const auto space = line.find(' ');
      if (space == std::string_view::npos || !is_value_name(line.substr(0, space))) return std::nullopt;
      const std::string_view digits = line.substr(space + 1);
      if (digits.starts_with('=')) {
        auto typed = parse_typed(line.substr(0, space), digits.substr(1));
        if (!typed) return std::nullopt;
        parsed.values.typed.push_back(std::move(*typed));
        ++line_no;
        continue;
      }
      std::uint32_t data = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), data);
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
      parsed.values.values.emplace_back(line.substr(0, space), data);
    }
    ++line_no;
  }
  if (line_no < 2) return std::nullopt;
  return parsed;
}

enum class KeyState : unsigned char { absent, stale, current };

struct Loaded {
  KeyState state = KeyState::absent;
  KeyValues values;
};

std::expected<Loaded, FsError> load(const std::string& path, std::string_view boot_id) {
  auto file = real_file_system().open(path, OpenMode::read);
  if (!file) {
    if (file.error().kind == FsErrorKind::not_found) return Loaded{};
    return std::unexpected(file.error());
  }
  auto text = file->read_up_to(kKeyFileLimit + 1);
  if (!text) return std::unexpected(text.error());
  auto parsed = text->size() > kKeyFileLimit ? std::nullopt : parse(*text);
  if (!parsed) return std::unexpected(FsError::make(FsErrorKind::invalid_data, "volatile key is malformed: " + path));
  if (parsed->boot_id != boot_id) return Loaded{KeyState::stale, {}};
  return Loaded{KeyState::current, std::move(parsed->values)};
}

std::string random_hex() {
  unsigned char bytes[8]{};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Writes the complete content under a fresh temporary name; the caller links or renames it into place, so a key
// file is never seen half written.
std::expected<std::string, FsError> write_temp(const std::string& folder, std::string_view key,
                                               std::string_view content) {
  std::string path = folder + "/." + std::string(key) + "." + random_hex() + std::string(kTempSuffix);
  auto file = real_file_system().open(path, OpenMode::create_new);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(content); !written) {
    unlink(path.c_str());
    return std::unexpected(written.error());
  }
  return path;
}

}  // namespace

bool KeyValues::has(std::string_view name) const {
  for (const auto& [n, data] : values)
    if (n == name) return true;
  for (const auto& t : typed)
    if (t.name == name) return true;
  return false;
}

BootScopedKeyStore::BootScopedKeyStore(std::string root, std::string boot_id)
    : root_(std::move(root)), boot_id_(std::move(boot_id)) {}

std::expected<BootScopedKeyStore, FsError> BootScopedKeyStore::for_current_user() {
  auto root = user_state_folder();
  if (!root) return std::unexpected(root.error());
  auto boot = read_boot_id();
  if (!boot) return std::unexpected(boot.error());
  return BootScopedKeyStore(std::move(*root), std::move(*boot));
}

std::expected<void, FsError> BootScopedKeyStore::open_folder(std::string_view folder) {
  if (!is_plain_name(folder)) return bad_name();
  const std::string path = root_ + "/" + std::string(folder);
  if (auto made = real_file_system().create_directories(path); !made) return made;
  auto status = real_file_system().status_no_follow(path);
  if (!status) return std::unexpected(status.error());
  if (status->type != FileType::directory)
    return std::unexpected(FsError::make(FsErrorKind::invalid_data, "volatile key folder is not a directory: " + path));
  auto marker = load(path + "/" + std::string(kFolderMarker), boot_id_);
  if (!marker || marker->state != KeyState::current) {
    auto temp = write_temp(path, kFolderMarker.substr(1), serialize(boot_id_, {}));
    if (!temp) return std::unexpected(temp.error());
    if (rename(temp->c_str(), (path + "/" + std::string(kFolderMarker)).c_str()) != 0) {
      const int saved = errno;
      unlink(temp->c_str());
      return std::unexpected(FsError::from_errno(saved));
    }
  }
  // Sweeping is a courtesy that keeps the folder from growing across boots; a failure here changes no answer.
  auto names = real_file_system().list_directory(path, SIZE_MAX);
  if (!names) return {};
  for (const auto& name : *names) {
    if (name.starts_with('.')) continue;
    const std::string entry = path + "/" + name;
    auto loaded = load(entry, boot_id_);
    if (loaded && loaded->state == KeyState::stale) unlink(entry.c_str());
  }
  return {};
}

std::expected<bool, FsError> BootScopedKeyStore::create_key(std::string_view folder, std::string_view key) {
  if (!is_plain_name(folder) || !is_plain_name(key)) return bad_name();
  const std::string dir = root_ + "/" + std::string(folder);
  const std::string path = dir + "/" + std::string(key);
  auto temp = write_temp(dir, key, serialize(boot_id_, {}));
  if (!temp) return std::unexpected(temp.error());
  // link() fails when the name exists, which makes "created new" exact even between processes.
  if (link(temp->c_str(), path.c_str()) == 0) {
    unlink(temp->c_str());
    return true;
  }
  const int link_errno = errno;
  std::expected<bool, FsError> result = std::unexpected(FsError::from_errno(link_errno));
  if (link_errno == EEXIST) {
    auto loaded = load(path, boot_id_);
    if (!loaded) result = std::unexpected(loaded.error());
    else if (loaded->state == KeyState::current) result = false;
    else if (rename(temp->c_str(), path.c_str()) == 0) return true;  // an earlier boot's key counts as absent
    else result = std::unexpected(FsError::from_errno(errno));
  }
  unlink(temp->c_str());
  return result;
}

std::expected<KeyValues, FsError> BootScopedKeyStore::read_key(std::string_view folder, std::string_view key) {
  if (!is_plain_name(folder) || !is_plain_name(key)) return bad_name();
  auto loaded = load(root_ + "/" + std::string(folder) + "/" + std::string(key), boot_id_);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->state != KeyState::current)
    return std::unexpected(FsError::from_errno(ENOENT));
  return std::move(loaded->values);
}

std::expected<void, FsError> BootScopedKeyStore::set_value(std::string_view folder, std::string_view key,
                                                           std::string_view value, std::uint32_t data) {
  return update_key(folder, key, value, &data, nullptr);
}

std::expected<void, FsError> BootScopedKeyStore::set_typed_value(std::string_view folder, std::string_view key,
                                                                 std::string_view value, std::uint32_t type,
                                                                 std::string_view bytes) {
  if (bytes.size() > kTypedValueLimit)
    return std::unexpected(FsError::make(FsErrorKind::invalid_input, "volatile key value is too large"));
  const TypedValue typed{std::string(value), type, std::string(bytes)};
  return update_key(folder, key, value, nullptr, &typed);
}

std::expected<void, FsError> BootScopedKeyStore::update_key(std::string_view folder, std::string_view key,
                                                            std::string_view value, const std::uint32_t* data,
                                                            const TypedValue* typed) {
  if (!is_plain_name(folder) || !is_plain_name(key) || !is_value_name(value)) return bad_name();
  const std::string dir = root_ + "/" + std::string(folder);
  const std::string path = dir + "/" + std::string(key);
  auto loaded = load(path, boot_id_);
  if (!loaded) return std::unexpected(loaded.error());
  KeyValues values;
  if (loaded->state == KeyState::current) values = std::move(loaded->values);
  // One value per name, whichever form it had before.
  std::erase_if(values.typed, [&](const TypedValue& t) { return t.name == value && data; });
  bool replaced = false;
  if (data) {
    for (auto& [name, old] : values.values) {
      if (name == value) {
        old = *data;
        replaced = true;
      }
    }
    if (!replaced) values.values.emplace_back(std::string(value), *data);
  } else {
    std::erase_if(values.values, [&](const auto& v) { return v.first == value; });
    for (auto& t : values.typed) {
      if (t.name == value) {
        t = *typed;
        replaced = true;
      }
    }
    if (!replaced) values.typed.push_back(*typed);
  }
  const std::string content = serialize(boot_id_, values);
  if (content.size() > kKeyFileLimit)
    return std::unexpected(FsError::make(FsErrorKind::invalid_input, "volatile key is full: " + path));
  auto temp = write_temp(dir, key, content);
  if (!temp) return std::unexpected(temp.error());
  if (rename(temp->c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temp->c_str());
    return std::unexpected(FsError::from_errno(saved));
  }
  return {};
}

std::expected<void, FsError> BootScopedKeyStore::delete_key(std::string_view folder, std::string_view key) {
  if (!is_plain_name(folder) || !is_plain_name(key)) return bad_name();
  const std::string path = root_ + "/" + std::string(folder) + "/" + std::string(key);
  if (unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::expected<bool, FsError> BootScopedKeyStore::has_root() {
  auto status = real_file_system().status_no_follow(root_);
  if (!status) {
    if (status.error().kind == FsErrorKind::not_found) return false;
    return std::unexpected(status.error());
  }
  if (status->type != FileType::directory)
    return std::unexpected(FsError::make(FsErrorKind::invalid_data, "volatile key root is not a directory: " + root_));
  return true;
}

std::expected<bool, FsError> BootScopedKeyStore::create_root() {
  auto had = has_root();
  if (!had) return std::unexpected(had.error());
  if (*had) return false;
  if (auto made = real_file_system().create_directories(root_); !made) return std::unexpected(made.error());
  return true;
}

std::expected<bool, FsError> BootScopedKeyStore::has_folder(std::string_view folder) {
  if (!is_plain_name(folder)) return bad_name();
  auto marker = load(root_ + "/" + std::string(folder) + "/" + std::string(kFolderMarker), boot_id_);
  if (!marker) return std::unexpected(marker.error());
  return marker->state == KeyState::current;
}

std::expected<std::vector<std::string>, FsError> BootScopedKeyStore::list_folders() {
  std::vector<std::string> out;
  auto names = real_file_system().list_directory(root_, SIZE_MAX);
  if (!names) {
    if (names.error().kind == FsErrorKind::not_found) return out;
    return std::unexpected(names.error());
  }
  for (auto& name : *names) {
    if (!is_plain_name(name)) continue;
    auto current = has_folder(name);
    if (current && *current) out.push_back(std::move(name));
  }
  return out;
}

std::expected<std::vector<std::string>, FsError> BootScopedKeyStore::list_keys(std::string_view folder) {
  if (!is_plain_name(folder)) return bad_name();
  std::vector<std::string> out;
  const std::string dir = root_ + "/" + std::string(folder);
  auto names = real_file_system().list_directory(dir, SIZE_MAX);
  if (!names) {
    if (names.error().kind == FsErrorKind::not_found) return out;
    return std::unexpected(names.error());
  }
  for (auto& name : *names) {
    if (!is_plain_name(name)) continue;
    auto loaded = load(dir + "/" + name, boot_id_);
    if (!loaded) return std::unexpected(loaded.error());
    if (loaded->state == KeyState::current) out.push_back(std::move(name));
  }
  return out;
}

std::expected<void, FsError> BootScopedKeyStore::delete_folder(std::string_view folder) {
  auto keys = list_keys(folder);
  if (!keys) return std::unexpected(keys.error());
  if (!keys->empty())
    return std::unexpected(FsError::make(FsErrorKind::invalid_input, "volatile key folder still holds keys"));
  const std::string dir = root_ + "/" + std::string(folder);
  auto names = real_file_system().list_directory(dir, SIZE_MAX);
  if (!names) return std::unexpected(names.error());
  // What is left are earlier boots' keys, temporary files and the marker, which goes last so that a folder
  // half removed reads as absent.
  for (const auto& name : *names)
    if (name != kFolderMarker) unlink((dir + "/" + name).c_str());
  unlink((dir + "/" + std::string(kFolderMarker)).c_str());
  if (rmdir(dir.c_str()) != 0) return last_error();
  return {};
}

std::expected<std::string, FsError> read_boot_id() {
  auto file = real_file_system().open("/proc/sys/kernel/random/boot_id", OpenMode::read);
  if (!file) return std::unexpected(file.error());
  auto text = file->read_up_to(128);
  if (!text) return std::unexpected(text.error());
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty() || text->find_first_of(" \n") != std::string::npos)
    return std::unexpected(FsError::make(FsErrorKind::invalid_data, "the kernel's boot id is unreadable"));
  return *text;
}

std::expected<std::string, FsError> user_state_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/nomvel";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/nomvel";
  return std::unexpected(FsError::make(FsErrorKind::not_found, "the user has no state folder"));
}

}  // namespace nomvel::platform::registry
