#include "nomvel/platform/host/global_shortcuts.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "ascii_text.hpp"

namespace nomvel::platform::host {
namespace {

struct ModifierName {
  std::string_view name;
  std::uint8_t modifier;
};
constexpr std::array<ModifierName, 10> kModifiers{{
    {"CmdOrCtrl", kShortcutControl},
    {"CommandOrControl", kShortcutControl},
    {"Ctrl", kShortcutControl},
    {"Control", kShortcutControl},
    {"Shift", kShortcutShift},
    {"Alt", kShortcutAlt},
    {"Option", kShortcutAlt},
    {"Super", kShortcutSuper},
    {"Meta", kShortcutSuper},
    {"Cmd", kShortcutSuper},
}};

// Named keys: the W3C code, a short form, and the X keysym name.
struct NamedKey {
  std::string_view code;
  std::string_view short_form;
  std::string_view keysym;
};
constexpr std::array<NamedKey, 22> kNamedKeys{{
    {"Space", "Space", "space"},
    {"Enter", "Return", "Return"},
    {"Escape", "Esc", "Escape"},
    {"Tab", "Tab", "Tab"},
    {"Backspace", "Backspace", "BackSpace"},
    {"Delete", "Delete", "Delete"},
    {"Insert", "Insert", "Insert"},
    {"Home", "Home", "Home"},
    {"End", "End", "End"},
    {"PageUp", "PageUp", "Prior"},
    {"PageDown", "PageDown", "Next"},
    {"ArrowUp", "Up", "Up"},
    {"ArrowDown", "Down", "Down"},
    {"ArrowLeft", "Left", "Left"},
    {"ArrowRight", "Right", "Right"},
    {"Minus", "-", "minus"},
    {"Equal", "=", "equal"},
    {"Comma", ",", "comma"},
    {"Period", ".", "period"},
    {"Slash", "/", "slash"},
    {"Semicolon", ";", "semicolon"},
    {"Backquote", "`", "grave"},
}};

// The canonical code of a key name; nothing when unknown.
std::optional<std::string> key_code(std::string_view name) {
  for (const NamedKey& key : kNamedKeys) {
    if (ascii_iequals(name, key.code) || ascii_iequals(name, key.short_form)) return std::string(key.code);
  }
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return std::string("Key") + static_cast<char>(name[0] - (name[0] >= 'a' ? 'a' - 'A' : 0));
  }
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return std::string("Digit") + name[0];
  if (name.size() == 4 && ascii_iequals(name.substr(0, 3), "Key") &&
      ((name[3] >= 'a' && name[3] <= 'z') || (name[3] >= 'A' && name[3] <= 'Z'))) {
    return std::string("Key") + static_cast<char>(name[3] - (name[3] >= 'a' ? 'a' - 'A' : 0));
  }
  if (name.size() == 6 && ascii_iequals(name.substr(0, 5), "Digit") && name[5] >= '0' && name[5] <= '9') {
    return std::string("Digit") + name[5];
  }
  if ((name.size() == 2 || name.size() == 3) && (name[0] == 'F' || name[0] == 'f')) {
    int number = 0;
    for (const char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24 && name[1] != '0') return "F" + std::to_string(number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  constexpr std::size_t kMaxAcceleratorBytes = 64;
  if (text.empty() || text.size() > kMaxAcceleratorBytes) return std::nullopt;
  Accelerator accelerator;
  bool have_key = false;
  while (true) {
    const std::size_t plus = text.find('+');
    const std::string_view part = text.substr(0, plus);
    if (part.empty()) return std::nullopt;
    std::uint8_t modifier = 0;
    for (const ModifierName& m : kModifiers) {
      if (ascii_iequals(part, m.name)) modifier = m.modifier;
    }
    if (ascii_iequals(part, "Command")) modifier = kShortcutSuper;
    if (modifier != 0) {
      if ((accelerator.modifiers & modifier) != 0) return std::nullopt;
      accelerator.modifiers |= modifier;
    } else {
      auto code = key_code(part);
      if (!code || have_key) return std::nullopt;
      accelerator.code = std::move(*code);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  if (!have_key) return std::nullopt;
  return accelerator;
}

std::optional<std::string_view> x_keysym_name(std::string_view code) {
  for (const NamedKey& key : kNamedKeys) {
    if (code == key.code) return key.keysym;
  }
  // Letters and digits are their own keysyms (lower-case letters); F-keys keep their names.
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kDigits = "0123456789";
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return kLetters.substr(static_cast<std::size_t>(code[3] - 'A'), 1);
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return kDigits.substr(static_cast<std::size_t>(code[5] - '0'), 1);
  }
  if (code.size() >= 2 && code[0] == 'F') return code;
  return std::nullopt;
}

InMemoryGlobalShortcuts::InMemoryGlobalShortcuts(std::vector<Accelerator> taken) : taken_(std::move(taken)) {}

std::expected<ShortcutId, ShortcutRefusal> InMemoryGlobalShortcuts::register_shortcut(
    const Accelerator& accelerator, std::function<void()> on_pressed) {
  const bool ours = std::ranges::find(held_, accelerator, &Held::accelerator) != held_.end();
  if (ours || std::ranges::find(taken_, accelerator) != taken_.end()) {
    return std::unexpected(ShortcutRefusal::Taken);
  }
  held_.push_back(Held{next_id_, accelerator, std::move(on_pressed)});
  return next_id_++;
}

bool InMemoryGlobalShortcuts::unregister_shortcut(ShortcutId id) {
  return std::erase_if(held_, [id](const Held& held) { return held.id == id; }) != 0;
}

bool InMemoryGlobalShortcuts::press(const Accelerator& accelerator) const {
  const auto found = std::ranges::find(held_, accelerator, &Held::accelerator);
  if (found == held_.end()) return false;
  if (found->on_pressed) found->on_pressed();
  return true;
}

std::vector<Accelerator> InMemoryGlobalShortcuts::registered() const {
  std::vector<Accelerator> out;
  for (const Held& held : held_) out.push_back(held.accelerator);
  return out;
}

}  // namespace nomvel::platform::host
