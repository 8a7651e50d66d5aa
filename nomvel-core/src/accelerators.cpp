/*
 * Turns shortcut text such as "Ctrl+Shift+T" into modifier flags plus one key, writes such a value
 * back as text, judges whether it may be bound on a platform, and gives the key's numeric code.
 * Parsing splits the text at its last plus sign: the part before it is read piece by piece as
 * modifiers, the part after it as the key, and one unreadable piece refuses the whole text.
 * Parsing does not apply the binding rules, so a parsed accelerator still has to be classified.
 * The functions share constant tables and no mutable state.
 */
#include "nomvel/core/accelerators.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core {

namespace {

using K = AcceleratorKeyKind;

// Longest accepted text; the settings page stores overrides of at most this size.
constexpr std::size_t kMaxAcceleratorBytes = 64;

constexpr bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

// One table serves reading single punctuation bytes and writing them back.
constexpr std::pair<char, K> kPunctuation[] = {
    {',', K::Comma},
    {'.', K::Period},
    {'-', K::Minus},
    {'=', K::Equal},
    {'[', K::BracketLeft},
    {']', K::BracketRight},
    {';', K::Semicolon},
    {'\'', K::Quote},
    {'/', K::Slash},
    {'\\', K::Backslash},
    {'`', K::Backquote},
};

// Compared with upper-cased text, so an entry in lower or mixed case would not match. Names
// beginning with "KEY" or "DIGIT" would not be reached either, because parse_key settles those
// prefixes before it looks here.
constexpr std::pair<std::string_view, K> kNamedKeys[] = {
    {"UP", K::Up},
    {"ARROWUP", K::Up},
    {"DOWN", K::Down},
    {"ARROWDOWN", K::Down},
    {"LEFT", K::Left},
    {"ARROWLEFT", K::Left},
    {"RIGHT", K::Right},
    {"ARROWRIGHT", K::Right},
    {"TAB", K::Tab},
    {"ESC", K::Escape},
    {"ESCAPE", K::Escape},
    {"END", K::End},
    {"HOME", K::Home},
    {"PLUS", K::Equal},
    {"EQUAL", K::Equal},
    {"COMMA", K::Comma},
    {"MINUS", K::Minus},
    {"QUOTE", K::Quote},
    {"SLASH", K::Slash},
    {"SPACE", K::Space},
    {"ENTER", K::Enter},
    {"RETURN", K::Enter},
    {"PERIOD", K::Period},
    {"DELETE", K::Delete},
    {"PAGEUP", K::PageUp},
    {"PAGEDOWN", K::PageDown},
    {"SEMICOLON", K::Semicolon},
    {"BACKSLASH", K::Backslash},
    {"BACKQUOTE", K::Backquote},
    {"BACKSPACE", K::Backspace},
    {"BRACKETLEFT", K::BracketLeft},
    {"BRACKETRIGHT", K::BracketRight},
};

// The written form of keys that have no single character. Each name, once upper-cased, must also
// stand in kNamedKeys, or a formatted accelerator would not read back: "PageUp" is found there as
// "PAGEUP".
constexpr std::pair<K, std::string_view> kKeyNames[] = {
    {K::Tab, "Tab"},
    {K::Space, "Space"},
    {K::Enter, "Enter"},
    {K::Escape, "Escape"},
    {K::Backspace, "Backspace"},
    {K::Delete, "Delete"},
    {K::Up, "Up"},
    {K::Down, "Down"},
    {K::Left, "Left"},
    {K::Right, "Right"},
    {K::Home, "Home"},
    {K::End, "End"},
    {K::PageUp, "PageUp"},
    {K::PageDown, "PageDown"},
};

// A decimal number with an optional leading "+", as an unsigned number reading takes it. Large values saturate:
// everything above 12 is refused alike.
std::optional<unsigned> read_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, utf8::is_ascii_digit)) return std::nullopt;
  unsigned value = 0;
  // The cap applies after each digit, so the product stays far below overflow however long the
  // text is: "99999" goes 9, 99, 999, 1000, 1000.
  for (char c : text) value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000u);
  return value;
}

std::optional<AcceleratorKey> parse_key(std::string_view raw) {
  // A plus sign as the key means the key that carries "=", so "Ctrl++" and "Ctrl+=" give the same
  // accelerator.
  if (raw == "+") raw = "=";
  if (raw.empty()) return std::nullopt;
  const std::string key = utf8::ascii_upper(raw);

  // A lone "F" is settled here as a letter, before the function keys are tried. A single
  // punctuation byte passes through to the last table.
  if (key.size() == 1) {
    if (is_upper_letter(key[0])) return AcceleratorKey::letter(key[0]);
    if (utf8::is_ascii_digit(key[0])) return AcceleratorKey::digit(key[0]);
  }
  // The web's key-code names: "KeyA", "Digit1".
  if (key.starts_with("KEY")) {
    if (key.size() == 4 && is_upper_letter(key[3])) return AcceleratorKey::letter(key[3]);
    return std::nullopt;
  }
  if (key.starts_with("DIGIT")) {
    if (key.size() == 6 && utf8::is_ascii_digit(key[5])) return AcceleratorKey::digit(key[5]);
    return std::nullopt;
  }
  if (key.size() > 1 && key[0] == 'F') {
    // "F1" to "F12" are taken, "F0" and "F13" refused. Text after the F that is not a number falls
    // through to the named keys.
    if (const auto n = read_decimal(std::string_view(key).substr(1))) {
      if (*n >= 1 && *n <= 12) return AcceleratorKey::function(static_cast<int>(*n));
      return std::nullopt;
    }
  }
  for (const auto& [name, kind] : kNamedKeys) {
    if (key == name) return AcceleratorKey::named(kind);
  }
  if (key.size() == 1) {
    for (const auto& [c, kind] : kPunctuation) {
      if (key[0] == c) return AcceleratorKey::named(kind);
    }
  }
  return std::nullopt;
}

// Sets the modifier that the piece names; false for an unknown name or one already set.
bool apply_modifier(std::string_view piece, AcceleratorPlatform platform, Accelerator& acc) {
  const std::string name = utf8::ascii_upper(piece);
  bool* flag = nullptr;
  const bool either = name == "CMDORCTRL" || name == "COMMANDORCONTROL";
  if (name == "CTRL" || name == "CONTROL") {
    flag = &acc.control;
  } else if (name == "ALT" || name == "OPTION") {
    flag = &acc.alt;
  } else if (name == "SHIFT") {
    flag = &acc.shift;
  } else if (either) {
    // The flag depends on the platform, so the duplicate check below also catches two names for
    // one modifier: on Windows "CmdOrCtrl+Ctrl+T" would set control twice and is refused.
    flag = platform == AcceleratorPlatform::MacOs ? &acc.command : &acc.control;
  } else if (platform == AcceleratorPlatform::MacOs &&
             (name == "CMD" || name == "META" || name == "SUPER" || name == "COMMAND")) {
    flag = &acc.command;
  }
  // Still null for a name without a branch, and for "Cmd" and its synonyms outside macOS.
  if (flag == nullptr || *flag) return false;
  *flag = true;
  return true;
}

// Parsed letter keys carry the upper-case character as their value, so `letters` has to be upper
// case too.
bool is_letter(AcceleratorKey key, std::string_view letters) {
  return key.kind == K::Letter && letters.find(static_cast<char>(key.value)) != std::string_view::npos;
}

AcceleratorCheck classify_windows(const Accelerator& a) {
  const K k = a.key.kind;
  // These three must pass before the next test, which would refuse them for lacking Ctrl.
  if (a.alt && !a.control && !a.shift && (k == K::Left || k == K::Right || k == K::Home)) {
    return AcceleratorCheck::Allowed;
  }
  if (!a.control && k != K::Function) return AcceleratorCheck::Unbindable;
  // Windows treats Ctrl+Alt as AltGr, which types characters on many keyboard layouts.
  if (a.control && a.alt && (k == K::Letter || k == K::Digit)) return AcceleratorCheck::Unbindable;

  // Exact combinations: Ctrl+C is reserved, while Ctrl+Shift+C is allowed because the Shift form
  // reserves just Escape and Z. The Alt+F4 and Ctrl+Alt+Delete tests below leave Shift out, so
  // adding it does not free them.
  const bool control_only = a.control && !a.alt && !a.shift;
  const bool control_shift = a.control && a.shift && !a.alt;
  const bool reserved =
      (control_only && (k == K::Escape || is_letter(a.key, "ACVXYZ"))) ||
      (a.alt && !a.control && a.key == AcceleratorKey::function(4)) ||
      (a.control && a.alt && k == K::Delete) ||
      (control_shift && (k == K::Escape || is_letter(a.key, "Z")));
  return reserved ? AcceleratorCheck::Reserved : AcceleratorCheck::Allowed;
}

AcceleratorCheck classify_macos(const Accelerator& a) {
  const K k = a.key.kind;
  // Option and Shift alone do not make a key bindable; a function key needs no modifier.
  if (!a.command && !a.control && k != K::Function) return AcceleratorCheck::Unbindable;

  const bool command_only = a.command && !a.control && !a.alt && !a.shift;
  const bool command_option = a.command && a.alt && !a.control && !a.shift;
  // Modifiers left out of a line do not matter to it: Ctrl+Space is reserved with or without
  // Shift, and Cmd+Ctrl+F with or without Option. By contrast Cmd+Q is reserved and Cmd+Shift+Q
  // allowed, since the first line wants Cmd alone.
  const bool reserved =
      (command_only && (k == K::Backquote || k == K::Tab || k == K::Space || is_letter(a.key, "ACHMQVXZ"))) ||
      (a.command && a.shift && !a.control && !a.alt && is_letter(a.key, "Z")) ||
      (a.control && !a.command && !a.alt && k == K::Space) ||
      (a.command && a.control && !a.shift && is_letter(a.key, "QF")) ||
      (command_option && (k == K::Escape || is_letter(a.key, "H")));
  return reserved ? AcceleratorCheck::Reserved : AcceleratorCheck::Allowed;
}

}  // namespace

std::optional<Accelerator> parse_keyboard_accelerator(std::string_view text, AcceleratorPlatform platform) {
  if (text.empty() || text.size() > kMaxAcceleratorBytes) return std::nullopt;

  std::string_view modifiers;
  std::string_view key_text;
  // A trailing "++" is a separator followed by the plus key. Splitting "Ctrl++" at its last plus
  // would leave an empty key, so it is cut by hand into "Ctrl" and "+".
  if (text.size() > 1 && text.ends_with("++")) {
    key_text = "+";
    modifiers = text.substr(0, text.size() - 2);
  } else if (const auto last = text.rfind('+'); last != std::string_view::npos) {
    key_text = text.substr(last + 1);
    modifiers = text.substr(0, last);
  } else {
    key_text = text;
  }

  Accelerator acc;
  while (!modifiers.empty()) {
    const auto plus = modifiers.find('+');
    const std::string_view piece = modifiers.substr(0, plus);
    modifiers = plus == std::string_view::npos ? std::string_view{} : modifiers.substr(plus + 1);
    // Empty pieces are skipped, so "Ctrl++Shift+T" reads like "Ctrl+Shift+T".
    if (piece.empty()) continue;
    if (!apply_modifier(piece, platform, acc)) return std::nullopt;
  }

  const auto key = parse_key(key_text);
  if (!key) return std::nullopt;
  acc.key = *key;
  return acc;
}

// Modifiers come out in a fixed order and spelling, so equal accelerators give equal text:
// "shift+ctrl+t" is written back as "Ctrl+Shift+T". The plus key comes out as "=", which keeps "+"
// purely a separator.
std::string format_keyboard_accelerator(const Accelerator& a, AcceleratorPlatform platform) {
  std::string out;
  if (a.command) out += "Cmd+";
  if (a.control) out += "Ctrl+";
  if (a.alt) out += platform == AcceleratorPlatform::MacOs ? "Option+" : "Alt+";
  if (a.shift) out += "Shift+";

  switch (a.key.kind) {
    case K::Letter:
    case K::Digit:
      out += static_cast<char>(a.key.value);
      return out;
    case K::Function:
      out += 'F';
      out += std::to_string(a.key.value);
      return out;
    default:
      break;
  }
  for (const auto& [c, kind] : kPunctuation) {
    if (kind == a.key.kind) {
      out += c;
      return out;
    }
  }
  for (const auto& [kind, name] : kKeyNames) {
    if (kind == a.key.kind) {
      out += name;
      break;
    }
  }
  return out;
}

AcceleratorCheck classify_accelerator(const Accelerator& accelerator, AcceleratorPlatform platform) {
  return platform == AcceleratorPlatform::MacOs ? classify_macos(accelerator) : classify_windows(accelerator);
}

std::uint16_t accelerator_virtual_key(AcceleratorKey key) {
  switch (key.kind) {
    case K::Letter:
    case K::Digit:
      // For letters and digits the Windows virtual-key code equals the upper-case ASCII character,
      // which the key already holds.
      return key.value;
    case K::Comma: return 188;
    case K::Period: return 190;
    case K::Minus: return 189;
    case K::Equal: return 187;
    case K::BracketLeft: return 219;
    case K::BracketRight: return 221;
    case K::Semicolon: return 186;
    case K::Quote: return 222;
    case K::Slash: return 191;
    case K::Backslash: return 220;
    case K::Backquote: return 192;
    case K::Tab: return 9;
    case K::Space: return 32;
    case K::Enter: return 13;
    case K::Escape: return 27;
    case K::Backspace: return 8;
    case K::Delete: return 46;
    case K::Up: return 38;
    case K::Down: return 40;
    case K::Left: return 37;
    case K::Right: return 39;
    case K::Home: return 36;
    case K::End: return 35;
    case K::PageUp: return 33;
    case K::PageDown: return 34;
    // F1 is 112 and F12 is 123, so the key's number is added to 111.
    case K::Function: return static_cast<std::uint16_t>(111 + key.value);
  }
  return 0;
}

}  // namespace nomvel::core
