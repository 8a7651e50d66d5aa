#pragma once
// The approved page styles of each profile, as the style menu of a browser window and the Settings manager read and
// change them: a cache in front of the desktop's style store, and the six commands over it. A change reads, changes
// and saves the profile's whole list; changes of one profile run one after the other so that two of them at the same
// moment (two windows, or a window and Settings) both survive. A refused save leaves the cache, the store and the
// pages as they were.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/command_future.hpp"
#include "nomvel/ipc/page_styles.hpp"

namespace nomvel::desktop {

// A site named by the Settings manager is at most this long; otherwise it is compared unchecked.
inline constexpr std::size_t kMaxPageStyleSiteBytes = 253;

// One row of a profile's stored styles.
struct StoredPageStyle {
  std::string site;
  ipc::page_assist::PageStyleV1 style;
  friend bool operator==(const StoredPageStyle&, const StoredPageStyle&) = default;
};

// The desktop's store of each profile's styles, read and written whole. Called on the blocking pool.
class PageStyleStore {
 public:
  virtual ~PageStyleStore() = default;
  virtual std::vector<StoredPageStyle> load(std::string_view profile) = 0;
  // False when the list was not stored.
  virtual bool save(std::string_view profile, const std::vector<StoredPageStyle>& styles) = 0;
};

// What the page port knows of the page in a tab: its profile and its site key (none when the page has none).
struct PageStyleTab {
  std::string profile;
  std::optional<std::string> site;
};
// The page port as the styles use it. Called on the blocking pool.
class PageStylePages {
 public:
  virtual ~PageStylePages() = default;
  // None for a text that names no open tab.
  virtual std::optional<PageStyleTab> tab(std::string_view tab) = 0;
  // Hands every open page of the site in the profile its new stylesheet (empty: none).
  virtual void apply_site_styles(std::string_view profile, std::string_view site, std::string stylesheet) = 0;
};

enum class PageStyleChange : std::uint8_t { Enable, Disable, Remove };

class PageStyleHost {
 public:
  PageStyleHost(std::shared_ptr<PageStyleStore> store, std::shared_ptr<PageStylePages> pages);

  // The stored styles of the tab's site, in stored order; `site` null and no styles for a tab that cannot be resolved.
  ipc::page_assist::PageStylesV1 styles_of_site(std::string_view tab);
  // The change to the tab's site's style, then the tab's styles.
  ipc::page_assist::PageStylesV1 change_tab_style(std::string_view tab, std::string_view style,
                                                  PageStyleChange change);
  // Every site's styles of the profile, sites in name order.
  ipc::page_assist::PageStylesAllV1 all_site_styles(std::string_view profile);
  // Changes the style whose identifier and site equal `style` and `site` byte for byte; nothing when there is none
  // or the store refuses the new list.
  void change_site_style(std::string_view profile, std::string_view site, std::string_view style,
                         PageStyleChange change);

 private:
  std::vector<StoredPageStyle> cached_site_styles(std::string_view profile);
  std::shared_ptr<std::mutex> profile_changes(std::string_view profile);

  std::shared_ptr<PageStyleStore> store_;
  std::shared_ptr<PageStylePages> pages_;
  std::mutex mutex_;  // the cache and the per-profile locks
  std::map<std::string, std::vector<StoredPageStyle>, std::less<>> cache_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> changes_;
};

// The stylesheets of the site's enabled rows concatenated in list order, nothing between them.
std::string site_stylesheet(const std::vector<StoredPageStyle>& styles, std::string_view site);

// The body of a page style command, or none.
AsyncCommandBody page_style_body(std::string_view name);

}  // namespace nomvel::desktop
