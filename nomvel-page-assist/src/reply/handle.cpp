/*
 * Gives the code that works on one reply its access to that reply's held state and to the host.
 * State is read and written inside with_state, and the results are copied out; changes to the
 * conversation go through apply_change as events. Without a host, or when the function is not run,
 * a getter returns the value it started with, so callers must expect an empty result at any time.
 * The list of marked tabs is different: it lives in the handle itself, under its own mutex.
 */
#include "nomvel/page_assist/reply/handle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "nomvel/page_assist/stream/fences.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

namespace pa = ipc::page_assist;

// Conversation c1, reply 4 and the text done give: assist: conversation=c1 reply=4 done.
std::string page_assist_log_line(std::string_view conversation, std::uint32_t reply, std::string_view line) {
  return fmt::format("assist: conversation={} reply={} {}", conversation, reply, line);
}

// Missing flags are replaced by a fresh set, so flags_ is not null after construction. Flags
// passed in stay shared with whoever else holds them.
PageAssistReplyHandle::PageAssistReplyHandle(std::shared_ptr<PageAssistReplyHost> host, std::string conversation,
                                             std::uint32_t reply, std::string profile, std::string space,
                                             std::shared_ptr<ReplyActFlags> flags)
    : host_(std::move(host)),
      conversation_(std::move(conversation)),
      reply_(reply),
      profile_(std::move(profile)),
      space_(std::move(space)),
      flags_(flags ? std::move(flags) : std::make_shared<ReplyActFlags>()) {}

// Returns false without a host. The function may not run at all, which is why callers set their
// result beforehand, and they keep no reference to the held reply after the call.
bool PageAssistReplyHandle::with_state(const std::function<void(HeldReply)>& use) const {
  return host_ && host_->with_reply(conversation_, reply_, use);
}

void PageAssistReplyHandle::log_reply_line(std::string_view text) const {
  if (host_) host_->log_line(page_assist_log_line(conversation_, reply_, text));
}

bool PageAssistReplyHandle::apply_change(pa::PageAssistEventV1 change) const {
  return host_ && host_->apply_conversation_event(conversation_, reply_, std::move(change));
}

bool PageAssistReplyHandle::set_reply_phase(std::optional<pa::PageAssistPhaseV1> phase) const {
  return apply_change(pa::event::Phase{std::move(phase)});
}

std::size_t PageAssistReplyHandle::current_block_count() const {
  // Zero also stands for a reply that cannot be reached; add_block then depends on apply_change to
  // fail.
  std::size_t blocks = 0;
  with_state([&](HeldReply held) { blocks = held.blocks; });
  return blocks;
}

std::optional<std::uint16_t> PageAssistReplyHandle::add_block(TextStreamBuffer* text,
                                                              pa::PageAssistBlockV1 block) const {
  // Closed before the blocks are counted, so that anything the buffer still writes comes ahead of
  // the new block and is in the count.
  if (text) text->close_text_block();
  const std::size_t next = current_block_count();
  // Indexes run from 0 to kMaxReplyBlocks - 1, so a full reply gets no further block.
  if (next >= pa::kMaxReplyBlocks) return std::nullopt;
  const auto index = static_cast<std::uint16_t>(next);
  if (!apply_change(pa::event::Block{index, std::move(block)})) return std::nullopt;
  return index;
}

// The functions capture this handle by pointer, so it must outlive the returned Reply.
StepsTracker::Reply PageAssistReplyHandle::steps_reply() const {
  StepsTracker::Reply reply;
  reply.known_addresses_for = [this](std::string_view key) { return known_addresses_for(key); };
  reply.reply_flag = [this] { return reply_flag(); };
  // Sends the whole steps block under its index each time, not a difference. A rejected change is
  // dropped.
  reply.publish = [this](std::uint16_t block, const pa::block::Steps& steps) {
    static_cast<void>(apply_change(pa::event::Block{block, pa::PageAssistBlockV1(steps)}));
  };
  return reply;
}

void PageAssistReplyHandle::mark_tab(std::string_view tab, TabIndicator mode) {
  // The tab is noted, once, before the host is told, so clear_tab_marks can find each mark.
  // Switching a mark off leaves the tab on the list, and clearing will then switch it off again.
  // The lock ends before the host is called.
  if (mode != TabIndicator::Off) {
    const std::lock_guard lock(marks_mutex_);
    if (std::ranges::find(marked_, tab) == marked_.end()) marked_.emplace_back(tab);
  }
  if (host_) host_->set_tab_indicator(tab, mode);
}

void PageAssistReplyHandle::clear_tab_marks() {
  std::vector<std::string> marked;
  {
    const std::lock_guard lock(marks_mutex_);
    // Takes the whole list under the lock and calls the host without it, so a host that calls back
    // into the handle does not deadlock. A tab marked in the meantime lands in the new list and
    // waits for the next clearing.
    marked.swap(marked_);
  }
  if (!host_) return;
  for (const std::string& tab : marked) host_->set_tab_indicator(tab, TabIndicator::Off);
}

std::vector<std::string> PageAssistReplyHandle::marked_tabs() const {
  const std::lock_guard lock(marks_mutex_);
  return marked_;
}

// Returns an empty text for an index at or past the limit, for a page not yet read and for an
// index without a letter.
std::string PageAssistReplyHandle::page_block(std::size_t index) const {
  if (index >= kReplyPageIndexLimit) return {};
  std::optional<ReadPage> page = page_by_index(index);
  if (!page) return {};
  const auto letter = page_letters(static_cast<std::uint16_t>(index));
  if (!letter) return {};
  const PageReadout& readout = page->readout;
  // A view into the local copy of the page, which lives until the text has been built.
  std::optional<std::string_view> title;
  if (readout.title) title = *readout.title;
  return page_block_text(*letter, readout.host, title, readout.text);
}

std::optional<ReadPage> PageAssistReplyHandle::page_by_letter(std::string_view letter) const {
  // parse_page_ref reads a full reference, so passage 1 is added to make one: B becomes B1. Only
  // the page part of the result is used.
  const auto ref = parse_page_ref(std::string(letter) + "1");
  if (!ref) return std::nullopt;
  return page_by_index(ref->page);
}

// Returns a copy, so the caller can use the page after with_state has ended.
std::optional<ReadPage> PageAssistReplyHandle::page_by_index(std::size_t index) const {
  std::optional<ReadPage> page;
  with_state([&](HeldReply held) {
    if (index < held.state.pages.size()) page = held.state.pages[index];
  });
  return page;
}

// There is no link when the page or passage is unknown, and none when the readout kept no address
// because is_web_page_url rejected it.
std::optional<std::string> PageAssistReplyHandle::passage_link(std::size_t index, std::uint16_t passage) const {
  std::optional<std::string> link;
  with_state([&](HeldReply held) {
    if (index >= held.state.pages.size()) return;
    const auto& passages = held.state.pages[index].readout.passages;
    const auto found = passages.find(passage);
    if (found != passages.end()) link = found->second.address;
  });
  return link;
}

std::string PageAssistReplyHandle::handle_for(std::string_view tab) const {
  std::string handle;
  with_state([&](HeldReply held) { handle = register_tab_handle(held.state, tab); });
  return handle;
}

std::optional<std::string> PageAssistReplyHandle::resolve_tab_handle(std::string_view handle) const {
  std::optional<std::string> tab;
  // The namespace is needed here: the bare name would find this method, which hides the free
  // function.
  with_state([&](HeldReply held) { tab = page_assist::resolve_tab_handle(held.state, handle); });
  return tab;
}

bool PageAssistReplyHandle::note_address(std::string_view tab, std::string_view site) const {
  bool added = false;
  with_state([&](HeldReply held) { added = page_assist::note_address(held.state, tab, site); });
  return added;
}

std::vector<std::string> PageAssistReplyHandle::known_addresses_for(std::string_view key) const {
  std::vector<std::string> sites;
  with_state([&](HeldReply held) { sites = page_assist::known_addresses_for(held.state, key); });
  return sites;
}

std::uint8_t PageAssistReplyHandle::reply_flag() const {
  // The caller gets 2 when the state cannot be reached, while raise_reply_flag sets 1.
  std::uint8_t flag = 2;
  with_state([&](HeldReply held) { flag = held.state.flag; });
  return flag;
}

void PageAssistReplyHandle::raise_reply_flag() const {
  with_state([](HeldReply held) { held.state.flag = 1; });
}

std::optional<pa::PageAssistCiteV1> PageAssistReplyHandle::cite_passage(std::size_t page, std::uint16_t passage) const {
  std::optional<pa::PageAssistCiteV1> cite;
  // Tested before the index is narrowed to 16 bits, where 65,536 would turn into 0 and cite
  // another page.
  if (page > kMaxPageLetterIndex) return std::nullopt;
  const PageRef ref{static_cast<std::uint16_t>(page), passage};
  with_state([&](HeldReply held) {
    // The registry reads only the cited passage of the page.
    std::optional<CitePage> read;
    if (page < held.state.pages.size()) {
      const ReadPage& at = held.state.pages[page];
      // Copies the page's tab, host and generation but at most one passage, which avoids copying
      // the full passage list for each citation.
      read = CitePage{at.tab, at.readout.host, at.generation, {}};
      if (const auto found = at.readout.passages.find(passage); found != at.readout.passages.end()) {
        read->passages.insert(*found);
      }
    }
    const auto n = register_cite(held.state.cites, ref, read ? &*read : nullptr);
    // Cite numbers start at 1 and entries at 0, so number 3 is entry 2.
    if (n) cite = held.state.cites.entries.at(*n - 1).cite;
  });
  return cite;
}

std::optional<std::uint8_t> PageAssistReplyHandle::cite_passage_once(std::vector<pa::PageAssistCiteV1>& list,
                                                                     std::size_t page, std::uint16_t passage) const {
  auto cite = cite_passage(page, passage);
  if (!cite) return std::nullopt;
  const std::uint8_t n = cite->n;
  // A second citation of the same passage returns its number again but does not lengthen the list.
  if (std::ranges::none_of(list, [n](const pa::PageAssistCiteV1& held) { return held.n == n; })) {
    list.push_back(std::move(*cite));
  }
  return n;
}

std::optional<std::size_t> PageAssistReplyHandle::pages_read_count() const {
  // No value means that the reply could not be reached, which differs from zero pages read.
  std::optional<std::size_t> count;
  with_state([&](HeldReply held) { count = held.state.pages.size(); });
  return count;
}

std::optional<std::size_t> PageAssistReplyHandle::add_read_page(ReadPage page) const {
  std::optional<std::size_t> index;
  with_state([&](HeldReply held) {
    static_cast<void>(page_assist::note_address(held.state, page.tab, page.readout.site));
    static_cast<void>(register_tab_handle(held.state, page.tab));
    // The index is the size before the page is added, so the first page gets 0. Letters, citations
    // and stored outlines refer to pages by this index, so pages must not be removed or reordered.
    // The tab and site are used above, before the page is moved from.
    index = held.state.pages.size();
    held.state.pages.push_back(std::move(page));
  });
  return index;
}

std::optional<std::string> PageAssistReplyHandle::starting_tab_of_reply() const {
  std::optional<std::string> tab;
  with_state([&](HeldReply held) {
    if (!held.state.tabs.empty()) tab = held.state.tabs.front();
  });
  return tab;
}

std::optional<std::string> PageAssistReplyHandle::working_tab_of_reply() const {
  std::optional<std::string> tab;
  with_state([&](HeldReply held) { tab = held.state.working_tab; });
  return tab;
}

// Both tabs are looked at in one visit to the state, so the choice rests on a single view of it.
// Two separate getter calls could see a change in between.
std::optional<std::string> PageAssistReplyHandle::working_or_starting_tab() const {
  std::optional<std::string> tab;
  with_state([&](HeldReply held) {
    if (held.state.working_tab) {
      tab = held.state.working_tab;
    } else if (!held.state.tabs.empty()) {
      tab = held.state.tabs.front();
    }
  });
  return tab;
}

void PageAssistReplyHandle::set_working_tab(std::string_view tab) const {
  with_state([&](HeldReply held) { held.state.working_tab = std::string(tab); });
}

void PageAssistReplyHandle::set_working_tab_if_unset(std::string_view tab) const {
  // The test and the write share one visit, so a working tab set earlier is not overwritten.
  with_state([&](HeldReply held) {
    if (!held.state.working_tab) held.state.working_tab = std::string(tab);
  });
}

std::optional<PageOutline> PageAssistReplyHandle::cached_page_outline(std::size_t index) const {
  std::optional<PageOutline> outline;
  with_state([&](HeldReply held) {
    if (const auto found = held.state.outlines.find(index); found != held.state.outlines.end()) {
      outline = found->second;
    }
  });
  return outline;
}

void PageAssistReplyHandle::store_page_outline(std::size_t index, const PageOutline& outline) const {
  // Replaces an outline already stored for this page index.
  with_state([&](HeldReply held) { held.state.outlines.insert_or_assign(index, outline); });
}

std::optional<std::size_t> PageAssistReplyHandle::page_index_of_address(std::string_view address) const {
  std::optional<std::size_t> index;
  with_state([&](HeldReply held) {
    // The addresses must be equal character for character. If one was read more than once, the
    // first reading is returned.
    const auto found = std::ranges::find(held.state.pages, address, &ReadPage::address);
    if (found != held.state.pages.end()) index = static_cast<std::size_t>(found - held.state.pages.begin());
  });
  return index;
}

void PageAssistReplyHandle::allow_addresses(std::span<const std::string> addresses) const {
  if (host_ && !addresses.empty()) host_->allow_addresses(conversation_, addresses);
}

// Allowed addresses belong to the conversation, not to this reply.
std::set<std::string, std::less<>> PageAssistReplyHandle::allowed_addresses() const {
  if (!host_) return {};
  return host_->allowed_addresses(conversation_);
}

std::uint16_t PageAssistReplyHandle::TextReply::current_block_count() {
  // Limited before it is narrowed, so that a large count cannot wrap to a small index.
  return static_cast<std::uint16_t>(std::min<std::size_t>(handle_.current_block_count(), pa::kMaxReplyBlocks));
}

bool PageAssistReplyHandle::TextReply::apply_text(std::uint16_t block, std::string delta) {
  return handle_.apply_change(pa::event::Text{block, std::move(delta)});
}

void PageAssistReplyHandle::TextReply::apply_cites(std::uint16_t block, std::vector<pa::PageAssistCiteV1> cites) {
  // A rejected change is dropped here, whereas apply_text passes the result on to its caller.
  static_cast<void>(handle_.apply_change(pa::event::Cites{block, std::move(cites)}));
}

std::optional<pa::PageAssistCiteV1> PageAssistReplyHandle::TextReply::cite_passage(PageRef ref) {
  return handle_.cite_passage(ref.page, ref.passage);
}

}  // namespace nomvel::page_assist
