#pragma once
// The approved site styles of each profile: a cache in front of the profile's style store, the room rule, the
// approval of a proposed style, switching and removing styles, and handing a site's joined stylesheet to the
// site's open pages. A change reads, changes and saves the profile's whole list; the changes of one profile run one
// after the other, so that two at the same moment (an approval in the panel and a toggle in Settings) both survive.
// A refused save leaves the cache, the store and the pages as they were.
//
// Every operation may wait on the store: callers run them on blocking threads, never on an event loop.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "nomvel/page_assist/css.hpp"

namespace nomvel::page_assist {

// The most a site's joined stylesheet may hold in the engine: a larger one never reaches a page.
inline constexpr std::size_t kMaxSiteStylesheetBytes = 16'384;
// Proposals waiting for the person's decision that the host keeps at once; the oldest goes first.
inline constexpr std::size_t kMaxPendingStyleProposals = 64;

// One applied style of a profile, with the site it belongs to.
struct StoredPageStyle {
  std::string site;
  ipc::page_assist::PageStyleV1 style;
  friend bool operator==(const StoredPageStyle&, const StoredPageStyle&) = default;
};

// The store of each profile's styles, read and written whole.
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
// The page port as the styles use it.
class PageStylePages {
 public:
  virtual ~PageStylePages() = default;
  // None for a text that names no open tab.
  virtual std::optional<PageStyleTab> tab(std::string_view tab) = 0;
  // Hands every open page of the site in the profile its new stylesheet (empty: none).
  virtual void apply_site_styles(std::string_view profile, std::string_view site, std::string stylesheet) = 0;
};

enum class PageStyleChange : std::uint8_t { Enable, Disable, Remove };

// Milliseconds since the host's clock started.
using PageStyleClock = std::function<std::uint64_t()>;

// How an approval ended: `Applied` with the stored style's id, or `Full`.
struct StyleApproval {
  ipc::page_assist::PageStyleStateV1 state = ipc::page_assist::PageStyleStateV1::Full;
  std::optional<std::string> id;
  friend bool operator==(const StyleApproval&, const StyleApproval&) = default;
};

class PageStyleHost {
 public:
  PageStyleHost(std::shared_ptr<PageStyleStore> store, std::shared_ptr<PageStylePages> pages, PageStyleClock clock);

  // A copy of the profile's list, loaded from the store on its first use. Two first uses load it once: the later
  // one waits for the first one's result. A use from within that load (the store calling back) gets nothing.
  std::vector<StoredPageStyle> cached_site_styles(std::string_view profile);
  // Whether the site has room for a new style of `bytes` bytes (disabled styles count too).
  bool site_style_room(std::string_view profile, std::string_view site, std::size_t bytes);

  // The stored styles of the tab's site, in stored order; `site` null and no styles for a tab that cannot be resolved.
  ipc::page_assist::PageStylesV1 styles_of_site(std::string_view tab);
  // The change to the tab's site's style, then the tab's styles.
  ipc::page_assist::PageStylesV1 change_tab_style(std::string_view tab, std::string_view style, PageStyleChange change);
  // Every site's styles of the profile, sites in byte order of their names.
  ipc::page_assist::PageStylesAllV1 all_site_styles(std::string_view profile);
  // Changes the style whose identifier and site equal `style` and `site` byte for byte; nothing when there is none,
  // when switching it on would take the site's joined sheet past what the engine takes, or when the store refuses.
  void change_site_style(std::string_view profile, std::string_view site, std::string_view style,
                         PageStyleChange change);
  // Stores the approved sheet as the site's last style, switched on, and restyles the site's pages: `Full`, with
  // nothing stored, when the site has no room, when its joined sheet would be too large for the engine, or when the
  // store refuses the list.
  StyleApproval approve_site_style(std::string_view profile, std::string_view site, std::string_view summary,
                                   std::string_view css);

 private:
  struct Profile {
    std::optional<std::vector<StoredPageStyle>> styles;
    bool loading = false;
    std::thread::id loader;
    std::shared_ptr<std::mutex> changes = std::make_shared<std::mutex>();
  };
  // None only for a use from within the profile's own load.
  std::optional<std::vector<StoredPageStyle>> loaded_styles(std::string_view profile);
  std::shared_ptr<std::mutex> profile_changes(std::string_view profile);
  std::string new_style_id(const std::vector<StoredPageStyle>& styles);
  void saved(std::string_view profile, std::string_view site, std::vector<StoredPageStyle> styles);

  std::shared_ptr<PageStyleStore> store_;
  std::shared_ptr<PageStylePages> pages_;
  PageStyleClock clock_;
  std::mutex mutex_;  // the profiles, the id counter
  std::condition_variable loaded_;
  std::map<std::string, Profile, std::less<>> profiles_;
  std::uint64_t style_counter_ = 0;
};

// The sheets of the site's enabled styles joined in list order, nothing between them.
std::string site_stylesheet(const std::vector<StoredPageStyle>& styles, std::string_view site);
// Whether a new sheet of `bytes` bytes fits beside the site's styles (compared as exact texts) under the room rule.
bool site_style_room(const std::vector<StoredPageStyle>& styles, std::string_view site, std::size_t bytes);

// The Settings view of a profile's list: sites grouped in first-appearance order, each site's styles in list order,
// sheets left out, then the sites put in byte order.
ipc::page_assist::PageStylesAllV1 all_site_styles_view(std::string profile, const std::vector<StoredPageStyle>& styles);

// Why a stored style was left out.
enum class StoredStyleRefusal : std::uint8_t { Unreadable, Refused };
// A stored style of `site` as its sheet stands now: the sheet checked again and kept in its cleaned form.
std::expected<StoredPageStyle, StoredStyleRefusal> checked_page_style(std::string site,
                                                                      ipc::page_assist::PageStyleV1 style,
                                                                      SiteStylesheetValidator validate);
// One stored style object as the store reads it back, checked as above.
std::expected<StoredPageStyle, StoredStyleRefusal> read_page_style(std::string site, std::string_view object,
                                                                   SiteStylesheetValidator validate);

// A proposed style waiting for the person's Apply, as its reply made it.
struct PendingStyleProposal {
  std::string profile;
  std::string site;
  std::string summary;
  std::string css;  // passed the stylesheet rules
  std::uint16_t rules = 0;
};

// The proposals waiting for a decision, by the conversation, reply and block that show them. Taking one removes it,
// so a second decision on the same block finds nothing. Not synchronised: its owner keeps it under its own lock.
class PendingStyleProposals {
 public:
  void hold(std::string conversation, std::uint32_t reply, std::uint16_t block, PendingStyleProposal proposal);
  std::optional<PendingStyleProposal> take(std::string_view conversation, std::uint32_t reply, std::uint16_t block);
  // Drops every proposal of the conversation.
  void forget(std::string_view conversation);

 private:
  struct Held {
    std::string conversation;
    std::uint32_t reply = 0;
    std::uint16_t block = 0;
    PendingStyleProposal proposal;
  };
  std::vector<Held> held_;  // oldest first
};

// The style block's proposal after the person's decision: Declined without id, else what the approval gave.
ipc::page_assist::PageStyleProposalV1 settle_style_proposal(PageStyleHost& host, const PendingStyleProposal& proposal,
                                                            ipc::page_assist::PageAssistDecisionV1 decision);

}  // namespace nomvel::page_assist
