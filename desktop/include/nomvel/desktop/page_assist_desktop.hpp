#pragma once
// The desktop's side of the page assistant: the mirror of the open tabs that the assistant's page operations read,
// the engine hooks that let page queries run (installed while AI is on, removed when it is switched off), and the
// host the page-assistant commands reach, over the page engine. Pages are reached only by posting tasks to the
// engine's UI thread; a refusal there comes back as the operation's empty answer.
//
// Only the command files, the program and their tests include this header: it brings in Asio's coroutine support.

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/desktop/page_assist_commands.hpp"
#include "nomvel/desktop/page_assist_reply.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_registry.hpp"
#include "nomvel/page_assist/host/host.hpp"
#include "nomvel/page_assist/outline.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"
#include "nomvel/page_assist/styles/site_styles.hpp"

namespace nomvel::app {
class AppStorePort;
}
namespace nomvel::engine {
class PageEngine;
}
namespace nomvel::platform {
class Clock;
}
namespace nomvel::ipc {
struct ItemsState;
struct TabView;
}  // namespace nomvel::ipc

namespace nomvel::desktop {

// A mirror holding this many tabs is emptied before a tab it does not hold enters it.
inline constexpr std::size_t kMirroredTabLimit = 4'096;

// What the assistant knows of one open tab from the shell's projections.
struct MirroredTab {
  std::string profile;               // the profile's identifier text
  std::optional<std::string> space;  // the identifier text of the Space whose projection last listed the tab
  bool loading = false;
  std::optional<std::string> address;
  std::string title;
  std::uint64_t changes = 0;  // one more for every accepted address change
  friend bool operator==(const MirroredTab&, const MirroredTab&) = default;
};

// A tab of a profile with its page address, and with its title.
struct MirroredTabAddress {
  std::string item;
  std::string address;
  friend bool operator==(const MirroredTabAddress&, const MirroredTabAddress&) = default;
};
struct MirroredTabSummary {
  std::string item;
  std::string title;
  std::optional<std::string> address;
  friend bool operator==(const MirroredTabSummary&, const MirroredTabSummary&) = default;
};

// A tab whose page address changed, with its new address.
struct MirroredTabChange {
  std::string tab;
  std::optional<std::string> address;
  friend bool operator==(const MirroredTabChange&, const MirroredTabChange&) = default;
};

class PageAssistTabMirror {
 public:
  // Refreshes the tab from its projection; the profile and the Space when the update carries them. A tab not held
  // yet enters only with a profile. Answers the change when the address differs from the one held.
  std::optional<MirroredTabChange> upsert(const ipc::TabView& view, const std::string* profile,
                                          const std::string* space);
  // Forgets every tab of the profile's Space that `listed` no longer names; answers those tabs.
  std::vector<std::string> drop_unlisted(std::string_view profile, std::string_view space,
                                         std::span<const std::string> listed);
  std::optional<MirroredTab> find(std::string_view tab) const;
  std::size_t size() const;

  // A tab the records of `profile` name, with its page address: nothing for a tab not held, one of another profile
  // (whatever its identifier), or one without an address.
  std::optional<MirroredTabAddress> item_address_for_profile(std::string_view profile, std::string item) const;
  // The tabs of `profile` among `items`, in their order, under one hold of the lock; the others are left out.
  std::vector<MirroredTabSummary> item_summaries_for_profile(std::string_view profile,
                                                             std::span<const std::string> items) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, MirroredTab, std::less<>> tabs_;
};

// Whether page queries on the address are refused: its site (the registrable domain of an "http" or "https"
// address's host) is one of the sensitive site hosts. An address without a site is not sensitive.
bool is_sensitive_page_url(std::string_view url, std::span<const std::string_view> sensitive_hosts);

// "ai.enabled" switches AI off only with the exact text "false".
bool ai_setting_switches_off(std::string_view value);

// A profile's stored conversations, by the profile's identifier text. Failures are answered in kind: an empty list,
// none, false.
class PageAssistConversationStore {
 public:
  virtual ~PageAssistConversationStore() = default;
  // Newest first, at most `limit`.
  virtual std::vector<ipc::page_assist::PageAssistPastV1> list(std::string_view profile, std::uint32_t limit) = 0;
  virtual std::optional<ipc::page_assist::PageAssistConversationV1> load(std::string_view profile,
                                                                         std::string_view conversation) = 0;
  virtual bool save(std::string_view profile, std::string_view space,
                    const ipc::page_assist::PageAssistConversationV1& conversation, std::int64_t updated_ms) = 0;
  // True when a stored conversation was removed.
  virtual bool remove(std::string_view profile, std::string_view conversation) = 0;
};

// The past conversations the history lists.
inline constexpr std::uint32_t kPageAssistHistoryLimit = 200;

// The conversations kept as the storage hub's saved chats: the conversation's JSON is the chat's body, its title
// (empty until it has one) the chat's title and its Space the chat's space.
class StoredChatConversations final : public PageAssistConversationStore {
 public:
  // A port that is not the storage actor's client answers every operation with its failure.
  explicit StoredChatConversations(std::shared_ptr<app::AppStorePort> store);
  std::vector<ipc::page_assist::PageAssistPastV1> list(std::string_view profile, std::uint32_t limit) override;
  std::optional<ipc::page_assist::PageAssistConversationV1> load(std::string_view profile,
                                                                 std::string_view conversation) override;
  bool save(std::string_view profile, std::string_view space,
            const ipc::page_assist::PageAssistConversationV1& conversation, std::int64_t updated_ms) override;
  bool remove(std::string_view profile, std::string_view conversation) override;

 private:
  std::shared_ptr<app::AppStorePort> store_;
};

// What a hand-off card asks of Work: the profile and the card (their identifier texts), the task and note the card
// names, the conversation's tabs, the current page's address, a folder under HOME and the objective.
// The address prefix of the code host's repository pages: a hand-off's repository is one of them.
inline constexpr std::string_view kCodeHostRepositoryPrefix = "https://github.com/";

struct HandoffRequest {
  std::string profile;
  std::string card;
  std::optional<std::string> task;
  std::optional<std::string> note;
  std::vector<std::string> tabs;
  std::optional<std::string> page;
  std::optional<std::string> folder;
  std::string objective;
};

// What the host asks of Work for a hand-off.
class PageAssistWorkPort {
 public:
  virtual ~PageAssistWorkPort() = default;
  // Whether Work may run now.
  virtual bool work_gate_open() = 0;
  // What the Work of a card would bring along, for the card to show.
  virtual asio::awaitable<std::vector<ipc::page_assist::PageAssistBringV1>> prepare_brings(HandoffRequest request) = 0;
  // Makes and starts a Work from the hand-off of a conversation of `profile` (its identifier text), as the person's
  // request of `person`, the command by which they accepted the card (none: the start sends nothing): the new
  // Work's identifier, or the failure's text. `objective` is the one the reply held for the card, with the
  // conversation; none when nothing is held for it (a card of a conversation read back from the store), and then
  // the card's title and summary are the objective.
  virtual asio::awaitable<std::expected<std::string, std::string>> start_work_from_handoff(
      ipc::page_assist::PageAssistHandoffV1 handoff, std::optional<std::string> objective, std::string profile,
      const CommandCall* person) = 0;
};

// Delivers one change of a conversation to the panel of the browser window that shows its Space.
using PageAssistChangeSink =
    std::function<void(std::uint64_t window, const ipc::page_assist::PageAssistChangedV1& change)>;

// Whether a model is set up for the page assistant in a profile, and the model a reply runs on.
class PageAssistModelPort {
 public:
  virtual ~PageAssistModelPort() = default;
  // A failure to resolve counts as no model.
  virtual asio::awaitable<bool> has_page_model(std::string profile) = 0;
  // A port that resolves no models answers that no key is stored.
  virtual asio::awaitable<PageAssistModelFor> model_for_reply(std::string profile);
};

// A Space mirror holding this many Spaces is emptied before a Space it does not hold enters it.
inline constexpr std::size_t kMirroredSpaceLimit = 256;

// A Space's profile, its tabs in order and the browser window showing it, as the shell's projections of the Space
// last named them, and the profiles those projections showed as private.
class PageAssistSpaceMirror {
 public:
  void set(std::string_view space, std::string_view profile, bool private_profile, std::uint64_t window,
           std::vector<std::string> tabs = {});
  std::optional<std::string> profile_of(std::string_view space) const;
  // The Space's tabs in its order when the Space is the profile's; else none.
  std::vector<std::string> tabs_of(std::string_view profile, std::string_view space) const;
  std::size_t size() const;
  std::optional<std::uint64_t> window_of(std::string_view space) const;
  bool is_private_profile(std::string_view profile) const;
  // The tab in front of a Space the projections named, as their last listing of it showed.
  void set_front(std::string_view space, std::optional<std::string> tab);
  std::optional<std::string> front_of(std::string_view space) const;

 private:
  struct Shown {
    std::string profile;
    std::uint64_t window = 0;
    std::optional<std::string> front;
    std::vector<std::string> tabs;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Shown, std::less<>> profiles_;
  std::set<std::string, std::less<>> private_profiles_;
};

// The mirrored tabs of the profile's Space in the Space's order, each as the tab mirror holds it; a Space of another
// profile, or one not mirrored: none. The two mirrors are read one after the other, never held together.
std::vector<MirroredTab> page_assist_tabs_of_key(const PageAssistSpaceMirror& spaces, const PageAssistTabMirror& tabs,
                                                 std::string_view profile, std::string_view space);

// A setting of the application settings store: none when it is unset or cannot be read.
using PageAssistSettingRead = std::function<std::optional<std::string>(std::string_view key)>;
// The address the assistant searches the query at: the engine "search.engine" names ("duckduckgo" when it is unset or
// names no engine), "custom" filling the "{searchTerms}" of "search.custom-url"; when that makes no address, the
// DuckDuckGo one. None only when the query is one no engine is asked.
std::optional<std::string> page_assist_search_address(const PageAssistSettingRead& read, std::string_view query);
// The URL a tab is sent to for an address the assistant proposes. The address is model output that page text can
// steer, so beyond what the address field would load (a search text still becomes its search) only web pages and
// "about:blank" are sent: none for "file:", "javascript:", "data:", the program's own pages and any other scheme.
std::optional<std::string> page_assist_navigation_url(std::string_view address);
// Sends a tab to a URL: whether the shell's mailbox took the message.
using PageAssistNavigateSend = std::function<bool(std::string_view tab, std::string_view url)>;

// The ports the host's conversations and availability reach; each may be missing, and then what needs it answers
// its refusal value.
struct PageAssistConversationPorts {
  std::shared_ptr<PageAssistConversationStore> store;
  std::shared_ptr<PageAssistWorkPort> work;
  // None: no model is set up.
  std::shared_ptr<PageAssistModelPort> models;
  PageAssistChangeSink changes;
  platform::Clock* clock = nullptr;  // outlives the host
};

// What the host's replies reach beyond the conversation ports.
struct PageAssistReplyServices {
  // The tools one reply offers, made for it over its handle; none: replies offer no tools.
  std::function<std::shared_ptr<PageAssistReplyTools>(std::shared_ptr<page_assist::PageAssistReplyHandle> reply)> tools;
  // The replies' transcript lines; none: the program's log.
  std::function<void(std::string_view)> log;
};

// How long the assistant waits for a page to answer a read, and to carry out its steps.
inline constexpr std::chrono::seconds kPageReadLimit{20};
inline constexpr std::chrono::seconds kPageStepsLimit{150};
// A read of the elements of a tab's page: the page reader's generation it was made on, and how many were recorded.
struct PageElementsRead {
  std::uint64_t generation = 0;
  std::size_t elements = 0;
  friend bool operator==(const PageElementsRead&, const PageElementsRead&) = default;
};
// Why a run of steps has no outcome: the tab no longer shows the page the assistant saw (or names no tab), or the
// engine gave no answer in time (its task refused or dropped, or the page slow).
enum class PageStepsEnd : std::uint8_t { TabGone, NoAnswer };
// The ids of the steps the page carried out (none ran: empty).
using PageStepsOutcome = std::expected<std::vector<std::uint8_t>, PageStepsEnd>;

// The longest outline reply of a page that is read; a longer one is no outline.
inline constexpr std::size_t kPageOutlineReplyLimit = 24'576;
// How long the assistant waits for the shell to open a tab, and what it answers when none opened.
inline constexpr std::chrono::seconds kOpenTabLimit{4};
inline constexpr std::string_view kOpenTabTimedOut = "The tab did not open in time.";
inline constexpr std::string_view kOpenTabRefused = "The tab could not be opened.";

// The assistant asks the shell for a tab of a profile (in one of its Spaces, when named) showing an address.
struct PageAssistOpenTab {
  std::string profile;
  std::optional<std::string> space;
  std::string address;
  bool in_front = false;
  friend bool operator==(const PageAssistOpenTab&, const PageAssistOpenTab&) = default;
};
// The opened tab's identifier text, or the failure's text.
using PageAssistOpenAnswer = std::expected<std::string, std::string>;
// Hands the shell the open request with the reply it answers: whether its mailbox took it.
using PageAssistOpenSend = std::function<bool(PageAssistOpenTab, base::ReplySender<PageAssistOpenAnswer>)>;
// The open send over the shell's mailbox: the request's identifier texts decoded into the shell's open-address
// message, which carries the reply and admits the blank page. False, with nothing sent, when a text does not decode
// or the mailbox refuses the message.
PageAssistOpenSend page_assist_shell_open(std::function<bool(app::ShellMessage)> send);

// What the assistant's browser operations reach beyond the mirrors; a missing one answers its refusal value.
struct PageAssistBrowserServices {
  PageAssistSettingRead settings;
  PageAssistNavigateSend navigate;
  PageAssistOpenSend open;
};

// What the page-assistant host is told of the mirrors, once the mirrors' locks are released: the tabs they no longer
// hold, whose state it forgets, and then the tabs whose page address changed.
class PageAssistMirrorListener {
 public:
  virtual ~PageAssistMirrorListener() = default;
  virtual void forget_tabs(std::span<const std::string> tabs) = 0;
  virtual void tabs_changed(std::span<const MirroredTabChange> changes) = 0;
};

class PageAssistDesktop;
// The mirror listener the program installs: the host's reactions, reached through a weak hold so that the host,
// which keeps the listener, is not kept alive by it.
std::shared_ptr<PageAssistMirrorListener> page_assist_mirror_host(std::weak_ptr<PageAssistDesktop> host);

// Whether the page assistant may run: off until the settings store is there, then the application's "ai" feature
// switch (on unless "ai.enabled" reads exactly "false"; a read that fails keeps what was last read).
bool page_assist_ai_available(app::AppStorePort* settings,
                              app::FeatureSwitchMemory& memory = app::process_feature_switches());

// A mirrored tab with its page reader's generation, when it has one.
struct PageAssistTabFacts {
  MirroredTab tab;
  std::optional<engine::PageToken> reader;
  friend bool operator==(const PageAssistTabFacts&, const PageAssistTabFacts&) = default;
};

// The page-assistant host of the running program: the tab and Space mirrors, the engine hooks and the page operations
// the commands use. The Spaces' conversations, their decisions, the running replies, the picks and the marks live in
// the page-assist host, which this desktop builds over its services (the host's ten ports) and forwards the commands
// to. No reply leaves marks or cites on a page yet: those page operations answer their refusal values.
class PageAssistDesktop final : public PageAssistHost, public std::enable_shared_from_this<PageAssistDesktop> {
 public:
  // The sensitive hosts' table outlives the host (a built-in table).
  PageAssistDesktop(std::shared_ptr<engine::PageEngine> engine, std::span<const std::string_view> sensitive_hosts,
                    PageAssistConversationPorts conversations = {}, PageAssistReplyServices replies = {});

  // Applies AI's state at start: the engine hooks installed when it is on.
  void start(bool ai_on);
  // The shell's projections of a profile's Space in a browser window and of one tab.
  void mirror_items_update(std::uint64_t window, const ipc::ItemsState& items);
  void mirror_tab_update(const ipc::TabView& tab);
  // A preference change: "ai.enabled" installs or removes the engine hooks; "ui.reduce-motion" is recorded for the
  // page indicators.
  void apply_preference(std::string_view key, std::string_view value);
  bool ai_on() const { return ai_on_.load(); }
  bool reduce_motion() const { return reduce_motion_.load(); }
  const PageAssistTabMirror& mirror() const { return mirror_; }
  const PageAssistSpaceMirror& spaces() const { return spaces_; }
  // Sends the profile's tab to the assistant's address (`page_assist_navigation_url`): false, with nothing sent, for
  // a malformed tab or profile text, a tab not mirrored or of another profile, or an address that makes no URL it
  // may send.
  bool navigate_tab(std::string_view tab, std::string_view profile, std::string_view address,
                    const PageAssistNavigateSend& send) const;
  // The page-assistant host that the mirrors' changes are forwarded to, set once: until then the mirrors change and
  // nothing is forwarded. False when one is set already.
  bool install_mirror_listener(std::shared_ptr<PageAssistMirrorListener> listener);
  // The host's own reactions to the mirrors, which `page_assist_mirror_host` forwards: a tab the mirrors no longer
  // hold has its picks forgotten, and so has a tab whose page changed, whose outlines also leave that page.
  void forget_tab_states(std::span<const std::string> tabs);
  void tab_pages_changed(std::span<const MirroredTabChange> changes);
  // What the browser operations below reach, set once; false when they are set already.
  bool install_browser(PageAssistBrowserServices services);
  // The site styles an approved style proposal is stored in, set once; false when they are set already. Until then
  // a proposal can only be declined.
  bool install_site_styles(std::shared_ptr<page_assist::PageStyleHost> styles);
  // Keeps the css of the proposal that the reply's block shows, for the person's decision: false, with nothing
  // kept, when the block is not a proposed style of a loaded conversation.
  bool hold_style_proposal(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                           page_assist::PendingStyleProposal proposal);

  // The page-assist host the commands reach.
  page_assist::PageAssistHost& assist_host() { return *host_; }

  // The browser operations. Every identifier text must decode, else the operation answers its empty result at once.
  // The profile of a Space the projections named.
  std::optional<std::string> space_profile(std::string_view space) const;
  // The Space's mirrored tabs in its order when the Space is the profile's; else none.
  std::vector<MirroredTab> tabs_of_space(std::string_view profile, std::string_view space) const;
  // `navigate_tab` through the installed shell mailbox.
  bool navigate_tab(std::string_view tab, std::string_view profile, std::string_view address) const;
  // `page_assist_search_address` over the installed settings.
  std::optional<std::string> search_address(std::string_view query) const;
  // Asks the shell for a tab of the profile at the address, waiting at most 4 seconds for its answer on the
  // runtime's timer: the opened tab, or the failure's text.
  template <class Timer = asio::steady_timer>
  asio::awaitable<PageAssistOpenAnswer> open_tab(PageAssistOpenTab request) {
    auto ends = base::make_reply<PageAssistOpenAnswer>();
    if (!post_open_tab(std::move(request), std::move(ends.sender))) {
      co_return std::unexpected(std::string(kOpenTabRefused));
    }
    auto reply = co_await app::wait_for_reply_within<PageAssistOpenAnswer, Timer>(ends.receiver, kOpenTabLimit);
    if (!reply) co_return std::unexpected(std::string(kOpenTabTimedOut));
    co_return std::move(*reply);
  }

  // Whether the shell's projections showed the profile as private.
  bool is_private_profile(std::string_view profile) const { return spaces_.is_private_profile(profile); }

  bool open_conversation(std::string_view space, std::string_view conversation) override;
  void close_space_assist(std::string_view space) override;
  // Fires the stop of the reply running in the Space's current conversation; false when none runs.
  bool stop_reply(std::string_view space) override;
  bool new_conversation(std::string_view space) override;
  ipc::page_assist::PageAssistHistoryV1 conversation_history(std::string_view space) override;
  bool delete_conversation(std::string_view space, std::string_view conversation) override;
  // Wakes the reply paused on a tab the person used: true only when that reply took the wake.
  bool resume_reply(std::string_view conversation, std::uint32_t reply) override {
    return host_->page_assist_resume(conversation, reply);
  }
  // The person used the tab: a reply running steps there pauses before its next one.
  void note_tab_used(std::string_view tab) { host_->note_tab_used(tab); }
  bool cite_into_view(std::string_view conversation, std::uint32_t reply, std::uint8_t n) override {
    return host_->page_assist_cite(conversation, reply, n);
  }
  bool focus_mark(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                  std::optional<std::uint8_t> n) override {
    return host_->page_assist_focus(conversation, reply, block, n);
  }
  // A style proposal and an offered hand-off are settled by the host; any other block's decision goes to the running
  // reply that waits for exactly that block: true when the decision reached it.
  bool decide_block(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                    ipc::page_assist::PageAssistDecisionV1 decision) override;
  HandoffStart begin_handoff(std::string_view conversation, std::uint32_t reply, std::uint16_t block) override;
  asio::awaitable<std::optional<std::string>> start_handoff(std::string conversation, std::uint32_t reply,
                                                            std::uint16_t block, const CommandCall* person) override;
  // The Space's current conversation as the panel shows it; a Space the host knows gets a fresh one on first use.
  std::optional<ipc::page_assist::PageAssistConversationV1> current_conversation(std::string_view space);

  bool detach_pick(std::string_view tab, std::uint64_t pick) override;
  void cancel_element_pick(std::string_view tab) override;
  std::optional<PageAssistPageFacts> page_facts(std::string_view tab) override;
  asio::awaitable<std::optional<std::vector<ipc::page_assist::PageAssistFaultV1>>> page_availability(
      std::string tab) override;
  asio::awaitable<PickerOutcome> pick_element(std::string tab) override;
  void keep_pick(std::string_view tab, std::uint64_t pick) override;

  std::optional<std::string> front_tab(std::string_view space) override { return spaces_.front_of(space); }
  // The mirror's facts of the tab with the Space's conversation. The assistant that models, suggests and restyles
  // is not part of this host yet: no model, no suggestions, and no style is shown as on.
  asio::awaitable<std::optional<PageAssistStatusFacts>> status_facts(std::string space, std::string tab) override;
  asio::awaitable<std::optional<PageAssistAskState>> ask_state(std::string space, std::string conversation) override;
  asio::awaitable<PageAssistAttachRead> read_attachment(std::string tab,
                                                        ipc::page_assist::PageAssistAttachV1 attach) override;
  // Only web links are ever named, and the set is bounded by the command: every such link may join it.
  bool link_allowed(std::string_view link) override { return is_web_address(std::string(link)); }
  // Records the message and its reply, and makes the reply running; its turn runs the reply loop to its end,
  // publishes the end, stores the conversation and leaves the running reply.
  std::optional<PageAssistTurn> add_person_message(PageAssistPersonMessage message) override;

  // Reads the elements of the tab's current page, which the steps below are carried out on; none when the tab has
  // no page reader, the page recorded nothing, or no answer came within 20 seconds.
  template <class Timer = asio::steady_timer>
  asio::awaitable<std::optional<PageElementsRead>> read_page_elements(std::string tab) {
    auto ends = base::make_reply<std::optional<PageElementsRead>>();
    if (!post_page_read(tab, std::move(ends.sender))) co_return std::nullopt;
    auto reply = co_await app::wait_for_reply_within<std::optional<PageElementsRead>, Timer>(ends.receiver,
                                                                                            kPageReadLimit);
    co_return reply ? std::move(*reply) : std::nullopt;
  }
  // What the mirror holds of the tab, with the generation of its page reader (none without one, or without an answer
  // within 20 seconds); none for a tab the mirror does not hold.
  template <class Timer = asio::steady_timer>
  asio::awaitable<std::optional<PageAssistTabFacts>> tab_facts(std::string tab) {
    auto held = mirrored_tab(tab);
    if (!held) co_return std::nullopt;
    auto reader = co_await first_page_query<Timer>(std::move(tab));
    co_return PageAssistTabFacts{std::move(*held), reader};
  }
  // The tab's page reader: the generation of the page it reads now; none when the tab has no page reader or the
  // engine gave no answer within 20 seconds.
  template <class Timer = asio::steady_timer>
  asio::awaitable<std::optional<engine::PageToken>> first_page_query(std::string tab) {
    auto ends = base::make_reply<std::optional<engine::PageToken>>();
    if (!post_reader_lookup(tab, std::move(ends.sender))) co_return std::nullopt;
    auto reply =
        co_await app::wait_for_reply_within<std::optional<engine::PageToken>, Timer>(ends.receiver, kPageReadLimit);
    const std::optional<engine::PageToken> reader = reply ? *reply : std::nullopt;
    note_reader(tab, reader);
    co_return reader;
  }
  // The outline of the tab's current page: its reply to "Q1:outline", at most 24,576 bytes of JSON, turned into the
  // caller's outline by `build` (the page assistant's outline rules); none when the page gave no such reply within
  // 20 seconds or `build` kept nothing.
  template <class Outline, class Timer = asio::steady_timer>
  asio::awaitable<std::optional<Outline>> read_page_outline(
      std::string tab, std::function<std::optional<Outline>(std::string_view reply)> build) {
    const auto reply = co_await page_query_within<Timer>(std::move(tab), std::string(engine::kOutlineQuery));
    if (!reply || !build || !page_outline_reply_readable(*reply)) co_return std::nullopt;
    co_return build(*reply);
  }
  // The text selected on the tab's current page (empty when nothing is); none when the page gave no answer within
  // 20 seconds.
  template <class Timer = asio::steady_timer>
  asio::awaitable<std::optional<std::string>> read_page_selection(std::string tab) {
    const auto reply = co_await page_query_within<Timer>(std::move(tab), std::string(engine::kSelectionQuery));
    co_return reply ? selection_of_reply(*reply) : std::nullopt;
  }
  // The numbered item of the tab's current page as the JSON object the page describes it with; none for a number
  // outside 1 to 9,999,999,999,999,999 (nothing posted), a page without it, or no answer within 20 seconds.
  template <class Timer = asio::steady_timer>
  asio::awaitable<std::optional<std::string>> read_page_item(std::string tab, std::uint64_t item) {
    const auto query = page_item_query(item);
    if (!query) co_return std::nullopt;
    const auto reply = co_await page_query_within<Timer>(std::move(tab), *query);
    co_return reply ? item_of_reply(*reply) : std::nullopt;
  }
  // Carries out at most 12 steps on the tab's page, each on an element of the page's last element read, while the
  // tab's page reader still names `generation`; the page keeps its motion down while "ui.reduce-motion" is on. The
  // engine's answer is awaited in a one-shot reply slot for at most 150 seconds, on the runtime's timer (a parameter
  // for the tests' manual clock).
  template <class Timer = asio::steady_timer>
  asio::awaitable<PageStepsOutcome> run_page_steps(std::string tab, std::uint64_t generation,
                                                   std::vector<engine::RecipeStepRequest> steps) {
    auto ends = base::make_reply<PageStepsOutcome>();
    if (const auto refused = post_page_steps(tab, generation, std::move(steps), std::move(ends.sender))) {
      co_return std::unexpected(*refused);
    }
    auto reply = co_await app::wait_for_reply_within<PageStepsOutcome, Timer>(ends.receiver, kPageStepsLimit);
    if (!reply) co_return std::unexpected(PageStepsEnd::NoAnswer);
    co_return std::move(*reply);
  }

 private:
  // Hand the read or the run to the engine's UI thread, which answers `reply`; false, or why it could not, when it
  // was not posted.
  bool post_page_read(std::string_view tab, base::ReplySender<std::optional<PageElementsRead>> reply);
  std::optional<PageStepsEnd> post_page_steps(std::string_view tab, std::uint64_t generation,
                                              std::vector<engine::RecipeStepRequest> steps,
                                              base::ReplySender<PageStepsOutcome> reply);

  // Runs the query in the tab's current page, awaiting its reply for at most 20 seconds; none when it was not
  // posted, the tab has no page reader, the engine refused it (an empty reply) or the page did not answer in time.
  template <class Timer>
  asio::awaitable<std::optional<std::string>> page_query_within(std::string tab, std::string query) {
    auto ends = base::make_reply<std::optional<std::string>>();
    if (!post_page_query(tab, std::move(query), std::move(ends.sender))) co_return std::nullopt;
    auto reply = co_await app::wait_for_reply_within<std::optional<std::string>, Timer>(ends.receiver, kPageReadLimit);
    co_return reply ? std::move(*reply) : std::nullopt;
  }
  bool post_page_query(std::string_view tab, std::string query, base::ReplySender<std::optional<std::string>> reply);
  // The same on the page of that reader generation only, when one is given: a tab that reads another page now
  // answers none.
  bool post_page_query_at(std::string_view tab, std::optional<std::uint64_t> generation, std::string query,
                          base::ReplySender<std::optional<std::string>> reply);
  bool post_reader_lookup(std::string_view tab, base::ReplySender<std::optional<engine::PageToken>> reply);
  bool post_open_tab(PageAssistOpenTab request, base::ReplySender<PageAssistOpenAnswer> reply);
  std::optional<MirroredTab> mirrored_tab(std::string_view tab) const;
  // The page reader generation a tab answered last, for the host's page operations that cannot wait for the engine.
  void note_reader(std::string_view tab, std::optional<engine::PageToken> reader);
  std::optional<engine::PageToken> known_reader(std::string_view tab) const;
  // The page operations a reply's tools and the host's page port share.
  // Through the tab's page reader; `reading`, when given, receives the id of the reading the page's passages are
  // the entries of.
  asio::awaitable<page_assist::TurnPageRead> read_turn_page(std::string tab, std::uint64_t generation,
                                                            std::uint64_t* reading = nullptr);
  // One look of the tab's page at `address`, read by the page reader into a kept reading of that generation.
  asio::awaitable<engine::PageReadingReply> page_reading_within(std::string tab, std::uint64_t generation,
                                                                std::string address);
  asio::awaitable<std::optional<page_assist::RawPageOutline>> read_style_outline(std::string tab,
                                                                                 std::uint64_t generation);
  asio::awaitable<std::optional<std::string>> page_query_at_within(std::string tab, std::uint64_t generation,
                                                                   std::string query);
  std::vector<page_assist::PageAssistListedTab> listed_tabs(std::string_view profile, std::string_view space) const;
  asio::awaitable<std::vector<ipc::page_assist::PageAssistBringV1>> prepare_brings(
      std::string profile, page_assist::PageAssistHandOffRequest request);
  // The conversation the Space shows, made when it has none; none for a Space the projections never named.
  std::optional<std::string> space_conversation(std::string_view space);
  std::shared_ptr<page_assist::PageStyleHost> installed_site_styles() const;
  // The settling of a decided style proposal: a decline as declined, an approval stored in the site styles.
  std::optional<ipc::page_assist::PageStyleProposalV1> settle_style(const page_assist::PendingStyleProposal& pending,
                                                                    const ipc::page_assist::PageStyleProposalV1& shown,
                                                                    ipc::page_assist::PageAssistDecisionV1 decision);
  static bool page_outline_reply_readable(std::string_view reply);
  static std::optional<std::string> selection_of_reply(std::string_view reply);
  static std::optional<std::string> page_item_query(std::uint64_t item);
  static std::optional<std::string> item_of_reply(std::string_view reply);
  std::shared_ptr<PageAssistMirrorListener> mirror_listener() const;
  PageAssistBrowserServices browser_services() const;
  // Tells the installed listener, with no lock of the mirrors held.
  void forward_mirror_changes(std::span<const std::string> forgotten, std::span<const MirroredTabChange> changed);

  void set_engine_hooks(bool on);

  static bool is_web_address(const std::optional<std::string>& address);
  class ReplyPorts;
  // The page and space ports one reply's tool calls reach.
  class TurnPorts;
  // The page-assist host's ten ports over this desktop's services.
  class HostPorts;
  // What the availability check reads of this host for one tab's profile.
  class AvailabilitySources;
  static asio::awaitable<void> reply_turn(std::shared_ptr<PageAssistDesktop> self, PageAssistReplyInput input,
                                          std::string profile, std::string space,
                                          std::shared_ptr<PageAssistStopSignal> stop);
  // A reply's transcript line, as written.
  void write_reply_line(std::string_view line) const;
  // Delivers the change to the window that shows its Space; a Space no window shows has no panel to tell.
  void deliver(const ipc::page_assist::PageAssistChangedV1& change);
  std::int64_t now_ms() const;

  std::shared_ptr<engine::PageEngine> engine_;
  std::span<const std::string_view> sensitive_hosts_;
  std::atomic<bool> ai_on_{false};
  std::atomic<bool> reduce_motion_{false};
  PageAssistTabMirror mirror_;
  PageAssistSpaceMirror spaces_;
  PageAssistConversationPorts ports_;
  PageAssistReplyServices replies_;
  mutable std::mutex readers_mutex_;
  std::map<std::string, engine::PageToken, std::less<>> readers_;
  mutable std::mutex installed_mutex_;
  std::shared_ptr<page_assist::PageStyleHost> site_styles_;
  std::shared_ptr<PageAssistMirrorListener> mirror_listener_;
  std::optional<PageAssistBrowserServices> browser_;
  // Made with this desktop and kept by it alone: its ports reach this desktop by reference.
  std::shared_ptr<page_assist::PageAssistHost> host_;
};

// How the transcript's end line names a fault: "NoAnswer", "Model", …
std::string_view page_assist_fault_name(const ipc::page_assist::PageAssistFaultV1& fault);
// "end done", "end failed fault={name}" or "end cancelled reason=Stopped|Gone".
std::string page_assist_end_line(const PageAssistAgentOutcome& outcome);

// A tab's page reading as the nodes a readout is made of: each entry is the passage of its number, so a passage names
// the entry, and through the kept reading the element, that the page's steps address. A heading keeps its level, a
// field its kind, a check its state; a link is of the same site as `address` or another. An entry's text may be
// quoted as the reading says it may.
page_assist::PageNodes page_assist_nodes_of_reading(std::span<const engine::ReadingEntry> entries,
                                                    std::string_view address);
// The page's answer to "Q1:outline" as the raw outline the assistant's outline rules check; none for an answer past
// 24,576 bytes or one that is no JSON object. A colour is an [r, g, b] list of 0 to 255; anything else is no colour.
std::optional<page_assist::RawPageOutline> page_assist_raw_outline(std::string_view answer);

// What a finished pick read answered: the page's "P:" record with its decimal pick number "p" and readable name "l"
// (its text "t" when it has no name), or how the read ended.
PickerOutcome picker_outcome_of(const std::expected<std::string, std::uint8_t>& answer);

}  // namespace nomvel::desktop
