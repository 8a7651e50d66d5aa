#pragma once
// The page-assistant panel's commands: each checks the shape of the texts it is given (no identifier of this family
// is parsed here), then hands them to one operation of the page-assistant host. Until the host is installed, and for
// a refused caller or a text of the wrong shape, each answers its refusal value without reaching the host. Picking an
// element and continuing a reply in Work await the host's ports with none of its state held.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/desktop/command_future.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::desktop {

// ---- Shapes -------------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxPageAssistTextLength = 64;
// A Space or a tab: ASCII letters, digits, "-" and "_", 1 to 64 of them.
bool is_page_assist_key_text(std::string_view text);
// A conversation or a pick: ASCII letters, digits, "-" and ".", 1 to 64 of them.
bool is_page_assist_record_text(std::string_view text);

// ---- Picks --------------------------------------------------------------------------------------------------------

// A tab holds at most this many picks: those with the highest numbers.
inline constexpr std::size_t kMaxPicksPerTab = 3;
inline constexpr std::size_t kMaxPickLabelChars = 64;
inline constexpr std::string_view kUnnamedPickLabel = "Section";

using page_assist::collapse_text_whitespace;
using page_assist::parse_pick_text;
using page_assist::truncate_text_at_word;
// A picked element's readable name as the panel shows it: one clean line of at most 64 characters, or "Section".
std::string page_assist_pick_label(std::string_view name);
// The host a pick's page address names: without its web scheme and "://", up to the first "/", "?" or "#", without a
// port and without a first "www" label.
std::string page_assist_pick_host(std::string_view address);

// The picks the host holds, per tab text; the host keeps it under its own lock.
class PageAssistPicks {
 public:
  // Adds the pick; answers the picks of that tab that no longer fit, lowest first, already forgotten.
  std::vector<std::uint64_t> add(std::string_view tab, std::uint64_t pick);
  // Forgets the pick; false when the tab holds no such pick.
  bool detach(std::string_view tab, std::uint64_t pick);
  // Every pick, on any tab, forgotten at once.
  std::vector<std::pair<std::string, std::uint64_t>> take_all();
  // Every pick of one tab, forgotten at once.
  std::vector<std::uint64_t> take_tab(std::string_view tab);
  std::vector<std::uint64_t> picks_of(std::string_view tab) const;

 private:
  std::map<std::string, std::set<std::uint64_t>, std::less<>> tabs_;
};

// ---- Status and questions -----------------------------------------------------------------------------------------

// What the panel shows of a page's title and of the start of its selection: one line, cut at a word.
inline constexpr std::size_t kPageAssistTitleChars = 120;
inline constexpr std::size_t kPageAssistExcerptChars = 80;
// The person's words of one question, in bytes.
inline constexpr std::size_t kMaxPageAssistAskBytes = 8'192;
// A link the person names joins the conversation's links only up to this length, and while it holds fewer than
// this many.
inline constexpr std::size_t kMaxNamedLinkBytes = 2'048;
inline constexpr std::size_t kMaxNamedLinks = 4'096;

// A text as one clean line cut at a word to at most `limit` characters.
std::string page_assist_line(std::string_view text, std::size_t limit);
// A model's reasoning effort as the panel names it: the lowest "low", the next "medium", every higher one "high".
std::string_view page_assist_effort_name(std::uint8_t effort);
// The http and https links of the person's words, each without the brackets and punctuation around it, in order,
// that are at most 2,048 bytes long and that `allowed` lets through; at most as many as leave the conversation,
// which holds `held` already, with fewer than 4,096.
std::vector<std::string> harvest_named_links(std::string_view text, std::size_t held,
                                             const std::function<bool(std::string_view)>& allowed);

// ---- The host -----------------------------------------------------------------------------------------------------

// What the page port knows of the page in a tab.
struct PageAssistPageFacts {
  std::string space;    // the key text of the tab's Space
  std::string address;  // the page's address
};
// How the element picker ended.
struct PageAssistPickedElement {
  std::uint64_t pick = 0;
  std::string name;  // the element's readable name, untrusted page text
};
enum class PickerEnd : std::uint8_t { Cancelled, PageChanged, NotStarted };
using PickerOutcome = std::variant<PageAssistPickedElement, PickerEnd>;
// The first step of a hand-off, taken under the host's lock.
enum class HandoffStart : std::uint8_t { NotOffered, WorkOff, Starting };

// What the host holds of a tab for the panel's status; the texts are the page's own, neither cleaned nor cut.
struct PageAssistModelFacts {
  std::string id;
  std::string name;
  std::optional<std::uint8_t> effort;  // 0 to 4; none for a model that takes no effort
};
struct PageAssistStatusFacts {
  std::optional<std::string> address;  // none: the tab shows no page
  std::string title;
  std::optional<PageAssistModelFacts> model;
  std::vector<ipc::page_assist::PageAssistSuggestionV1> suggestions;
  std::optional<std::string> selection;
  bool can_pick = false;
  bool styled = false;
  ipc::page_assist::PageAssistConversationV1 conversation;
};
// A conversation a question may join, as the host holds it.
struct PageAssistAskState {
  bool ai_on = false;
  bool has_model = false;
  bool reply_running = false;
  std::size_t named_links = 0;  // the links the person named in it so far
};
// A question admitted: the person's message with what was read of its attachments and the links it names.
struct PageAssistPersonMessage {
  std::string space;
  std::string conversation;
  std::string text;
  std::optional<ipc::page_assist::PageAssistSuggestionV1> suggestion;
  std::vector<ipc::page_assist::PageAssistAttachmentV1> attachments;
  std::vector<std::string> links;
};
// The number of the reply the message starts, and the assistant's turn that writes it, which reports by events.
struct PageAssistTurn {
  std::uint32_t reply = 0;
  asio::awaitable<void> turn;
};
using PageAssistAttachRead = std::expected<ipc::page_assist::PageAssistAttachmentV1, ipc::page_assist::PageAssistFaultV1>;

// The page-assistant host's operations, as the commands rely on them.
class PageAssistHost {
 public:
  virtual ~PageAssistHost() = default;
  virtual bool open_conversation(std::string_view space, std::string_view conversation) = 0;
  virtual void close_space_assist(std::string_view space) = 0;
  virtual bool stop_reply(std::string_view space) = 0;
  virtual bool new_conversation(std::string_view space) = 0;
  virtual ipc::page_assist::PageAssistHistoryV1 conversation_history(std::string_view space) = 0;
  virtual bool delete_conversation(std::string_view space, std::string_view conversation) = 0;
  virtual bool resume_reply(std::string_view conversation, std::uint32_t reply) = 0;
  virtual bool cite_into_view(std::string_view conversation, std::uint32_t reply, std::uint8_t n) = 0;
  virtual bool focus_mark(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                          std::optional<std::uint8_t> n) = 0;
  virtual bool decide_block(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                            ipc::page_assist::PageAssistDecisionV1 decision) = 0;
  virtual bool detach_pick(std::string_view tab, std::uint64_t pick) = 0;
  // The page port's end of a pick in progress; a tab text that names no tab is ignored.
  virtual void cancel_element_pick(std::string_view tab) = 0;

  // The page port's facts of the tab's page; none for a tab it does not know.
  virtual std::optional<PageAssistPageFacts> page_facts(std::string_view tab) = 0;
  // The availability check's faults for the tab's page, in any order; none when the page could not be assessed.
  virtual asio::awaitable<std::optional<std::vector<ipc::page_assist::PageAssistFaultV1>>> page_availability(
      std::string tab) = 0;
  // Starts the element picker in the tab and awaits the person.
  virtual asio::awaitable<PickerOutcome> pick_element(std::string tab) = 0;
  // Adds the pick to the tab's picks; those that no longer fit lose their outlines.
  virtual void keep_pick(std::string_view tab, std::uint64_t pick) = 0;

  // The tab in front of the Space; none for a Space the host does not know.
  virtual std::optional<std::string> front_tab(std::string_view space) = 0;
  // What the status shows of the tab; none when the tab cannot be used for the Space.
  virtual asio::awaitable<std::optional<PageAssistStatusFacts>> status_facts(std::string space, std::string tab) = 0;
  // The Space's conversation of that identifier; none when the Space holds no such conversation.
  virtual asio::awaitable<std::optional<PageAssistAskState>> ask_state(std::string space,
                                                                       std::string conversation) = 0;
  // Reads the attachment again from the tab's page: a page with its title, a picked element of the page's current
  // generation (`pick` parsed already), or the page's selection as it is now, uncut. A pick or selection on a page
  // without a registrable site is "not_web".
  virtual asio::awaitable<PageAssistAttachRead> read_attachment(std::string tab,
                                                                ipc::page_assist::PageAssistAttachV1 attach) = 0;
  // The page assistant's link policy for one link the person named.
  virtual bool link_allowed(std::string_view link) = 0;
  // Adds the person's message to the conversation; none when it is no longer there or a reply started meanwhile.
  virtual std::optional<PageAssistTurn> add_person_message(PageAssistPersonMessage message) = 0;

  // Finds the hand-off offered at the block and asks the Work port whether Work can run; when it can, the hand-off
  // is marked starting.
  virtual HandoffStart begin_handoff(std::string_view conversation, std::uint32_t reply, std::uint16_t block) = 0;
  // Starts the Work from the hand-off as the person's request of `person`, the command that accepted the card, and
  // marks it started or failed; the new Work's identifier, or none.
  virtual asio::awaitable<std::optional<std::string>> start_handoff(std::string conversation, std::uint32_t reply,
                                                                    std::uint16_t block, const CommandCall* person) = 0;
};

// The process's one host, installed once during set-up and never replaced; held in managed state.
class PageAssistHostSlot {
 public:
  // False when a host is already installed, or for none.
  bool install(std::shared_ptr<PageAssistHost> host);
  std::shared_ptr<PageAssistHost> host() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PageAssistHost> host_;
};

// The body of a page-assistant command, or none.
AsyncCommandBody page_assist_body(std::string_view name);

}  // namespace nomvel::desktop
