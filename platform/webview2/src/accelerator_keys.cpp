#include "nomvel/platform/webview2/accelerator_keys.hpp"

#include <algorithm>
#include <array>

namespace nomvel::platform::webview2 {
namespace {

constexpr KeyChord ctrl(std::uint32_t key) { return KeyChord{key, true, false, false}; }
constexpr KeyChord ctrl_shift(std::uint32_t key) { return KeyChord{key, true, true, false}; }
constexpr KeyChord alt(std::uint32_t key) { return KeyChord{key, false, false, true}; }
constexpr KeyChord plain(std::uint32_t key) { return KeyChord{key}; }

// Windows virtual keys.
constexpr KeyChord shift(std::uint32_t key) { return KeyChord{key, false, true, false}; }

constexpr std::uint32_t kTab = 0x09, kEscape = 0x1B, kPageUp = 0x21, kPageDown = 0x22;
constexpr std::uint32_t kHome = 0x24, kLeft = 0x25, kRight = 0x27, kDelete = 0x2E, kZero = 0x30;
constexpr std::uint32_t kNumpadZero = 0x60, kAdd = 0x6B, kSubtract = 0x6D;
constexpr std::uint32_t kF3 = 0x72, kF5 = 0x74, kF6 = 0x75, kF11 = 0x7A, kF12 = 0x7B;
constexpr std::uint32_t kPlus = 0xBB, kMinus = 0xBD;

// The keys of the browser's own window that a web view has no use for: they open, close or quit its windows and
// tabs, show its own pages, menus and task manager, or make its window full screen.
constexpr std::array kWindowKeys = {
    ctrl('W'), ctrl('N'), ctrl('T'), ctrl('U'), ctrl('O'), ctrl('H'), ctrl('J'), ctrl('L'), ctrl('D'),
    ctrl_shift(kDelete), ctrl_shift('N'), ctrl_shift('T'), ctrl_shift('W'), ctrl_shift('Q'), ctrl_shift('B'),
    ctrl_shift('O'), ctrl_shift('A'), ctrl_shift('M'), ctrl_shift(kTab),
    plain(kF6), plain(kF11), shift(kEscape), alt(kHome), alt('F'), alt('E'),
    ctrl(kTab), ctrl(kPageUp), ctrl(kPageDown),
};

constexpr std::array kViewKeys = {
    ctrl('P'), ctrl('S'), ctrl('F'), ctrl('R'),
    ctrl_shift('I'), ctrl_shift('J'), ctrl_shift('C'),
    plain(kF3), plain(kF5), plain(kF12),
    ctrl(kPlus), ctrl(kMinus), ctrl(kZero), ctrl(kAdd), ctrl(kSubtract), ctrl(kNumpadZero), ctrl_shift(kPlus),
    alt(kLeft), alt(kRight),
};

}  // namespace

bool is_browser_window_key(KeyChord chord) { return std::ranges::find(kWindowKeys, chord) != kWindowKeys.end(); }

bool is_browser_accelerator(KeyChord chord) {
  return is_browser_window_key(chord) || std::ranges::find(kViewKeys, chord) != kViewKeys.end();
}

namespace {
thread_local const KeyChord* raising_chord = nullptr;
}  // namespace

RaisingKey::RaisingKey(KeyChord chord) : previous_(raising_chord), chord_(chord) { raising_chord = &chord_; }
RaisingKey::~RaisingKey() { raising_chord = previous_; }

bool modifier_down(std::uint32_t virtual_key) {
  if (raising_chord == nullptr) return false;
  constexpr std::uint32_t kShift = 0x10, kControl = 0x11, kMenu = 0x12;
  switch (virtual_key) {
    case kShift: return raising_chord->shift;
    case kControl: return raising_chord->ctrl;
    case kMenu: return raising_chord->alt;
    default: return false;
  }
}

std::int32_t key_event_lparam(const PhysicalKeyStatus& status) {
  std::uint32_t value = std::min<std::uint32_t>(status.RepeatCount, 0xFFFF);
  value |= (status.ScanCode & 0xFF) << 16;
  if (status.IsExtendedKey) value |= 1u << 24;
  if (status.IsMenuKeyDown) value |= 1u << 29;
  if (status.WasKeyDown) value |= 1u << 30;
  if (status.IsKeyReleased) value |= 1u << 31;
  return static_cast<std::int32_t>(value);
}

}  // namespace nomvel::platform::webview2
