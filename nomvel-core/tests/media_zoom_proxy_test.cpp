/*
 * Exercises the media, zoom-key, proxy, history-menu and reply-slot code of media_zoom_proxy.hpp
 * through its public calls. Element and report write JSON text for the reader tests, while playing
 * and paused build reports that are already read, so the MediaStateMap tests do not depend on the
 * JSON reader. The map tests are sequences: an expectation rests on the updates before it, because
 * spell numbers, acknowledgements and dismissals build up in the map. The last test races
 * deliveries into one ReplySlot and needs a fresh slot and zeroed counters for each round.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/core/media_zoom_proxy.hpp"
#include "racing_rounds.hpp"

namespace media_zoom_proxy_test {

using namespace nomvel::core;

// The element's members as JSON value texts; tests change one or two.
struct Element {
  // Quotes are part of the value, so a test can put null, true or a quoted number here to send the
  // wrong JSON type.
  std::string t = "\"Song\"";
  std::string a = "\"Band\"";
  std::string d = "180";
  std::string p = "10";
  std::string r = "1";
  std::string s = "1";
  std::string w = "0";
  std::string e = "0";
  std::string q = "1";
  std::string i = "0";
  std::string n = "\"abc123\"";

  std::string json() const {
    // Values are pasted in without escaping and all eleven members are written, so a test can
    // spoil a value but cannot drop a member.
    return "{\"t\":" + t + ",\"a\":" + a + ",\"d\":" + d + ",\"p\":" + p + ",\"r\":" + r + ",\"s\":" + s +
           ",\"w\":" + w + ",\"e\":" + e + ",\"q\":" + q + ",\"i\":" + i + ",\"n\":" + n + "}";
  }
};

// The key is a JSON value text as well: without its own quotes the result would be malformed.
std::string report(const Element& m, std::string_view k = "\"5f3a\"") {
  return "{\"k\":" + std::string(k) + ",\"m\":" + m.json() + "}";
}

// Title and artist keep their defaults and the state key is fixed, so two calls with the same
// arguments give equal reports. The map tests need that to show an update that changes nothing.
MediaReport playing(std::string item_key, double position = 10) {
  MediaPlayback p;
  p.duration_known = true;
  p.duration = 180;
  p.position = position;
  p.rate = 1;
  p.playing = true;
  p.item_key = std::move(item_key);
  return {"k1", p};
}

// Built from playing so that the two differ in one flag, and a reaction of the map to the switch
// can come from nothing else.
MediaReport paused(std::string item_key) {
  auto r = playing(std::move(item_key));
  r.media->playing = false;
  return r;
}

TEST(MediaReport, ReadsAFullReport) {
  // Sixteen hex digits is the longest key accepted, as Refusals shows with seventeen, and the
  // letters keep their case.
  const auto r = read_media_report(report(Element{}, "\"ABCdef0123456789\""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state_key, "ABCdef0123456789");
  ASSERT_TRUE(r->media);
  // Fields not set here stay at the MediaPlayback defaults, and the comparison expects the reader
  // to leave them there too.
  MediaPlayback expected;
  expected.duration_known = true;
  expected.duration = 180;
  expected.title = "Song";
  expected.artist = "Band";
  expected.position = 10;
  expected.rate = 1;
  expected.playing = true;
  expected.pip_possible = true;
  expected.item_key = "abc123";
  EXPECT_EQ(*r->media, expected);

  // A null medium is a valid report, not a refusal: the outer optional is filled and the inner one
  // is empty. White space around the object is accepted.
  const auto none = read_media_report(" {\"k\":\"0\",\"m\":null} ");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->media, std::nullopt);
}

TEST(MediaReport, DurationPositionAndRateAreHeld) {
  struct Case {
    std::string d, p, r;
    bool known;
    double duration, position, rate;
  };
  // Out-of-range numbers are held, not refused. A duration that is null, not above 0 or over 86400
  // counts as unknown and is stored as 0. The position is held between 0 and the known duration,
  // or 86400 without one: with duration 90000, position 100000 becomes 86400. The rate is held
  // between 0 and 16, so 20 gives 16 and -1 gives 0.
  const Case cases[] = {
      {"90000", "100000", "1", false, 0, 86400, 1},
      {"86400", "90000", "1", true, 86400, 86400, 1},
      {"null", "5", "1", false, 0, 5, 1},
      {"0", "5", "1", false, 0, 5, 1},
      {"-4", "5", "1", false, 0, 5, 1},
      {"180", "500", "20", true, 180, 180, 16},
      {"180", "-3", "-1", true, 180, 0, 0},
      {"12.5", "2.25", "0.5", true, 12.5, 2.25, 0.5},
  };
  for (const auto& c : cases) {
    Element m;
    m.d = c.d;
    m.p = c.p;
    m.r = c.r;
    const auto r = read_media_report(report(m));
    ASSERT_TRUE(r && r->media) << c.d;
    EXPECT_EQ(r->media->duration_known, c.known) << c.d;
    EXPECT_EQ(r->media->duration, c.duration) << c.d;
    EXPECT_EQ(r->media->position, c.position) << c.d << " " << c.p;
    EXPECT_EQ(r->media->rate, c.rate) << c.r;
  }
}

TEST(MediaReport, Refusals) {
  // The last text is a valid report followed by spaces, which are otherwise allowed; its 4,114
  // bytes are what gets it refused.
  std::vector<std::string> texts = {
      "", "null", "[]", "{\"k\":\"1\"", "{\"m\":null}", "{\"k\":1,\"m\":null}",
      report(Element{}, "\"12345678901234567\""), report(Element{}, "\"\""), report(Element{}, "\"xyz\""),
      "{\"k\":\"1\",\"m\":null,\"x\":1}",
      std::string("{\"k\":\"1\",\"m\":null}") + std::string(4096, ' '),
  };
  // Starts from an Element that is accepted as it stands, so the one change is the reason for the
  // refusal.
  const auto with = [&](auto change) {
    Element m;
    change(m);
    texts.push_back(report(m));
  };
  // The flags take the numbers 0 and 1; another number, a fraction or a JSON boolean refuses the
  // whole report.
  with([](Element& m) { m.s = "2"; });
  with([](Element& m) { m.w = "-1"; });
  with([](Element& m) { m.e = "0.5"; });
  with([](Element& m) { m.q = "true"; });
  with([](Element& m) { m.n = "\"12345678901234567\""; });
  with([](Element& m) { m.n = "\"\""; });
  with([](Element& m) { m.n = "\"g1\""; });
  with([](Element& m) { m.p = "null"; });
  // 1e999 does not fit in a double and refuses the report, whereas a position that is merely too
  // large is held.
  with([](Element& m) { m.p = "1e999"; });
  with([](Element& m) { m.r = "-1e999"; });
  with([](Element& m) { m.t = "null"; });
  with([](Element& m) { m.d = "\"180\""; });
  for (const auto& text : texts) EXPECT_EQ(read_media_report(text), std::nullopt) << text.substr(0, 200);
}

TEST(MediaReport, TitlesBecomeOneShortLine) {
  // 25 units of 12 characters once normalised: "héllo wörld ".
  Element m;
  m.t = "\"\\t\\u3000";
  // The carriage return, line feed and U+2028 collapse into one space, and the no-break space
  // becomes a plain one.
  for (int i = 0; i < 25; ++i) m.t += "h\\u00e9llo\\r\\n\\u2028w\\u00f6rld\\u00a0";
  m.t += "\"";
  const auto r = read_media_report(report(m));
  ASSERT_TRUE(r && r->media);
  std::string expected;
  // Sixteen units of 12 characters make 192, and the 8 of "héllo wö" bring the title to 200. The
  // limit counts characters, not bytes: this text is 234 bytes long.
  for (int i = 0; i < 16; ++i) expected += "h\xC3\xA9llo w\xC3\xB6rld ";
  expected += "h\xC3\xA9llo w\xC3\xB6";
  EXPECT_EQ(r->media->title, expected);

  // The second text needs its explicit length of 8, since a plain literal would end at the leading
  // NUL. The "b" is written as \x62, or split off in the third text, because it would otherwise be
  // read as part of the hex escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {"  a  b  ", "a b"},
      {std::string("\0a\xC2\x85\x62\xE3\x80\x80", 8), "a b"},
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},  // a zero-width space is not white space here
      {"\xE2\x80\xAF\xE2\x81\x9F", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(normalize_media_text(text), want);
}

TEST(MediaStateMap, PlaySequencesAndChanges) {
  MediaStateMap map;
  const auto tab = nomvel::core::ids::ItemId::generate();
  const auto other = nomvel::core::ids::ItemId::generate();
  // Not the zero time, so a reported_at that was never set cannot pass for t0.
  const auto t0 = MediaClock::time_point{} + std::chrono::seconds(5);

  EXPECT_TRUE(map.update(tab, playing("aa"), t0));
  ASSERT_TRUE(map.find(tab));
  EXPECT_EQ(map.find(tab)->play_sequence, 1u);
  EXPECT_EQ(map.find(tab)->reported_at, t0);

  EXPECT_FALSE(map.update(tab, playing("aa"), t0 + std::chrono::seconds(1)));  // nothing visible changed
  // False from update does not mean that the report was dropped: its time is stored all the same.
  EXPECT_EQ(map.find(tab)->reported_at, t0 + std::chrono::seconds(1));
  EXPECT_TRUE(map.update(tab, playing("aa", 11), t0));  // the position moved; same spell of playing
  EXPECT_EQ(map.find(tab)->play_sequence, 1u);

  EXPECT_TRUE(map.update(other, playing("bb"), t0));
  // The counter belongs to the map, not to the tab, so the first spell of a second tab gets 2.
  EXPECT_EQ(map.find(other)->play_sequence, 2u);

  // Pausing is a visible change but takes no number, which is why resuming gets 3.
  EXPECT_TRUE(map.update(tab, paused("aa"), t0));
  EXPECT_TRUE(map.update(tab, playing("aa"), t0));  // resuming starts a new spell
  EXPECT_EQ(map.find(tab)->play_sequence, 3u);
  EXPECT_TRUE(map.update(tab, playing("cc"), t0));  // another item
  EXPECT_EQ(map.find(tab)->play_sequence, 4u);

  // A report without media removes the tab's entry; a second one finds nothing to remove and
  // answers false.
  EXPECT_TRUE(map.update(tab, MediaReport{"k2", std::nullopt}, t0));
  EXPECT_EQ(map.find(tab), nullptr);
  EXPECT_FALSE(map.update(tab, MediaReport{"k2", std::nullopt}, t0));
  EXPECT_TRUE(map.remove(other));
  EXPECT_FALSE(map.remove(other));
}

TEST(MediaStateMap, AcknowledgementFollowsTheItem) {
  MediaStateMap map;
  const auto tab = nomvel::core::ids::ItemId::generate();
  EXPECT_FALSE(map.acknowledge(tab));
  map.update(tab, paused("aa"), {});
  EXPECT_TRUE(map.acknowledge(tab));
  EXPECT_EQ(map.find(tab)->acknowledged_item_key, "aa");
  EXPECT_FALSE(map.acknowledge(tab));
  // Resuming the same item keeps the acknowledgement, although it would end a dismissal. A new
  // item key clears it, so acknowledge can succeed again.
  map.update(tab, playing("aa"), {});
  EXPECT_EQ(map.find(tab)->acknowledged_item_key, "aa");
  map.update(tab, playing("bb"), {});
  EXPECT_EQ(map.find(tab)->acknowledged_item_key, std::nullopt);
  EXPECT_TRUE(map.acknowledge(tab));
}

// A dismissal holds through further reports of the same spell and ends when the media starts playing again.
TEST(MediaStateMap, DismissalLastsUntilTheNextSpellOfPlaying) {
  MediaStateMap map;
  const auto tab = nomvel::core::ids::ItemId::generate();
  EXPECT_FALSE(map.dismiss(tab));
  map.update(tab, playing("aa"), {});
  EXPECT_TRUE(map.dismiss(tab));
  EXPECT_FALSE(map.dismiss(tab));
  map.update(tab, playing("aa", 11), {});
  EXPECT_TRUE(map.find(tab)->dismissed);
  map.update(tab, paused("aa"), {});
  EXPECT_TRUE(map.find(tab)->dismissed);
  map.update(tab, playing("aa"), {});
  EXPECT_FALSE(map.find(tab)->dismissed);
  EXPECT_EQ(map.states().size(), 1u);
}

TEST(MediaPosition, AdvancesOnlyWhilePlaying) {
  MediaState s;
  s.playback.position = 10;
  s.playback.rate = 2;
  s.playback.playing = true;
  // 10 + 3 * 2 = 16, with no cap while the duration is unknown; with a duration of 12 the same sum
  // is held to 12.
  EXPECT_EQ(media_position_now(s, 3), 16);
  s.playback.duration_known = true;
  s.playback.duration = 12;
  EXPECT_EQ(media_position_now(s, 3), 12);
  EXPECT_EQ(media_position_now(s, std::numeric_limits<double>::quiet_NaN()), 10);
  // Infinite elapsed time falls back to the reported position instead of running to the cap of 12.
  EXPECT_EQ(media_position_now(s, std::numeric_limits<double>::infinity()), 10);
  s.playback.waiting = true;
  EXPECT_EQ(media_position_now(s, 3), 10);
  s.playback.waiting = false;
  s.playback.playing = false;
  EXPECT_EQ(media_position_now(s, 3), 10);
}

TEST(ZoomKeys, ExactBindingsThenKeypadFallbacks) {
  const std::vector<KeymapKeyEntry> keymap = {
      {48, true, false, false, "zoom.reset"},
      {187, true, false, false, "zoom.in"},
      {189, true, false, false, "zoom.out"},
      {109, true, true, false, "tabs.custom"},
  };
  struct Case {
    std::uint16_t key;
    bool control, shift, alt;
    const char* command;  // null: nothing
  };
  // Key 107 has no entry of its own and borrows "zoom.in" from 187, with Control alone. Key 109
  // borrows "zoom.out" from 189 the same way, but with Shift its own entry wins. Shift is forgiven
  // for 187, not for 189 or 48.
  const Case cases[] = {
      {107, true, false, false, "zoom.in"},     {107, true, false, true, nullptr},
      {107, false, false, false, nullptr},      {107, true, true, false, nullptr},
      {109, true, false, false, "zoom.out"},    {109, true, true, false, "tabs.custom"},
      {187, true, true, false, "zoom.in"},      {187, true, true, true, nullptr},
      {187, true, false, false, "zoom.in"},     {189, true, true, false, nullptr},
      {48, true, false, false, "zoom.reset"},   {48, true, true, false, nullptr},
  };
  for (const auto& c : cases) {
    const auto* found = lookup_zoom_key(keymap, c.key, c.control, c.shift, c.alt);
    if (c.command == nullptr) {
      EXPECT_EQ(found, nullptr) << c.key << c.control << c.shift << c.alt;
    } else {
      ASSERT_NE(found, nullptr) << c.key << c.control << c.shift << c.alt;
      EXPECT_EQ(found->command, c.command);
    }
  }
  // The fallback goes to "zoom.in" only where it is bound to Control with the equals key.
  const std::vector<KeymapKeyEntry> rebound = {{187, true, false, false, "tabs.next"},
                                               {187, true, false, true, "zoom.in"}};
  // Control with 187 now means "tabs.next" and "zoom.in" also needs Alt, so 107 gets nothing; it
  // does not take over whatever 187 is bound to.
  EXPECT_EQ(lookup_zoom_key(rebound, 107, true, false, false), nullptr);
  const std::vector<KeymapKeyEntry> keypad = {{107, true, false, false, "tabs.next"}, keymap[1]};
  EXPECT_EQ(lookup_zoom_key(keypad, 107, true, false, false)->command, "tabs.next");
}

TEST(Proxy, SettingAndSwitch) {
  const std::tuple<const char*, const char*, const char*> accepted[] = {
      {"socks5", "[::1]:1080", "--proxy-server=socks5://[::1]:1080"},
      {"http", "Proxy.Example.com:3128", "--proxy-server=http://proxy.example.com:3128"},
      {"http", "10.0.0.2:80", "--proxy-server=http://10.0.0.2:80"},
  };
  for (const auto& [scheme, address, expected] : accepted) {
    const auto proxy = parse_proxy_address(scheme, address);
    ASSERT_TRUE(proxy) << address;
    EXPECT_EQ(proxy_server_switch(*proxy), expected);
  }
  // The brackets belong to the text: the setting holds the bare address, and proxy_server_switch
  // puts them back.
  EXPECT_EQ(parse_proxy_address("socks5", "[::1]:1080"), (ProxySetting{true, "::1", 1080}));
  // Scheme names must match exactly, so "HTTP" is refused, while capitals in a host are lowered.
  // An address without a port is refused.
  for (const auto& [scheme, address] : std::initializer_list<std::pair<const char*, const char*>>{
           {"socks", "a.com:1"}, {"https", "a.com:1"}, {"HTTP", "a.com:1"}, {"system", "a.com:1"},
           {"http", "a.com"}, {"http", ""}}) {
    EXPECT_EQ(parse_proxy_address(scheme, address), std::nullopt) << scheme << " " << address;
  }
}

// The number in the title and URL equals the index, so a menu entry shows which history entry it
// came from.
std::vector<TabHistoryEntry> history(std::size_t count) {
  std::vector<TabHistoryEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"Page " + std::to_string(i), "https://example.com/" + std::to_string(i)});
  }
  return out;
}

TEST(HistoryMenus, BackLooksAtFiftyEntriesNearestFirst) {
  auto entries = history(121);
  entries[119].url = "http://nomvel-app.localhost/settings";
  entries[100].url = "file:///etc/passwd";
  entries[90].url = "about:blank";
  const auto menus = history_menus(entries, 120);
  EXPECT_TRUE(menus.forward.empty());
  // The window is entries 119 down to 70. The three URLs changed above are left out but still use
  // up their places, so 47 remain and the last is 70, not 67.
  ASSERT_EQ(menus.back.size(), 47u);
  EXPECT_EQ(menus.back.front(), (HistoryMenuEntry{"Page 118", "https://example.com/118", 118}));
  EXPECT_EQ(menus.back.back().index, 70u);
}

TEST(HistoryMenus, ForwardEntriesTitlesAndBounds) {
  std::vector<TabHistoryEntry> entries = {
      {"Start", "https://example.com/"},
      {"", "HTTPS://Example.COM"},
      {std::string(300, 'x'), "https://example.org/a"},
      {"Local", "https://user:pw@example.net/"},
  };
  const auto menus = history_menus(entries, 0);
  EXPECT_TRUE(menus.back.empty());
  // The empty title becomes "Untitled", the long one is cut to 200 characters, and the URL with
  // credentials is left out.
  const std::vector<HistoryMenuEntry> forward = {{"Untitled", "https://example.com/", 1},
                                                 {std::string(200, 'x'), "https://example.org/a", 2}};
  EXPECT_EQ(menus.forward, forward);

  // Index 4 is one past the last entry and gives two empty menus.
  const auto end = history_menus(entries, 4);
  EXPECT_TRUE(end.back.empty() && end.forward.empty());
  const auto far = history(60);
  EXPECT_EQ(history_menus(far, 0).forward.size(), 50u);
  EXPECT_EQ(history_menus(far, 0).forward.back().index, 50u);
}

TEST(ReplySlot, DeliversOnceOutsideItsLock) {
  int calls = 0;
  std::uint32_t got = 0;
  // The receiver is built before the slot exists, so it reaches the slot through this pointer,
  // which must be set before the first delivery.
  ReplySlot* self = nullptr;
  ReplySlot slot([&](std::uint32_t v) {
    ++calls;
    got = v;
    // Called after the lock is released: touching the slot again must not deadlock.
    EXPECT_FALSE(self->waiting());
    // The slot already counts as answered while its receiver runs, so a nested delivery is refused
    // and `got` stays 7.
    EXPECT_FALSE(self->deliver(9));
  });
  self = &slot;
  EXPECT_TRUE(slot.waiting());
  EXPECT_TRUE(slot.deliver(7));
  EXPECT_FALSE(slot.deliver(8));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, 7u);
}

TEST(ReplySlot, RacingDeliveriesReachTheReceiverOnce) {
  std::atomic<int> calls = 0;
  std::atomic<int> wins = 0;
  // A slot delivers once, so each set-up replaces it with a new one.
  std::optional<ReplySlot> slot;
  racing_rounds::race_rounds(
      50, 8,
      [&] {
        calls = 0;
        wins = 0;
        slot.emplace([&](std::uint32_t) { ++calls; });
      },
      [&](int t) { wins += slot->deliver(static_cast<std::uint32_t>(t)) ? 1 : 0; },
      [&] {
        // `calls` counts runs of the receiver and `wins` counts deliveries that returned true; one
        // of each means that no losing thread was told it had delivered.
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(wins.load(), 1);
      });
}

}  // namespace
