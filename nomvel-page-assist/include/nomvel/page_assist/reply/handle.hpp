#pragma once
// The handle through which a running reply reaches its host: the reply's phase, blocks and log lines, the tabs it
// marks, and its working state (pages read, tab handles, known sites, cites). The host keeps the state under its
// lock; every operation takes that lock once, for the shortest time, and never holds it while a change is delivered
// or a port is called. A reply that has left the host (its conversation deleted, evicted or reset) turns every
// operation into a no-op with an empty answer, and the reply goes on without effect.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/reply/text_stream.hpp"
#include "nomvel/page_assist/reply/working_state.hpp"

namespace nomvel::page_assist {

// The working indicator a tab shows for a reply: the page port's modes.
enum class TabIndicator : std::uint8_t { Off = 0, Working = 1, Paused = 2 };

// A page index at or past this names no page a reply can hold.
inline constexpr std::size_t kReplyPageIndexLimit = 65'536;

// The reply as its host holds it, lent under the host's lock.
struct HeldReply {
  ReplyWorkingState& state;
  std::size_t blocks = 0;  // the reply's blocks so far
};

// What a running reply reaches of its host.
class PageAssistReplyHost {
 public:
  virtual ~PageAssistReplyHost() = default;
  // One diagnostic line, as written.
  virtual void log_line(std::string_view line) = 0;
  // Applies one change to the reply and delivers it once the host's lock is released; false when it did not apply
  // (the reply is gone, or the change does not fit).
  virtual bool apply_conversation_event(std::string_view conversation, std::uint32_t reply,
                                        ipc::page_assist::PageAssistEventV1 change) = 0;
  // Adds each address to the conversation's allowed addresses, in order, while they hold fewer than 4,096; a gone
  // conversation takes none.
  virtual void allow_addresses(std::string_view conversation, std::span<const std::string> addresses) = 0;
  // A copy of the conversation's allowed addresses; none for a gone conversation.
  virtual std::set<std::string, std::less<>> allowed_addresses(std::string_view conversation) = 0;
  // Runs `use` on the reply under the host's lock; false, `use` not run, when the conversation or the reply is gone.
  // `use` only reads and writes the state: it never calls back into the host.
  virtual bool with_reply(std::string_view conversation, std::uint32_t reply,
                          const std::function<void(HeldReply)>& use) = 0;
  // The page port's working indicator on a tab.
  virtual void set_tab_indicator(std::string_view tab, TabIndicator mode) = 0;
};

// "assist: conversation={conversation} reply={reply} {line}"
std::string page_assist_log_line(std::string_view conversation, std::uint32_t reply, std::string_view line);

// Steps are running on a page, and the person used that page meanwhile; shared by the reply and its host.
struct ReplyActFlags {
  std::atomic<bool> acting{false};
  std::atomic<bool> took_over{false};
};

class PageAssistReplyHandle {
 public:
  PageAssistReplyHandle(std::shared_ptr<PageAssistReplyHost> host, std::string conversation, std::uint32_t reply,
                        std::string profile = {}, std::string space = {},
                        std::shared_ptr<ReplyActFlags> flags = nullptr);
  PageAssistReplyHandle(const PageAssistReplyHandle&) = delete;
  PageAssistReplyHandle& operator=(const PageAssistReplyHandle&) = delete;

  const std::string& conversation() const { return conversation_; }
  std::uint32_t reply() const { return reply_; }
  const std::string& profile() const { return profile_; }
  const std::string& space() const { return space_; }
  ReplyActFlags& flags() const { return *flags_; }
  // The flags as the host keeps them beside the reply's acting tab.
  std::shared_ptr<ReplyActFlags> shared_flags() const { return flags_; }

  void log_reply_line(std::string_view text) const;
  // One change of this reply; false when it did not apply.
  bool apply_change(ipc::page_assist::PageAssistEventV1 change) const;
  // None clears the working line.
  bool set_reply_phase(std::optional<ipc::page_assist::PageAssistPhaseV1> phase) const;
  // 0 when the reply is gone.
  std::size_t current_block_count() const;
  // Closes the open text block of `text` (when given) and appends the block; its index, or none when it was not added
  // (the reply is gone or holds its last block).
  std::optional<std::uint16_t> add_block(TextStreamBuffer* text, ipc::page_assist::PageAssistBlockV1 block) const;
  // The reply as a text stream buffer writes into it, while this handle lives.
  TextStreamReply& text_reply() { return text_reply_; }
  // The publication hooks of an act call's steps tracker; they reach the reply while this handle lives.
  StepsTracker::Reply steps_reply() const;

  // Adds the tab to the marked tabs unless the mode is off or it is there, then sets the tab's indicator.
  void mark_tab(std::string_view tab, TabIndicator mode);
  // Turns the indicator off on every marked tab, in the order they were marked, and forgets them.
  void clear_tab_marks();
  std::vector<std::string> marked_tabs() const;

  // The page block of the page read at `index`; "" past the pages read or at 65,536 and beyond.
  std::string page_block(std::size_t index) const;
  // The page whose letters are `letter` ("a", "zz").
  std::optional<ReadPage> page_by_letter(std::string_view letter) const;
  std::optional<ReadPage> page_by_index(std::size_t index) const;
  // The link of a passage of the page read at `index`, without copying the page; none when there is none.
  std::optional<std::string> passage_link(std::size_t index, std::uint16_t passage) const;
  // The tab's handle ("t3"), entering the tab when it is new; "" when the reply is gone.
  std::string handle_for(std::string_view tab) const;
  std::optional<std::string> resolve_tab_handle(std::string_view handle) const;
  bool note_address(std::string_view tab, std::string_view site) const;
  std::vector<std::string> known_addresses_for(std::string_view key) const;
  // The working state's flag; 2 when the reply is gone.
  std::uint8_t reply_flag() const;
  // Sets the flag to 1: a site of the conversation has no registrable domain.
  void raise_reply_flag() const;

  // The working state's pages and tabs. A gone reply reads none and keeps nothing.
  std::optional<std::size_t> pages_read_count() const;
  // Adds (the page's tab, its site) to the known sites, appends the page and enters its tab in the tab list: the
  // page's index, or none when the reply is gone.
  std::optional<std::size_t> add_read_page(ReadPage page) const;
  std::optional<std::string> starting_tab_of_reply() const;
  std::optional<std::string> working_tab_of_reply() const;
  std::optional<std::string> working_or_starting_tab() const;
  void set_working_tab(std::string_view tab) const;
  void set_working_tab_if_unset(std::string_view tab) const;
  std::optional<PageOutline> cached_page_outline(std::size_t index) const;
  void store_page_outline(std::size_t index, const PageOutline& outline) const;
  // The index of the first page read at exactly that address.
  std::optional<std::size_t> page_index_of_address(std::string_view address) const;
  void allow_addresses(std::span<const std::string> addresses) const;
  std::set<std::string, std::less<>> allowed_addresses() const;
  // Registers the passage of the page read at `page` in the reply's cite registry: the cite, or none when the page
  // was not read or the registry gives none.
  std::optional<ipc::page_assist::PageAssistCiteV1> cite_passage(std::size_t page, std::uint16_t passage) const;
  // `cite_passage`, adding the cite to `list` unless a cite of its number is there: the cite's number, or none.
  std::optional<std::uint8_t> cite_passage_once(std::vector<ipc::page_assist::PageAssistCiteV1>& list, std::size_t page,
                                                std::uint16_t passage) const;

 private:
  bool with_state(const std::function<void(HeldReply)>& use) const;

  class TextReply final : public TextStreamReply {
   public:
    explicit TextReply(const PageAssistReplyHandle& handle) : handle_(handle) {}
    std::uint16_t current_block_count() override;
    bool apply_text(std::uint16_t block, std::string delta) override;
    void apply_cites(std::uint16_t block, std::vector<ipc::page_assist::PageAssistCiteV1> cites) override;
    std::optional<ipc::page_assist::PageAssistCiteV1> cite_passage(PageRef ref) override;

   private:
    const PageAssistReplyHandle& handle_;
  };

  std::shared_ptr<PageAssistReplyHost> host_;
  std::string conversation_;
  std::uint32_t reply_ = 0;
  std::string profile_;
  std::string space_;
  std::shared_ptr<ReplyActFlags> flags_;
  mutable std::mutex marks_mutex_;
  std::vector<std::string> marked_;
  TextReply text_reply_{*this};
};

}  // namespace nomvel::page_assist
