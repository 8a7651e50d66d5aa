#pragma once
// The ten ports through which the page-assist host reaches everything outside it: pages, spaces, the model, the
// panel, the clocks, the settings, Work, the stored site styles, the stored conversations and the log. The desktop
// implements them; the host calls every one of them with its own mutex released, so a port may call back into the
// host. The awaited operations may take as long as the page or the store does: their callers bound the ones they
// must.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/availability.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/reply/loop.hpp"
#include "nomvel/page_assist/styles/site_styles.hpp"
#include "nomvel/page_assist/turn/agent_turn.hpp"

namespace nomvel::page_assist {

// 1. The pages of the person's tabs. A tab text that names no tab answers the operation's empty result.
class PageAssistPagePort {
 public:
  virtual ~PageAssistPagePort() = default;
  virtual bool page_reading_supported() = 0;
  // The tab's profile, address and page generation; none for a tab the port does not know.
  virtual std::optional<TurnTabFacts> tab_facts(std::string_view tab) = 0;
  virtual asio::awaitable<TurnPageRead> read_tab_page(std::string tab, std::uint64_t generation) = 0;
  virtual asio::awaitable<std::optional<RawPageOutline>> tab_style_outline(std::string tab,
                                                                           std::uint64_t generation) = 0;
  // The numbers actually marked.
  virtual asio::awaitable<std::vector<std::uint8_t>> mark_items(std::string tab, std::uint64_t generation,
                                                                std::vector<PageAssistItemMark> marks) = 0;
  // Brings the passage, found on the page by its quoted words, into view and marks it; true when that was asked of
  // the tab's page (the page is not waited for).
  virtual bool jump_to_cite(std::string_view tab, std::uint64_t generation, std::uint16_t passage,
                            std::string_view quote) = 0;
  virtual void focus_marks(std::string_view tab, std::uint64_t generation, std::optional<std::uint8_t> item) = 0;
  virtual void clear_marks(std::string_view tab) = 0;
  virtual void remove_pick_outline(std::string_view tab, std::uint64_t pick) = 0;
  virtual void end_picking(std::string_view tab) = 0;
  // Sets the stylesheet the browser adds to the profile's pages of the site (empty: none).
  virtual void set_site_stylesheet(std::string_view profile, std::string_view site, std::string_view css) = 0;
  virtual void set_tab_indicator(std::string_view tab, TabIndicator mode) = 0;
};

// 2. The person's spaces and their tabs.
class PageAssistSpacePort {
 public:
  virtual ~PageAssistSpacePort() = default;
  // The profile (its identifier text) of the space; none for a space the port does not know.
  virtual std::optional<std::string> profile_of_space(std::string_view space) = 0;
  // The open tabs of the space in their order.
  virtual std::vector<PageAssistListedTab> tabs_of_space(std::string_view profile, std::string_view space) = 0;
  // The new tab, or none.
  virtual asio::awaitable<std::optional<std::string>> open_tab(std::string profile, std::string space,
                                                               std::string address, std::optional<std::string> next_to,
                                                               bool in_front) = 0;
  virtual bool navigate_tab(std::string_view profile, std::string_view space, std::string_view tab,
                            std::string_view address) = 0;
  virtual std::optional<std::string> search_address(std::string_view profile, std::string_view query) = 0;
};

// 3. The model a reply runs on.
class PageAssistModelPort {
 public:
  virtual ~PageAssistModelPort() = default;
  virtual asio::awaitable<PageAssistModelFor> model_for_reply(std::string profile, std::string space) = 0;
};

// 4. The panel: one change event delivered as "nomvel:page-assist-changed".
class PageAssistEventSink {
 public:
  virtual ~PageAssistEventSink() = default;
  virtual void emit_change(const ipc::page_assist::PageAssistChangedV1& change) = 0;
};

// 5. The clocks; the host reads them under its mutex.
class PageAssistClock {
 public:
  virtual ~PageAssistClock() = default;
  // Milliseconds since the clock was made, never below zero.
  virtual std::uint64_t monotonic_ms() = 0;
  // Wall-clock Unix milliseconds; 0 for a time before 1970.
  virtual std::uint64_t unix_ms() = 0;
};

// 6. The settings that switch the assistant on.
class PageAssistSettingsPort {
 public:
  virtual ~PageAssistSettingsPort() = default;
  virtual bool ai_enabled_for_page(const PageAssistTabFacts& facts) = 0;
};

// 7. What a hand-off card brings along.
class PageAssistWorkPort {
 public:
  virtual ~PageAssistWorkPort() = default;
  virtual asio::awaitable<std::vector<ipc::page_assist::PageAssistBringV1>> prepare_brings(
      std::string profile, std::string space, PageAssistHandOffRequest request) = 0;
};

// 8. The stored site styles of a profile, read and written whole.
class SiteStyleStore {
 public:
  virtual ~SiteStyleStore() = default;
  virtual std::vector<StoredPageStyle> load_site_styles(std::string_view profile) = 0;
  // True when written.
  virtual bool save_site_styles(std::string_view profile, std::span<const StoredPageStyle> styles) = 0;
};

// One stored conversation as the store lists it, and as it is written with its JSON text.
struct StoredConversationRow {
  std::string id;
  std::string space;
  std::string title;
  std::int64_t updated_ms = 0;
  friend bool operator==(const StoredConversationRow&, const StoredConversationRow&) = default;
};
struct StoredConversationWrite {
  StoredConversationRow row;
  std::string json;
  friend bool operator==(const StoredConversationWrite&, const StoredConversationWrite&) = default;
};

// 9. The stored conversations of a profile, kept by the desktop as saved chats. Failures answer in kind.
class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  // Newest first, at most `limit`.
  virtual std::vector<StoredConversationRow> list_conversations(std::string_view profile, std::uint32_t limit) = 0;
  // The stored JSON text; none when there is none.
  virtual std::optional<std::string> load_conversation(std::string_view profile, std::string_view id) = 0;
  virtual bool save_conversation(std::string_view profile, const StoredConversationWrite& write) = 0;
  // True when a stored conversation was deleted.
  virtual bool delete_conversation(std::string_view profile, std::string_view id) = 0;
};

// 10. The diagnostic log.
class PageAssistLog {
 public:
  virtual ~PageAssistLog() = default;
  virtual void log_line(std::string_view text) = 0;
};

// The ten ports in the host's order; every one must be given.
struct PageAssistHostPorts {
  std::shared_ptr<PageAssistPagePort> page;
  std::shared_ptr<PageAssistSpacePort> space;
  std::shared_ptr<PageAssistModelPort> model;
  std::shared_ptr<PageAssistEventSink> events;
  std::shared_ptr<PageAssistClock> clock;
  std::shared_ptr<PageAssistSettingsPort> settings;
  std::shared_ptr<PageAssistWorkPort> work;
  std::shared_ptr<SiteStyleStore> site_styles;
  std::shared_ptr<ConversationStore> conversations;
  std::shared_ptr<PageAssistLog> log;
};

// The program's clock: the steady clock since it was made, and the system clock.
class SystemPageAssistClock final : public PageAssistClock {
 public:
  SystemPageAssistClock() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t monotonic_ms() override;
  std::uint64_t unix_ms() override;

 private:
  std::chrono::steady_clock::time_point start_;
};

// The program's log: `write_log_line`.
class LogLinePageAssistLog final : public PageAssistLog {
 public:
  void log_line(std::string_view text) override;
};

}  // namespace nomvel::page_assist
