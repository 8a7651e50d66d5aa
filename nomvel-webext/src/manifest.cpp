#include "nomvel/webext/manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "file_text.hpp"
#include "json_impl.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::webext {

namespace utf8 = core::utf8;

namespace {

constexpr std::string_view kMessagePrefix = "__MSG_";

bool is_name_char(char c) { return utf8::is_ascii_alnum(c) || c == '_'; }

void add_locale(const std::string& folder, std::string_view locale, LocaleMessages& messages) {
  auto text = read_text_file(folder + "/_locales/" + std::string(locale) + "/messages.json");
  if (!text) return;
  auto parsed = parse_lenient_json(*text);
  if (!parsed || !parsed->is_object()) return;
  for (const auto& [name, value] : json_of(*parsed).items()) {
    const std::string* message = text_member(value, "message");
    if (message == nullptr) continue;
    LocaleMessage entry{*message, {}};
    if (const Json* placeholders = member(value, "placeholders"); placeholders && placeholders->is_object()) {
      for (const auto& [placeholder, content] : placeholders->items()) {
        if (const std::string* text_content = text_member(content, "content")) {
          entry.placeholders.insert_or_assign(utf8::ascii_lower(placeholder), *text_content);
        }
      }
    }
    messages.try_emplace(utf8::ascii_lower(name), std::move(entry));
  }
}

std::vector<std::string> normalized_texts(const Json* array) {
  std::vector<std::string> paths;
  if (array == nullptr || !array->is_array()) return paths;
  for (const Json& entry : *array) {
    if (!entry.is_string()) continue;
    if (auto path = normalize_resource_path(entry.get_ref<const std::string&>())) paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<std::string> texts_as_written(const Json* array) {
  std::vector<std::string> texts;
  if (array == nullptr || !array->is_array()) return texts;
  for (const Json& entry : *array) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

std::optional<std::uint32_t> icon_size(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || !std::ranges::all_of(name, utf8::is_ascii_digit)) return std::nullopt;
  std::uint32_t size = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), size);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return size;
}

}  // namespace

std::string ManifestError::message() const {
  switch (kind) {
    case Kind::Read:
      return "cannot read manifest: " + detail;
    case Kind::Json:
      return "invalid manifest JSON: " + detail;
    case Kind::NotObject:
      break;
  }
  return "manifest is not a JSON object";
}

std::expected<LoadedManifest, ManifestError> read_manifest(const std::string& folder) {
  auto text = read_text_file(folder + "/" + std::string(kManifestFile));
  if (!text) return std::unexpected(ManifestError{ManifestError::Kind::Read, std::move(text.error())});
  auto parsed = parse_lenient_json(*text);
  if (!parsed) return std::unexpected(ManifestError{ManifestError::Kind::Json, std::move(parsed.error())});
  if (!parsed->is_object()) return std::unexpected(ManifestError{ManifestError::Kind::NotObject, {}});

  LoadedManifest loaded{std::move(*parsed), {}};
  std::vector<std::string> candidates{"en", "en_US", "en_GB"};
  if (const std::string* fallback = text_member(json_of(loaded.manifest), "default_locale")) {
    candidates.push_back(*fallback);
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& locale = candidates[i];
    if (std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i), locale) !=
        candidates.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (normalize_resource_path(locale) != locale) continue;
    add_locale(folder, locale, loaded.messages);
  }
  return loaded;
}

std::string expand_message(std::string_view message, const std::unordered_map<std::string, std::string>& placeholders) {
  static const std::unordered_map<std::string, std::string> kNoPlaceholders;
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    if (message[pos] != '$') {
      out += message[pos++];
      continue;
    }
    if (pos + 1 < message.size() && message[pos + 1] == '$') {
      out += '$';
      pos += 2;
      continue;
    }
    std::size_t end = pos + 1;
    while (end < message.size() && is_name_char(message[end])) ++end;
    const std::string_view name = message.substr(pos + 1, end - pos - 1);
    if (!name.empty() && end < message.size() && message[end] == '$') {
      if (const auto found = placeholders.find(utf8::ascii_lower(name)); found != placeholders.end()) {
        out += expand_message(found->second, kNoPlaceholders);
        pos = end + 1;
        continue;
      }
    }
    if (!name.empty() && std::ranges::all_of(name, utf8::is_ascii_digit)) {
      pos = end;
      continue;
    }
    out += '$';
    ++pos;
  }
  return out;
}

std::string localize_text(const LoadedManifest& loaded, std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(kMessagePrefix, pos);
    if (found == std::string_view::npos) break;
    out.append(text, pos, found - pos);
    const std::size_t name_begin = found + kMessagePrefix.size();
    const std::size_t close = text.find("__", name_begin);
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(name_begin, close - name_begin);
      const bool valid = !name.empty() && std::ranges::all_of(name, [](char c) { return is_name_char(c) || c == '@'; });
      if (valid) {
        if (const auto message = loaded.messages.find(utf8::ascii_lower(name)); message != loaded.messages.end()) {
          out += expand_message(message->second.message, message->second.placeholders);
          pos = close + 2;
          continue;
        }
      }
    }
    out += kMessagePrefix;
    pos = name_begin;
  }
  out.append(text, pos);
  return out;
}

std::optional<std::string> localized_member(const LoadedManifest& loaded, std::string_view name) {
  const std::string* text = text_member(json_of(loaded.manifest), name);
  if (text == nullptr) return std::nullopt;
  return localize_text(loaded, *text);
}

bool is_extension_version(std::string_view text) {
  for (int parts = 1;; ++parts) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (parts > 4 || part.empty() || part.size() > 5 || !std::ranges::all_of(part, utf8::is_ascii_digit)) return false;
    if ((part.size() > 1 && part.front() == '0') || std::stoul(std::string(part)) > 65535) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::string> extension_version(const JsonValue& manifest) {
  const std::string* version = text_member(json_of(manifest), "version");
  if (version == nullptr || !is_extension_version(*version)) return std::nullopt;
  return *version;
}

std::vector<ExtensionIcon> manifest_icons(const JsonValue& manifest) {
  std::vector<ExtensionIcon> icons;
  const Json* value = member(json_of(manifest), "icons");
  if (value == nullptr) return icons;
  if (value->is_string()) {
    if (auto path = normalize_resource_path(value->get_ref<const std::string&>())) icons.push_back({0, *path});
    return icons;
  }
  if (!value->is_object()) return icons;
  for (const auto& [name, path_value] : value->items()) {
    const auto size = icon_size(name);
    if (!size || !path_value.is_string()) continue;
    if (auto path = normalize_resource_path(path_value.get_ref<const std::string&>())) {
      icons.push_back({*size, std::move(*path)});
    }
  }
  // Equal sizes keep the object's order: the sort key carries the position.
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  for (std::size_t i = 0; i < icons.size(); ++i) order.emplace_back(icons[i].size, i);
  std::ranges::sort(order);
  std::vector<ExtensionIcon> sorted;
  for (const auto& [size, index] : order) sorted.push_back(std::move(icons[index]));
  return sorted;
}

Background manifest_background(const JsonValue& manifest) {
  const Json* value = member(json_of(manifest), "background");
  if (value == nullptr || !value->is_object()) return background::None{};
  if (const std::string* worker = text_member(*value, "service_worker")) {
    auto path = normalize_resource_path(*worker);
    if (!path) return background::None{};
    const std::string* type = text_member(*value, "type");
    return background::ServiceWorker{std::move(*path), type != nullptr && *type == "module"};
  }
  if (const Json* scripts = member(*value, "scripts"); scripts && scripts->is_array()) {
    auto paths = normalized_texts(scripts);
    if (!paths.empty()) return background::Scripts{std::move(paths)};
  }
  if (const std::string* page = text_member(*value, "page")) {
    if (auto path = normalize_resource_path(*page)) return background::Page{std::move(*path)};
  }
  return background::None{};
}

std::vector<ContentScript> manifest_content_scripts(const JsonValue& manifest) {
  std::vector<ContentScript> scripts;
  const Json* value = member(json_of(manifest), "content_scripts");
  if (value == nullptr || !value->is_array()) return scripts;
  for (const Json& entry : *value) {
    if (!entry.is_object()) continue;
    ContentScript script;
    script.matches = texts_as_written(member(entry, "matches"));
    script.exclude_matches = texts_as_written(member(entry, "exclude_matches"));
    script.js = normalized_texts(member(entry, "js"));
    script.css = normalized_texts(member(entry, "css"));
    const std::string* world = text_member(entry, "world");
    script.main_world = world != nullptr && *world == "MAIN";
    const Json* all_frames = member(entry, "all_frames");
    script.all_frames = all_frames != nullptr && all_frames->is_boolean() && all_frames->get<bool>();
    if (const std::string* run_at = text_member(entry, "run_at")) {
      if (*run_at == "document_start") script.run_at = RunAt::DocumentStart;
      if (*run_at == "document_end") script.run_at = RunAt::DocumentEnd;
    }
    scripts.push_back(std::move(script));
  }
  return scripts;
}

std::optional<std::string> normalize_resource_path(std::string_view text) {
  for (;;) {
    if (text.starts_with('/')) {
      text.remove_prefix(1);
    } else if (text.starts_with("./")) {
      text.remove_prefix(2);
    } else {
      break;
    }
  }
  const std::size_t split = text.find_first_of("?#");
  const std::string_view suffix = split == std::string_view::npos ? std::string_view() : text.substr(split);
  std::string_view path = text.substr(0, split);
  if (path.find('\\') != std::string_view::npos || utf8::has_control_character(path)) return std::nullopt;
  std::string joined;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty() && segment != ".") {
      if (segment == ".." || !is_portable_path_segment(segment)) return std::nullopt;
      if (!joined.empty()) joined += '/';
      joined += segment;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (joined.empty()) return std::nullopt;
  return joined + std::string(suffix);
}

bool is_portable_path_segment(std::string_view segment) {
  if (segment.find(':') != std::string_view::npos || segment.ends_with(' ') || segment.ends_with('.')) return false;
  const std::string stem = utf8::ascii_upper(segment.substr(0, segment.find('.')));
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kDevices, stem) != kDevices.end()) return false;
  const bool numbered =
      stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && utf8::is_ascii_digit(stem[3]);
  return !numbered;
}

}  // namespace nomvel::webext
