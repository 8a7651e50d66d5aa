/*
 * Pins how keyboard shortcuts are read, written, classified and turned into Windows key codes.
 * Each test walks a table of cases, and most start from a text that parse_keyboard_accelerator
 * turns into an Accelerator, so a fault in parsing shows up in the later tests too. The platform
 * is passed in as an argument, which lets the Windows and macOS rules both be tested on either
 * system. No state is shared between the tests beyond a few constants.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/core/accelerators.hpp"

namespace accelerators_test {

using namespace nomvel::core;
using K = AcceleratorKeyKind;
constexpr auto kWin = AcceleratorPlatform::Windows;
constexpr auto kMac = AcceleratorPlatform::MacOs;

// Lets a case name just the modifiers it sets; the rest stay false.
struct Mods {
  bool command = false, control = false, alt = false, shift = false;
};

// The four flags are passed by position, so their order here must match the order of Accelerator's
// members. Swapping two would still compile, as all are bool.
Accelerator make(Mods m, AcceleratorKey key) { return {m.command, m.control, m.alt, m.shift, key}; }

const Mods kNone{};
const Mods kCtrl{.control = true};
const Mods kCtrlShift{.control = true, .shift = true};
const Mods kAlt{.alt = true};
const Mods kShift{.shift = true};
// Appears only in macOS expectations, since the Windows cases expect Cmd to be refused.
const Mods kCmd{.command = true};

TEST(AcceleratorParse, ReadsTextsOnWindows) {
  // A want of nullopt means the text must be refused.
  struct Case {
    std::string text;
    std::optional<Accelerator> want;
  };
  // A plus sign both separates pieces and names a key. "Ctrl++" is Ctrl with the plus key, which
  // is stored as Equal, while "Ctrl+" has nothing after its separator and is refused. Function
  // keys run from 1 to 12: "F05" is read as 5, and the twenty-digit number must be refused and not
  // wrap round into range. A modifier given twice is refused even under two names, as in
  // "CmdOrCtrl+Ctrl+T", where both mean Ctrl on Windows.
  const Case cases[] = {
      {"++", make(kNone, AcceleratorKey::named(K::Equal))},
      {"Ctrl++", make(kCtrl, AcceleratorKey::named(K::Equal))},
      {"Ctrl+++", make(kCtrl, AcceleratorKey::named(K::Equal))},  // empty modifier pieces are skipped
      {"+", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"", std::nullopt},
      {"Ctrl+Shift+T", make(kCtrlShift, AcceleratorKey::letter('T'))},
      {"control+shift+keyt", make(kCtrlShift, AcceleratorKey::letter('T'))},
      {"CONTROL+Shift+t", make(kCtrlShift, AcceleratorKey::letter('T'))},
      {"CmdOrCtrl+Shift+T", make(kCtrlShift, AcceleratorKey::letter('T'))},
      {"CommandOrControl+1", make(kCtrl, AcceleratorKey::digit('1'))},
      {"Ctrl+Digit7", make(kCtrl, AcceleratorKey::digit('7'))},
      {"Ctrl+Shift+KEY", std::nullopt},
      {"Ctrl+KeyAB", std::nullopt},
      {"Ctrl+Key1", std::nullopt},
      {"Ctrl+Digit", std::nullopt},
      {"Ctrl+DigitA", std::nullopt},
      {"Ctrl+Digit12", std::nullopt},
      {"F12", make(kNone, AcceleratorKey::function(12))},
      {"f1", make(kNone, AcceleratorKey::function(1))},
      {"F05", make(kNone, AcceleratorKey::function(5))},
      {"F13", std::nullopt},
      {"F0", std::nullopt},
      {"F99999999999999999999", std::nullopt},
      {"F", make(kNone, AcceleratorKey::letter('F'))},
      {"Shift+F5", make(kShift, AcceleratorKey::function(5))},
      {"Alt+Left", make(kAlt, AcceleratorKey::named(K::Left))},
      {"Option+ArrowLeft", make(kAlt, AcceleratorKey::named(K::Left))},
      {"Ctrl+Esc", make(kCtrl, AcceleratorKey::named(K::Escape))},
      {"Ctrl+Return", make(kCtrl, AcceleratorKey::named(K::Enter))},
      {"Ctrl+Plus", make(kCtrl, AcceleratorKey::named(K::Equal))},
      {"Ctrl+PageDown", make(kCtrl, AcceleratorKey::named(K::PageDown))},
      {"Ctrl+BracketLeft", make(kCtrl, AcceleratorKey::named(K::BracketLeft))},
      {"Ctrl+[", make(kCtrl, AcceleratorKey::named(K::BracketLeft))},
      {"Ctrl+\\", make(kCtrl, AcceleratorKey::named(K::Backslash))},
      {"Ctrl+`", make(kCtrl, AcceleratorKey::named(K::Backquote))},
      {"Ctrl+'", make(kCtrl, AcceleratorKey::named(K::Quote))},
      {"Ctrl+,", make(kCtrl, AcceleratorKey::named(K::Comma))},
      {"Ctrl+Backspace", make(kCtrl, AcceleratorKey::named(K::Backspace))},
      {"Ctrl+Insert", std::nullopt},
      {"Ctrl+!", std::nullopt},
      {"Ctrl+é", std::nullopt},
      {"CMD+T", std::nullopt},
      {"Meta+T", std::nullopt},
      {"Super+T", std::nullopt},
      {"Hyper+T", std::nullopt},
      {"Ctrl+Control+T", std::nullopt},
      {"CmdOrCtrl+Ctrl+T", std::nullopt},
      {"Shift+Shift+T", std::nullopt},
      {std::string(60, '+') + "Ctrl", std::nullopt},  // "CTRL" is no key
      {std::string(61, '+') + "T", make(kNone, AcceleratorKey::letter('T'))},  // 62 bytes
      {std::string(62, '+') + "T", make(kNone, AcceleratorKey::letter('T'))},  // 63 bytes
      {std::string(63, '+') + "T", make(kNone, AcceleratorKey::letter('T'))},  // 64 bytes
      {std::string(64, '+') + "T", std::nullopt},                              // 65 bytes
  };
  // The last cases fix the length limit at 64 bytes: 63 plus signs and a T pass, and one more plus
  // sign is refused. Sixty plus signs with "Ctrl" also make 64 bytes, so that refusal comes from
  // the missing key and not from the length.
  for (const auto& c : cases) {
    // Adds the text to any failure message, as all cases share the same expectation line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_keyboard_accelerator(c.text, kWin), c.want);
  }
}

TEST(AcceleratorParse, ModifierNamesDependOnThePlatform) {
  struct Case {
    std::string text;
    std::optional<Accelerator> windows;
    std::optional<Accelerator> macos;
  };
  // CmdOrCtrl means command on macOS and control on Windows, which changes what counts as a
  // repeat. "CmdOrCtrl+Ctrl+T" names control twice on Windows but two different modifiers on
  // macOS. "Command+Meta+T" fails on both: on macOS the two names are the same modifier, and on
  // Windows neither is known.
  const Case cases[] = {
      {"CMD+T", std::nullopt, make(kCmd, AcceleratorKey::letter('T'))},
      {"Command+Meta+T", std::nullopt, std::nullopt},
      {"CmdOrCtrl+T", make(kCtrl, AcceleratorKey::letter('T')), make(kCmd, AcceleratorKey::letter('T'))},
      {"CmdOrCtrl+Ctrl+T", std::nullopt,
       make({.command = true, .control = true}, AcceleratorKey::letter('T'))},
      {"Cmd+CmdOrCtrl+T", std::nullopt, std::nullopt},
      {"Ctrl+Cmd+Shift+P", std::nullopt,
       make({.command = true, .control = true, .shift = true}, AcceleratorKey::letter('P'))},
      {"Option+Super+H", std::nullopt, make({.command = true, .alt = true}, AcceleratorKey::letter('H'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every text is read under both platforms, so a rule that leaks from one to the other is
    // caught.
    EXPECT_EQ(parse_keyboard_accelerator(c.text, kWin), c.windows);
    EXPECT_EQ(parse_keyboard_accelerator(c.text, kMac), c.macos);
  }
}

TEST(AcceleratorFormat, WritesCanonicalTextThatReadsBack) {
  struct Case {
    std::string text;
    AcceleratorPlatform platform;
    std::string canonical;
  };
  // Modifiers come out in a fixed order whatever the input order: Ctrl, Alt, Shift on Windows, and
  // on macOS Cmd first and Shift last. "Alt+Shift+Ctrl+ArrowDown" therefore becomes
  // "Ctrl+Alt+Shift+Down". Long key names shrink to their short form, and "Ctrl++" becomes
  // "Ctrl+=" because the plus key is held as Equal.
  const Case cases[] = {
      {"Shift+F5", kWin, "Shift+F5"},
      {"commandorcontrol+shift+keyt", kWin, "Ctrl+Shift+T"},
      {"shift+ctrl+x", kWin, "Ctrl+Shift+X"},
      {"Ctrl++", kWin, "Ctrl+="},
      {"Alt+Shift+Ctrl+ArrowDown", kWin, "Ctrl+Alt+Shift+Down"},
      {"ctrl+period", kWin, "Ctrl+."},
      {"ctrl+minus", kWin, "Ctrl+-"},
      {"ctrl+semicolon", kWin, "Ctrl+;"},
      {"ctrl+slash", kWin, "Ctrl+/"},
      {"ctrl+backslash", kWin, "Ctrl+\\"},
      {"ctrl+backquote", kWin, "Ctrl+`"},
      {"ctrl+quote", kWin, "Ctrl+'"},
      {"ctrl+bracketright", kWin, "Ctrl+]"},
      {"ctrl+comma", kWin, "Ctrl+,"},
      {"ctrl+tab", kWin, "Ctrl+Tab"},
      {"ctrl+space", kWin, "Ctrl+Space"},
      {"ctrl+return", kWin, "Ctrl+Enter"},
      {"ctrl+esc", kWin, "Ctrl+Escape"},
      {"ctrl+backspace", kWin, "Ctrl+Backspace"},
      {"ctrl+delete", kWin, "Ctrl+Delete"},
      {"ctrl+arrowup", kWin, "Ctrl+Up"},
      {"ctrl+arrowleft", kWin, "Ctrl+Left"},
      {"ctrl+arrowright", kWin, "Ctrl+Right"},
      {"alt+home", kWin, "Alt+Home"},
      {"ctrl+end", kWin, "Ctrl+End"},
      {"ctrl+pageup", kWin, "Ctrl+PageUp"},
      {"ctrl+pagedown", kWin, "Ctrl+PageDown"},
      {"ctrl+digit0", kWin, "Ctrl+0"},
      {"f10", kWin, "F10"},
      {"CmdOrCtrl+Alt+I", kMac, "Cmd+Option+I"},
      {"Ctrl+Cmd+Shift+P", kMac, "Cmd+Ctrl+Shift+P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_keyboard_accelerator(c.text, c.platform);
    // Must be an ASSERT, since the next line dereferences the optional. A failure ends the whole
    // test, so the cases after it do not run.
    ASSERT_TRUE(parsed);
    const std::string text = format_keyboard_accelerator(*parsed, c.platform);
    EXPECT_EQ(text, c.canonical);
    // The written text must give the same accelerator when read again. The comparison is between
    // accelerators, as the text itself may differ from the input.
    EXPECT_EQ(parse_keyboard_accelerator(text, c.platform), parsed);
  }
}

TEST(AcceleratorClassify, PlatformRules) {
  struct Case {
    AcceleratorPlatform platform;
    std::string text;
    // Unbindable and Reserved are separate refusals, and the cases fix which one is given: a bare
    // "T" is Unbindable, while "Ctrl+C" is Reserved.
    AcceleratorCheck want;
  };
  using C = AcceleratorCheck;
  // On Windows, Ctrl+Alt with a letter or digit is Unbindable; many keyboard layouts type
  // characters that way through AltGr. Ctrl+Alt+F4 and Ctrl+Alt+Up type nothing and are Allowed.
  // An extra modifier can change the answer: Ctrl+C is Reserved but Ctrl+Shift+C is Allowed, while
  // Alt+F4 stays Reserved with Shift added.
  const Case cases[] = {
      {kWin, "Ctrl+Alt+T", C::Unbindable},      {kWin, "Ctrl+Alt+5", C::Unbindable},
      {kWin, "Ctrl+Alt+Shift+Z", C::Unbindable}, {kWin, "Alt+T", C::Unbindable},
      {kWin, "T", C::Unbindable},               {kWin, "Shift+T", C::Unbindable},
      {kWin, "Escape", C::Unbindable},          {kWin, "Alt+Up", C::Unbindable},
      {kWin, "Alt+Shift+Left", C::Unbindable},  {kWin, "Ctrl+C", C::Reserved},
      {kWin, "Ctrl+A", C::Reserved},            {kWin, "Ctrl+V", C::Reserved},
      {kWin, "Ctrl+X", C::Reserved},            {kWin, "Ctrl+Y", C::Reserved},
      {kWin, "Ctrl+Z", C::Reserved},            {kWin, "Ctrl+Escape", C::Reserved},
      {kWin, "Alt+F4", C::Reserved},            {kWin, "Alt+Shift+F4", C::Reserved},
      {kWin, "Ctrl+Alt+Delete", C::Reserved},   {kWin, "Ctrl+Alt+Shift+Delete", C::Reserved},
      {kWin, "Ctrl+Shift+Escape", C::Reserved}, {kWin, "Ctrl+Shift+Z", C::Reserved},
      {kWin, "Ctrl+Shift+C", C::Allowed},       {kWin, "Ctrl+B", C::Allowed},
      {kWin, "Ctrl+Alt+F4", C::Allowed},        {kWin, "Ctrl+Delete", C::Allowed},
      {kWin, "Ctrl+Alt+Escape", C::Allowed},    {kWin, "Ctrl+Alt+Up", C::Allowed},
      {kWin, "Alt+Left", C::Allowed},           {kWin, "Alt+Right", C::Allowed},
      {kWin, "Alt+Home", C::Allowed},           {kWin, "F5", C::Allowed},
      {kWin, "F4", C::Allowed},                 {kWin, "Shift+F9", C::Allowed},
      {kMac, "Option+T", C::Unbindable},        {kMac, "Shift+Escape", C::Unbindable},
      {kMac, "F3", C::Allowed},                 {kMac, "Cmd+Q", C::Reserved},
      {kMac, "Cmd+H", C::Reserved},             {kMac, "Cmd+M", C::Reserved},
      {kMac, "Cmd+`", C::Reserved},             {kMac, "Cmd+Tab", C::Reserved},
      {kMac, "Cmd+Space", C::Reserved},         {kMac, "Cmd+Shift+Z", C::Reserved},
      {kMac, "Ctrl+Space", C::Reserved},        {kMac, "Ctrl+Shift+Space", C::Reserved},
      {kMac, "Cmd+Ctrl+Q", C::Reserved},        {kMac, "Cmd+Ctrl+F", C::Reserved},
      {kMac, "Cmd+Option+Escape", C::Reserved}, {kMac, "Cmd+Option+H", C::Reserved},
      {kMac, "Cmd+Shift+Q", C::Allowed},        {kMac, "Cmd+Ctrl+Shift+F", C::Allowed},
      {kMac, "Cmd+Option+Shift+H", C::Allowed}, {kMac, "Cmd+Option+Space", C::Allowed},
      {kMac, "Cmd+T", C::Allowed},              {kMac, "Ctrl+T", C::Allowed},
      {kMac, "Cmd+Ctrl+Space", C::Allowed},
  };
  // On macOS the match is just as exact: adding Shift frees Cmd+Q, Cmd+Ctrl+F and Cmd+Option+H,
  // but Ctrl+Space stays Reserved with it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_keyboard_accelerator(c.text, c.platform);
    // Texts that may not be bound must still parse, because the refusal is the classifier's to
    // give.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(classify_accelerator(*parsed, c.platform), c.want);
  }
}

TEST(AcceleratorVirtualKey, MapsEveryKeyToItsWindowsCode) {
  // Each key is a complete accelerator without modifiers, so the parser can build it from the name
  // alone.
  struct Case {
    std::string key;
    std::uint16_t vk;
  };
  // Codes from the Windows virtual-key list.
  const Case cases[] = {
      {"A", 0x41},         {"Z", 0x5A},        {"0", 0x30},     {"9", 0x39},      {",", 0xBC},
      {".", 0xBE},         {"-", 0xBD},        {"=", 0xBB},     {"[", 0xDB},      {"]", 0xDD},
      {";", 0xBA},         {"'", 0xDE},        {"/", 0xBF},     {"\\", 0xDC},     {"`", 0xC0},
      {"Tab", 0x09},       {"Space", 0x20},    {"Enter", 0x0D}, {"Escape", 0x1B}, {"Backspace", 0x08},
      {"Delete", 0x2E},    {"Up", 0x26},       {"Down", 0x28},  {"Left", 0x25},   {"Right", 0x27},
      {"Home", 0x24},      {"End", 0x23},      {"PageUp", 0x21}, {"PageDown", 0x22}, {"F1", 0x70},
      {"F12", 0x7B},
  };
  // Letters and digits have their ASCII values as codes, so "A" is 0x41 and "9" is 0x39. Function
  // keys are consecutive: F1 is 0x70 and F12 is 0x70 + 11, or 0x7B. The punctuation codes follow
  // the US layout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto parsed = parse_keyboard_accelerator(c.key, kWin);
    ASSERT_TRUE(parsed);
    // Only the key is passed on; modifiers have no part in the code.
    EXPECT_EQ(accelerator_virtual_key(parsed->key), c.vk);
  }
}

}  // namespace
