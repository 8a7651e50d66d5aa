#include "nomvel/platform/host/menu_style.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nomvel/core/utf8.hpp"

namespace nomvel::platform::host {

namespace menu_style {

constexpr MenuPalette kDarkMenus{"#303030", "#464646", "#444444", "#EDEDED", "#7A7A7A", "#A8A8A8", "#484848"};
constexpr MenuPalette kLightMenus{"#FFFFFF", "#EDEDED", "#E8E8E8", "#171717", "#A0A0A0", "#707070", "#DCDCDC"};

// The opacity of a disabled item's picture: 110 of 255.
constexpr double kDisabledIconOpacity = 110.0 / 255.0;

// Letters of the Latin scripts lower-cased; other characters compare as they are.
char32_t menu_lower(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  return c;
}

}  // namespace menu_style

MenuPalette native_menu_palette(bool dark) { return dark ? menu_style::kDarkMenus : menu_style::kLightMenus; }

int scaled_menu_length(double length, double scale) {
  return static_cast<int>(std::round(length * std::max(scale, 1.0)));
}

std::string native_menu_css(bool dark, double scale) {
  const MenuPalette p = native_menu_palette(dark);
  const auto px = [scale](double length) { return std::to_string(scaled_menu_length(length, scale)) + "px"; };
  const int plate_x = scaled_menu_length(5, scale);
  const int plate_y = scaled_menu_length(2, scale);
  // An item is its label and 16 px of room, at least 32 px: the plate's margin and the padding make the 16, the
  // least content height the rest.
  const int room = scaled_menu_length(16, scale);
  const int pad_y = std::max(0, room / 2 - plate_y);
  const int least = scaled_menu_length(32, scale) - 2 * (plate_y + pad_y);
  const int separator = scaled_menu_length(9, scale);
  const int line_top = (separator - 1) / 2;
  std::string css;
  const auto rule = [&css](std::string_view selector, std::string_view body) {
    css.append(selector).append(" { ").append(body).append(" }\n");
  };
  rule("window.popup, window.popup decoration",
       "background-color: " + std::string(p.background) + "; box-shadow: none;");
  rule("menu, .menu",
       "background-color: " + std::string(p.background) + "; color: " + std::string(p.text) +
           "; border: 1px solid " + std::string(p.border) + "; border-radius: " + px(8) + "; padding: " + px(4) +
           " 0; margin: 0;");
  rule("menu menuitem",
       "background-color: transparent; background-image: none; color: " + std::string(p.text) +
           "; min-height: " + std::to_string(least) + "px; margin: " + std::to_string(plate_y) + "px " +
           std::to_string(plate_x) + "px; padding: " + std::to_string(pad_y) + "px " +
           std::to_string(scaled_menu_length(20, scale) - plate_x) + "px " + std::to_string(pad_y) + "px " +
           std::to_string(scaled_menu_length(10, scale) - plate_x) + "px; border-radius: " +
           std::to_string(scaled_menu_length(8, scale) / 2) + "px; box-shadow: none; border: none;");
  rule("menu menuitem:hover", "background-color: " + std::string(p.plate) + "; color: " + std::string(p.text) + ";");
  rule("menu menuitem label, menu menuitem:hover label", "color: " + std::string(p.text) + ";");
  rule("menu menuitem:disabled, menu menuitem:disabled label", "color: " + std::string(p.disabled) + ";");
  rule("menu menuitem accelerator, menu menuitem label.accelerator",
       "color: " + std::string(p.accelerator) + "; margin-left: " + px(28) + ";");
  rule("menu menuitem:disabled accelerator, menu menuitem:disabled label.accelerator",
       "color: " + std::string(p.disabled) + ";");
  rule("menu menuitem check, menu menuitem radio",
       "color: " + std::string(p.text) + "; background-color: transparent; background-image: none; border: none;"
       " min-width: " + px(16) + "; margin-right: " + px(6) + ";");
  rule("menu menuitem arrow", "color: " + std::string(p.text) + ";");
  rule("menu menuitem:disabled image",
       "opacity: " + std::to_string(menu_style::kDisabledIconOpacity) + "; -gtk-icon-effect: none;");
  rule("menu separator",
       "background-color: " + std::string(p.separator) + "; min-height: 1px; padding: 0; border: none; margin: " +
           std::to_string(line_top) + "px " + px(12) + " " + std::to_string(separator - 1 - line_top) + "px " +
           px(12) + ";");
  return css;
}

MenuLabelParts split_menu_label(std::string_view text) {
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, tab), text.substr(tab + 1)};
}

std::optional<char32_t> menu_mnemonic(std::string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '&') continue;
    if (i + 1 < label.size() && label[i + 1] == '&') {
      ++i;
      continue;
    }
    std::size_t at = i + 1;
    const auto c = core::utf8::next(label, at);
    if (!c) return std::nullopt;
    return menu_style::menu_lower(*c);
  }
  return std::nullopt;
}

MnemonicChoice choose_menu_mnemonic(std::span<const MnemonicItem> items, char32_t typed) {
  if (typed >= 0xD800 && typed <= 0xDFFF) return {};
  const char32_t wanted = menu_style::menu_lower(typed);
  std::vector<std::size_t> candidates;
  std::optional<std::size_t> highlighted;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].enabled || menu_mnemonic(items[i].label) != wanted) continue;
    if (items[i].highlighted) highlighted = candidates.size();
    candidates.push_back(i);
  }
  if (candidates.empty()) return {};
  if (candidates.size() == 1) return {MnemonicChoice::Kind::Activate, candidates.front()};
  const std::size_t next = highlighted ? (*highlighted + 1) % candidates.size() : 0;
  return {MnemonicChoice::Kind::Select, candidates[next]};
}

}  // namespace nomvel::platform::host
