#pragma once
// Keyboard accelerators: the text form ("CmdOrCtrl+Shift+T"), its canonical spelling, whether the person may bind
// it, and the Windows virtual-key code of its key. Every operation names the platform whose rules apply; the
// program passes Windows, and the macOS rules serve the macOS column of the keyboard command table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::core {

enum class AcceleratorPlatform : std::uint8_t { Windows, MacOs };

enum class AcceleratorKeyKind : std::uint8_t {
  Letter,  // value: 'A' to 'Z'
  Digit,   // value: '0' to '9'
  Comma,
  Period,
  Minus,
  Equal,
  BracketLeft,
  BracketRight,
  Semicolon,
  Quote,
  Slash,
  Backslash,
  Backquote,
  Tab,
  Space,
  Enter,
  Escape,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Function,  // value: 1 to 12
};

struct AcceleratorKey {
  AcceleratorKeyKind kind = AcceleratorKeyKind::Escape;
  // The letter or digit character, or the function key's number; 0 for every other kind.
  std::uint8_t value = 0;

  static constexpr AcceleratorKey named(AcceleratorKeyKind k) { return {k, 0}; }
  static constexpr AcceleratorKey letter(char c) { return {AcceleratorKeyKind::Letter, static_cast<std::uint8_t>(c)}; }
  static constexpr AcceleratorKey digit(char c) { return {AcceleratorKeyKind::Digit, static_cast<std::uint8_t>(c)}; }
  static constexpr AcceleratorKey function(int n) {
    return {AcceleratorKeyKind::Function, static_cast<std::uint8_t>(n)};
  }

  friend constexpr bool operator==(const AcceleratorKey&, const AcceleratorKey&) = default;
};

struct Accelerator {
  bool command = false;  // macOS only
  bool control = false;
  bool alt = false;  // Option on macOS
  bool shift = false;
  AcceleratorKey key;

  friend constexpr bool operator==(const Accelerator&, const Accelerator&) = default;
};

enum class AcceleratorCheck : std::uint8_t {
  Invalid,     // the text does not parse (given by callers, never by classify_accelerator)
  Unbindable,  // needs Command or Control, or would type text
  Reserved,    // owned by the system or by text editing
  Allowed,
};

// None when the text is not an accelerator for the platform; parse failures carry no reason.
std::optional<Accelerator> parse_keyboard_accelerator(std::string_view text, AcceleratorPlatform platform);

// Parsing the result gives the same accelerator back.
std::string format_keyboard_accelerator(const Accelerator& accelerator, AcceleratorPlatform platform);

// Unbindable, Reserved or Allowed.
AcceleratorCheck classify_accelerator(const Accelerator& accelerator, AcceleratorPlatform platform);

std::uint16_t accelerator_virtual_key(AcceleratorKey key);

}  // namespace nomvel::core
