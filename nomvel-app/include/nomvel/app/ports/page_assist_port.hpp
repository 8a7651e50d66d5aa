#pragma once
// The page assistant's way to the pages of the browser: the desktop port's operations that address a page by its
// tab's identifier text and hand a small task to the page engine, and the store of a site's stylesheet. None of them
// waits for the page; each copies its arguments into a task that the engine runs on its UI thread, and a refusal is
// silent (nothing is posted).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/engine/page_engine.hpp"

namespace nomvel::app::page_assist {

// The highest pick number a page helper takes: sixteen digits, the first not 0.
inline constexpr std::uint64_t kMaxPickNumber = 9'999'999'999'999'999;

// A tab's identifier text: 26 Crockford base-32 characters, either case, naming a 128-bit value. A first character
// above "7" would name more than 128 bits, that is another tab than the one written: it is refused like any other
// malformed text.
std::optional<engine::EngineKey> decode_tab_id_text(std::string_view text);

// The query texts of the page helper.
std::string mark_focus_query(std::optional<std::uint8_t> mark, bool scroll);
std::string clear_marks_query();
std::string pick_clear_query(std::uint64_t pick);
// "Q1:mark:" and the quote as a JSON string: the page finds the quoted words, scrolls them into view and marks them.
std::string quote_mark_query(std::string_view quote);
inline constexpr std::string_view kPickCancelQuery = "Q1:pickcancel";

// The port's state is one shared reference to the engine the operations post to.
class PageAssistDesktopPort {
 public:
  explicit PageAssistDesktopPort(std::shared_ptr<engine::PageEngine> engine);

  // Shows the numbered mark as focused on the caller's page (none clears the focus), scrolled into view when
  // `scroll` holds.
  bool focus_page_mark(std::string_view tab, engine::PageToken page, std::optional<std::uint8_t> mark,
                       bool scroll) const;
  // Brings the quoted words of the page into view and marks them; nothing is posted for an empty quote.
  bool bring_quote_into_view(std::string_view tab, engine::PageToken page, std::string_view quote) const;
  // Removes every mark from the tab's current page.
  bool clear_page_marks(std::string_view tab) const;
  // Removes one pick; a number outside 1 to 9,999,999,999,999,999 posts nothing.
  bool clear_page_pick(std::string_view tab, std::uint64_t pick) const;
  // Ends the tab's pending pick, if any: its completion gets no result and the page is told with the pick's token.
  bool cancel_page_pick(std::string_view tab) const;
  // Stores the profile's stylesheet for the site (the site's enabled styles joined end to end; empty removes it).
  bool set_site_style(engine::EngineKey profile, std::string_view site, std::span<const std::byte> stylesheet) const;

 private:
  std::shared_ptr<engine::PageEngine> engine_;
};

}  // namespace nomvel::app::page_assist
