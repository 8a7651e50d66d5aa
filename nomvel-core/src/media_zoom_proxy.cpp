/*
 * Keeps the media state of each tab, and holds helpers for zoom keys, proxy settings and history
 * menus. A media report travels from JSON text through read_media_report, which checks and
 * normalizes it, into MediaStateMap::update, which stores it under the tab's item id. Later calls
 * look up, acknowledge, dismiss or remove that stored state, and media_position_now projects its
 * position forward. The zoom, proxy and history functions keep no state and work on their
 * arguments alone.
 */
#include "nomvel/core/media_zoom_proxy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "report_keys.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core {
namespace {

// The report as the page script writes it: single-letter keys to keep the text small.
struct MediaElementWire {
  std::string t;
  std::string a;
  std::optional<double> d;
  double p = 0;
  double r = 0;
  // The five flags are read as numbers so that flag() can tell 0 and 1 from any other value and
  // have the report refused.
  std::uint8_t s = 0;
  std::uint8_t w = 0;
  std::uint8_t e = 0;
  std::uint8_t q = 0;
  std::uint8_t i = 0;
  std::string n;
};

struct MediaReportWire {
  std::string k;
  std::optional<MediaElementWire> m;
};

NOMVEL_JSON_TYPE(MediaElementWire) {
  using detail::wire_key;
  static const auto& decl =
      json::record<MediaElementWire>("nomvel_core::media", "MediaElementWire",
                                     " The page's most relevant media element.")
          .field(wire_key("t"), &MediaElementWire::t, json::required, " Title of the media session.")
          .field(wire_key("a"), &MediaElementWire::a, json::required, " Artist of the media session.")
          .field(wire_key("d"), &MediaElementWire::d, json::required, " Duration in seconds.")
          .field(wire_key("p"), &MediaElementWire::p, json::required, " Position in seconds.")
          .field(wire_key("r"), &MediaElementWire::r, json::required, " Playback rate.")
          .field(wire_key("s"), &MediaElementWire::s, json::required, " Playing.")
          .field(wire_key("w"), &MediaElementWire::w, json::required, " Waiting for data.")
          .field(wire_key("e"), &MediaElementWire::e, json::required, " Ended.")
          .field(wire_key("q"), &MediaElementWire::q, json::required, " Picture-in-picture possible.")
          .field(wire_key("i"), &MediaElementWire::i, json::required, " In picture-in-picture.")
          .field(wire_key("n"), &MediaElementWire::n, json::required, " Item key.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(MediaReportWire) {
  using detail::wire_key;
  static const auto& decl =
      json::record<MediaReportWire>("nomvel_core::media", "MediaReportWire", " A tab's media report.")
          .field(wire_key("k"), &MediaReportWire::k, json::required, " State key.")
          .field(wire_key("m"), &MediaReportWire::m, json::required, " The element, or null.")
          .build();
  return decl;
}

// Gives no value for anything above 1 instead of reading it as true; read_media_report then drops
// the whole report.
std::optional<bool> flag(std::uint8_t value) {
  if (value > 1) return std::nullopt;
  return value == 1;
}

// The white space and control characters a title may not keep.
bool is_media_blank(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}


// The scheme is tested on its own because is_public_web_url also accepts about:blank, which gets
// no menu entry. The index is the place in the full history, so it stays right when neighbouring
// entries are left out.
std::optional<HistoryMenuEntry> history_menu_entry(const TabHistoryEntry& entry, std::size_t index) {
  const auto url = url::parse(entry.url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !is_public_web_url(*url)) return std::nullopt;
  return HistoryMenuEntry{std::string(utf8::first_chars(page_title_or_untitled(entry.title), kHistoryMenuTitleChars)),
                          std::string(url->href()), index};
}

}  // namespace

std::string normalize_media_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size() && chars < kMaxMediaTextChars) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    if (!c) break;  // the JSON reader only gives valid UTF-8; anything else ends the text
    if (is_media_blank(*c)) {
      gap = true;
      continue;
    }
    // Blanks are only noted when read; the space is written once a later character arrives.
    // Leading blanks therefore vanish and a run becomes one space: "  a \t b" gives "a b". That
    // space counts towards the limit like any other character.
    if (gap && !out.empty()) {
      out += ' ';
      if (++chars == kMaxMediaTextChars) break;
    }
    gap = false;
    // The original bytes are copied rather than encoded again, so a character is kept whole or not
    // at all.
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

std::optional<MediaReport> read_media_report(std::string_view text) {
  // Measured before parsing, so an oversized report costs no JSON work.
  if (text.size() > kMaxMediaReportBytes) return std::nullopt;
  auto wire = json::read<MediaReportWire>(text, json::persisted);
  if (!wire || !detail::is_report_key(wire->k)) return std::nullopt;
  MediaReport report{std::move(wire->k), std::nullopt};
  // A null element makes a valid report: it tells update() to forget what it holds for the tab.
  if (!wire->m) return report;

  const auto& m = *wire->m;
  const auto playing = flag(m.s), waiting = flag(m.w), ended = flag(m.e), pip_possible = flag(m.q),
             in_pip = flag(m.i);
  // One bad key, flag or non-finite number refuses the report as a whole, so no half-read state
  // reaches the map. A bad duration is milder and only makes the duration unknown.
  if (!detail::is_report_key(m.n) || !playing || !waiting || !ended || !pip_possible || !in_pip ||
      !std::isfinite(m.p) || !std::isfinite(m.r)) {
    return std::nullopt;
  }
  MediaPlayback media;
  // A null, zero, negative or NaN duration fails one of these tests, since comparisons with NaN
  // are false.
  media.duration_known = m.d && *m.d > 0 && *m.d <= kMaxMediaDurationSeconds;
  media.duration = media.duration_known ? *m.d : 0;
  // std::clamp would let NaN through, hence the finite check above. With a known duration of 100,
  // a position of 130 becomes 100.
  media.position = std::clamp(m.p, 0.0, media.duration_known ? media.duration : kMaxMediaDurationSeconds);
  media.rate = std::clamp(m.r, 0.0, kMaxMediaRate);
  media.title = normalize_media_text(m.t);
  media.artist = normalize_media_text(m.a);
  media.playing = *playing;
  media.waiting = *waiting;
  media.ended = *ended;
  media.pip_possible = *pip_possible;
  media.in_pip = *in_pip;
  media.item_key = m.n;
  report.media = std::move(media);
  return report;
}

// Returns whether the visible state changed. A report without media counts as a change only if
// there was an entry to erase.
bool MediaStateMap::update(ids::ItemId item, const MediaReport& report, MediaClock::time_point now) {
  if (!report.media) return states_.erase(item) > 0;
  const auto& u = *report.media;
  auto [it, created] = states_.try_emplace(item);
  auto& state = it->second;

  bool new_sequence = false;
  if (u.playing) {
    // A spell is unbroken playing of one item key. Starting after a pause, or switching the key
    // while playing, begins a new one: it takes the next sequence number, so 4 becomes 5, and
    // lifts an earlier dismissal.
    const bool same_spell = !created && state.playback.playing && state.playback.item_key == u.item_key;
    if (!same_spell) {
      // Stops at the largest value instead of wrapping to 0, which would make the newest spell
      // look like the oldest.
      if (last_sequence_ < std::numeric_limits<std::uint64_t>::max()) ++last_sequence_;
      state.play_sequence = last_sequence_;
      state.dismissed = false;
      new_sequence = true;
    }
  }
  // An acknowledgement belongs to one item key and lapses as soon as the tab reports another.
  if (state.acknowledged_item_key && *state.acknowledged_item_key != u.item_key) state.acknowledged_item_key.reset();

  // Has to be worked out before the assignments below overwrite the old playback. A new state key
  // alone does not count as a change, though it is stored, and the report time is refreshed either
  // way.
  const bool changed = created || new_sequence || state.playback != u;
  state.state_key = report.state_key;
  state.playback = u;
  state.reported_at = now;
  return changed;
}

// The pointer leads into the map's own entry, so it must not be used after that item is removed.
const MediaState* MediaStateMap::find(ids::ItemId item) const {
  const auto it = states_.find(item);
  return it == states_.end() ? nullptr : &it->second;
}

bool MediaStateMap::remove(ids::ItemId item) { return states_.erase(item) > 0; }

bool MediaStateMap::acknowledge(ids::ItemId item) {
  const auto it = states_.find(item);
  if (it == states_.end()) return false;
  auto& state = it->second;
  // An empty acknowledgement never equals a key, so the first call succeeds and a repeat for the
  // same key returns false.
  if (state.acknowledged_item_key == state.playback.item_key) return false;
  state.acknowledged_item_key = state.playback.item_key;
  return true;
}

bool MediaStateMap::dismiss(ids::ItemId item) {
  const auto it = states_.find(item);
  if (it == states_.end() || it->second.dismissed) return false;
  // Stays set until update() sees a new spell of playing; further reports of the same spell leave
  // it alone.
  it->second.dismissed = true;
  return true;
}

// From position 10 at rate 2, three seconds give 16, or 15 when the known duration is 15. While
// paused or waiting, the reported position stands.
double media_position_now(const MediaState& state, double elapsed_seconds) {
  const auto& p = state.playback;
  if (!std::isfinite(elapsed_seconds) || !p.playing || p.waiting) return p.position;
  const double position = p.position + elapsed_seconds * p.rate;
  return p.duration_known ? std::min(position, p.duration) : position;
}

const KeymapKeyEntry* lookup_zoom_key(std::span<const KeymapKeyEntry> entries, std::uint16_t virtual_key,
                                      bool control, bool shift, bool alt) {
  const auto find = [&](std::uint16_t key, bool c, bool s, bool a, std::optional<std::string_view> command) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const KeymapKeyEntry& e) {
      return e.virtual_key == key && e.control == c && e.shift == s && e.alt == a &&
             (!command || e.command == *command);
    });
    return it == entries.end() ? nullptr : &*it;
  };
  // An exact binding wins whatever its command, so a fallback never overrides a key the keymap
  // assigns.
  if (const auto* exact = find(virtual_key, control, shift, alt, std::nullopt)) return exact;
  if (!control || alt) return nullptr;
  // The fallbacks reach only a zoom command bound to Control alone with the main keyboard's key.
  const auto bound_to_control = [&](std::uint16_t key, std::string_view command) {
    return find(key, true, false, false, command);
  };
  if (virtual_key == kVirtualKeyNumpadPlus && !shift) return bound_to_control(kVirtualKeyEquals, kZoomInCommand);
  if (virtual_key == kVirtualKeyNumpadMinus && !shift) return bound_to_control(kVirtualKeyMinus, kZoomOutCommand);
  // Shift is accepted here because many keyboards type "+" as Shift with the "=" key.
  if (virtual_key == kVirtualKeyEquals && shift) return bound_to_control(kVirtualKeyEquals, kZoomInCommand);
  return nullptr;
}

std::optional<ProxySetting> parse_proxy_address(std::string_view scheme, std::string_view address) {
  if (scheme != "http" && scheme != "socks5") return std::nullopt;
  auto host_port = parse_proxy_host_port(address);
  if (!host_port) return std::nullopt;
  return ProxySetting{scheme == "socks5", std::move(host_port->host), host_port->port};
}

std::string proxy_server_switch(const ProxySetting& proxy) {
  std::string out = "--proxy-server=";
  out += proxy.socks5 ? "socks5" : "http";
  out += "://";
  const bool bracket = proxy.host.find(':') != std::string::npos;
  if (bracket) out += '[';
  out += proxy.host;
  if (bracket) out += ']';
  out += ':';
  out += std::to_string(proxy.port);
  return out;
}

// Both lists run from the nearest entry outwards: with current 5, back looks at 4, 3, 2 and so on,
// forward at 6, 7 and on.
HistoryMenus history_menus(std::span<const TabHistoryEntry> entries, std::size_t current) {
  HistoryMenus menus;
  if (current >= entries.size()) return menus;
  // The bound counts entries looked at, not entries added, so skipped ones use it up too. Stopping
  // at current keeps the unsigned index from passing below 0.
  for (std::size_t looked = 0; looked < kHistoryMenuScan && looked < current; ++looked) {
    const std::size_t index = current - 1 - looked;
    if (auto entry = history_menu_entry(entries[index], index)) menus.back.push_back(std::move(*entry));
  }
  for (std::size_t index = current + 1; index < entries.size() && index - current <= kHistoryMenuScan; ++index) {
    if (auto entry = history_menu_entry(entries[index], index)) menus.forward.push_back(std::move(*entry));
  }
  return menus;
}

}  // namespace nomvel::core
