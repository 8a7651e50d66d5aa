/*
 * Implements the desktop side of the page assistant, between the browser's tabs, the page engine,
 * the saved chats and the shared assistant host. Item and tab updates feed two mirrors, and
 * questions about tabs are answered from those instead of the shell. Page reads are posted to the
 * engine's UI thread, checked there against the page generation, and awaited with a time limit. A
 * question is added to its conversation and begun under one hold of the host, then run by
 * reply_turn through ReplyPorts and TurnPorts. HostPorts is the way back from the shared host into
 * the desktop, which must therefore be fully set up before that host is made.
 */
#include "nomvel/desktop/page_assist_desktop.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine_answer.hpp"
#include "nomvel/app/ports/page_assist_port.hpp"
#include "nomvel/app/ports/tab_page_reading.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/page_assist/availability.hpp"
#include "nomvel/page_assist/readout/tab_steps.hpp"
#include "nomvel/page_assist/turn/agent_turn.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/hub/chats.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

namespace fault = ipc::page_assist::fault;
namespace pa = ipc::page_assist;
using ipc::page_assist::PageAssistFaultV1;

}  // namespace

// An address that is missing or does not parse counts as not web, the same as one with another
// scheme, so callers need no test of their own before this.
bool PageAssistDesktop::is_web_address(const std::optional<std::string>& address) {
  if (!address) return false;
  const auto parsed = url::parse(*address);
  return parsed && core::is_web_scheme(parsed->scheme());
}

// ---- Mirror ---------------------------------------------------------------------------------------------------------

std::optional<MirroredTabChange> PageAssistTabMirror::upsert(const ipc::TabView& view, const std::string* profile,
                                                             const std::string* space) {
  std::lock_guard lock(mutex_);
  auto it = tabs_.find(view.id);
  if (it == tabs_.end()) {
    // An update without a profile, as mirror_tab_update sends it, cannot create an entry: the
    // owner is what the later lookups by profile rely on. Such a tab waits for the next full items
    // update.
    if (!profile) return std::nullopt;
    // At the limit the whole mirror is emptied instead of choosing an entry to drop. The other
    // tabs come back with the next items update that lists them, and until then they read as
    // unknown.
    if (tabs_.size() >= kMirroredTabLimit) tabs_.clear();
    MirroredTab entry{*profile, space ? std::optional<std::string>(*space) : std::nullopt, view.loading, view.url,
                      view.title, 1};
    tabs_.emplace(view.id, std::move(entry));
    // A tab seen for the first time is reported like a changed address, so listeners start from a
    // clean state for it.
    return MirroredTabChange{view.id, view.url};
  }
  MirroredTab& held = it->second;
  // A null profile or space means "not told", so the held value stays. It does not mean that the
  // tab has none.
  if (profile) held.profile = *profile;
  if (space) held.space = *space;
  held.loading = view.loading;
  held.title = view.title;
  // Title and loading state have been stored by now, but only a different address counts as a
  // change for listeners. The counter starts at 1 and follows the same rule: the same address
  // again leaves it at 1, and another address makes it 2.
  if (held.address == view.url) return std::nullopt;
  held.address = view.url;
  ++held.changes;
  return MirroredTabChange{view.id, view.url};
}

std::vector<std::string> PageAssistTabMirror::drop_unlisted(std::string_view profile, std::string_view space,
                                                            std::span<const std::string> listed) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> dropped;
  for (auto it = tabs_.begin(); it != tabs_.end();) {
    const MirroredTab& tab = it->second;
    // Both profile and Space must match, because the list speaks for one Space only and tabs of
    // others are missing from it for good reason. An entry whose Space is not known compares
    // unequal and stays.
    if (tab.profile == profile && tab.space == space && std::ranges::find(listed, it->first) == listed.end()) {
      dropped.push_back(it->first);
      // Erasing returns the next position, which is why the loop header does not advance. The id
      // is copied into the result before its map node goes.
      it = tabs_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

// A copy is returned, so the caller can keep it after the lock is released and over awaits. It may
// be out of date by then, and code that acts on a page checks the page generation as well.
std::optional<MirroredTab> PageAssistTabMirror::find(std::string_view tab) const {
  std::lock_guard lock(mutex_);
  const auto it = tabs_.find(tab);
  if (it == tabs_.end()) return std::nullopt;
  return it->second;
}

std::size_t PageAssistTabMirror::size() const {
  std::lock_guard lock(mutex_);
  return tabs_.size();
}

namespace {

// One summary with the mirror's lock held by the caller.
std::optional<MirroredTabSummary> mirrored_item_summary(const std::map<std::string, MirroredTab, std::less<>>& tabs,
                                                        std::string_view profile, std::string_view item) {
  const auto it = tabs.find(item);
  // A tab of another profile is treated exactly like an unknown one, so a caller learns nothing
  // about tabs outside its profile, not even that they exist.
  if (it == tabs.end() || it->second.profile != profile) return std::nullopt;
  return MirroredTabSummary{std::string(item), it->second.title, it->second.address};
}

}  // namespace

std::optional<MirroredTabAddress> PageAssistTabMirror::item_address_for_profile(std::string_view profile,
                                                                               std::string item) const {
  std::lock_guard lock(mutex_);
  const auto it = tabs_.find(item);
  // The answer needs an address as well as the right profile. A tab that has not reported one yet
  // gives none, although item_summaries_for_profile would still list it.
  if (it == tabs_.end() || it->second.profile != profile || !it->second.address) return std::nullopt;
  return MirroredTabAddress{std::move(item), *it->second.address};
}

std::vector<MirroredTabSummary> PageAssistTabMirror::item_summaries_for_profile(
    std::string_view profile, std::span<const std::string> items) const {
  // The result follows the order of the requested items and skips those that are unknown or
  // foreign, so it can be shorter than the request and positions do not correspond. One hold of
  // the lock covers all of them, which makes the summaries belong to one moment.
  std::vector<MirroredTabSummary> summaries;
  std::lock_guard lock(mutex_);
  for (const std::string& item : items) {
    if (auto summary = mirrored_item_summary(tabs_, profile, item)) summaries.push_back(std::move(*summary));
  }
  return summaries;
}

// ---- Hooks ----------------------------------------------------------------------------------------------------------

namespace {

// The availability as the fault list the commands read: none for a tab that is gone, nothing for a readable page.
std::optional<std::vector<PageAssistFaultV1>> faults_of_availability(pa::PageAssistAvailabilityV1 availability) {
  if (availability == pa::PageAssistAvailabilityV1::Ready) return std::vector<PageAssistFaultV1>{};
  if (availability == pa::PageAssistAvailabilityV1::Unavailable) return std::nullopt;
  // The dereference relies on page_read_fault_of having a fault for each availability other than
  // the two handled above. A new availability value needs a fault there, or this reads an empty
  // optional.
  return std::vector<PageAssistFaultV1>{*page_assist::page_read_fault_of(availability)};
}

}  // namespace

// The site host is compared for equality with each listed host, so the list must be written in the
// form that site_host_of_url produces.
bool is_sensitive_page_url(std::string_view url, std::span<const std::string_view> sensitive_hosts) {
  const auto site = core::site_host_of_url(url);
  return site && std::ranges::find(sensitive_hosts, std::string_view(*site)) != sensitive_hosts.end();
}

namespace {
// A picked element's readable name in the record its page keeps of it: its label, else the start of its text.
std::string pick_name_of(const nlohmann::json& record) {
  // The label is tried first, then the text. A value that is missing, empty or not a string moves
  // on to the next key. With neither usable the name is empty, and page_assist_pick_label then
  // puts its fallback in place.
  for (const char* key : {"l", "t"}) {
    const auto found = record.find(key);
    if (found != record.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
      return found->get<std::string>();
    }
  }
  return {};
}
}  // namespace

// Only the exact text "false" switches AI off. Other values, such as "0" or "False", leave it on.
bool ai_setting_switches_off(std::string_view value) { return value == "false"; }

PickerOutcome picker_outcome_of(const std::expected<std::string, std::uint8_t>& answer) {
  if (!answer) {
    // The engine's error codes are mapped to what the person should see: a page that changed and a
    // pick without an element are ordinary ends, and each other code means that the picker did not
    // run.
    switch (answer.error()) {
      case engine::kPageReadOwnerChanged: return PickerEnd::PageChanged;
      case engine::kPageReadNone: return PickerEnd::Cancelled;
      default: return PickerEnd::NotStarted;
    }
  }
  constexpr std::string_view kPicked = "P:";
  if (!answer->starts_with(kPicked)) return PickerEnd::Cancelled;
  // Parsing without exceptions yields a discarded value for bad JSON, and that is not an object,
  // so the next line covers broken text as well. The pick number "p" has to be a string: "12" is
  // accepted, while a bare 12 gives NotStarted.
  const auto record = nlohmann::json::parse(answer->substr(kPicked.size()), nullptr, false);
  if (!record.is_object() || !record.contains("p") || !record["p"].is_string()) return PickerEnd::NotStarted;
  const auto number = parse_pick_text(record["p"].get<std::string>());
  // Zero and numbers beyond the limit are refused here, so the rest of the program can treat a
  // picked element's number as valid.
  if (!number || *number == 0 || *number > app::page_assist::kMaxPickNumber) return PickerEnd::NotStarted;
  return PageAssistPickedElement{*number, pick_name_of(record)};
}

// ---- Host -----------------------------------------------------------------------------------------------------------

// The page-assist host's ports over this desktop. The host is the desktop's own and the desktop outlives every call
// into it (a running reply keeps the desktop alive), so the ports reach the desktop by reference.
class PageAssistDesktop::HostPorts final : public page_assist::PageAssistPagePort,
                                           public page_assist::PageAssistSpacePort,
                                           public page_assist::PageAssistModelPort,
                                           public page_assist::PageAssistEventSink,
                                           public page_assist::PageAssistClock,
                                           public page_assist::PageAssistSettingsPort,
                                           public page_assist::PageAssistWorkPort,
                                           public page_assist::SiteStyleStore,
                                           public page_assist::ConversationStore,
                                           public page_assist::PageAssistLog {
 public:
  // Taking the start time reads the desktop's clock port, so the desktop's ports must be in place
  // before this object is made. The monotonic clock below counts from this moment.
  explicit HostPorts(PageAssistDesktop& desktop) : desktop_(desktop), start_(steady_now()) {}

  // ---- Pages ----
  bool page_reading_supported() override { return true; }
  // The engine is not waited for here: the generation is the one the tab's reader answered last.
  std::optional<page_assist::TurnTabFacts> tab_facts(std::string_view tab) override {
    // The mirror is asked first, and a tab it does not know has no facts even if a reader is still
    // noted for it. A mirrored tab without a noted reader has none either, because the generation
    // is part of the facts.
    const auto held = desktop_.mirrored_tab(tab);
    const auto reader = held ? desktop_.known_reader(tab) : std::nullopt;
    if (!reader) return std::nullopt;
    return page_assist::TurnTabFacts{held->profile, held->address, *reader, held->loading};
  }
  asio::awaitable<page_assist::TurnPageRead> read_tab_page(std::string tab, std::uint64_t generation) override {
    co_return co_await desktop_.read_turn_page(std::move(tab), generation);
  }
  asio::awaitable<std::optional<page_assist::RawPageOutline>> tab_style_outline(std::string tab,
                                                                                std::uint64_t generation) override {
    co_return co_await desktop_.read_style_outline(std::move(tab), generation);
  }
  // The page's marks and working indicator have no engine operation yet: nothing is marked or shown, and so there
  // is nothing to clear.
  asio::awaitable<std::vector<std::uint8_t>> mark_items(std::string, std::uint64_t,
                                                        std::vector<page_assist::PageAssistItemMark>) override {
    co_return std::vector<std::uint8_t>{};
  }
  // The page finds the cited words again itself: the passage's number names nothing on the page.
  bool jump_to_cite(std::string_view tab, std::uint64_t generation, std::uint16_t, std::string_view quote) override {
    // False from this call means that the quote was not brought into view. The generation goes
    // along so that the request is tied to the page that was cited and not to a later one in the
    // same tab.
    return app::page_assist::PageAssistDesktopPort(desktop_.engine_).bring_quote_into_view(tab, generation, quote);
  }
  void focus_marks(std::string_view, std::uint64_t, std::optional<std::uint8_t>) override {}
  void clear_marks(std::string_view) override {}
  void set_tab_indicator(std::string_view, page_assist::TabIndicator) override {}
  void remove_pick_outline(std::string_view tab, std::uint64_t pick) override {
    static_cast<void>(app::page_assist::PageAssistDesktopPort(desktop_.engine_).clear_page_pick(tab, pick));
  }
  void end_picking(std::string_view tab) override {
    static_cast<void>(app::page_assist::PageAssistDesktopPort(desktop_.engine_).cancel_page_pick(tab));
  }
  // The site styles restyle their pages themselves when a style is approved or changed.
  void set_site_stylesheet(std::string_view, std::string_view, std::string_view) override {}

  // ---- Spaces ----
  std::optional<std::string> profile_of_space(std::string_view space) override {
    return desktop_.spaces_.profile_of(space);
  }
  std::vector<page_assist::PageAssistListedTab> tabs_of_space(std::string_view profile,
                                                              std::string_view space) override {
    return desktop_.listed_tabs(profile, space);
  }
  // The shell places a new tab at the end of the Space: it has no place beside another tab to ask for.
  asio::awaitable<std::optional<std::string>> open_tab(std::string profile, std::string space, std::string address,
                                                       std::optional<std::string>, bool in_front) override {
    // The nameless parameter is the neighbouring tab, which is dropped. The Space id is wrapped as
    // the request's optional Space, so post_open_tab checks its form before it goes to the shell.
    auto opened = co_await desktop_.open_tab(
        PageAssistOpenTab{std::move(profile), std::move(space), std::move(address), in_front});
    if (!opened) co_return std::nullopt;
    co_return std::move(*opened);
  }
  bool navigate_tab(std::string_view profile, std::string_view, std::string_view tab,
                    std::string_view address) override {
    // The Space is not used: navigate_tab of the desktop checks that the mirror holds the tab
    // under this profile, and that is the condition for going on.
    return desktop_.navigate_tab(tab, profile, address);
  }
  std::optional<std::string> search_address(std::string_view, std::string_view query) override {
    return desktop_.search_address(query);
  }

  // ---- The model ----
  asio::awaitable<PageAssistModelFor> model_for_reply(std::string profile, std::string) override {
    // The port is copied into the coroutine frame, so it stays alive while the model is fetched.
    // Without a port the answer is the missing-key failure, which the reply can report as it
    // reports other model failures.
    const auto models = desktop_.ports_.models;
    if (!models) {
      co_return std::unexpected(
          agentic::provider_transport::lead_failure(agentic::provider_transport::LeadModelFailureKind::MissingKey));
    }
    co_return co_await models->model_for_reply(std::move(profile));
  }

  // ---- The panel, the clocks, the settings ----
  void emit_change(const pa::PageAssistChangedV1& change) override { desktop_.deliver(change); }
  // The program's clock when one was given (the tests' manual one), else the system's.
  std::uint64_t monotonic_ms() override {
    // A manual clock may be set back before the start time, and the difference would then be
    // negative. It is held at 0, since the cast to unsigned would otherwise turn -1 into a huge
    // number.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(steady_now() - start_).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
  }
  std::uint64_t unix_ms() override {
    // The test on the port matters because now_ms answers 0 when there is no clock. The system
    // clock is asked in that case instead of passing on a time of zero.
    if (desktop_.ports_.clock) return static_cast<std::uint64_t>(desktop_.now_ms());
    return system_clock_.unix_ms();
  }
  // The tab's facts are ignored: the switch is one for the whole program and not set per page.
  bool ai_enabled_for_page(const page_assist::PageAssistTabFacts&) override { return desktop_.ai_on(); }

  // ---- Work ----
  asio::awaitable<std::vector<pa::PageAssistBringV1>> prepare_brings(
      std::string profile, std::string, page_assist::PageAssistHandOffRequest request) override {
    co_return co_await desktop_.prepare_brings(std::move(profile), std::move(request));
  }

  // ---- Stored site styles ----
  std::vector<page_assist::StoredPageStyle> load_site_styles(std::string_view profile) override {
    // A missing style host reads as an empty list, so pages are then handled as having no stored
    // styles. The shared pointer is held for the length of the call, and the result is a list of
    // its own.
    const auto styles = desktop_.installed_site_styles();
    return styles ? styles->cached_site_styles(profile) : std::vector<page_assist::StoredPageStyle>{};
  }
  // The site styles write their own store as each style changes: a whole list is never written through here.
  bool save_site_styles(std::string_view, std::span<const page_assist::StoredPageStyle>) override { return false; }

  // ---- Stored conversations, as the saved chats hold them ----
  std::vector<page_assist::StoredConversationRow> list_conversations(std::string_view profile,
                                                                     std::uint32_t limit) override {
    std::vector<page_assist::StoredConversationRow> rows;
    const auto store = desktop_.ports_.store;
    if (!store) return rows;
    for (pa::PageAssistPastV1& past : store->list(profile, limit)) {
      rows.push_back({std::move(past.id), std::move(past.space), std::move(past.title),
                      static_cast<std::int64_t>(past.updated_ms)});
    }
    return rows;
  }
  std::optional<std::string> load_conversation(std::string_view profile, std::string_view id) override {
    const auto store = desktop_.ports_.store;
    // A missing store and a conversation the store does not have are answered alike. The record is
    // written back to JSON because the shared host expects text and parses it itself.
    auto stored = store ? store->load(profile, id) : std::nullopt;
    if (!stored) return std::nullopt;
    return json::write(*stored);
  }
  bool save_conversation(std::string_view profile, const page_assist::StoredConversationWrite& write) override {
    const auto store = desktop_.ports_.store;
    if (!store) return false;
    // The text is parsed again before it is stored, so a body that could not be loaded later is
    // refused now. Its id must equal the row's id: the load would reject a body stored under
    // another name, and the conversation would be lost to the person.
    auto conversation = json::read<pa::PageAssistConversationV1>(write.json, json::persisted);
    if (!conversation || conversation->id != write.row.id) return false;
    return store->save(profile, write.row.space, *conversation, write.row.updated_ms);
  }
  bool delete_conversation(std::string_view profile, std::string_view id) override {
    const auto store = desktop_.ports_.store;
    return store && store->remove(profile, id);
  }

  // ---- The log ----
  void log_line(std::string_view text) override { desktop_.write_reply_line(text); }

 private:
  // Both branches yield steady time points, and start_ comes from the same function. Differences
  // therefore stay within one clock as long as the clock port is not exchanged.
  platform::Clock::time_point steady_now() const {
    return desktop_.ports_.clock ? desktop_.ports_.clock->now() : std::chrono::steady_clock::now();
  }

  PageAssistDesktop& desktop_;
  platform::Clock::time_point start_;
  page_assist::SystemPageAssistClock system_clock_;
};

// The sensitive hosts are kept as a view and not copied, and the authorizer posted to the engine
// holds the same view. The array behind it must outlive both, which a constant table does.
PageAssistDesktop::PageAssistDesktop(std::shared_ptr<engine::PageEngine> engine,
                                     std::span<const std::string_view> sensitive_hosts,
                                     PageAssistConversationPorts conversations, PageAssistReplyServices replies)
    : engine_(std::move(engine)),
      sensitive_hosts_(sensitive_hosts),
      ports_(std::move(conversations)),
      replies_(std::move(replies)) {
  // One object fills all ten port slots of the shared host, in the order of the record's fields.
  // It is made in the constructor's body because it already reads ports_, which the initializer
  // list has set by then.
  const auto ports = std::make_shared<HostPorts>(*this);
  host_ = page_assist::new_page_assist_host(
      page_assist::PageAssistHostPorts{ports, ports, ports, ports, ports, ports, ports, ports, ports, ports},
      [this](const std::string&, const page_assist::PendingStyleProposal& pending, const pa::PageStyleProposalV1& shown,
             pa::PageAssistDecisionV1 decision) { return settle_style(pending, shown, decision); });
}

void PageAssistDesktop::start(bool ai_on) {
  // The flag is set here directly, and the engine learns of it a little later through the posted
  // task. The two are therefore not switched at the same instant.
  ai_on_.store(ai_on);
  set_engine_hooks(ai_on);
}

// While AI is off no authorizer is installed, so every page query is refused by the engine itself.
void PageAssistDesktop::set_engine_hooks(bool on) {
  // Without an engine there is nothing to install, and the AI flag alone carries the setting.
  if (!engine_) return;
  engine::PageQueryAuthorizer authorizer;
  if (on) {
    authorizer = [hosts = sensitive_hosts_](std::string_view url) { return is_sensitive_page_url(url, hosts); };
  }
  // The authorizer is installed on the engine's own thread. An empty function is posted when AI
  // goes off, which replaces the earlier one instead of leaving it in place. Whether the post
  // succeeded is not reported.
  static_cast<void>(engine_->post([authorizer = std::move(authorizer)](engine::PageEngine&) mutable {
    engine::set_page_query_authorizer(std::move(authorizer));
  }));
}

void PageAssistDesktop::apply_preference(std::string_view key, std::string_view value) {
  // Motion needs the exact text "true" to be reduced, while AI needs the exact text "false" to go
  // off, so an unexpected value leaves motion as usual and AI on.
  if (key == core::setting_key::kUiReduceMotion) reduce_motion_.store(value == "true");
  if (key != core::setting_key::kAiEnabled) return;
  const bool on = !ai_setting_switches_off(value);
  ai_on_.store(on);
  set_engine_hooks(on);
  // Switched off, the assistant withdraws its replies and its picks leave their pages.
  if (!on) host_->reset_page_assist();
}

void PageAssistDesktop::forget_tab_states(std::span<const std::string> tabs) {
  for (const std::string& tab : tabs) {
    // The host's state for the tab and the page token noted for it go together. A token left
    // behind would let tab_facts speak of a page whose tab state has been forgotten.
    host_->forget_tab(tab);
    note_reader(tab, std::nullopt);
  }
}

// The picks name elements of the page the tab showed; a page that changed its address in place keeps showing their
// outlines unless they are removed.
void PageAssistDesktop::tab_pages_changed(std::span<const MirroredTabChange> changes) {
  // Only the host's picks and tab state are dropped. The noted reader stays, unlike in
  // forget_tab_states, because the tab itself is still there.
  for (const MirroredTabChange& change : changes) {
    host_->drop_tab_picks(change.tab);
    host_->forget_tab(change.tab);
  }
}

namespace {

// The listener holds the desktop weakly because the desktop keeps the listener: a strong pointer
// would make a cycle, and neither would be freed. Calls that arrive after the desktop is gone do
// nothing.
class MirrorHost final : public PageAssistMirrorListener {
 public:
  explicit MirrorHost(std::weak_ptr<PageAssistDesktop> host) : host_(std::move(host)) {}
  void forget_tabs(std::span<const std::string> tabs) override {
    if (const auto host = host_.lock()) host->forget_tab_states(tabs);
  }
  void tabs_changed(std::span<const MirroredTabChange> changes) override {
    if (const auto host = host_.lock()) host->tab_pages_changed(changes);
  }

 private:
  std::weak_ptr<PageAssistDesktop> host_;
};

}  // namespace

std::shared_ptr<PageAssistMirrorListener> page_assist_mirror_host(std::weak_ptr<PageAssistDesktop> host) {
  return std::make_shared<MirrorHost>(std::move(host));
}

void PageAssistDesktop::mirror_items_update(std::uint64_t window, const ipc::ItemsState& items) {
  // A missing profile or a profile id in the wrong form drops the whole update, so nothing enters
  // the mirrors without a usable owner.
  if (!items.profile || !app::page_assist::decode_tab_id_text(items.profile->id)) return;
  const std::string& profile = items.profile->id;
  // The pointer refers to the Space id inside the update and is valid only for this call. Null
  // means that the window reported no active Space: the tabs are then mirrored without changing
  // the Space they were known in.
  const std::string* space = items.active_space_id ? &*items.active_space_id : nullptr;
  std::vector<std::string> listed;
  for (const ipc::TabView& tab : items.tabs) listed.push_back(tab.id);
  // The Space first, then its tabs: the two mirrors are never held together.
  if (space) spaces_.set(*space, profile, items.profile->kind == ipc::ProfileKindView::Incognito, window, listed);
  std::vector<MirroredTabChange> changed;
  for (const ipc::TabView& tab : items.tabs) {
    // Upserting comes before the drop below. A tab that has moved into this Space gets its new
    // Space first and is then judged against the list that names it.
    if (auto change = mirror_.upsert(tab, &profile, space)) changed.push_back(std::move(*change));
  }
  std::vector<std::string> dropped;
  if (space) {
    // The active item may be something other than a tab, and the front tab is then cleared rather
    // than left on the previous one. set_front ignores unknown Spaces, so it has to follow the set
    // call above.
    const bool active_is_tab = items.active && std::ranges::find(listed, *items.active) != listed.end();
    spaces_.set_front(*space, active_is_tab ? items.active : std::nullopt);
    // Suppose the Space held tabs A and B and now lists A only: B is erased from the mirror and
    // returned as dropped. Without an active Space nothing is dropped, since it is not known which
    // Space the list speaks for.
    dropped = mirror_.drop_unlisted(profile, *space, listed);
  }
  forward_mirror_changes(dropped, changed);
}

void PageAssistDesktop::forward_mirror_changes(std::span<const std::string> forgotten,
                                               std::span<const MirroredTabChange> changed) {
  if (forgotten.empty() && changed.empty()) return;
  // Dropped tabs are forgotten here whether or not a listener is installed. Changed addresses
  // reach their handling through the listener alone, so without one the picks and tab state of
  // such pages stay.
  forget_tab_states(forgotten);
  const auto listener = mirror_listener();
  if (!listener) return;
  if (!forgotten.empty()) listener->forget_tabs(forgotten);
  if (!changed.empty()) listener->tabs_changed(changed);
}

bool PageAssistDesktop::install_mirror_listener(std::shared_ptr<PageAssistMirrorListener> listener) {
  std::lock_guard lock(installed_mutex_);
  // One listener is accepted for the life of the desktop, and null is refused. A caller that gets
  // false still has to dispose of its own listener.
  if (!listener || mirror_listener_) return false;
  mirror_listener_ = std::move(listener);
  return true;
}

std::shared_ptr<PageAssistMirrorListener> PageAssistDesktop::mirror_listener() const {
  std::lock_guard lock(installed_mutex_);
  return mirror_listener_;
}

bool PageAssistDesktop::install_browser(PageAssistBrowserServices services) {
  std::lock_guard lock(installed_mutex_);
  // The services are set once and a second set is refused, so a command cannot see one window of
  // services replaced by another midway.
  if (browser_) return false;
  browser_ = std::move(services);
  return true;
}

std::shared_ptr<page_assist::PageStyleHost> PageAssistDesktop::installed_site_styles() const {
  std::lock_guard lock(installed_mutex_);
  return site_styles_;
}

bool PageAssistDesktop::install_site_styles(std::shared_ptr<page_assist::PageStyleHost> styles) {
  std::lock_guard lock(installed_mutex_);
  if (site_styles_ || !styles) return false;
  site_styles_ = std::move(styles);
  return true;
}

PageAssistBrowserServices PageAssistDesktop::browser_services() const {
  std::lock_guard lock(installed_mutex_);
  // A copy is returned, and before installation it is a set of empty functions. Callers therefore
  // test the one function they need instead of testing whether anything was installed.
  return browser_.value_or(PageAssistBrowserServices{});
}

std::optional<std::string> PageAssistDesktop::space_profile(std::string_view space) const {
  // The id's form is checked before the mirror is asked, so a text that is no id cannot match by
  // accident.
  if (!app::page_assist::decode_tab_id_text(space)) return std::nullopt;
  return spaces_.profile_of(space);
}

std::vector<MirroredTab> PageAssistDesktop::tabs_of_space(std::string_view profile, std::string_view space) const {
  if (!app::page_assist::decode_tab_id_text(profile) || !app::page_assist::decode_tab_id_text(space)) return {};
  return page_assist_tabs_of_key(spaces_, mirror_, profile, space);
}

bool PageAssistDesktop::navigate_tab(std::string_view tab, std::string_view profile, std::string_view address) const {
  // Before the browser services are installed this passes an empty function, which the overload
  // refuses. The result is false and not an exception from calling it.
  return navigate_tab(tab, profile, address, browser_services().navigate);
}

std::optional<std::string> PageAssistDesktop::search_address(std::string_view query) const {
  return page_assist_search_address(browser_services().settings, query);
}

// Without settings the assistant counts as not available. The memory is passed by reference, so
// the caller has to keep one across its calls.
bool page_assist_ai_available(app::AppStorePort* settings, app::FeatureSwitchMemory& memory) {
  return settings && app::feature_switch_enabled(*settings, "ai", memory);
}

bool PageAssistDesktop::post_open_tab(PageAssistOpenTab request, base::ReplySender<PageAssistOpenAnswer> reply) {
  // False from this method means that the reply sender was not used, so the caller must not wait
  // for an answer. A Space may be left out, but one that is given must be well formed.
  if (!app::page_assist::decode_tab_id_text(request.profile) ||
      (request.space && !app::page_assist::decode_tab_id_text(*request.space))) {
    return false;
  }
  // The address is the assistant's, as for a navigation: only what `page_assist_navigation_url` makes of it goes.
  auto url = page_assist_navigation_url(request.address);
  // The opener is copied out under the lock and called without it, so it may call back into the
  // desktop. The request carries the normalized address from here on, not the text it came with.
  const auto open = browser_services().open;
  if (!url || !open) return false;
  request.address = std::move(*url);
  return open(std::move(request), std::move(reply));
}

PageAssistOpenSend page_assist_shell_open(std::function<bool(app::ShellMessage)> send) {
  static_assert(app::kOpenAddressRefused == kOpenTabRefused, "the shell's refusal reads as the assistant's");
  return [send = std::move(send)](PageAssistOpenTab request, base::ReplySender<PageAssistOpenAnswer> reply) {
    const auto profile = core::parse_identifier_text(request.profile);
    const auto space = request.space ? core::parse_identifier_text(*request.space) : std::nullopt;
    // An absent Space is accepted, while one that cannot be parsed refuses the request. Without
    // the second test a mistyped Space would look like no Space at all, and the tab would open
    // somewhere unasked.
    if (!send || !profile || (request.space && !space)) return false;
    app::ExternalUrlRequest open{core::ids::ProfileId(*profile),
                                 space ? std::optional(core::ids::SpaceId(*space)) : std::nullopt,
                                 std::move(request.address),
                                 std::nullopt,
                                 request.in_front,
                                 true};
    return send(app::open_address_message(std::move(open), std::move(reply)));
  };
}

bool PageAssistDesktop::navigate_tab(std::string_view tab, std::string_view profile, std::string_view address,
                                     const PageAssistNavigateSend& send) const {
  if (!send || !app::page_assist::decode_tab_id_text(tab) || !app::page_assist::decode_tab_id_text(profile)) {
    return false;
  }
  // The tab must be in the mirror under the same profile, which keeps a reply from steering tabs
  // of another profile. An unknown tab is refused even when its id is well formed.
  const auto held = mirror_.find(tab);
  if (!held || held->profile != profile) return false;
  const auto url = page_assist_navigation_url(address);
  // What is sent is the parsed and normalized address, so the shell does not interpret the
  // original text a second time.
  return url && send(tab, *url);
}

void PageAssistDesktop::mirror_tab_update(const ipc::TabView& tab) {
  // A single tab's update names neither profile nor Space, so a tab the mirror does not know is
  // ignored and a known one keeps its owner.
  const auto change = mirror_.upsert(tab, nullptr, nullptr);
  if (change) forward_mirror_changes({}, std::span(&*change, 1));
}

std::optional<PageAssistPageFacts> PageAssistDesktop::page_facts(std::string_view tab) {
  if (!app::page_assist::decode_tab_id_text(tab)) return std::nullopt;
  const auto held = mirror_.find(tab);
  // A tab whose Space is not known gives no facts, because the pick command compares the Space
  // with the one it was given. A missing address becomes empty text instead, and the host label
  // made from it is then empty as well.
  if (!held || !held->space) return std::nullopt;
  return PageAssistPageFacts{*held->space, held->address.value_or("")};
}

// The faults in their record's order; the engine is asked whether the tab's page has a reader only once the
// mirror's facts let it be read at all.
// Pages are always readable on this platform, so "unsupported" never applies.
class PageAssistDesktop::AvailabilitySources final : public page_assist::PageAvailabilitySources {
 public:
  // The desktop is held by reference, so an object of this class may live only as long as the
  // check it was made for. Both users keep it in the coroutine frame that awaits the check, where
  // the desktop is already held.
  AvailabilitySources(const PageAssistDesktop& host, std::string profile) : host_(host), profile_(std::move(profile)) {}
  bool ai_enabled_for_page(const page_assist::PageAssistTabFacts&) override { return host_.ai_on(); }
  bool page_reading_supported() override { return true; }
  bool is_sensitive_site_host(std::string_view site) override {
    return std::ranges::find(host_.sensitive_hosts_, site) != host_.sensitive_hosts_.end();
  }
  asio::awaitable<page_assist::PageModelAnswer> model_for_reply(const page_assist::PageAssistTabFacts&) override {
    // The test on the port comes first and spares the await when there is none. The answer says
    // whether a model is set up for the profile and does not fetch it.
    const bool set_up = host_.ports_.models && co_await host_.ports_.models->has_page_model(profile_);
    co_return set_up ? page_assist::PageModelAnswer::Model : page_assist::PageModelAnswer::NoModel;
  }

 private:
  const PageAssistDesktop& host_;
  std::string profile_;
};

asio::awaitable<std::optional<std::vector<PageAssistFaultV1>>> PageAssistDesktop::page_availability(std::string tab) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  const auto held = key ? mirror_.find(tab) : std::nullopt;
  // None stands for a tab that is gone, an id that is malformed or a desktop without an engine. It
  // differs from an empty list, which means that the page can be read.
  if (!held || !engine_) co_return std::nullopt;
  // A page the engine has no reader for yet is still loading, whatever the tab reported last.
  const bool has_reader = co_await ask_engine<bool>(
      *engine_, false, [tab = *key](engine::PageEngine& on_ui, const std::shared_ptr<EngineAnswer<bool>>& answer) {
        // Only the presence of a token matters here. The lookup has to run on the engine's thread,
        // and if the task cannot deliver an answer the default false counts as no reader.
        answer->give(on_ui.page_reader_lookup(tab).has_value());
      });
  AvailabilitySources sources(*this, held->profile);
  // A tab that reports itself as loaded still counts as loading while the engine has no reader for
  // it: loading false and no reader gives true. The availability rules then answer Loading instead
  // of letting a read fail.
  const page_assist::PageAssistTabFacts facts{held->address, spaces_.is_private_profile(held->profile), false,
                                              held->loading || !has_reader};
  co_return faults_of_availability(co_await page_assist::page_assist_availability(sources, facts));
}

asio::awaitable<PickerOutcome> PageAssistDesktop::pick_element(std::string tab) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  if (!key || !engine_) co_return PickerEnd::NotStarted;
  using Answer = EngineAnswer<PickerOutcome>;
  co_return co_await ask_engine<PickerOutcome>(
      *engine_, PickerEnd::NotStarted, [tab = *key](engine::PageEngine& on_ui, const std::shared_ptr<Answer>& answer) {
        // The token is looked up on the thread that starts the pick, so the pick belongs to the
        // page shown at that moment. Without a page reader the picker is not started.
        const auto token = on_ui.page_reader_lookup(tab);
        if (!token) return answer->give(PickerEnd::NotStarted);
        // The answer object is shared because the person may take any time to choose, long after
        // this task has returned. The engine's raw result is translated by picker_outcome_of
        // before it is given.
        on_ui.start_element_pick(tab, *token, [answer](std::expected<std::string, std::uint8_t> result) {
          answer->give(picker_outcome_of(result));
        });
      });
}

bool PageAssistDesktop::post_page_read(std::string_view tab, base::ReplySender<std::optional<PageElementsRead>> reply) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  // False means that nothing was posted and no reply will come. After a successful post an empty
  // reply tells that the page had no reader or the read failed.
  if (!key || !engine_) return false;
  return engine_->post([tab = *key, reply = std::move(reply)](engine::PageEngine& on_ui) mutable {
    const auto generation = on_ui.page_reader_lookup(tab);
    if (!generation) {
      static_cast<void>(reply.send(std::nullopt));
      return;
    }
    on_ui.read_page_elements(tab, *generation,
                             [generation = *generation, reply = std::move(reply)](std::optional<std::size_t> n) mutable {
                               static_cast<void>(reply.send(n ? std::optional(PageElementsRead{generation, *n})
                                                              : std::nullopt));
                             });
  });
}

std::optional<MirroredTab> PageAssistDesktop::mirrored_tab(std::string_view tab) const {
  if (!app::page_assist::decode_tab_id_text(tab)) return std::nullopt;
  return mirror_.find(tab);
}

void PageAssistDesktop::note_reader(std::string_view tab, std::optional<engine::PageToken> reader) {
  std::lock_guard lock(readers_mutex_);
  if (!reader) {
    // An empty reader is the way to forget a tab, and forgetting an unknown one does nothing.
    if (const auto held = readers_.find(tab); held != readers_.end()) readers_.erase(held);
    return;
  }
  // The table is emptied when it is full and the tab is new, while updating a tab it already holds
  // does not empty it. A lost token means that tab_facts has none for that tab until its page is
  // asked again.
  if (readers_.size() >= kMirroredTabLimit && !readers_.contains(tab)) readers_.clear();
  readers_.insert_or_assign(std::string(tab), *reader);
}

std::optional<engine::PageToken> PageAssistDesktop::known_reader(std::string_view tab) const {
  std::lock_guard lock(readers_mutex_);
  const auto held = readers_.find(tab);
  if (held == readers_.end()) return std::nullopt;
  return held->second;
}

// The page's elements, as the page of that generation answers them; another page now is a changed page.
asio::awaitable<page_assist::TurnPageRead> PageAssistDesktop::read_turn_page(std::string tab, std::uint64_t generation,
                                                                             std::uint64_t* reading) {
  using page_assist::TurnReadFailure;
  const auto held = mirrored_tab(tab);
  if (!held || !held->address) co_return std::unexpected(TurnReadFailure::Unreadable);
  const auto reader = co_await first_page_query(tab);
  // The comparison is between optionals, so a tab without a reader is unequal to any generation
  // and counts as changed as well. This early test spares a full reading of a page that has
  // already been replaced.
  if (reader != std::optional<engine::PageToken>(generation)) co_return std::unexpected(TurnReadFailure::PageChanged);
  auto read = co_await page_reading_within(tab, generation, *held->address);
  if (const auto* failure = std::get_if<engine::PageReadingFailure>(&read)) {
    // Loading and a changed page keep their own failure, because a reply can treat them
    // differently from a page that cannot be read. Other reasons, the time limit among them,
    // become Unreadable.
    switch (failure->reason) {
      case engine::kReadingReasonLoading:
        co_return std::unexpected(TurnReadFailure::Loading);
      case engine::kPageReadOwnerChanged:
        co_return std::unexpected(TurnReadFailure::PageChanged);
      default:
        co_return std::unexpected(TurnReadFailure::Unreadable);
    }
  }
  auto& success = std::get<engine::PageReadingSuccess>(read);
  // The generation is checked a second time, now against the document the reading came from. The
  // page may have been replaced between the token query and the reading, and its text must not be
  // taken for that of the old page.
  if (success.document != generation) co_return std::unexpected(TurnReadFailure::PageChanged);
  auto nodes = page_assist_nodes_of_reading(success.entries, *held->address);
  // The tab's own title is preferred, and the one from the reading is used only when the mirror
  // has none.
  nodes.title = held->title.empty() ? std::move(success.title) : std::optional<std::string>(held->title);
  // The reading's number is handed out on success only, so a caller's value stays as it was after
  // a failure. The agent's act steps need it to find the elements behind the passages again.
  if (reading != nullptr) *reading = success.reading_id;
  co_return page_assist::TurnPageReading{generation, std::move(nodes)};
}

asio::awaitable<engine::PageReadingReply> PageAssistDesktop::page_reading_within(std::string tab,
                                                                                 std::uint64_t generation,
                                                                                 std::string address) {
  // One reply serves each way of failing: a malformed id, no engine, an address that gives no
  // look, a post that was refused and a wait that ran out.
  const engine::PageReadingReply failed{engine::PageReadingFailure{engine::kReadingReasonFailed}};
  const auto key = app::page_assist::decode_tab_id_text(tab);
  auto look = page_assist::tab_look(address);
  if (!key || !engine_ || !look) co_return failed;
  auto ends = base::make_reply<engine::PageReadingReply>();
  auto binding = std::make_shared<engine::PageObservationBinding>(
      engine::PageObservationBinding{std::move(look->read), std::move(look->pending)});
  // The command is copied out before the binding is moved into the query's context. Taking it
  // later would read from a pointer that has been moved away.
  std::string command = binding->pending.command;
  engine::SemanticPageQuery query{page_assist::kTabLookWireBytes, std::move(command),
                                  engine::PageObservationContext{std::move(binding), std::move(address)},
                                  [sender = std::move(ends.sender)](engine::PageReadingReply reply) mutable {
                                    static_cast<void>(sender.send(std::move(reply)));
                                  }};
  const bool posted =
      engine_->post([key = *key, generation, query = std::move(query)](engine::PageEngine& on_ui) mutable {
        // The expected generation goes with the request, and the engine answers with a failure
        // reason when the tab's page is not the one that was asked for. read_turn_page turns that
        // reason into PageChanged.
        on_ui.run_page_reading(key, generation,
                               engine::PageReaderForm{std::move(query), app::page_assist::tab_reading_services()});
      });
  if (!posted) co_return failed;
  // The wait has its own limit, so a page that does not answer cannot hold up the reply for good.
  // An answer that comes later has no one waiting for it and is dropped.
  auto reply =
      co_await app::wait_for_reply_within<engine::PageReadingReply, asio::steady_timer>(ends.receiver, kPageReadLimit);
  co_return reply ? std::move(*reply) : failed;
}

asio::awaitable<std::optional<page_assist::RawPageOutline>> PageAssistDesktop::read_style_outline(
    std::string tab, std::uint64_t generation) {
  // The query is bound to the page generation, so an outline of a page that has since replaced
  // this one is answered as none.
  const auto answer = co_await page_query_at_within(std::move(tab), generation, std::string(engine::kOutlineQuery));
  if (!answer) co_return std::nullopt;
  co_return page_assist_raw_outline(*answer);
}

asio::awaitable<std::optional<std::string>> PageAssistDesktop::page_query_at_within(std::string tab,
                                                                                    std::uint64_t generation,
                                                                                    std::string query) {
  auto ends = base::make_reply<std::optional<std::string>>();
  if (!post_page_query_at(tab, generation, std::move(query), std::move(ends.sender))) co_return std::nullopt;
  auto reply = co_await app::wait_for_reply_within<std::optional<std::string>, asio::steady_timer>(ends.receiver,
                                                                                                   kPageReadLimit);
  // Two levels of optional meet here: the outer one is empty when the wait ran out, the inner one
  // when the page gave no answer or had changed. Both become none for the caller.
  co_return reply ? std::move(*reply) : std::nullopt;
}

std::vector<page_assist::PageAssistListedTab> PageAssistDesktop::listed_tabs(std::string_view profile,
                                                                             std::string_view space) const {
  std::vector<page_assist::PageAssistListedTab> listed;
  for (std::string& id : spaces_.tabs_of(profile, space)) {
    const auto held = mirror_.find(id);
    // The two mirrors are read one after the other, so a tab may have been dropped or passed to
    // another profile in between. Such tabs are skipped, and the rest keep the order in which the
    // Space lists them.
    if (!held || held->profile != profile) continue;
    // The id is moved only after the mirror was asked with it. The list from tabs_of is a copy, so
    // this leaves the Space mirror untouched.
    listed.push_back(page_assist::PageAssistListedTab{std::move(id), held->title, held->address});
  }
  return listed;
}

// Work's own preparation: the task and note looked up, the tabs this profile holds in the mirror, the repository and
// the folder screened (the model's repository is an owner/name, the preparation reads a code-host page).
asio::awaitable<std::vector<pa::PageAssistBringV1>> PageAssistDesktop::prepare_brings(
    std::string profile, page_assist::PageAssistHandOffRequest request) {
  // Without a Work port there is nothing to bring, and the card is then offered with an empty list
  // instead of an error.
  if (!ports_.work) co_return std::vector<pa::PageAssistBringV1>{};
  HandoffRequest preparing;
  preparing.profile = std::move(profile);
  preparing.task = std::move(request.task);
  preparing.note = std::move(request.note);
  preparing.tabs = std::move(request.tabs);
  // The model names a repository as owner and name, such as "a/b", and the fixed prefix turns that
  // into the page the preparation reads. Because the prefix is put in front, the model cannot
  // choose another site through this field.
  if (request.repository) preparing.page = std::string(kCodeHostRepositoryPrefix) + *request.repository;
  preparing.folder = std::move(request.folder);
  co_return co_await ports_.work->prepare_brings(std::move(preparing));
}

bool PageAssistDesktop::post_reader_lookup(std::string_view tab,
                                           base::ReplySender<std::optional<engine::PageToken>> reply) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  if (!key || !engine_) return false;
  // The reply carries an optional token: a sent but empty one means that the tab has no page
  // reader now. False from the method itself means that the question was not put at all.
  return engine_->post([tab = *key, reply = std::move(reply)](engine::PageEngine& on_ui) mutable {
    static_cast<void>(reply.send(on_ui.page_reader_lookup(tab)));
  });
}

bool PageAssistDesktop::post_page_query(std::string_view tab, std::string query,
                                        base::ReplySender<std::optional<std::string>> reply) {
  // No generation is given, so the query runs on whichever page the tab shows when the engine gets
  // to it.
  return post_page_query_at(tab, std::nullopt, std::move(query), std::move(reply));
}

bool PageAssistDesktop::page_outline_reply_readable(std::string_view reply) {
  // The size is tested first, so an oversized reply is refused without being parsed. The second
  // test looks only at whether the text is JSON, not at what is in it.
  return reply.size() <= kPageOutlineReplyLimit && nlohmann::json::accept(reply);
}

// "T:" and the selected text, or "N" for none (a password field's selection is none too).
std::optional<std::string> PageAssistDesktop::selection_of_reply(std::string_view reply) {
  // For example "T:abc" gives "abc" and "T:" gives an empty text. An empty text means that nothing
  // is selected, while an empty optional means that the reply was in neither form, and callers
  // must keep the two apart.
  if (reply.starts_with("T:")) return std::string(reply.substr(2));
  if (reply == "N") return std::string();
  return std::nullopt;
}

std::optional<std::string> PageAssistDesktop::page_item_query(std::uint64_t item) {
  // Items are numbered from 1, and the limit is the engine's. Because the query is built from a
  // checked number, no text from elsewhere gets into it.
  if (item == 0 || item > engine::kMaxPageItemNumber) return std::nullopt;
  return std::string(engine::kPickReadQueryPrefix) + std::to_string(item);
}

std::optional<std::string> PageAssistDesktop::item_of_reply(std::string_view reply) {
  constexpr std::string_view kItem = "P:";
  if (!reply.starts_with(kItem)) return std::nullopt;
  const auto record = nlohmann::json::parse(reply.substr(kItem.size()), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  // The parsed record only proves that the text is a JSON object. The text itself is returned
  // without its prefix, and the caller parses it again for the fields it needs.
  return std::string(reply.substr(kItem.size()));
}

bool PageAssistDesktop::post_page_query_at(std::string_view tab, std::optional<std::uint64_t> generation,
                                           std::string query, base::ReplySender<std::optional<std::string>> reply) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  if (!key || !engine_) return false;
  return engine_->post(
      [tab = *key, generation, query = std::move(query), reply = std::move(reply)](engine::PageEngine& on_ui) mutable {
        const auto token = on_ui.page_reader_lookup(tab);
        // An empty generation accepts the current page, and a given one must match it. The test
        // sits inside the posted task because the page could still be replaced between posting and
        // running.
        if (!token || (generation && *token != *generation)) {
          static_cast<void>(reply.send(std::nullopt));
          return;
        }
        // The engine calls back once; the reply slot is shared so that the callback may be copied.
        auto slot = std::make_shared<base::ReplySender<std::optional<std::string>>>(std::move(reply));
        on_ui.run_page_query(tab, *token, std::move(query), [slot](std::string_view text) {
          // The engine's empty text stands for no answer and is turned into an empty optional, so
          // the receiver does not have to know that convention. The text is copied because the
          // view is valid only during the callback.
          static_cast<void>(slot->send(text.empty() ? std::nullopt : std::optional<std::string>(text)));
        });
      });
}

namespace {

std::optional<std::string> text_member(const nlohmann::json& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<page_assist::HexColour> outline_colour(const nlohmann::json& record, const char* name) {
  const auto found = record.find(name);
  // A colour needs exactly three whole numbers from 0 to 255. One bad part refuses the whole
  // colour, for a guessed part would give a wrong one: [255, 128, 0] is read, while [255, 128,
  // 300] and [255, 128, -1] give none.
  if (found == record.end() || !found->is_array() || found->size() != 3) return std::nullopt;
  std::array<std::uint8_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& part = (*found)[i];
    if (!part.is_number_unsigned() || part.get<std::uint64_t>() > 255) return std::nullopt;
    parts[i] = static_cast<std::uint8_t>(part.get<std::uint64_t>());
  }
  return page_assist::HexColour{parts[0], parts[1], parts[2]};
}

}  // namespace

page_assist::PageNodes page_assist_nodes_of_reading(std::span<const engine::ReadingEntry> entries,
                                                    std::string_view address) {
  using engine::ReadClass;
  using page_assist::PageNodeKind;
  const auto site = core::registrable_site_of_url(address);
  page_assist::PageNodes page;
  page.nodes.reserve(entries.size());
  for (const engine::ReadingEntry& entry : entries) {
    page_assist::PageNode node;
    // The cast works only while both enumerations list their classes in the same order with the
    // same values. A class added to one has to be added to the other at the same place.
    node.kind = static_cast<PageNodeKind>(entry.read_class);
    // The entry's own number becomes the passage number, and act steps and cites refer back to it.
    // Renumbering here would make them point at other elements.
    node.passage = entry.number;
    node.text = entry.text;
    node.citable = entry.readable;
    // Headings and plain text stay at every level; what the page lets one do goes first when the text runs long.
    node.detail_level = entry.read_class == ReadClass::Heading || entry.read_class == ReadClass::Prose ? 0
                        : entry.read_class == ReadClass::Other                                         ? 2
                                                                                                       : 1;
    switch (entry.read_class) {
      case ReadClass::Heading:
        node.sub_kind = entry.detail;
        break;
      case ReadClass::Link:
        node.address = entry.link;
        // The page's own site is tested as well as the link's. Without that test two addresses
        // that both lack a registrable site would compare equal, and the link would be marked as
        // the same site.
        if (node.address && site && core::registrable_site_of_url(*node.address) == site) {
          node.sub_kind = page_assist::kSameSiteLink;
        }
        break;
      case ReadClass::TextField: {
        using page_assist::FieldKind;
        constexpr std::array<FieldKind, 4> kFields{FieldKind::Plain, FieldKind::Search, FieldKind::Number,
                                                   FieldKind::Password};
        // The detail is an index into the table: 1 is a search field and 3 a password field. An
        // index past the end is read as a plain field instead of reading beyond the array.
        const FieldKind field = entry.detail < kFields.size() ? kFields[entry.detail] : FieldKind::Plain;
        node.sub_kind = static_cast<std::uint8_t>(field);
        // A password field keeps its kind but not its value, so what the person typed there does
        // not reach the model's text.
        if (field != FieldKind::Password) node.value = entry.value;
        break;
      }
      case ReadClass::Check:
        node.sub_kind = entry.detail != 0 ? page_assist::kCheckboxOn : 0;
        break;
      default:
        break;
    }
    page.nodes.push_back(std::move(node));
  }
  return page;
}

std::optional<page_assist::RawPageOutline> page_assist_raw_outline(std::string_view answer) {
  // The limit is applied before parsing, and a reply that is too long is refused as a whole.
  // Cutting it would leave broken JSON.
  if (answer.size() > kPageOutlineReplyLimit) return std::nullopt;
  const auto record = nlohmann::json::parse(answer, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  // The position of each name is the value of its RegionKind, so "main" at index 2 becomes the
  // kind with value 2. The order must follow the enumeration, and a name that is not listed
  // becomes Other.
  constexpr std::array<std::string_view, 9> kRegionKinds{"header", "navigation", "main",    "article", "aside",
                                                         "footer", "heading",    "content", "control"};
  page_assist::RawPageOutline raw;
  if (const auto nodes = record.find("n"); nodes != record.end() && nodes->is_array()) {
    for (const auto& node : *nodes) {
      if (!node.is_object()) continue;
      const auto selector = text_member(node, "s");
      // A region without a selector is skipped, since nothing could be styled through it. The
      // other fields may be missing, and the region is then kept without them.
      if (!selector) continue;
      page_assist::RawOutlineRegion region;
      region.selector = *selector;
      const auto kind = text_member(node, "k").value_or("");
      const auto at = std::ranges::find(kRegionKinds, kind);
      region.kind = at == kRegionKinds.end() ? page_assist::RegionKind::Other
                                             : static_cast<page_assist::RegionKind>(at - kRegionKinds.begin());
      if (const auto count = node.find("c"); count != node.end() && count->is_number_unsigned()) {
        // The count is held at the largest 16-bit number before the cast: 70000 becomes 65535,
        // where the bare cast would give 4464.
        region.count = static_cast<std::uint16_t>(std::min<std::uint64_t>(count->get<std::uint64_t>(), 65'535));
      }
      region.background = outline_colour(node, "b");
      region.color = outline_colour(node, "f");
      raw.regions.push_back(std::move(region));
    }
  }
  if (const auto fonts = record.find("ft"); fonts != record.end() && fonts->is_array()) {
    for (const auto& font : *fonts) {
      if (font.is_string()) raw.fonts.push_back(font.get<std::string>());
    }
  }
  // These colours belong to the page as a whole and each may be missing on its own. The outline is
  // still returned then, so its users have to test each one.
  raw.background = outline_colour(record, "bg");
  raw.text = outline_colour(record, "tx");
  raw.link = outline_colour(record, "ln");
  raw.accent = outline_colour(record, "ac");
  if (const auto dark = record.find("dk"); dark != record.end() && dark->is_boolean()) raw.dark = dark->get<bool>();
  return raw;
}

// The reader is asked on the UI thread, where the generation it names cannot change before the recipe runs.
std::optional<PageStepsEnd> PageAssistDesktop::post_page_steps(std::string_view tab, std::uint64_t generation,
                                                               std::vector<engine::RecipeStepRequest> steps,
                                                               base::ReplySender<PageStepsOutcome> reply) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  // A returned end means that nothing was posted and the reply will stay silent. An empty result
  // means that the outcome comes through the reply, so a caller must wait only in that case.
  if (!key) return PageStepsEnd::TabGone;
  if (!engine_) return PageStepsEnd::NoAnswer;
  // The motion preference is read when the steps are posted and travels with them. A change made
  // after that does not affect steps that are already on their way.
  const bool posted = engine_->post([tab = *key, generation, steps = std::move(steps), motion = reduce_motion(),
                                     reply = std::move(reply)](engine::PageEngine& on_ui) mutable {
    // An absent reader compares unequal to the generation too, so a closed tab and a replaced page
    // both end as TabGone and none of the steps run.
    if (on_ui.page_reader_lookup(tab) != generation) {
      static_cast<void>(reply.send(std::unexpected(PageStepsEnd::TabGone)));
      return;
    }
    on_ui.run_page_recipe(tab, generation, std::move(steps), motion,
                          [reply = std::move(reply)](std::vector<std::uint8_t> placed) mutable {
                            static_cast<void>(reply.send(std::move(placed)));
                          });
  });
  if (!posted) return PageStepsEnd::NoAnswer;
  return std::nullopt;
}

void PageAssistDesktop::keep_pick(std::string_view tab, std::uint64_t pick) { host_->add_pick(std::string(tab), pick); }

bool PageAssistDesktop::detach_pick(std::string_view tab, std::uint64_t pick) {
  return host_->page_assist_detach(tab, pick);
}

void PageAssistDesktop::cancel_element_pick(std::string_view tab) {
  // The result is dropped on purpose: cancelling when no pick is under way is not an error for the
  // caller.
  static_cast<void>(app::page_assist::PageAssistDesktopPort(engine_).cancel_page_pick(tab));
}

// ---- Stored conversations -------------------------------------------------------------------------------------------

namespace {

std::optional<core::ids::ProfileId> profile_id_of(std::string_view profile) {
  auto id = core::ids::ProfileId::read_text(profile);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

StoredChatConversations::StoredChatConversations(std::shared_ptr<app::AppStorePort> store) : store_(std::move(store)) {}

namespace {

// The cast gives null both for a missing store and for a store port of another type, so the
// conversation methods need one test only. The client still belongs to the port, and store_ keeps
// that port alive while the pointer is used.
store::StoreClient* chat_client(const std::shared_ptr<app::AppStorePort>& store) {
  auto* port = dynamic_cast<StoreClientPort*>(store.get());
  return port ? &port->client() : nullptr;
}

}  // namespace

std::vector<pa::PageAssistPastV1> StoredChatConversations::list(std::string_view profile, std::uint32_t limit) {
  auto* client = chat_client(store_);
  const auto id = profile_id_of(profile);
  // A store that cannot serve chats and a profile id that cannot be read both look like a profile
  // without saved chats.
  if (!client || !id) return {};
  std::vector<pa::PageAssistPastV1> past;
  for (store::ChatSummary& chat : store::request_list_chats(*client, *id, limit)) {
    past.push_back({std::move(chat.id), std::move(chat.title), std::move(chat.space),
                    static_cast<double>(chat.updated_ms)});
  }
  return past;
}

std::optional<pa::PageAssistConversationV1> StoredChatConversations::load(std::string_view profile,
                                                                         std::string_view conversation) {
  auto* client = chat_client(store_);
  const auto id = profile_id_of(profile);
  if (!client || !id) return std::nullopt;
  const auto body = store::request_read_chat(*client, *id, conversation);
  // The list of saved chats can name a conversation that cannot be loaded, because a missing or
  // unreadable body is found only here. The caller gets none in either case.
  if (!body) return std::nullopt;
  auto read = json::read<pa::PageAssistConversationV1>(*body, json::persisted);
  // A body stored under another conversation's name is not that conversation.
  if (!read || read->id != conversation) return std::nullopt;
  return std::move(*read);
}

bool StoredChatConversations::save(std::string_view profile, std::string_view space,
                                   const pa::PageAssistConversationV1& conversation, std::int64_t updated_ms) {
  auto* client = chat_client(store_);
  const auto id = profile_id_of(profile);
  if (!client || !id) return false;
  // The whole conversation is stored as JSON, and the id, Space, title and time are stored beside
  // it so that a list can be made without reading the bodies. An untitled conversation is stored
  // with an empty title.
  return store::request_save_chat(*client, *id,
                                  {conversation.id, std::string(space), conversation.title.value_or(""), updated_ms,
                                   json::write(conversation)});
}

bool StoredChatConversations::remove(std::string_view profile, std::string_view conversation) {
  auto* client = chat_client(store_);
  const auto id = profile_id_of(profile);
  // The conditions run from left to right, so the id is dereferenced only after it was found
  // valid. False covers a failed deletion as well as a missing store.
  return client && id && store::request_delete_chat(*client, *id, conversation);
}

void PageAssistSpaceMirror::set(std::string_view space, std::string_view profile, bool private_profile,
                                std::uint64_t window, std::vector<std::string> tabs) {
  std::lock_guard lock(mutex_);
  // The set of private profiles is brought up to date with each update, in both directions: a
  // profile that is reported as ordinary again is removed. is_private_profile answers from this
  // set alone, so a profile that was never reported is not private.
  if (private_profile) {
    private_profiles_.emplace(profile);
  } else if (const auto held = private_profiles_.find(profile); held != private_profiles_.end()) {
    private_profiles_.erase(held);
  }
  const auto it = profiles_.find(space);
  if (it != profiles_.end()) {
    // The front tab is carried over from the old entry, because it is set by a separate call after
    // this one. Without that the Space would briefly have no front tab at each update, and a
    // question asked in that moment would be refused.
    it->second = Shown{std::string(profile), window, std::move(it->second.front), std::move(tabs)};
    return;
  }
  // A new Space at the limit empties the mirror, as in the tab mirror. The set of private profiles
  // is kept, so privacy does not depend on which Spaces are still mirrored.
  if (profiles_.size() >= kMirroredSpaceLimit) profiles_.clear();
  profiles_.emplace(std::string(space), Shown{std::string(profile), window, std::nullopt, std::move(tabs)});
}

std::vector<std::string> PageAssistSpaceMirror::tabs_of(std::string_view profile, std::string_view space) const {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(space);
  // The Space must belong to the profile that asks. A mismatch gives the same empty list as an
  // unknown Space.
  if (it == profiles_.end() || it->second.profile != profile) return {};
  return it->second.tabs;
}

std::size_t PageAssistSpaceMirror::size() const {
  std::lock_guard lock(mutex_);
  return profiles_.size();
}

std::vector<MirroredTab> page_assist_tabs_of_key(const PageAssistSpaceMirror& spaces, const PageAssistTabMirror& tabs,
                                                 std::string_view profile, std::string_view space) {
  std::vector<MirroredTab> found;
  // The Space mirror returns a copy and has released its lock before the tab mirror is asked, so
  // the two locks are not held together. Tabs that are listed but not mirrored are left out
  // without a trace.
  for (const std::string& tab : spaces.tabs_of(profile, space)) {
    if (auto held = tabs.find(tab)) found.push_back(std::move(*held));
  }
  return found;
}

std::optional<std::string> page_assist_search_address(const PageAssistSettingRead& read, std::string_view query) {
  // A missing reader, a setting that is not set and a name that is not recognised all lead to the
  // same default engine.
  const auto named = read ? read(core::setting_key::kSearchEngine) : std::nullopt;
  const auto engine = (named ? core::search::parse_search_engine_id(*named) : std::nullopt)
                          .value_or(core::search::SearchEngine::DuckDuckGo);
  // The custom address is read only when the custom engine is chosen, so a leftover value does not
  // influence the others.
  const auto custom =
      engine == core::search::SearchEngine::Custom && read ? read(core::setting_key::kSearchCustomUrl) : std::nullopt;
  auto address = core::search::search_url_for_engine(engine, query, custom.value_or(""));
  // If the chosen engine yields no address, for instance because its custom template cannot be
  // used, the default engine is tried with the same query. None is returned only when that fails
  // too.
  if (!address) address = core::search::web_search_url(core::search::SearchEngine::DuckDuckGo, query);
  if (!address) return std::nullopt;
  return std::string(address->href());
}

std::optional<std::string> page_assist_navigation_url(std::string_view address) {
  const auto url = core::navigation_url_from_text(address);
  if (!url) return std::nullopt;
  // Besides web addresses only the blank page is let through. It is compared in its normalized
  // form, so other pages under the same scheme are refused, and so are schemes for files or
  // scripts.
  if (!core::is_web_scheme(url->scheme()) && url->href() != "about:blank") return std::nullopt;
  return std::string(url->href());
}

void PageAssistSpaceMirror::set_front(std::string_view space, std::optional<std::string> tab) {
  std::lock_guard lock(mutex_);
  // A Space that was not set before is ignored, so set has to come first for it. An empty tab
  // clears the front.
  if (const auto it = profiles_.find(space); it != profiles_.end()) it->second.front = std::move(tab);
}

std::optional<std::string> PageAssistSpaceMirror::front_of(std::string_view space) const {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(space);
  if (it == profiles_.end()) return std::nullopt;
  // Empty stands both for an unknown Space and for a Space with no tab in front. Callers treat the
  // two alike, since neither has a page to speak of.
  return it->second.front;
}

std::optional<std::uint64_t> PageAssistSpaceMirror::window_of(std::string_view space) const {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(space);
  if (it == profiles_.end()) return std::nullopt;
  return it->second.window;
}

bool PageAssistSpaceMirror::is_private_profile(std::string_view profile) const {
  std::lock_guard lock(mutex_);
  // Both the availability check and the reply's tab check ask this by profile and not by tab, so
  // all tabs of a private profile are covered at once.
  return private_profiles_.contains(profile);
}

std::optional<std::string> PageAssistSpaceMirror::profile_of(std::string_view space) const {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(space);
  if (it == profiles_.end()) return std::nullopt;
  return it->second.profile;
}

// ---- Conversations --------------------------------------------------------------------------------------------------

std::int64_t PageAssistDesktop::now_ms() const {
  // A clock before the epoch is held at 0, which keeps the later cast to unsigned from wrapping.
  // Zero is also the answer without a clock.
  return ports_.clock ? std::max<std::int64_t>(ports_.clock->wall_now_ms(), 0) : 0;
}

void PageAssistDesktop::deliver(const pa::PageAssistChangedV1& change) {
  if (!ports_.changes) return;
  // The change goes to the window that showed the Space last. If the mirror does not know the
  // Space the change is dropped, and the panel sees the result when it next asks for its status.
  if (const auto window = spaces_.window_of(change.space)) ports_.changes(*window, change);
}

std::optional<std::string> PageAssistDesktop::space_conversation(std::string_view space) {
  // The profile comes from the mirror and not from the caller, so a conversation is bound to the
  // profile that really owns the Space.
  const auto profile = spaces_.profile_of(space);
  if (!profile) return std::nullopt;
  return host_->ensure_space_conversation(space, *profile);
}

std::optional<pa::PageAssistConversationV1> PageAssistDesktop::current_conversation(std::string_view space) {
  const auto id = space_conversation(space);
  if (!id) return std::nullopt;
  std::optional<pa::PageAssistConversationV1> record;
  // The record is built inside the callback, because the entry may be used only while the host
  // holds it. If the conversation has gone since its id was fetched, the callback does not run and
  // the record stays empty.
  static_cast<void>(host_->with_conversation(*id, [&](page_assist::ConversationEntry& entry) {
    record = page_assist::conversation_record(entry.conversation);
  }));
  return record;
}

// A Space the projections never named has no conversation to leave; the one it shows goes to the store when it has
// messages, and the Space takes a fresh one on its next use.
bool PageAssistDesktop::new_conversation(std::string_view space) {
  if (!space_conversation(space)) return false;
  return host_->page_assist_new(space);
}

bool PageAssistDesktop::open_conversation(std::string_view space, std::string_view conversation) {
  return host_->page_assist_open(space, conversation);
}

bool PageAssistDesktop::delete_conversation(std::string_view space, std::string_view conversation) {
  return host_->page_assist_delete(space, conversation);
}

pa::PageAssistHistoryV1 PageAssistDesktop::conversation_history(std::string_view space) {
  return host_->page_assist_history(space);
}

void PageAssistDesktop::close_space_assist(std::string_view space) { host_->page_assist_close(space); }

namespace {

const pa::PageAssistBlockV1* block_of(const page_assist::PageAssistConversation& conversation, std::uint32_t reply,
                                      std::uint16_t block) {
  for (const auto& message : conversation.messages) {
    const auto* held = std::get_if<pa::message::Reply>(&message);
    // The pointer leads into the conversation and is valid only while the host holds the entry, so
    // it must not leave the with_conversation callback. A block number past the end gives null,
    // and the search stops at the first reply with this id.
    if (held && held->id == reply) return block < held->blocks.size() ? &held->blocks[block] : nullptr;
  }
  return nullptr;
}

const pa::block::Handoff* offered_handoff(const pa::PageAssistBlockV1* block) {
  const auto* handoff = block ? std::get_if<pa::block::Handoff>(block) : nullptr;
  // A null block is accepted, so block_of can be passed in directly. A card that is starting,
  // started or failed gives null, and that is what stops a second start.
  if (!handoff || !std::holds_alternative<pa::handoff_state::Offered>(handoff->handoff.state)) return nullptr;
  return handoff;
}

}  // namespace

// Only a proposed style block of a conversation of the proposal's profile holds a proposal.
bool PageAssistDesktop::hold_style_proposal(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                            page_assist::PendingStyleProposal proposal) {
  bool proposed = false;
  static_cast<void>(host_->with_conversation(conversation, [&](page_assist::ConversationEntry& entry) {
    const auto* held = block_of(entry.conversation, reply, block);
    const auto* style = held ? std::get_if<pa::block::Style>(held) : nullptr;
    // The flag stays false if the conversation is unknown or any link in the chain is missing. The
    // profile must match too, or an approval would store a style for a profile that did not see
    // the proposal.
    proposed = style && style->style.state == pa::PageStyleStateV1::Proposed && proposal.profile == entry.profile;
  }));
  return proposed && host_->hold_style_proposal(conversation, reply, block, std::move(proposal));
}

std::optional<pa::PageStyleProposalV1> PageAssistDesktop::settle_style(const page_assist::PendingStyleProposal& pending,
                                                                       const pa::PageStyleProposalV1& shown,
                                                                       pa::PageAssistDecisionV1 decision) {
  if (decision == pa::PageAssistDecisionV1::Decline) {
    // Declining needs no style host, so it works even when none is installed. The shown proposal
    // is copied, marked as declined and stripped of its id, which leaves the card without a
    // reference to a stored style.
    pa::PageStyleProposalV1 declined = shown;
    declined.state = pa::PageStyleStateV1::Declined;
    declined.id.reset();
    return declined;
  }
  const auto styles = installed_site_styles();
  // Without the site styles an approval cannot be stored: the proposal waits.
  if (!styles) return std::nullopt;
  return page_assist::settle_style_proposal(*styles, pending, pa::PageAssistDecisionV1::Approve);
}

bool PageAssistDesktop::decide_block(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                     pa::PageAssistDecisionV1 decision) {
  return host_->page_assist_decide(conversation, reply, block, decision);
}

HandoffStart PageAssistDesktop::begin_handoff(std::string_view conversation, std::uint32_t reply,
                                             std::uint16_t block) {
  // The gate is asked before the host is held, so that Work is not called from inside the
  // callback. Without a Work port the gate counts as closed.
  const bool gate_open = ports_.work && ports_.work->work_gate_open();
  auto start = HandoffStart::NotOffered;
  std::optional<pa::PageAssistChangedV1> change;
  // The card is checked and marked starting under one hold of the host, so that it starts once.
  static_cast<void>(host_->with_conversation(conversation, [&](page_assist::ConversationEntry& entry) {
    const auto* handoff = offered_handoff(block_of(entry.conversation, reply, block));
    if (!handoff) return;
    // A closed gate leaves the card offered, so the person can accept it again once Work is on.
    // NotOffered is tested first and wins when both apply.
    if (!gate_open) {
      start = HandoffStart::WorkOff;
      return;
    }
    pa::block::Handoff starting = *handoff;
    starting.handoff.state = pa::handoff_state::Starting{};
    // The state is changed on a copy and applied as an event, so the panel and the conversation
    // get the same change. If the event is not accepted there is no change, and the start stays
    // NotOffered.
    change = page_assist::apply_reply_event(entry.conversation, reply, pa::event::Block{block, std::move(starting)});
    if (change) start = HandoffStart::Starting;
  }));
  // The change is sent after the callback has returned, so that receivers are not called while the
  // entry is held.
  if (change) host_->emit_conversation_events(std::span(&*change, 1));
  return start;
}

asio::awaitable<std::optional<std::string>> PageAssistDesktop::start_handoff(std::string conversation,
                                                                             std::uint32_t reply, std::uint16_t block,
                                                                             const CommandCall* person) {
  std::optional<pa::PageAssistHandoffV1> handoff;
  std::string profile;
  static_cast<void>(host_->with_conversation(conversation, [&](page_assist::ConversationEntry& entry) {
    const auto* held = block_of(entry.conversation, reply, block);
    const auto* starting = held ? std::get_if<pa::block::Handoff>(held) : nullptr;
    // The card has to be in the starting state that begin_handoff gave it. Calling this alone for
    // an offered card returns none and does not touch the card.
    if (starting && std::holds_alternative<pa::handoff_state::Starting>(starting->handoff.state)) {
      // The card and the profile are copied out, because the entry must not be used over the await
      // below, and the conversation may change or disappear meanwhile.
      handoff = starting->handoff;
      profile = entry.profile;
    }
  }));
  if (!handoff) co_return std::nullopt;
  // What the reply held for the card is used up by the start.
  auto held = host_->take_pending_handoff(conversation, reply, block);
  std::optional<std::string> objective;
  // The objective may be missing when the reply held nothing for the card. The Work then starts
  // from the card alone.
  if (held) objective = std::move(held->objective);
  std::optional<std::string> work;
  if (ports_.work) {
    auto started =
        co_await ports_.work->start_work_from_handoff(*handoff, std::move(objective), std::move(profile), person);
    if (started) {
      work = std::move(*started);
    } else {
      // The reason goes to the log only. The card and the command both show a general Unavailable,
      // so the log is the place to look when a start fails.
      write_reply_line("handoff failed=" + started.error());
    }
  }
  // The outcome is recorded on the block as it stands now: a conversation forgotten meanwhile keeps none.
  if (work) {
    static_cast<void>(host_->set_handoff_state(conversation, reply, block, pa::handoff_state::Started{*work}));
  } else {
    static_cast<void>(
        host_->set_handoff_state(conversation, reply, block, pa::handoff_state::Failed{fault::Unavailable{}}));
  }
  co_return work;
}

}  // namespace nomvel::desktop

namespace nomvel::desktop {

// ---- Status and questions -------------------------------------------------------------------------------------------

namespace {

bool reply_is_running(const page_assist::PageAssistConversation& conversation) {
  return std::ranges::any_of(conversation.messages, [](const pa::PageAssistMessageV1& m) {
    // Both states count as running: a reply that waits for the person's decision still occupies
    // the conversation, so no second question can be added until it has ended.
    const auto* reply = std::get_if<pa::message::Reply>(&m);
    return reply && (reply->state == pa::PageAssistReplyStateV1::Working ||
                     reply->state == pa::PageAssistReplyStateV1::Waiting);
  });
}

}  // namespace

asio::awaitable<std::optional<PageAssistStatusFacts>> PageAssistDesktop::status_facts(std::string space,
                                                                                       std::string tab) {
  const auto held = app::page_assist::decode_tab_id_text(tab) ? mirror_.find(tab) : std::nullopt;
  // The Space is compared as an optional, so a tab whose Space is not known matches none. This
  // keeps the panel of one Space from showing a tab of another.
  if (!held || held->space != space) co_return std::nullopt;
  PageAssistStatusFacts facts;
  // An address that is not web is left out, and that also switches picking off in the line below.
  // The status command goes by the same missing address when it leaves out the page part.
  if (is_web_address(held->address)) facts.address = held->address;
  facts.title = held->title;
  facts.can_pick = facts.address.has_value();
  facts.conversation = current_conversation(space).value_or(pa::PageAssistConversationV1{});
  co_return facts;
}

asio::awaitable<std::optional<PageAssistAskState>> PageAssistDesktop::ask_state(std::string space,
                                                                                 std::string conversation) {
  const auto profile = spaces_.profile_of(space);
  // The conversation must be the one the Space shows at this moment. A panel that still holds an
  // earlier conversation gets none, which the ask command reports as Invalid.
  if (!profile || space_conversation(space) != conversation) co_return std::nullopt;
  PageAssistAskState state;
  // Both values are read under one hold, so the running state and the number of allowed addresses
  // belong together. The model is asked afterwards, since the callback cannot suspend.
  const bool held = host_->with_conversation(conversation, [&](page_assist::ConversationEntry& entry) {
    state.reply_running = reply_is_running(entry.conversation);
    state.named_links = entry.allowed_addresses.size();
  });
  if (!held) co_return std::nullopt;
  state.ai_on = ai_on();
  state.has_model = ports_.models && co_await ports_.models->has_page_model(*profile);
  co_return state;
}

asio::awaitable<PageAssistAttachRead> PageAssistDesktop::read_attachment(std::string tab, pa::PageAssistAttachV1 attach) {
  const auto held = app::page_assist::decode_tab_id_text(tab) ? mirror_.find(tab) : std::nullopt;
  if (!held) co_return std::unexpected(fault::Unavailable{});
  const std::string address = held->address.value_or("");
  const std::string host = page_assist_pick_host(address);
  // Attaching the page needs only what the mirror holds, so it is answered before the web test and
  // without asking the engine. The title is cut to the same length as in the status.
  if (std::holds_alternative<pa::attach::Page>(attach)) {
    co_return pa::attachment::Page{tab, host, page_assist_line(held->title, kPageAssistTitleChars)};
  }
  if (!is_web_address(held->address) || !core::site_host_of_url(address)) co_return std::unexpected(fault::NotWeb{});
  if (const auto* element = std::get_if<pa::attach::Element>(&attach)) {
    const auto pick = parse_pick_text(element->pick);
    // The number must be one the host still holds for this tab. A pick that was detached, or
    // dropped when the address changed, ends here without a query to the page.
    if (!pick || !host_->holds_pick(tab, *pick)) co_return std::unexpected(fault::PageChanged{});
    // The element is read again from the page that keeps it, and named as that page names it: the panel sends only
    // its number. A page that no longer keeps it has changed.
    const auto kept = co_await read_page_item(tab, *pick);
    if (!kept) co_return std::unexpected(fault::PageChanged{});
    const auto record = nlohmann::json::parse(*kept, nullptr, false);
    co_return pa::attachment::Element{tab, element->pick, page_assist_pick_label(pick_name_of(record)), host};
  }
  auto selection = co_await read_page_selection(tab);
  if (!selection) co_return std::unexpected(fault::Unreadable{});
  // An empty selection is returned as it is. The ask command cuts it to a line and turns it into
  // NoSelection, while a page that did not answer was already reported as Unreadable.
  co_return pa::attachment::Selection{tab, std::move(*selection), host};
}

// The person's message and its working reply are added under one hold of the host; the reply runs once the host
// made it the conversation's running reply.
std::optional<PageAssistTurn> PageAssistDesktop::add_person_message(PageAssistPersonMessage message) {
  const auto profile = spaces_.profile_of(message.space);
  // The conversation is checked again, because the ask command has suspended several times since
  // it looked. If the Space has moved on to another conversation, the message is not added to
  // either.
  if (!profile || host_->ensure_space_conversation(message.space, *profile) != message.conversation) {
    return std::nullopt;
  }
  std::vector<pa::PageAssistChangedV1> changes;
  PageAssistReplyInput input;
  const bool held = host_->with_conversation(message.conversation, [&](page_assist::ConversationEntry& entry) {
    // Leaving the callback early keeps the list of changes empty, and that is how the code after
    // it recognises that no reply was begun. The ask command then answers Busy.
    if (reply_is_running(entry.conversation)) return;
    // The record is taken before the message is added, so the history handed to the model does not
    // contain the question that is passed to it separately.
    const pa::PageAssistConversationV1 before = page_assist::conversation_record(entry.conversation);
    auto added = page_assist::add_person_message(entry.conversation, std::move(message.text), message.suggestion,
                                                 std::move(message.attachments));
    if (!added) return;
    auto begun = page_assist::begin_reply(entry.conversation);
    if (!begun) return;
    // begin_reply has put the reply last, so the person's message is the one before it. With four
    // earlier messages the person's is at index 4, the reply at 5, the size is 6, and 6 - 2 gives
    // 4. The reference is valid only inside the callback, so the message is copied into the input.
    const auto& person =
        std::get<pa::message::Person>(entry.conversation.messages[entry.conversation.messages.size() - 2]);
    page_assist::allow_entry_addresses(entry, message.links);
    input.conversation = message.conversation;
    input.reply = begun->reply;
    input.history = page_assist_history_for_model(before, person.id);
    input.earlier_attachments = page_assist_earlier_attachments(before, person.id);
    input.message = person;
    changes = std::move(*added);
    changes.push_back(std::move(begun->change));
  });
  if (!held || changes.empty()) return std::nullopt;
  host_->emit_conversation_events(changes);
  // The returned stop signal shows that the host took this reply as the running one. The turn and
  // the host share it, so a stop asked for by the person reaches the loop.
  auto stop = host_->start_running_reply(input.conversation, input.reply);
  if (!stop) {
    // Another reply took the conversation meanwhile: this one ends before it began.
    host_->finish_running_reply(input.conversation, input.reply, page_assist_outcome::Failed{fault::Busy{}});
    return std::nullopt;
  }
  const std::uint32_t reply = input.reply;
  // The turn is lazy: nothing of it runs until the caller spawns it, so the command can answer
  // with the reply's number first. shared_from_this gives the turn its own hold on the desktop and
  // requires that the desktop is owned by a shared pointer.
  return PageAssistTurn{
      reply, reply_turn(shared_from_this(), std::move(input), *profile, std::move(message.space), std::move(stop))};
}

bool PageAssistDesktop::stop_reply(std::string_view space) { return host_->page_assist_stop(space); }

asio::awaitable<PageAssistModelFor> PageAssistModelPort::model_for_reply(std::string) {
  // The base class answers with the missing-key failure, so a port that offers no model of its own
  // needs no override and still gives the reply a reason to end with.
  co_return std::unexpected(agentic::provider_transport::lead_failure(
      agentic::provider_transport::LeadModelFailureKind::MissingKey));
}

// The page and space ports of one reply's tool calls, over the mirrors and the engine's page reads.
class PageAssistDesktop::TurnPorts final : public page_assist::PageAssistTurnPorts {
 public:
  TurnPorts(std::shared_ptr<PageAssistDesktop> host, std::string profile, std::string space)
      : host_(std::move(host)), profile_(std::move(profile)), space_(std::move(space)) {}

  // A tab without a page reader reads as loading.
  asio::awaitable<std::optional<page_assist::TurnTabFacts>> tab_facts(std::string tab) override {
    auto facts = co_await host_->tab_facts(std::move(tab));
    if (!facts) co_return std::nullopt;
    // A missing reader is given as generation 0 together with loading set to true. The 0 is a
    // filler, and loading is what tells callers not to use it.
    co_return page_assist::TurnTabFacts{facts->tab.profile, facts->tab.address, facts->reader.value_or(0),
                                        facts->tab.loading || !facts->reader};
  }
  asio::awaitable<pa::PageAssistAvailabilityV1> availability(std::string, page_assist::TurnTabFacts facts) override {
    AvailabilitySources sources(*host_, facts.profile);
    // The profile comes from the tab's facts, so privacy is judged by the tab's owner and not by
    // the reply's own profile.
    const page_assist::PageAssistTabFacts checked{facts.address, host_->spaces_.is_private_profile(facts.profile),
                                                  false, facts.loading};
    co_return co_await page_assist::page_assist_availability(sources, checked);
  }
  asio::awaitable<page_assist::TurnPageRead> read_tab_page(std::string tab, std::uint64_t generation) override {
    std::uint64_t reading = 0;
    // The reading's number is collected beside the page and stored with its generation below.
    // tab_step_on_page requires both, so a page has to be read by this reply before a step can act
    // on it.
    auto read = co_await host_->read_turn_page(tab, generation, &reading);
    // The passages of an act step on this page are this reading's entries.
    if (read) readings_[tab] = {generation, reading};
    co_return read;
  }
  asio::awaitable<std::optional<page_assist::RawPageOutline>> tab_style_outline(std::string tab,
                                                                                std::uint64_t generation) override {
    co_return co_await host_->read_style_outline(std::move(tab), generation);
  }
  // The shell places a new tab at the end of the Space: it has no place beside another tab to ask for.
  asio::awaitable<std::optional<std::string>> open_tab(std::string address, std::optional<std::string>,
                                                       bool in_front) override {
    // Profile and Space are those of the reply, so the model can choose the address and the
    // position in front but not where the tab belongs.
    auto opened = co_await host_->open_tab(PageAssistOpenTab{profile_, space_, std::move(address), in_front});
    if (!opened) co_return std::nullopt;
    co_return std::move(*opened);
  }
  asio::awaitable<bool> navigate_tab(std::string tab, std::string address) override {
    // The reply's profile goes along, and the desktop refuses a tab that its mirror holds under
    // another profile.
    co_return host_->navigate_tab(tab, profile_, address);
  }
  std::optional<std::string> search_address(std::string_view query) override { return host_->search_address(query); }
  bool site_style_room(std::string_view site, std::size_t bytes) override {
    const auto styles = host_->installed_site_styles();
    return styles && styles->site_style_room(profile_, site, bytes);
  }
  // No stylesheet check is part of this program yet: a restyle is refused rather than offered unchecked.
  page_assist::SiteStylesheetValidator stylesheet_validator() override { return nullptr; }
  bool store_style_proposal(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                            page_assist::PendingStyleProposal proposal) override {
    return host_->hold_style_proposal(conversation, reply, block, std::move(proposal));
  }
  bool store_pending_handoff(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                             page_assist::PendingHandoff handoff) override {
    // The first host_ is the desktop and the second the shared assistant host inside it. Calls
    // that concern conversation state go to the inner one, those that concern tabs and pages to
    // the outer.
    return host_->host_->hold_handoff(conversation, reply, block, std::move(handoff));
  }
  std::string conversation_transcript(std::string_view conversation, std::string_view question) override {
    return host_->host_->conversation_transcript(conversation, question);
  }
  // The page's marks find their elements by kind, text and order, which a readout's passage does not carry yet:
  // cards are shown, and none is marked on the page.
  asio::awaitable<std::vector<std::uint8_t>> mark_items(std::string, std::uint64_t,
                                                        std::vector<page_assist::PageAssistItemMark>) override {
    co_return std::vector<std::uint8_t>{};
  }
  // With no mark placed there is none of an earlier block to turn off: the tab only records whose block it shows.
  void replace_tab_marks(std::string_view tab, std::string_view conversation, std::uint32_t reply,
                         std::uint16_t block) override {
    host_->host_->set_tab_marks(std::string(tab), page_assist::TabMark{std::string(conversation), reply, block});
  }
  asio::awaitable<std::vector<pa::PageAssistBringV1>> prepare_brings(
      page_assist::PageAssistHandOffRequest request) override {
    // The call goes through the shared host's Work port, which is HostPorts, and so ends in the
    // desktop's own prepare_brings with this reply's profile.
    co_return co_await host_->host_->ports().work->prepare_brings(profile_, space_, std::move(request));
  }
  // The person's decision reaches it through `decide_block`, for this reply and exactly this block.
  void hold_decision(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                     base::ReplySender<pa::PageAssistDecisionV1> waiter) override {
    static_cast<void>(host_->host_->hold_confirm(conversation, reply, block, std::move(waiter)));
  }
  // A step is prepared on a fresh look of the tab's page by its semantic runtime, on the node its passage names.
  asio::awaitable<page_assist::PageStepResolution> resolve_page_step(std::string tab, std::uint64_t generation,
                                                                     page_assist::PageStep step) override {
    // Preparing a step changes nothing on the page. What comes back holds the label and category
    // by which the step can be judged, and the identity that run_page_step compares before it
    // acts.
    auto on_page = co_await tab_step_on_page(tab, generation, step);
    if (!on_page) co_return std::unexpected(on_page.error());
    co_return page_assist::ResolvedPageStep{std::move(on_page->step.prepared.label), on_page->step.prepared.category,
                                            std::move(on_page->step.identity), std::move(step)};
  }
  // Looked at again before it runs: the action must name the runtime's latest look, and the same control.
  asio::awaitable<std::optional<page_assist::PageStepCode>> run_page_step(
      std::string tab, std::uint64_t generation, page_assist::ResolvedPageStep action) override {
    auto on_page = co_await tab_step_on_page(tab, generation, action.step);
    if (!on_page) co_return on_page.error();
    // The person may have taken a while to decide, and the page may have changed under the same
    // generation. If the passage now leads to a different control the step is not run and the page
    // counts as changed.
    if (on_page->step.identity != action.identity) co_return page_assist::kTabStepPageChanged;
    const auto command = page_assist::tab_step_command(on_page->step, on_page->observation);
    if (!command) co_return command.error();
    const auto answer = co_await page_request_at(tab, generation, engine::kPageRequestAction, command->command);
    // Without the page's word the step may still have run: it is never reported as one that could run again.
    if (!answer)
      co_return answer.error() == engine::kPageReadOwnerChanged ? page_assist::kTabStepPageChanged
                                                                : page_assist::kTabStepNoEffect;
    co_return page_assist::tab_step_outcome(*command, *answer);
  }
  // While the reply's steps run, the acting tab's page is asked every 200 ms whether the person used it.
  void set_acting_tab(std::string_view conversation, std::uint32_t reply, std::optional<std::string> tab,
                      std::shared_ptr<page_assist::ReplyActFlags> flags) override {
    // The new tab is stored and the old one taken out in one step. The old one is needed below to
    // end its watch, and asking again for the same tab renews the watch without ending it first.
    const std::optional<std::string> watched = std::exchange(watched_, tab);
    static_cast<void>(host_->host_->set_acting_tab(conversation, reply, tab, std::move(flags)));
    if (watched && watched != tab) watch_touches(*watched, std::chrono::milliseconds::zero());
    if (tab) watch_touches(*tab, kActingTouchWindow);
  }
  void hold_resume(std::string_view conversation, std::uint32_t reply, base::ReplySender<bool> resume) override {
    static_cast<void>(host_->host_->hold_resume(conversation, reply, std::move(resume)));
  }
  std::vector<page_assist::PageAssistListedTab> tabs_of_space() override {
    return host_->host_->ports().space->tabs_of_space(profile_, space_);
  }

 private:
  // 2 (refused) for a step the page could still take or a tab id that names no tab, 0 when the tab no longer shows
  // that page.
  asio::awaitable<page_assist::PageStepCode> step_refusal(std::string tab, std::uint64_t generation) {
    if (!app::page_assist::decode_tab_id_text(tab)) co_return page_assist::PageStepCode{2};
    if (!host_->mirrored_tab(tab)) co_return page_assist::PageStepCode{0};
    const auto reader = co_await host_->first_page_query(std::move(tab));
    // The token is compared as an optional, so a tab without a reader does not count as the same
    // page and the answer is 0.
    const bool same_page = reader == std::optional<engine::PageToken>(generation);
    co_return static_cast<page_assist::PageStepCode>(same_page ? 2 : 0);
  }
  // The three parts belong together: the step was prepared from this look and this observation,
  // and tab_step_command needs the observation again to build the command. Mixing parts of two
  // looks would name controls the runtime no longer knows.
  struct TabStepOnPage {
    page_assist::TabLook look;
    agentic::observation::SemanticObservation observation;
    page_assist::TabStep step;
  };
  // A look through the tab's reader of that generation, and the step prepared there on the element its passage named
  // in the reading this reply made of the tab; a tab that no longer shows the page answers 0, a page that cannot be
  // asked 2.
  asio::awaitable<std::expected<TabStepOnPage, page_assist::PageStepCode>> tab_step_on_page(
      const std::string& tab, std::uint64_t generation, const page_assist::PageStep& step) {
    const auto held = host_->mirrored_tab(tab);
    const auto key = app::page_assist::decode_tab_id_text(tab);
    if (!held || !held->address || !key) co_return std::unexpected(co_await step_refusal(tab, generation));
    const auto read = readings_.find(tab);
    // A passage number means something only within a reading. A tab this reply has not read, or
    // has read under another generation, is therefore answered as a changed page, which sends the
    // model back to read it again.
    if (read == readings_.end() || read->second.first != generation) {
      co_return std::unexpected(page_assist::kTabStepPageChanged);
    }
    auto look = page_assist::tab_look(*held->address);
    if (!look) co_return std::unexpected(page_assist::kTabStepRefused);
    const auto answer = co_await page_request_at(tab, generation, engine::kPageRequestSemantic, look->pending.command);
    if (!answer) {
      co_return std::unexpected(answer.error() == engine::kPageReadOwnerChanged ? page_assist::kTabStepPageChanged
                                                                                : page_assist::kTabStepRefused);
    }
    auto observation = page_assist::read_tab_look(*look, *answer);
    if (!observation) co_return std::unexpected(page_assist::kTabStepRefused);
    // The reading is the page's as the model was shown it: one pushed out of the table, or of another document,
    // names nothing on the page now.
    const auto reading = engine::lookup_page_reading(engine::ViewKey{key->hi, key->lo}, read->second.second);
    if (!reading || reading->document != generation) co_return std::unexpected(page_assist::kTabStepPageChanged);
    // A step without a target passes null on, and it is left to prepare_tab_step whether such a
    // step needs an element. A passage number that the reading does not hold is found here and not
    // on the page.
    const auto* named = step.target ? app::page_assist::reading_node(*reading, step.target->passage) : nullptr;
    const auto site = core::registrable_domain_of_url(*held->address);
    auto prepared = page_assist::prepare_tab_step(*look, *observation, site.value_or(""), named, step);
    if (!prepared) co_return std::unexpected(prepared.error());
    co_return TabStepOnPage{std::move(*look), std::move(*observation), std::move(*prepared)};
  }
  asio::awaitable<std::expected<std::string, std::uint8_t>> page_request_at(const std::string& tab,
                                                                            std::uint64_t generation, std::uint8_t kind,
                                                                            std::string body) {
    using Answer = std::expected<std::string, std::uint8_t>;
    const auto key = app::page_assist::decode_tab_id_text(tab);
    // A malformed id, a missing engine, a refused post and a wait that ran out share one failure
    // code. Callers single out the owner-changed code, which comes from the engine itself.
    if (!key || !host_->engine_) co_return std::unexpected(engine::kPageReadFailed);
    auto ends = base::make_reply<Answer>();
    const bool posted = host_->engine_->post([key = *key, generation, kind, body = std::move(body),
                                              reply = std::move(ends.sender)](engine::PageEngine& on_ui) mutable {
      on_ui.run_page_request(key, generation, kind, std::move(body), [reply = std::move(reply)](Answer answer) mutable {
        static_cast<void>(reply.send(std::move(answer)));
      });
    });
    if (!posted) co_return std::unexpected(engine::kPageReadFailed);
    // The wait here is 16 seconds against 15 on the engine's side, so the engine's own answer,
    // with its more exact reason, normally arrives before this limit is reached.
    auto reply = co_await app::wait_for_reply_within<Answer, asio::steady_timer>(ends.receiver, kTabRequestLimit);
    co_return reply ? std::move(*reply) : std::unexpected(engine::kPageReadFailed);
  }
  void watch_touches(const std::string& tab, std::chrono::milliseconds window) {
    const auto key = app::page_assist::decode_tab_id_text(tab);
    if (!key || !host_->engine_) return;
    static_cast<void>(host_->engine_->post(
        [key = *key, window, weak = std::weak_ptr<PageAssistDesktop>(host_), tab](engine::PageEngine& on_ui) {
          on_ui.watch_page_touches(key, window, [weak, tab] {
            if (const auto host = weak.lock()) host->note_tab_used(tab);
          });
        }));
  }

  // A request of the page's runtime ends within 15 seconds on the engine's side.
  static constexpr std::chrono::seconds kTabRequestLimit{16};
  // The touch poll of an acting tab lasts at most this long, renewed with each new acting tab.
  static constexpr std::chrono::minutes kActingTouchWindow{10};

  std::shared_ptr<PageAssistDesktop> host_;
  std::string profile_;
  std::string space_;
  std::optional<std::string> watched_;  // the acting tab whose page is asked for the person's touch
  // Each tab's latest reading this reply made, with its page generation.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> readings_;
};

// What one running reply reaches of the host: its own reply, through the reply's handle, and the pages of its
// profile through the turn's ports.
class PageAssistDesktop::ReplyPorts final : public PageAssistReplyPorts {
 public:
  // The later members are built from host_ and handle_, not from the parameters, which have been
  // moved by then. This relies on the order in which the members are declared, so host_ and
  // handle_ must stay first.
  ReplyPorts(std::shared_ptr<PageAssistDesktop> host, std::shared_ptr<page_assist::PageAssistReplyHandle> handle,
             pa::message::Person question, std::shared_ptr<PageAssistStopSignal> stop)
      : host_(std::move(host)),
        handle_(std::move(handle)),
        pages_(std::make_shared<TurnPorts>(host_, handle_->profile(), handle_->space())),
        clock_(std::make_shared<page_assist::PageAssistTimerClock<asio::steady_timer>>()) {
    // Given tools replace the agent turn completely, and the question and the stop signal are then
    // not passed on. Otherwise the agent turn gets the same page ports and clock as the page reads
    // below, so the readings it acts on are those this reply made.
    if (host_->replies_.tools) {
      tools_ = host_->replies_.tools(handle_);
    } else {
      tools_ = std::make_shared<page_assist::PageAssistAgentTurn>(handle_, pages_, clock_, std::move(question),
                                                                  std::move(stop));
    }
  }

  asio::awaitable<PageAssistModelFor> model_for_reply() override {
    // Profile and Space come from the reply's handle, and the request takes the way through the
    // shared host's model port back to the desktop's.
    co_return co_await host_->host_->ports().model->model_for_reply(handle_->profile(), handle_->space());
  }
  asio::awaitable<PageAssistPageIndex> read_page_for_reply(std::string tab) override {
    co_return co_await page_assist::read_page_for_reply(*handle_, *pages_, *clock_, std::move(tab));
  }
  std::string page_block(std::size_t index) override { return handle_->page_block(index); }
  asio::awaitable<std::optional<page_assist::PageOutline>> page_outline_for_page(std::size_t index) override {
    co_return co_await page_assist::page_outline_for_page(*handle_, *pages_, *clock_, index);
  }
  void set_working_tab_if_unset(std::string_view tab) override { handle_->set_working_tab_if_unset(tab); }
  void note_address_pair(std::string_view tab, std::string_view site) override {
    static_cast<void>(handle_->note_address(tab, site));
  }
  void raise_reply_flag() override { handle_->raise_reply_flag(); }
  bool apply(pa::PageAssistEventV1 change) override { return handle_->apply_change(std::move(change)); }
  std::size_t block_count() override { return handle_->current_block_count(); }
  // The reply's pages are the ones its working state holds.
  std::optional<pa::PageAssistCiteV1> cite_passage(page_assist::PageRef ref) override {
    return handle_->cite_passage(ref.page, ref.passage);
  }
  // The loop's lines come prefixed already.
  void log_line(std::string_view line) override { host_->host_->log_line(line); }
  std::shared_ptr<PageAssistReplyTools> tools() override { return tools_; }

 private:
  std::shared_ptr<PageAssistDesktop> host_;
  std::shared_ptr<page_assist::PageAssistReplyHandle> handle_;
  std::shared_ptr<TurnPorts> pages_;
  std::shared_ptr<page_assist::PageAssistReplyClock> clock_;
  std::shared_ptr<PageAssistReplyTools> tools_;
};

void PageAssistDesktop::write_reply_line(std::string_view line) const {
  // A given log function replaces the program's log instead of adding to it, so a line is written
  // to one place.
  if (replies_.log) return replies_.log(line);
  base::write_log_line(line);
}

asio::awaitable<void> PageAssistDesktop::reply_turn(std::shared_ptr<PageAssistDesktop> self, PageAssistReplyInput input,
                                                    std::string profile, std::string space,
                                                    std::shared_ptr<PageAssistStopSignal> stop) {
  // The profile and Space are moved into the handle here, and ReplyPorts takes them from the
  // handle afterwards. The handle must therefore be made first.
  const auto handle = std::make_shared<page_assist::PageAssistReplyHandle>(self->host_, input.conversation, input.reply,
                                                                           std::move(profile), std::move(space));
  const auto ports = std::make_shared<ReplyPorts>(self, handle, input.message, stop);
  // The outcome starts as failed, so an exception that leaves the loop early still gives the
  // conversation an end to record.
  PageAssistAgentOutcome outcome = page_assist_outcome::Failed{fault::Unavailable{}};
  try {
    // The input and the stop signal are passed by reference and live in this coroutine's frame
    // until the loop is done. self is held by value for the same reason: the desktop cannot go
    // away while the reply runs.
    outcome = co_await run_page_assist_agent(input, ports, *stop);
  } catch (const std::exception&) {
    // A reply never leaves its conversation waiting: whatever broke it, it ends failed.
  }
  // No step runs past the reply's end, and the tabs it worked in stop showing it, however it ended.
  handle->flags().acting.store(false);
  handle->clear_tab_marks();
  // The end is logged before the host is told, so the line is written whatever the host does with
  // a reply that has been withdrawn meanwhile.
  handle->log_reply_line(page_assist_end_line(outcome));
  self->host_->finish_running_reply(input.conversation, input.reply, outcome);
}

namespace {

// The names are in the order of the variant's alternatives and are looked up by index. The size
// comes from the variant: an added alternative without a name would compile and log an empty one,
// so both lists have to be changed together.
constexpr std::array<std::string_view, std::variant_size_v<PageAssistFaultV1>> kEndFaultNames{
    "AiOff",   "Private",     "NotWeb",     "Sensitive",   "NoModel", "Loading",  "Unsupported", "Busy",  "Invalid",
    "NoSelection", "Unreadable", "PageChanged", "NoAnswer", "StepFailed", "TooLong", "Model", "Unavailable",
};

}  // namespace

// The checked access throws for an index outside the table, as a variant that lost its value would
// have, instead of reading past the end.
std::string_view page_assist_fault_name(const PageAssistFaultV1& fault) { return kEndFaultNames.at(fault.index()); }

// These lines have a fixed form for the log: a reply refused because another one runs gives "end
// failed fault=Busy". The text carries the fault's name and nothing of the conversation.
std::string page_assist_end_line(const PageAssistAgentOutcome& outcome) {
  if (std::holds_alternative<page_assist_outcome::Done>(outcome)) return "end done";
  if (const auto* failed = std::get_if<page_assist_outcome::Failed>(&outcome)) {
    return "end failed fault=" + std::string(page_assist_fault_name(failed->fault));
  }
  // Done and Failed have been handled above, so the outcome left is Stopped, and std::get would
  // throw if a further kind were added without a branch here. Each reason other than Stopped is
  // written as "Gone".
  const auto reason = std::get<page_assist_outcome::Stopped>(outcome).reason;
  return std::string("end cancelled reason=") + (reason == PageAssistStopReason::Stopped ? "Stopped" : "Gone");
}

}  // namespace nomvel::desktop
