#pragma once
// The six commands over the approved page styles of each profile, as the style menu of a browser window and the
// Settings manager read and change them: each runs the page assistant's site styles on the blocking pool.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <cstddef>
#include <string_view>

#include "nomvel/desktop/command_future.hpp"
#include "nomvel/page_assist/styles/site_styles.hpp"

namespace nomvel::desktop {

// A site named by the Settings manager is at most this long; otherwise it is compared unchecked.
inline constexpr std::size_t kMaxPageStyleSiteBytes = 253;

// The styles themselves are the page assistant's: these commands only read their arguments and call them.
using ::nomvel::page_assist::PageStyleChange;
using ::nomvel::page_assist::PageStyleHost;
using ::nomvel::page_assist::PageStylePages;
using ::nomvel::page_assist::PageStyleStore;
using ::nomvel::page_assist::PageStyleTab;
using ::nomvel::page_assist::site_stylesheet;
using ::nomvel::page_assist::StoredPageStyle;

// The body of a page style command, or none.
AsyncCommandBody page_style_body(std::string_view name);

}  // namespace nomvel::desktop
