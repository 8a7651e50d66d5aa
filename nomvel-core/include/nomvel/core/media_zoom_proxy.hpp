#pragma once
// Small models the shell and the engine share: the playback state of each tab's most relevant audio or video
// element, the keyboard fallbacks that let the keypad and the shifted equals key zoom, the proxy setting with the
// browser switch built from it, and the back and forward menus of a tab's history.
//
// The media map and the history menus belong to one thread each; only the reply slot is shared between threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/base/one_shot.hpp"

namespace nomvel::core {

// ---------------------------------------------------------------------------------------------------------------
// Media state.

inline constexpr std::size_t kMaxMediaReportBytes = 4096;
inline constexpr double kMaxMediaDurationSeconds = 86400;
inline constexpr double kMaxMediaRate = 16;
inline constexpr std::size_t kMaxMediaTextChars = 200;

// What a tab's element shows, as the media controls need it. Compared whole to tell whether a report changed
// anything visible.
struct MediaPlayback {
  bool duration_known = false;
  double duration = 0;  // seconds; 0 when unknown
  std::string title;    // one line of at most 200 characters
  std::string artist;
  double position = 0;  // seconds, within the duration (86,400 when unknown)
  double rate = 0;      // 0 to 16
  bool playing = false;
  bool waiting = false;  // playing, but short of data
  bool ended = false;
  bool pip_possible = false;
  bool in_pip = false;
  std::string item_key;  // a hash of source, title and artist: 1 to 16 hexadecimal digits
  friend bool operator==(const MediaPlayback&, const MediaPlayback&) = default;
};

// One accepted report: the page's state key, and its media or none when the page has no candidate element.
struct MediaReport {
  std::string state_key;
  std::optional<MediaPlayback> media;
  friend bool operator==(const MediaReport&, const MediaReport&) = default;
};

// None when the report is refused: too long, not the report's JSON form, or a value out of its rule.
std::optional<MediaReport> read_media_report(std::string_view text);

// Runs of white space and control characters become one space, the ends are trimmed, and at most 200 characters
// remain.
std::string normalize_media_text(std::string_view text);

using MediaClock = std::chrono::steady_clock;

struct MediaState {
  std::string state_key;
  MediaPlayback playback;
  std::optional<std::string> acknowledged_item_key;
  MediaClock::time_point reported_at{};
  // Numbers the spells of playing one item, so the most recently started media can be told apart; 0 for none.
  std::uint64_t play_sequence = 0;
  // The person closed the player on this media; the next spell of playing clears it.
  bool dismissed = false;
};

// The media state of each tab, with the counter that numbers play sequences (it only grows).
class MediaStateMap {
 public:
  // Stores the report for the item (no media removes its state) and tells whether anything visible changed.
  bool update(ids::ItemId item, const MediaReport& report, MediaClock::time_point now);
  const MediaState* find(ids::ItemId item) const;
  // True when there was a state.
  bool remove(ids::ItemId item);
  // Takes the current item key as acknowledged; true when that changed the acknowledged key.
  bool acknowledge(ids::ItemId item);
  // Marks the item's state dismissed; true when that changed it.
  bool dismiss(ids::ItemId item);
  const std::unordered_map<ids::ItemId, MediaState>& states() const { return states_; }

 private:
  std::unordered_map<ids::ItemId, MediaState> states_;
  std::uint64_t last_sequence_ = 0;
};

// The position to show `elapsed_seconds` after the report: it advances at the reported rate only while playing and
// not waiting, and never past a known duration.
double media_position_now(const MediaState& state, double elapsed_seconds);

// ---------------------------------------------------------------------------------------------------------------
// Zoom keys.

inline constexpr std::uint16_t kVirtualKeyNumpadPlus = 107;
inline constexpr std::uint16_t kVirtualKeyNumpadMinus = 109;
inline constexpr std::uint16_t kVirtualKeyEquals = 187;
inline constexpr std::uint16_t kVirtualKeyMinus = 189;
inline constexpr std::string_view kZoomInCommand = "zoom.in";
inline constexpr std::string_view kZoomOutCommand = "zoom.out";

// One binding of the native keymap: a virtual key with its modifiers and the command it runs.
struct KeymapKeyEntry {
  std::uint16_t virtual_key = 0;
  bool control = false;
  bool shift = false;
  bool alt = false;
  std::string command;
  friend bool operator==(const KeymapKeyEntry&, const KeymapKeyEntry&) = default;
};

// The entry bound to exactly this key and these modifiers; failing that, with Control down and Alt up, the keypad
// plus and minus keys and Shift with the equals key reach the zoom commands bound to Control with the equals or
// minus key. Null when nothing matches.
const KeymapKeyEntry* lookup_zoom_key(std::span<const KeymapKeyEntry> entries, std::uint16_t virtual_key,
                                      bool control, bool shift, bool alt);

// ---------------------------------------------------------------------------------------------------------------
// Proxy settings.

struct ProxySetting {
  bool socks5 = false;  // otherwise http
  std::string host;     // lower case; an IPv6 address without brackets
  std::uint16_t port = 0;
  friend bool operator==(const ProxySetting&, const ProxySetting&) = default;
};

// The scheme is exactly "http" or "socks5"; the address is "host:port" as the proxy address setting takes it.
std::optional<ProxySetting> parse_proxy_address(std::string_view scheme, std::string_view address);
// "--proxy-server=socks5://[::1]:1080": the browser switch that routes every page through the proxy.
std::string proxy_server_switch(const ProxySetting& proxy);

// ---------------------------------------------------------------------------------------------------------------
// History menus.

inline constexpr std::size_t kHistoryMenuScan = 50;
inline constexpr std::size_t kHistoryMenuTitleChars = 200;

// One entry of a tab's navigation history as the engine reports it.
struct TabHistoryEntry {
  std::string title;
  std::string url;
};

struct HistoryMenuEntry {
  std::string title;
  std::string url;
  std::size_t index = 0;  // the history index to go to
  friend bool operator==(const HistoryMenuEntry&, const HistoryMenuEntry&) = default;
};

struct HistoryMenus {
  std::vector<HistoryMenuEntry> back;     // nearest first
  std::vector<HistoryMenuEntry> forward;  // nearest first
};

// At most 50 indexes are looked at on each side; only public web pages over http or https are shown.
HistoryMenus history_menus(std::span<const TabHistoryEntry> entries, std::size_t current);

// ---------------------------------------------------------------------------------------------------------------
// Reply slot: one 32-bit answer handed across threads to the one waiting receiver.

using ReplySlot = base::OneShotSlot<std::uint32_t>;

}  // namespace nomvel::core
