#include "nomvel/engine/page_polls.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_navigation.hpp"

namespace nomvel::engine {

namespace page_polls {

using Json = nlohmann::json;

// The text of a JSON answer that is a string; none for anything else.
std::optional<std::string> json_string_answer(std::string_view answer, std::size_t bound) {
  if (answer.size() > bound) return std::nullopt;
  Json json = Json::parse(answer, nullptr, false);
  if (!json.is_string()) return std::nullopt;
  return json.get<std::string>();
}

// The number of one mark item: digits with an optional leading "+", 0 to 255.
std::optional<std::uint8_t> mark_item_number(std::string_view item) {
  if (item.starts_with('+')) item.remove_prefix(1);
  if (item.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : item) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_selector_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxStyleSelectorPartChars || !is_ascii_letter(name.front())) return false;
  return std::ranges::all_of(name, [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

StyleColour colour_of(const Json& json) {
  if (!json.is_array() || json.size() != 3) return 0;
  std::uint8_t parts[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& part = json[i];
    if (!part.is_number_integer()) return 0;
    const auto value = part.get<std::int64_t>();
    if (value < 0 || value > 255) return 0;
    parts[i] = static_cast<std::uint8_t>(value);
  }
  return style_colour(parts[0], parts[1], parts[2]);
}

StyleColour colour_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? 0 : colour_of(*it);
}

std::optional<std::uint8_t> node_kind_of(const Json& object) {
  const auto it = object.find("k");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  for (std::size_t kind = 0; kind < std::size(kStyleNodeKinds); ++kind) {
    if (text == kStyleNodeKinds[kind]) return static_cast<std::uint8_t>(kind);
  }
  return std::nullopt;
}

std::optional<StyleOutlineNode> outline_node_of(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto selector = element.find("s");
  if (selector == element.end() || !selector->is_string()) return std::nullopt;
  const auto& text = selector->get_ref<const std::string&>();
  if (!is_style_outline_selector(text)) return std::nullopt;
  const auto kind = node_kind_of(element);
  if (!kind) return std::nullopt;
  StyleOutlineNode node;
  node.selector = text;
  node.kind = *kind;
  if (const auto count = element.find("c"); count != element.end() && count->is_number_integer()) {
    if (count->is_number_unsigned()) {
      node.count = static_cast<std::uint16_t>(std::min<std::uint64_t>(count->get<std::uint64_t>(), kMaxStyleNodeCount));
    } else if (const auto value = count->get<std::int64_t>(); value > 0) {
      node.count = static_cast<std::uint16_t>(std::min<std::int64_t>(value, kMaxStyleNodeCount));
    }
  }
  if (const auto layer = element.find("z"); layer != element.end() && layer->is_number_integer()) {
    const auto value = layer->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                         layer->get<std::uint64_t>(), kMaxStyleLayer + 1))
                                                   : layer->get<std::int64_t>();
    if (value >= 1 && value <= kMaxStyleLayer) node.layer = static_cast<std::uint8_t>(value);
  }
  node.background = colour_member(element, "b");
  node.text = colour_member(element, "f");
  return node;
}

bool is_font_name(const Json& json) {
  if (!json.is_string()) return false;
  const auto& text = json.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxStyleFontChars) return false;
  return std::ranges::all_of(text, [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_';
  });
}

}  // namespace page_polls

StoreButtonTurn store_button_poll_turn(StoreButtonSlot& slot, std::optional<std::string_view> page_extension_id) {
  if (!slot.shown) return StoreButtonTurn::Idle;
  if (page_extension_id && slot.extension_id == *page_extension_id) return StoreButtonTurn::Poll;
  slot.shown = false;
  slot.extension_id.reset();
  return StoreButtonTurn::Cleared;
}

StorePollOutcome take_store_poll_answer(StoreButtonSlot& slot, std::string_view answer,
                                        std::optional<std::string_view> page_extension_id, EngineInstant now) {
  // Nothing longer than a quoted extension id is an answer the helper gives.
  const auto text = page_polls::json_string_answer(answer, core::kExtensionIdTextLength + 2);
  if (!text) return StorePollOutcome::Rearm;
  if (*text == kStoreShowButtonAnswer) return StorePollOutcome::ShowButton;
  const auto id = core::parse_extension_id(*text);
  if (!id || !page_extension_id || *id != *page_extension_id) return StorePollOutcome::Rearm;
  if (slot.hidden || slot.extension_id != *id) return StorePollOutcome::Rearm;
  if (slot.last_click && now - *slot.last_click < kStoreClickSpacing) return StorePollOutcome::Rearm;
  slot.last_click = now;
  return StorePollOutcome::Install;
}

std::vector<std::uint8_t> read_page_mark_answer(std::string_view answer, std::span<const std::uint8_t> requested) {
  const auto text = page_polls::json_string_answer(answer, kMaxPageMarkAnswerBytes);
  if (!text || !text->starts_with("M:")) return {};
  std::string_view list = std::string_view(*text).substr(2);
  std::vector<std::uint8_t> kept;
  if (list.empty()) return kept;
  while (true) {
    const std::size_t comma = list.find(',');
    const auto number = page_polls::mark_item_number(list.substr(0, comma));
    if (!number) return {};
    if (std::ranges::find(requested, *number) != requested.end() && std::ranges::find(kept, *number) == kept.end()) {
      kept.push_back(*number);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return kept;
}

bool is_style_outline_selector(std::string_view selector) {
  if (selector.empty() || selector.size() > kMaxStyleSelectorBytes) return false;
  if (!std::ranges::all_of(selector, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
  std::size_t ids = 0;
  std::size_t classes = 0;
  std::size_t start = 0;
  while (start < selector.size()) {
    const std::size_t next = selector.find_first_of("#.", start + 1);
    std::string_view part = selector.substr(start, next == std::string_view::npos ? next : next - start);
    if (start == 0) {
      if (part.front() == '#' || part.front() == '.') return false;  // the first part is the tag
    } else {
      (part.front() == '#' ? ids : classes) += 1;
      part.remove_prefix(1);
    }
    if (!page_polls::is_selector_name(part)) return false;
    if (next == std::string_view::npos) break;
    start = next;
  }
  return ids <= 1 && classes <= 3;
}

StyleOutline read_style_outline_answer(std::string_view answer) {
  using page_polls::Json;
  StyleOutline outline;
  if (answer.size() > kMaxStyleOutlineAnswerBytes) return outline;
  const Json json = Json::parse(answer, nullptr, false);
  if (!json.is_object()) return outline;
  if (const auto nodes = json.find("n"); nodes != json.end() && nodes->is_array()) {
    const std::size_t read = std::min(nodes->size(), kMaxStyleOutlineNodes);
    for (std::size_t i = 0; i < read; ++i) {
      if (auto node = page_polls::outline_node_of((*nodes)[i])) outline.nodes.push_back(std::move(*node));
    }
  }
  if (const auto fonts = json.find("ft"); fonts != json.end() && fonts->is_array()) {
    for (const Json& font : *fonts) {
      if (outline.theme.fonts.size() == kMaxStyleThemeFonts) break;
      if (page_polls::is_font_name(font)) outline.theme.fonts.push_back(font.get<std::string>());
    }
  }
  outline.theme.background = page_polls::colour_member(json, "bg");
  outline.theme.text = page_polls::colour_member(json, "tx");
  outline.theme.link = page_polls::colour_member(json, "ln");
  outline.theme.accent = page_polls::colour_member(json, "ac");
  const auto dark = json.find("dk");
  outline.theme.dark = dark != json.end() && dark->is_boolean() && dark->get<bool>();
  return outline;
}

std::optional<std::string> read_favicon_image(platform::webview2::Hr result, std::string image) {
  if (result.failed() || image.empty() || image.size() > kMaxFaviconImageBytes) return std::nullopt;
  return image;
}

EngineEvent page_favicon_image_event(ViewKey view, std::string page_url, std::string png) {
  ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  report.text = std::move(page_url);
  report.record = EngineRecord::of(std::move(png));
  return EngineEvent::of<EngineEventKind::PageFaviconImage>(std::move(report));
}

void complete_favicon_image(const SharedViewCell& cell, platform::webview2::Hr result, std::string png,
                            const CommittedDocumentUrl& committed, const ViewEventSink& route) {
  auto image = read_favicon_image(result, std::move(png));
  if (!image || !cell || !is_committed_document(*cell, committed.epoch, committed.url)) return;
  if (!flag_reads_live(route.live_flag) || !route.router) return;
  route.emit(page_favicon_image_event(route.view, committed.url, std::move(*image)));
}

HistoryWindow history_window_of(const NavigationHistory& history) {
  NavigationHistory trimmed = trim_navigation_history(history);
  return HistoryWindow{std::move(trimmed.entries), static_cast<std::size_t>(trimmed.current_index)};
}

HistoryWindow read_history_window(platform::webview2::Hr result, std::string_view answer) {
  if (result.failed()) return {};
  const auto history = read_navigation_history(answer);
  if (!history || history->entries.empty()) return {};
  return history_window_of(*history);
}

std::optional<std::string> history_entry_move_params(platform::webview2::Hr result, std::string_view answer,
                                                     std::int64_t offset, std::string_view expected_url) {
  if (result.failed() || offset == 0) return std::nullopt;
  const auto history = read_navigation_history(answer);
  if (!history) return std::nullopt;
  // The reader keeps the current index below the entry count, itself bounded far below the 64-bit range.
  const auto current = static_cast<std::int64_t>(history->current_index);
  std::int64_t target = 0;
  if (__builtin_add_overflow(current, offset, &target)) return std::nullopt;
  if (target < 0 || static_cast<std::uint64_t>(target) >= history->entries.size()) return std::nullopt;
  const HistoryEntry& entry = history->entries[static_cast<std::size_t>(target)];
  if (entry.url != expected_url) return std::nullopt;
  return "{\"entryId\":" + std::to_string(entry.id) + "}";
}

}  // namespace nomvel::engine
