/*
 * Runs a table of accelerator texts through parse_accelerator and, where one is accepted, passes
 * the parsed code on to x_keysym_name, so both functions are held to the same rows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/platform/host/global_shortcuts.hpp"

namespace nomvel::platform::host {
namespace host_global_shortcuts_test {

TEST(HostGlobalShortcuts, AcceleratorTextsParseIntoModifiersAndOneKey) {
  struct AcceleratorCase {
    const char* text;
    std::uint8_t modifiers;
    const char* code;  // null: refused
    const char* keysym;
  };
  // Letter case does not matter in names, as "commandorcontrol+alt+k" shows, and a bare key such
  // as F5 needs no modifier. Refused are a repeated modifier, a second key, a missing key, an
  // empty part between plus signs, an unknown name, and the function keys F0 and F25.
  static constexpr AcceleratorCase kCases[] = {
      {"CmdOrCtrl+Shift+Space", kShortcutControl | kShortcutShift, "Space", "space"},
      {"commandorcontrol+alt+k", kShortcutControl | kShortcutAlt, "KeyK", "k"},
      {"Super+KeyA", kShortcutSuper, "KeyA", "a"},
      {"Ctrl+Digit1", kShortcutControl, "Digit1", "1"},
      {"Option+F12", kShortcutAlt, "F12", "F12"},
      {"Shift+Up", kShortcutShift, "ArrowUp", "Up"},
      {"Meta+PageDown", kShortcutSuper, "PageDown", "Next"},
      {"F5", 0, "F5", "F5"},
      {"Ctrl+Ctrl+A", 0, nullptr, nullptr},
      {"Ctrl+A+B", 0, nullptr, nullptr},
      {"Ctrl+Shift", 0, nullptr, nullptr},
      {"Ctrl++A", 0, nullptr, nullptr},
      {"Ctrl+", 0, nullptr, nullptr},
      {"Hyper+A", 0, nullptr, nullptr},
      {"Ctrl+F25", 0, nullptr, nullptr},
      {"Ctrl+F0", 0, nullptr, nullptr},
      {"", 0, nullptr, nullptr},
  };
  for (const AcceleratorCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_accelerator(c.text);
    if (c.code == nullptr) {
      EXPECT_EQ(parsed, std::nullopt);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->code, c.code);
    // The keysym can differ from the code: PageDown gives "Next" and Digit1 gives "1".
    EXPECT_EQ(x_keysym_name(parsed->code), std::optional<std::string_view>(c.keysym));
  }
}

}  // namespace host_global_shortcuts_test
}  // namespace nomvel::platform::host
