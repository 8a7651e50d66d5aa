#pragma once
// How the program's popup menus look and answer keys so that they match the front-end: a light or dark palette with
// rounded highlight plates, separators, right-aligned shortcut texts and dimmed disabled pictures, at the window's
// scale; and the mnemonic letters of Windows-style labels ("&Open", "&&" a literal ampersand).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::platform::host {

struct MenuPalette {
  std::string_view background;
  std::string_view plate;  // under the highlighted item
  std::string_view separator;
  std::string_view text;
  std::string_view disabled;
  std::string_view accelerator;  // an enabled item's shortcut text
  std::string_view border;
};
MenuPalette native_menu_palette(bool dark);

// A length at 96 DPI scaled by `scale` (at least 1), rounded half away from zero.
int scaled_menu_length(double length, double scale);

// The style sheet of one popup: the palette of `dark` at `scale`.
std::string native_menu_css(bool dark, double scale);

// "Copy\tCtrl+C": the label before the first tab, the shortcut text after it.
struct MenuLabelParts {
  std::string_view label;
  std::optional<std::string_view> accelerator;
  friend bool operator==(const MenuLabelParts&, const MenuLabelParts&) = default;
};
MenuLabelParts split_menu_label(std::string_view text);

// The lower-cased character after the label's first single "&"; none without one.
std::optional<char32_t> menu_mnemonic(std::string_view label);

struct MnemonicItem {
  std::string_view label;
  bool enabled = true;
  bool highlighted = false;
};
struct MnemonicChoice {
  enum class Kind : std::uint8_t { Unmatched, Select, Activate };
  Kind kind = Kind::Unmatched;
  std::size_t position = 0;
  friend bool operator==(const MnemonicChoice&, const MnemonicChoice&) = default;
};
// A typed character against the enabled items' mnemonics: one match activates it; several select the one after the
// highlighted match, wrapping, or the first; none (or a surrogate half) leaves the key to the menu.
MnemonicChoice choose_menu_mnemonic(std::span<const MnemonicItem> items, char32_t typed);

}  // namespace nomvel::platform::host
