#pragma once
// Global shortcuts: key combinations that reach the program while any window has the keyboard, registered on the
// root window. A combination another program holds already is refused, never taken from it.
//
// Accelerator texts are modifiers and one key joined by "+" ("CmdOrCtrl+Shift+Space"): the modifiers "CmdOrCtrl",
// "CommandOrControl", "Ctrl", "Control", "Shift", "Alt", "Option"; "Super", "Meta", "Cmd" and "Command" are the
// Super key here. The key is a W3C UI Events code ("KeyA", "Digit1", "Space", "F5", "ArrowUp") or
// its short form ("A", "1", "Up"). Names compare without regard to ASCII case.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::platform::host {

enum ShortcutModifier : std::uint8_t {
  kShortcutAlt = 1,
  kShortcutControl = 2,
  kShortcutShift = 4,
  kShortcutSuper = 8,
};

struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string code;  // the key's W3C code, as written in the table of keys ("KeyA", "Space")
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Nothing for a text that is not a known combination: an unknown name, no key, two keys, a repeated modifier, an
// empty part, or more than 64 bytes.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The key's X keysym name ("a", "space", "F5"), for the X implementation; nothing for an unknown code.
std::optional<std::string_view> x_keysym_name(std::string_view code);

enum class ShortcutRefusal : std::uint8_t {
  Taken,        // another program (or this one) holds the combination
  Unavailable,  // the window system refused for another reason, or there is none
};

using ShortcutId = std::uint64_t;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Main thread. `on_pressed` runs on the main thread at each press.
  virtual std::expected<ShortcutId, ShortcutRefusal> register_shortcut(const Accelerator& accelerator,
                                                                       std::function<void()> on_pressed) = 0;
  // False when the id is not registered.
  virtual bool unregister_shortcut(ShortcutId id) = 0;
};

}  // namespace nomvel::platform::host

namespace nomvel::platform::host {

// Global shortcuts held in memory, for a program or a test without a window system to grab keys from: the
// combinations in `taken` stand for those other programs hold, and a registered combination fires only through
// `press`.
class InMemoryGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit InMemoryGlobalShortcuts(std::vector<Accelerator> taken = {});
  std::expected<ShortcutId, ShortcutRefusal> register_shortcut(const Accelerator& accelerator,
                                                               std::function<void()> on_pressed) override;
  bool unregister_shortcut(ShortcutId id) override;
  // Runs the handler registered for `accelerator`; false when none is.
  bool press(const Accelerator& accelerator) const;
  // The combinations registered now, in the order they were registered.
  std::vector<Accelerator> registered() const;

 private:
  struct Held {
    ShortcutId id = 0;
    Accelerator accelerator;
    std::function<void()> on_pressed;
  };
  std::vector<Accelerator> taken_;
  std::vector<Held> held_;
  ShortcutId next_id_ = 1;
};

}  // namespace nomvel::platform::host
