#include "nomvel/desktop/page_assist_desktop.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine_answer.hpp"
#include "nomvel/app/ports/page_assist_port.hpp"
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
    if (!profile) return std::nullopt;
    if (tabs_.size() >= kMirroredTabLimit) tabs_.clear();
    MirroredTab entry{*profile, space ? std::optional<std::string>(*space) : std::nullopt, view.loading, view.url,
                      view.title, 1};
    tabs_.emplace(view.id, std::move(entry));
    return MirroredTabChange{view.id, view.url};
  }
  MirroredTab& held = it->second;
  if (profile) held.profile = *profile;
  if (space) held.space = *space;
  held.loading = view.loading;
  held.title = view.title;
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
    if (tab.profile == profile && tab.space == space && std::ranges::find(listed, it->first) == listed.end()) {
      dropped.push_back(it->first);
      it = tabs_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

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
  if (it == tabs.end() || it->second.profile != profile) return std::nullopt;
  return MirroredTabSummary{std::string(item), it->second.title, it->second.address};
}

}  // namespace

std::optional<MirroredTabAddress> PageAssistTabMirror::item_address_for_profile(std::string_view profile,
                                                                               std::string item) const {
  std::lock_guard lock(mutex_);
  const auto it = tabs_.find(item);
  if (it == tabs_.end() || it->second.profile != profile || !it->second.address) return std::nullopt;
  return MirroredTabAddress{std::move(item), *it->second.address};
}

std::vector<MirroredTabSummary> PageAssistTabMirror::item_summaries_for_profile(
    std::string_view profile, std::span<const std::string> items) const {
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
  return std::vector<PageAssistFaultV1>{*page_assist::page_read_fault_of(availability)};
}

}  // namespace

bool is_sensitive_page_url(std::string_view url, std::span<const std::string_view> sensitive_hosts) {
  const auto site = core::site_host_of_url(url);
  return site && std::ranges::find(sensitive_hosts, std::string_view(*site)) != sensitive_hosts.end();
}

bool ai_setting_switches_off(std::string_view value) { return value == "false"; }

PickerOutcome picker_outcome_of(const std::expected<std::string, std::uint8_t>& answer) {
  if (!answer) {
    switch (answer.error()) {
      case engine::kPageReadOwnerChanged: return PickerEnd::PageChanged;
      case engine::kPageReadNone: return PickerEnd::Cancelled;
      default: return PickerEnd::NotStarted;
    }
  }
  constexpr std::string_view kPicked = "P:";
  if (!answer->starts_with(kPicked)) return PickerEnd::Cancelled;
  const auto record = nlohmann::json::parse(answer->substr(kPicked.size()), nullptr, false);
  if (!record.is_object() || !record.contains("p") || !record["p"].is_string()) return PickerEnd::NotStarted;
  const auto number = parse_pick_text(record["p"].get<std::string>());
  if (!number || *number == 0 || *number > app::page_assist::kMaxPickNumber) return PickerEnd::NotStarted;
  PageAssistPickedElement picked{*number, {}};
  for (const char* key : {"l", "t"}) {
    if (record.contains(key) && record[key].is_string() && !record[key].get<std::string>().empty()) {
      picked.name = record[key].get<std::string>();
      break;
    }
  }
  return picked;
}

// ---- Host -----------------------------------------------------------------------------------------------------------

PageAssistDesktop::PageAssistDesktop(std::shared_ptr<engine::PageEngine> engine,
                                     std::span<const std::string_view> sensitive_hosts,
                                     PageAssistConversationPorts conversations, PageAssistReplyServices replies)
    : engine_(std::move(engine)),
      sensitive_hosts_(sensitive_hosts),
      ports_(std::move(conversations)),
      replies_(std::move(replies)) {}

void PageAssistDesktop::start(bool ai_on) {
  ai_on_.store(ai_on);
  set_engine_hooks(ai_on);
}

// While AI is off no authorizer is installed, so every page query is refused by the engine itself.
void PageAssistDesktop::set_engine_hooks(bool on) {
  if (!engine_) return;
  engine::PageQueryAuthorizer authorizer;
  if (on) {
    authorizer = [hosts = sensitive_hosts_](std::string_view url) { return is_sensitive_page_url(url, hosts); };
  }
  static_cast<void>(engine_->post([authorizer = std::move(authorizer)](engine::PageEngine&) mutable {
    engine::set_page_query_authorizer(std::move(authorizer));
  }));
}

void PageAssistDesktop::apply_preference(std::string_view key, std::string_view value) {
  if (key == core::setting_key::kUiReduceMotion) reduce_motion_.store(value == "true");
  if (key != core::setting_key::kAiEnabled) return;
  const bool on = !ai_setting_switches_off(value);
  ai_on_.store(on);
  set_engine_hooks(on);
  if (!on) {
    // The pickers still open end as cancelled, and the kept picks lose their outlines.
    std::vector<std::pair<std::string, std::uint64_t>> dropped;
    {
      std::lock_guard lock(picks_mutex_);
      dropped = picks_.take_all();
    }
    const app::page_assist::PageAssistDesktopPort port(engine_);
    for (const auto& [tab, pick] : dropped) static_cast<void>(port.clear_page_pick(tab, pick));
  }
}

void PageAssistDesktop::forget_tab_states(std::span<const std::string> tabs) {
  // A tab that is gone takes its page, and the outlines on it, along.
  std::lock_guard lock(picks_mutex_);
  for (const std::string& tab : tabs) static_cast<void>(picks_.take_tab(tab));
}

void PageAssistDesktop::tab_pages_changed(std::span<const MirroredTabChange> changes) {
  std::vector<std::pair<std::string, std::uint64_t>> dropped;
  {
    std::lock_guard lock(picks_mutex_);
    for (const MirroredTabChange& change : changes) {
      for (const std::uint64_t pick : picks_.take_tab(change.tab)) dropped.emplace_back(change.tab, pick);
    }
  }
  // The picks name elements of the page the tab showed; a page that changed its address in place keeps showing
  // their outlines unless they are cleared.
  const app::page_assist::PageAssistDesktopPort port(engine_);
  for (const auto& [tab, pick] : dropped) static_cast<void>(port.clear_page_pick(tab, pick));
}

namespace {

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
  if (!items.profile || !app::page_assist::decode_tab_id_text(items.profile->id)) return;
  const std::string& profile = items.profile->id;
  const std::string* space = items.active_space_id ? &*items.active_space_id : nullptr;
  std::vector<std::string> listed;
  for (const ipc::TabView& tab : items.tabs) listed.push_back(tab.id);
  // The Space first, then its tabs: the two mirrors are never held together.
  if (space) spaces_.set(*space, profile, items.profile->kind == ipc::ProfileKindView::Incognito, window, listed);
  std::vector<MirroredTabChange> changed;
  for (const ipc::TabView& tab : items.tabs) {
    if (auto change = mirror_.upsert(tab, &profile, space)) changed.push_back(std::move(*change));
  }
  std::vector<std::string> dropped;
  if (space) {
    const bool active_is_tab = items.active && std::ranges::find(listed, *items.active) != listed.end();
    spaces_.set_front(*space, active_is_tab ? items.active : std::nullopt);
    dropped = mirror_.drop_unlisted(profile, *space, listed);
    std::lock_guard lock(picks_mutex_);
    for (const std::string& tab : dropped) {
      for (const std::uint64_t pick : picks_.picks_of(tab)) static_cast<void>(picks_.detach(tab, pick));
    }
  }
  forward_mirror_changes(dropped, changed);
}

void PageAssistDesktop::forward_mirror_changes(std::span<const std::string> forgotten,
                                               std::span<const MirroredTabChange> changed) {
  if (forgotten.empty() && changed.empty()) return;
  for (const std::string& tab : forgotten) slots_.forget_tab_assist_state(tab);
  const auto listener = mirror_listener();
  if (!listener) return;
  if (!forgotten.empty()) listener->forget_tabs(forgotten);
  if (!changed.empty()) listener->tabs_changed(changed);
}

bool PageAssistDesktop::install_mirror_listener(std::shared_ptr<PageAssistMirrorListener> listener) {
  std::lock_guard lock(installed_mutex_);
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
  if (browser_) return false;
  browser_ = std::move(services);
  return true;
}

bool PageAssistDesktop::install_site_styles(std::shared_ptr<page_assist::PageStyleHost> styles) {
  std::lock_guard lock(installed_mutex_);
  if (site_styles_ || !styles) return false;
  site_styles_ = std::move(styles);
  return true;
}

PageAssistBrowserServices PageAssistDesktop::browser_services() const {
  std::lock_guard lock(installed_mutex_);
  return browser_.value_or(PageAssistBrowserServices{});
}

std::optional<std::string> PageAssistDesktop::space_profile(std::string_view space) const {
  if (!app::page_assist::decode_tab_id_text(space)) return std::nullopt;
  return spaces_.profile_of(space);
}

std::vector<MirroredTab> PageAssistDesktop::tabs_of_space(std::string_view profile, std::string_view space) const {
  if (!app::page_assist::decode_tab_id_text(profile) || !app::page_assist::decode_tab_id_text(space)) return {};
  return page_assist_tabs_of_key(spaces_, mirror_, profile, space);
}

bool PageAssistDesktop::navigate_tab(std::string_view tab, std::string_view profile, std::string_view address) const {
  return navigate_tab(tab, profile, address, browser_services().navigate);
}

std::optional<std::string> PageAssistDesktop::search_address(std::string_view query) const {
  return page_assist_search_address(browser_services().settings, query);
}

bool page_assist_ai_available(app::AppStorePort* settings, app::FeatureSwitchMemory& memory) {
  return settings && app::feature_switch_enabled(*settings, "ai", memory);
}

bool PageAssistDesktop::post_open_tab(PageAssistOpenTab request, base::ReplySender<PageAssistOpenAnswer> reply) {
  if (!app::page_assist::decode_tab_id_text(request.profile) ||
      (request.space && !app::page_assist::decode_tab_id_text(*request.space))) {
    return false;
  }
  // The address is the assistant's, as for a navigation: only what `page_assist_navigation_url` makes of it goes.
  auto url = page_assist_navigation_url(request.address);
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
  const auto held = mirror_.find(tab);
  if (!held || held->profile != profile) return false;
  const auto url = page_assist_navigation_url(address);
  return url && send(tab, *url);
}

void PageAssistDesktop::mirror_tab_update(const ipc::TabView& tab) {
  const auto change = mirror_.upsert(tab, nullptr, nullptr);
  if (change) forward_mirror_changes({}, std::span(&*change, 1));
}

std::optional<PageAssistPageFacts> PageAssistDesktop::page_facts(std::string_view tab) {
  if (!app::page_assist::decode_tab_id_text(tab)) return std::nullopt;
  const auto held = mirror_.find(tab);
  if (!held || !held->space) return std::nullopt;
  return PageAssistPageFacts{*held->space, held->address.value_or("")};
}

// The faults in their record's order; the engine is asked whether the tab's page has a reader only once the
// mirror's facts let it be read at all.
// Pages are always readable on this platform, so "unsupported" never applies.
class PageAssistDesktop::AvailabilitySources final : public page_assist::PageAvailabilitySources {
 public:
  AvailabilitySources(const PageAssistDesktop& host, std::string profile) : host_(host), profile_(std::move(profile)) {}
  bool ai_enabled_for_page(const page_assist::PageAssistTabFacts&) override { return host_.ai_on(); }
  bool page_reading_supported() override { return true; }
  bool is_sensitive_site_host(std::string_view site) override {
    return std::ranges::find(host_.sensitive_hosts_, site) != host_.sensitive_hosts_.end();
  }
  asio::awaitable<page_assist::PageModelAnswer> model_for_reply(const page_assist::PageAssistTabFacts&) override {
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
  if (!held || !engine_) co_return std::nullopt;
  // A page the engine has no reader for yet is still loading, whatever the tab reported last.
  const bool has_reader = co_await ask_engine<bool>(
      *engine_, false, [tab = *key](engine::PageEngine& on_ui, const std::shared_ptr<EngineAnswer<bool>>& answer) {
        answer->give(on_ui.page_reader_lookup(tab).has_value());
      });
  AvailabilitySources sources(*this, held->profile);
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
        const auto token = on_ui.page_reader_lookup(tab);
        if (!token) return answer->give(PickerEnd::NotStarted);
        on_ui.start_element_pick(tab, *token, [answer](std::expected<std::string, std::uint8_t> result) {
          answer->give(picker_outcome_of(result));
        });
      });
}

bool PageAssistDesktop::post_page_read(std::string_view tab, base::ReplySender<std::optional<PageElementsRead>> reply) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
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

bool PageAssistDesktop::post_reader_lookup(std::string_view tab,
                                           base::ReplySender<std::optional<engine::PageToken>> reply) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  if (!key || !engine_) return false;
  return engine_->post([tab = *key, reply = std::move(reply)](engine::PageEngine& on_ui) mutable {
    static_cast<void>(reply.send(on_ui.page_reader_lookup(tab)));
  });
}

bool PageAssistDesktop::post_page_query(std::string_view tab, std::string query,
                                        base::ReplySender<std::optional<std::string>> reply) {
  return post_page_query_at(tab, std::nullopt, std::move(query), std::move(reply));
}

bool PageAssistDesktop::page_outline_reply_readable(std::string_view reply) {
  return reply.size() <= kPageOutlineReplyLimit && nlohmann::json::accept(reply);
}

// "T:" and the selected text, or "N" for none (a password field's selection is none too).
std::optional<std::string> PageAssistDesktop::selection_of_reply(std::string_view reply) {
  if (reply.starts_with("T:")) return std::string(reply.substr(2));
  if (reply == "N") return std::string();
  return std::nullopt;
}

std::optional<std::string> PageAssistDesktop::page_item_query(std::uint64_t item) {
  if (item == 0 || item > engine::kMaxPageItemNumber) return std::nullopt;
  return std::string(engine::kPickReadQueryPrefix) + std::to_string(item);
}

std::optional<std::string> PageAssistDesktop::item_of_reply(std::string_view reply) {
  constexpr std::string_view kItem = "P:";
  if (!reply.starts_with(kItem)) return std::nullopt;
  const auto record = nlohmann::json::parse(reply.substr(kItem.size()), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  return std::string(reply.substr(kItem.size()));
}

bool PageAssistDesktop::post_page_query_at(std::string_view tab, std::optional<std::uint64_t> generation,
                                           std::string query, base::ReplySender<std::optional<std::string>> reply) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  if (!key || !engine_) return false;
  return engine_->post(
      [tab = *key, generation, query = std::move(query), reply = std::move(reply)](engine::PageEngine& on_ui) mutable {
        const auto token = on_ui.page_reader_lookup(tab);
        if (!token || (generation && *token != *generation)) {
          static_cast<void>(reply.send(std::nullopt));
          return;
        }
        // The engine calls back once; the reply slot is shared so that the callback may be copied.
        auto slot = std::make_shared<base::ReplySender<std::optional<std::string>>>(std::move(reply));
        on_ui.run_page_query(tab, *token, std::move(query), [slot](std::string_view text) {
          static_cast<void>(slot->send(text.empty() ? std::nullopt : std::optional<std::string>(text)));
        });
      });
}

namespace {

constexpr std::size_t kMostPageElements = 1'024;
constexpr std::string_view kElementsAnswer = "L:";

std::optional<std::string> text_member(const nlohmann::json& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<page_assist::HexColour> outline_colour(const nlohmann::json& record, const char* name) {
  const auto found = record.find(name);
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

std::optional<page_assist::PageNodes> page_assist_nodes_of_elements(std::string_view answer, std::string_view address) {
  using page_assist::PageNodeKind;
  if (!answer.starts_with(kElementsAnswer)) return std::nullopt;
  const auto list = nlohmann::json::parse(answer.substr(kElementsAnswer.size()), nullptr, false);
  if (!list.is_array() || list.size() > kMostPageElements) return std::nullopt;
  const auto site = core::registrable_site_of_url(address);
  // Headings and plain text stay at every level; what the page lets one do goes first when the text runs long.
  struct Kind {
    std::string_view role;
    PageNodeKind kind;
    std::uint8_t sub_kind;
    std::uint8_t detail_level;
    bool citable;
  };
  constexpr std::array<Kind, 9> kKinds{{
      {"heading", PageNodeKind::Heading, 2, 0, true},
      {"paragraph", PageNodeKind::Text, 0, 0, true},
      {"list_item", PageNodeKind::ListItem, 0, 1, true},
      {"cell", PageNodeKind::Cell, 0, 1, true},
      {"link", PageNodeKind::Link, 0, 1, false},
      {"button", PageNodeKind::Button, 0, 1, false},
      {"textbox", PageNodeKind::Field, 0, 1, false},
      {"checkbox", PageNodeKind::Checkbox, 0, 1, false},
      {"image", PageNodeKind::Other, 0, 2, false},
  }};
  page_assist::PageNodes page;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    if (!entry.is_object()) return std::nullopt;
    const auto role = text_member(entry, "r");
    const auto kind = role ? std::ranges::find(kKinds, *role, &Kind::role) : kKinds.end();
    auto text = text_member(entry, "t");
    if (!text || text->empty()) text = text_member(entry, "a");
    if (kind == kKinds.end() || !text || text->empty()) continue;
    page_assist::PageNode node;
    node.kind = kind->kind;
    node.sub_kind = kind->sub_kind;
    node.detail_level = kind->detail_level;
    node.citable = kind->citable;
    node.passage = static_cast<std::uint16_t>(i + 1);
    node.text = std::move(*text);
    if (kind->kind == PageNodeKind::Link) {
      node.address = text_member(entry, "h");
      if (node.address && site && core::registrable_site_of_url(*node.address) == site) {
        node.sub_kind = page_assist::kSameSiteLink;
      }
    }
    page.nodes.push_back(std::move(node));
  }
  return page;
}

std::optional<page_assist::RawPageOutline> page_assist_raw_outline(std::string_view answer) {
  if (answer.size() > kPageOutlineReplyLimit) return std::nullopt;
  const auto record = nlohmann::json::parse(answer, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  constexpr std::array<std::string_view, 9> kRegionKinds{"header", "navigation", "main",    "article", "aside",
                                                         "footer", "heading",    "content", "control"};
  page_assist::RawPageOutline raw;
  if (const auto nodes = record.find("n"); nodes != record.end() && nodes->is_array()) {
    for (const auto& node : *nodes) {
      if (!node.is_object()) continue;
      const auto selector = text_member(node, "s");
      if (!selector) continue;
      page_assist::RawOutlineRegion region;
      region.selector = *selector;
      const auto kind = text_member(node, "k").value_or("");
      const auto at = std::ranges::find(kRegionKinds, kind);
      region.kind = at == kRegionKinds.end() ? page_assist::RegionKind::Other
                                             : static_cast<page_assist::RegionKind>(at - kRegionKinds.begin());
      if (const auto count = node.find("c"); count != node.end() && count->is_number_unsigned()) {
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
  if (!key) return PageStepsEnd::TabGone;
  if (!engine_) return PageStepsEnd::NoAnswer;
  const bool posted = engine_->post([tab = *key, generation, steps = std::move(steps), motion = reduce_motion(),
                                     reply = std::move(reply)](engine::PageEngine& on_ui) mutable {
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

void PageAssistDesktop::keep_pick(std::string_view tab, std::uint64_t pick) {
  std::vector<std::uint64_t> over;
  {
    std::lock_guard lock(picks_mutex_);
    over = picks_.add(tab, pick);
  }
  const app::page_assist::PageAssistDesktopPort port(engine_);
  for (const std::uint64_t dropped : over) static_cast<void>(port.clear_page_pick(tab, dropped));
}

bool PageAssistDesktop::detach_pick(std::string_view tab, std::uint64_t pick) {
  {
    std::lock_guard lock(picks_mutex_);
    if (!picks_.detach(tab, pick)) return false;
  }
  static_cast<void>(app::page_assist::PageAssistDesktopPort(engine_).clear_page_pick(tab, pick));
  return true;
}

void PageAssistDesktop::cancel_element_pick(std::string_view tab) {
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

store::StoreClient* chat_client(const std::shared_ptr<app::AppStorePort>& store) {
  auto* port = dynamic_cast<StoreClientPort*>(store.get());
  return port ? &port->client() : nullptr;
}

}  // namespace

std::vector<pa::PageAssistPastV1> StoredChatConversations::list(std::string_view profile, std::uint32_t limit) {
  auto* client = chat_client(store_);
  const auto id = profile_id_of(profile);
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
  return store::request_save_chat(*client, *id,
                                  {conversation.id, std::string(space), conversation.title.value_or(""), updated_ms,
                                   json::write(conversation)});
}

bool StoredChatConversations::remove(std::string_view profile, std::string_view conversation) {
  auto* client = chat_client(store_);
  const auto id = profile_id_of(profile);
  return client && id && store::request_delete_chat(*client, *id, conversation);
}

void PageAssistSpaceMirror::set(std::string_view space, std::string_view profile, bool private_profile,
                                std::uint64_t window, std::vector<std::string> tabs) {
  std::lock_guard lock(mutex_);
  if (private_profile) {
    private_profiles_.emplace(profile);
  } else if (const auto held = private_profiles_.find(profile); held != private_profiles_.end()) {
    private_profiles_.erase(held);
  }
  const auto it = profiles_.find(space);
  if (it != profiles_.end()) {
    it->second = Shown{std::string(profile), window, std::move(it->second.front), std::move(tabs)};
    return;
  }
  if (profiles_.size() >= kMirroredSpaceLimit) profiles_.clear();
  profiles_.emplace(std::string(space), Shown{std::string(profile), window, std::nullopt, std::move(tabs)});
}

std::vector<std::string> PageAssistSpaceMirror::tabs_of(std::string_view profile, std::string_view space) const {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(space);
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
  for (const std::string& tab : spaces.tabs_of(profile, space)) {
    if (auto held = tabs.find(tab)) found.push_back(std::move(*held));
  }
  return found;
}

std::optional<std::string> page_assist_search_address(const PageAssistSettingRead& read, std::string_view query) {
  const auto named = read ? read(core::setting_key::kSearchEngine) : std::nullopt;
  const auto engine = (named ? core::search::parse_search_engine_id(*named) : std::nullopt)
                          .value_or(core::search::SearchEngine::DuckDuckGo);
  const auto custom =
      engine == core::search::SearchEngine::Custom && read ? read(core::setting_key::kSearchCustomUrl) : std::nullopt;
  auto address = core::search::search_url_for_engine(engine, query, custom.value_or(""));
  if (!address) address = core::search::web_search_url(core::search::SearchEngine::DuckDuckGo, query);
  if (!address) return std::nullopt;
  return std::string(address->href());
}

std::optional<std::string> page_assist_navigation_url(std::string_view address) {
  const auto url = core::navigation_url_from_text(address);
  if (!url) return std::nullopt;
  if (!core::is_web_scheme(url->scheme()) && url->href() != "about:blank") return std::nullopt;
  return std::string(url->href());
}

void PageAssistSpaceMirror::set_front(std::string_view space, std::optional<std::string> tab) {
  std::lock_guard lock(mutex_);
  if (const auto it = profiles_.find(space); it != profiles_.end()) it->second.front = std::move(tab);
}

std::optional<std::string> PageAssistSpaceMirror::front_of(std::string_view space) const {
  std::lock_guard lock(mutex_);
  const auto it = profiles_.find(space);
  if (it == profiles_.end()) return std::nullopt;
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
  return ports_.clock ? std::max<std::int64_t>(ports_.clock->wall_now_ms(), 0) : 0;
}

PageAssistDesktop::Loaded& PageAssistDesktop::fresh_locked(std::string_view space, std::string_view profile) {
  pa::PageAssistConversationV1 conversation;
  conversation.id = core::new_time_ordered_id();
  const std::string id = conversation.id;
  Loaded& entry = conversations_[id];
  entry = Loaded{std::string(profile), std::string(space), std::move(conversation), now_ms(), {}};
  space_current_[std::string(space)] = id;
  trim_locked();
  return conversations_.find(id)->second;
}

PageAssistDesktop::Loaded* PageAssistDesktop::current_locked(std::string_view space, std::string_view profile) {
  const auto it = space_current_.find(space);
  if (it != space_current_.end()) {
    if (auto* loaded = loaded_locked(it->second); loaded && loaded->profile == profile) return loaded;
  }
  return &fresh_locked(space, profile);
}

PageAssistDesktop::Loaded* PageAssistDesktop::loaded_locked(std::string_view conversation) {
  const auto it = conversations_.find(conversation);
  return it == conversations_.end() ? nullptr : &it->second;
}

// Forgets loaded conversations that no Space shows, oldest opened first, until they fit.
void PageAssistDesktop::trim_locked() {
  std::vector<std::pair<std::int64_t, std::string>> idle;
  for (const auto& [id, loaded] : conversations_) {
    const auto shown = space_current_.find(loaded.space);
    if (shown == space_current_.end() || shown->second != id) idle.emplace_back(loaded.opened_ms, id);
  }
  if (idle.size() <= kLoadedConversationLimit) return;
  std::ranges::sort(idle);
  for (std::size_t i = 0; i < idle.size() - kLoadedConversationLimit; ++i) conversations_.erase(idle[i].second);
}

// The Space no longer shows its current conversation; one that holds messages is stored so that the history lists
// it. An empty one has nothing to show again and is not stored. A reply still running in it goes on and stores it
// again when it ends; replies leave no marks on pages yet, so there is nothing to clear.
std::optional<PageAssistDesktop::ToStore> PageAssistDesktop::retire_locked(std::string_view space) {
  const auto it = space_current_.find(space);
  if (it == space_current_.end()) return std::nullopt;
  const std::string id = it->second;
  space_current_.erase(it);
  const auto* loaded = loaded_locked(id);
  if (!loaded || loaded->conversation.messages.empty()) return std::nullopt;
  return ToStore{loaded->profile, loaded->space, loaded->conversation};
}

void PageAssistDesktop::store(const std::optional<ToStore>& entry) {
  if (!entry || !ports_.store) return;
  static_cast<void>(ports_.store->save(entry->profile, entry->space, entry->conversation, now_ms()));
}

// A Space no window shows has no panel to tell.
void PageAssistDesktop::deliver(const std::optional<pa::PageAssistChangedV1>& change) {
  if (!change || !ports_.changes) return;
  if (const auto window = spaces_.window_of(change->space)) ports_.changes(*window, *change);
}

std::optional<pa::PageAssistConversationV1> PageAssistDesktop::current_conversation(std::string_view space) {
  const auto profile = spaces_.profile_of(space);
  if (!profile) return std::nullopt;
  std::lock_guard lock(conversations_mutex_);
  return current_locked(space, *profile)->conversation;
}

bool PageAssistDesktop::new_conversation(std::string_view space) {
  const auto profile = spaces_.profile_of(space);
  if (!profile) return false;
  std::optional<ToStore> retired;
  {
    std::lock_guard lock(conversations_mutex_);
    if (current_locked(space, *profile)->conversation.messages.empty()) return true;
    retired = retire_locked(space);
    static_cast<void>(fresh_locked(space, *profile));
  }
  store(retired);
  return true;
}

bool PageAssistDesktop::open_conversation(std::string_view space, std::string_view conversation) {
  const auto profile = spaces_.profile_of(space);
  if (!profile) return false;
  {
    std::lock_guard lock(conversations_mutex_);
    const auto shown = space_current_.find(space);
    if (shown != space_current_.end() && shown->second == conversation) return true;
  }
  std::optional<pa::PageAssistConversationV1> stored;
  bool loaded_already = false;
  {
    std::lock_guard lock(conversations_mutex_);
    if (const auto* loaded = loaded_locked(conversation)) {
      if (loaded->profile != *profile) return false;
      loaded_already = true;
    }
  }
  // The store is read with the lock released; the loaded copy wins when another call loaded it meanwhile.
  if (!loaded_already) {
    if (!ports_.store) return false;
    stored = ports_.store->load(*profile, conversation);
    if (!stored) return false;
  }
  std::optional<ToStore> retired;
  {
    std::lock_guard lock(conversations_mutex_);
    Loaded* loaded = loaded_locked(conversation);
    if (loaded && loaded->profile != *profile) return false;
    if (!loaded) {
      if (!stored) return false;  // forgotten meanwhile; the person opens it again
      loaded = &conversations_[std::string(conversation)];
      *loaded = Loaded{*profile, std::string(space), pa::load_stored_conversation(std::move(*stored)), 0, {}};
    }
    loaded->space = std::string(space);
    loaded->opened_ms = now_ms();
    // A conversation is shown in one Space: one that showed it until now gets a fresh one when next used.
    std::erase_if(space_current_,
                  [&](const auto& shown) { return shown.second == conversation && shown.first != space; });
    retired = retire_locked(space);
    space_current_[std::string(space)] = std::string(conversation);
    trim_locked();
  }
  store(retired);
  return true;
}

bool PageAssistDesktop::delete_conversation(std::string_view space, std::string_view conversation) {
  const auto profile = spaces_.profile_of(space);
  if (!profile) return false;
  std::optional<ToStore> retired;
  std::shared_ptr<PageAssistStopSignal> gone;
  {
    std::lock_guard lock(conversations_mutex_);
    if (const auto running = running_.find(conversation); running != running_.end()) gone = running->second.stop;
    const auto shown = space_current_.find(space);
    if (shown != space_current_.end() && shown->second == conversation) {
      // The conversation that goes is not stored on its way out.
      static_cast<void>(retire_locked(space));
      static_cast<void>(fresh_locked(space, *profile));
    }
    if (const auto* loaded = loaded_locked(conversation); loaded && loaded->profile == *profile) {
      conversations_.erase(std::string(conversation));
      style_proposals_.forget(conversation);
    }
  }
  slots_.forget_conversation(conversation);
  // Its reply ends with nothing more published, and is not stored again.
  if (gone) gone->fire(PageAssistStopReason::Gone);
  return ports_.store && ports_.store->remove(*profile, conversation);
}

pa::PageAssistHistoryV1 PageAssistDesktop::conversation_history(std::string_view space) {
  pa::PageAssistHistoryV1 history;
  const auto profile = spaces_.profile_of(space);
  if (!profile || !ports_.store) return history;
  history.conversations = ports_.store->list(*profile, kPageAssistHistoryLimit);
  if (history.conversations.size() > kPageAssistHistoryLimit) history.conversations.resize(kPageAssistHistoryLimit);
  return history;
}

void PageAssistDesktop::close_space_assist(std::string_view) {
  // Replies leave no marks on pages yet; every pick, on any tab, leaves its page.
  std::vector<std::pair<std::string, std::uint64_t>> dropped;
  {
    std::lock_guard lock(picks_mutex_);
    dropped = picks_.take_all();
  }
  const app::page_assist::PageAssistDesktopPort port(engine_);
  for (const auto& [tab, pick] : dropped) {
    static_cast<void>(port.cancel_page_pick(tab));
    static_cast<void>(port.clear_page_pick(tab, pick));
  }
}

namespace {

const pa::PageAssistBlockV1* block_of(const pa::PageAssistConversationV1& conversation, std::uint32_t reply,
                                      std::uint16_t block) {
  for (const auto& message : conversation.messages) {
    const auto* held = std::get_if<pa::message::Reply>(&message);
    if (held && held->id == reply) return block < held->blocks.size() ? &held->blocks[block] : nullptr;
  }
  return nullptr;
}

const pa::block::Handoff* offered_handoff(const pa::PageAssistBlockV1* block) {
  const auto* handoff = block ? std::get_if<pa::block::Handoff>(block) : nullptr;
  if (!handoff || !std::holds_alternative<pa::handoff_state::Offered>(handoff->handoff.state)) return nullptr;
  return handoff;
}

}  // namespace

std::optional<pa::PageAssistChangedV1> PageAssistDesktop::replace_block_locked(Loaded& loaded, std::uint32_t reply,
                                                                             std::uint16_t block,
                                                                             pa::PageAssistBlockV1 value) {
  pa::PageAssistChangedV1 change{loaded.space, loaded.conversation.id, reply, loaded.conversation.seq + 1,
                                 pa::event::Block{block, std::move(value)}};
  if (pa::fold_change(loaded.conversation, change) != pa::FoldResult::Applied) return std::nullopt;
  return change;
}

bool PageAssistDesktop::hold_style_proposal(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                            page_assist::PendingStyleProposal proposal) {
  std::lock_guard lock(conversations_mutex_);
  Loaded* loaded = loaded_locked(conversation);
  const auto* held = loaded ? block_of(loaded->conversation, reply, block) : nullptr;
  const auto* style = held ? std::get_if<pa::block::Style>(held) : nullptr;
  if (!style || style->style.state != pa::PageStyleStateV1::Proposed || proposal.profile != loaded->profile) {
    return false;
  }
  style_proposals_.hold(std::string(conversation), reply, block, std::move(proposal));
  return true;
}

bool PageAssistDesktop::approve_style(std::string_view conversation, std::uint32_t reply, std::uint16_t block) {
  std::shared_ptr<page_assist::PageStyleHost> styles;
  {
    std::lock_guard lock(installed_mutex_);
    styles = site_styles_;
  }
  if (!styles) return false;
  const auto key = std::make_tuple(std::string(conversation), reply, block);
  std::optional<page_assist::PendingStyleProposal> pending;
  {
    std::lock_guard lock(conversations_mutex_);
    Loaded* loaded = loaded_locked(conversation);
    const auto* held = loaded ? block_of(loaded->conversation, reply, block) : nullptr;
    const auto* style = held ? std::get_if<pa::block::Style>(held) : nullptr;
    if (!style || style->style.state != pa::PageStyleStateV1::Proposed || settling_styles_.contains(key)) return false;
    // Taken out whatever the approval ends in: a second decision finds nothing to store.
    pending = style_proposals_.take(conversation, reply, block);
    if (!pending) return false;
    settling_styles_.insert(key);
  }
  // The store and the pages are reached without the host's lock.
  pa::PageStyleProposalV1 settled =
      page_assist::settle_style_proposal(*styles, *pending, pa::PageAssistDecisionV1::Approve);
  std::optional<pa::PageAssistChangedV1> change;
  std::optional<ToStore> again;
  {
    std::lock_guard lock(conversations_mutex_);
    settling_styles_.erase(key);
    Loaded* loaded = loaded_locked(conversation);
    const auto* held = loaded ? block_of(loaded->conversation, reply, block) : nullptr;
    if (held && std::holds_alternative<pa::block::Style>(*held)) {
      change = replace_block_locked(*loaded, reply, block, pa::block::Style{std::move(settled)});
      if (change) again = ToStore{loaded->profile, loaded->space, loaded->conversation};
    }
  }
  store(again);
  deliver(change);
  return true;
}

bool PageAssistDesktop::decide_block(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                     pa::PageAssistDecisionV1 decision) {
  std::optional<pa::PageAssistChangedV1> change;
  std::optional<ToStore> again;
  bool waited = false;
  {
    std::lock_guard lock(conversations_mutex_);
    Loaded* loaded = loaded_locked(conversation);
    const auto* held = loaded ? block_of(loaded->conversation, reply, block) : nullptr;
    if (!held) return false;
    if (const auto* style = std::get_if<pa::block::Style>(held)) {
      if (style->style.state != pa::PageStyleStateV1::Proposed ||
          settling_styles_.contains(std::make_tuple(std::string(conversation), reply, block))) {
        return false;
      }
      if (decision == pa::PageAssistDecisionV1::Decline) {
        static_cast<void>(style_proposals_.take(conversation, reply, block));
        pa::block::Style declined = *style;
        declined.style.state = pa::PageStyleStateV1::Declined;
        declined.style.id.reset();
        change = replace_block_locked(*loaded, reply, block, declined);
      }
    } else if (const auto* handoff = offered_handoff(held); handoff && decision == pa::PageAssistDecisionV1::Decline) {
      pa::block::Handoff dismissed = *handoff;
      dismissed.handoff.state = pa::handoff_state::Dismissed{};
      change = replace_block_locked(*loaded, reply, block, dismissed);
    } else {
      waited = true;
    }
    if (change) again = ToStore{loaded->profile, loaded->space, loaded->conversation};
  }
  // A page step or a search waiting for the person: the decision goes to the reply waiting for exactly this block;
  // a reply waiting for another block keeps waiting.
  if (waited) {
    auto taken = slots_.take_pending_choice(conversation, reply, block);
    auto* waiter = std::get_if<page_assist::pending_choice::Taken>(&taken);
    return waiter && waiter->waiter.send(decision);
  }
  // Approving stores the style and restyles the site's pages, which happens outside this lock.
  if (decision == pa::PageAssistDecisionV1::Approve && !change) return approve_style(conversation, reply, block);
  if (!change) return false;
  store(again);
  deliver(change);
  return true;
}

HandoffStart PageAssistDesktop::begin_handoff(std::string_view conversation, std::uint32_t reply,
                                             std::uint16_t block) {
  std::optional<pa::PageAssistChangedV1> change;
  {
    std::lock_guard lock(conversations_mutex_);
    Loaded* loaded = loaded_locked(conversation);
    const auto* handoff = offered_handoff(loaded ? block_of(loaded->conversation, reply, block) : nullptr);
    if (!handoff) return HandoffStart::NotOffered;
    if (!ports_.work || !ports_.work->work_gate_open()) return HandoffStart::WorkOff;
    pa::block::Handoff starting = *handoff;
    starting.handoff.state = pa::handoff_state::Starting{};
    change = replace_block_locked(*loaded, reply, block, std::move(starting));
    if (!change) return HandoffStart::NotOffered;
  }
  deliver(change);
  return HandoffStart::Starting;
}

asio::awaitable<std::optional<std::string>> PageAssistDesktop::start_handoff(std::string conversation,
                                                                             std::uint32_t reply, std::uint16_t block,
                                                                             const CommandCall* person) {
  std::optional<pa::PageAssistHandoffV1> handoff;
  std::string profile;
  {
    std::lock_guard lock(conversations_mutex_);
    Loaded* loaded = loaded_locked(conversation);
    const auto* held = loaded ? block_of(loaded->conversation, reply, block) : nullptr;
    const auto* starting = held ? std::get_if<pa::block::Handoff>(held) : nullptr;
    if (starting && std::holds_alternative<pa::handoff_state::Starting>(starting->handoff.state)) {
      handoff = starting->handoff;
      profile = loaded->profile;
    }
  }
  if (!handoff) co_return std::nullopt;
  std::optional<std::string> work;
  if (ports_.work) {
    auto started = co_await ports_.work->start_work_from_handoff(*handoff, std::move(profile), person);
    if (started) {
      work = std::move(*started);
    } else {
      write_reply_line("handoff failed=" + started.error());
    }
  }
  // The outcome is recorded on the block as it stands now: a conversation forgotten meanwhile keeps none.
  std::optional<pa::PageAssistChangedV1> change;
  std::optional<ToStore> again;
  {
    std::lock_guard lock(conversations_mutex_);
    Loaded* loaded = loaded_locked(conversation);
    const auto* held = loaded ? block_of(loaded->conversation, reply, block) : nullptr;
    if (const auto* current = held ? std::get_if<pa::block::Handoff>(held) : nullptr) {
      pa::block::Handoff ended = *current;
      if (work) {
        ended.handoff.state = pa::handoff_state::Started{*work};
      } else {
        ended.handoff.state = pa::handoff_state::Failed{fault::Unavailable{}};
      }
      change = replace_block_locked(*loaded, reply, block, std::move(ended));
      if (change) again = ToStore{loaded->profile, loaded->space, loaded->conversation};
    }
  }
  store(again);
  deliver(change);
  co_return work;
}

}  // namespace nomvel::desktop

namespace nomvel::desktop {

// ---- Status and questions -------------------------------------------------------------------------------------------

namespace {

bool reply_is_running(const pa::PageAssistConversationV1& conversation) {
  return std::ranges::any_of(conversation.messages, [](const pa::PageAssistMessageV1& m) {
    const auto* reply = std::get_if<pa::message::Reply>(&m);
    return reply && (reply->state == pa::PageAssistReplyStateV1::Working ||
                     reply->state == pa::PageAssistReplyStateV1::Waiting);
  });
}

std::uint32_t last_message_id(const pa::PageAssistConversationV1& conversation) {
  if (conversation.messages.empty()) return 0;
  return std::visit([](const auto& m) { return m.id; }, static_cast<const std::variant<pa::message::Person,
                                                                                       pa::message::Reply>&>(
                                                            conversation.messages.back()));
}

}  // namespace

asio::awaitable<std::optional<PageAssistStatusFacts>> PageAssistDesktop::status_facts(std::string space,
                                                                                       std::string tab) {
  const auto held = app::page_assist::decode_tab_id_text(tab) ? mirror_.find(tab) : std::nullopt;
  if (!held || held->space != space) co_return std::nullopt;
  PageAssistStatusFacts facts;
  if (is_web_address(held->address)) facts.address = held->address;
  facts.title = held->title;
  facts.can_pick = facts.address.has_value();
  facts.conversation = current_conversation(space).value_or(pa::PageAssistConversationV1{});
  co_return facts;
}

asio::awaitable<std::optional<PageAssistAskState>> PageAssistDesktop::ask_state(std::string space,
                                                                                 std::string conversation) {
  const auto profile = spaces_.profile_of(space);
  if (!profile) co_return std::nullopt;
  PageAssistAskState state;
  {
    std::lock_guard lock(conversations_mutex_);
    const Loaded* current = current_locked(space, *profile);
    if (current->conversation.id != conversation) co_return std::nullopt;
    state.reply_running = reply_is_running(current->conversation);
    state.named_links = current->named_links.size();
  }
  state.ai_on = ai_on();
  state.has_model = ports_.models && co_await ports_.models->has_page_model(*profile);
  co_return state;
}

asio::awaitable<PageAssistAttachRead> PageAssistDesktop::read_attachment(std::string tab, pa::PageAssistAttachV1 attach) {
  const auto held = app::page_assist::decode_tab_id_text(tab) ? mirror_.find(tab) : std::nullopt;
  if (!held) co_return std::unexpected(fault::Unavailable{});
  const std::string address = held->address.value_or("");
  const std::string host = page_assist_pick_host(address);
  if (std::holds_alternative<pa::attach::Page>(attach)) {
    co_return pa::attachment::Page{tab, host, page_assist_line(held->title, kPageAssistTitleChars)};
  }
  if (!is_web_address(held->address) || !core::site_host_of_url(address)) co_return std::unexpected(fault::NotWeb{});
  if (const auto* element = std::get_if<pa::attach::Element>(&attach)) {
    const auto pick = parse_pick_text(element->pick);
    bool kept = false;
    if (pick) {
      std::lock_guard lock(picks_mutex_);
      const auto kept_picks = picks_.picks_of(tab);
      kept = std::ranges::find(kept_picks, *pick) != kept_picks.end();
    }
    if (!kept) co_return std::unexpected(fault::PageChanged{});
    co_return pa::attachment::Element{tab, element->pick, std::string(kUnnamedPickLabel), host};
  }
  auto selection = co_await read_page_selection(tab);
  if (!selection) co_return std::unexpected(fault::Unreadable{});
  co_return pa::attachment::Selection{tab, std::move(*selection), host};
}

std::optional<pa::PageAssistChangedV1> PageAssistDesktop::apply_locked(Loaded& loaded, std::uint32_t reply,
                                                                      pa::PageAssistEventV1 kind) {
  pa::PageAssistChangedV1 change{loaded.space, loaded.conversation.id, reply, loaded.conversation.seq + 1,
                                 std::move(kind)};
  if (pa::fold_change(loaded.conversation, change) != pa::FoldResult::Applied) return std::nullopt;
  return change;
}

std::optional<PageAssistTurn> PageAssistDesktop::add_person_message(PageAssistPersonMessage message) {
  const auto profile = spaces_.profile_of(message.space);
  if (!profile) return std::nullopt;
  std::optional<pa::PageAssistChangedV1> person_change;
  std::optional<pa::PageAssistChangedV1> reply_change;
  PageAssistReplyInput input;
  auto stop = std::make_shared<PageAssistStopSignal>();
  {
    std::lock_guard lock(conversations_mutex_);
    Loaded* current = current_locked(message.space, *profile);
    if (current->conversation.id != message.conversation || reply_is_running(current->conversation) ||
        running_.contains(message.conversation)) {
      return std::nullopt;
    }
    for (std::string& link : message.links) {
      if (current->named_links.size() >= kMaxNamedLinks) break;
      current->named_links.insert(std::move(link));
    }
    const std::uint32_t person = last_message_id(current->conversation) + 1;
    input.conversation = message.conversation;
    input.reply = person + 1;
    input.history = page_assist_history_for_model(current->conversation, person);
    input.earlier_attachments = page_assist_earlier_attachments(current->conversation, person);
    pa::message::Person said{person, std::move(message.text), message.suggestion, std::move(message.attachments)};
    input.message = said;
    person_change = apply_locked(*current, 0, pa::event::Message{pa::PageAssistMessageV1(std::move(said))});
    pa::message::Reply working;
    working.id = input.reply;
    reply_change = apply_locked(*current, 0, pa::event::Message{pa::PageAssistMessageV1(std::move(working))});
    running_[message.conversation] = Running{input.reply, stop, {}};
  }
  deliver(person_change);
  deliver(reply_change);
  const std::uint32_t reply = input.reply;
  return PageAssistTurn{
      reply, reply_turn(shared_from_this(), std::move(input), *profile, std::move(message.space), std::move(stop))};
}

bool PageAssistDesktop::stop_reply(std::string_view space) {
  std::shared_ptr<PageAssistStopSignal> stop;
  {
    std::lock_guard lock(conversations_mutex_);
    const auto shown = space_current_.find(space);
    if (shown == space_current_.end()) return false;
    const auto running = running_.find(shown->second);
    if (running == running_.end()) return false;
    stop = running->second.stop;
  }
  stop->fire(PageAssistStopReason::Stopped);
  return true;
}

asio::awaitable<PageAssistModelFor> PageAssistModelPort::model_for_reply(std::string) {
  co_return std::unexpected(agentic::provider_transport::lead_failure(
      agentic::provider_transport::LeadModelFailureKind::MissingKey));
}

// The host as a running reply's handle reaches it: each operation holds the host's lock only for itself, and a
// change is delivered once the lock is released.
class PageAssistDesktop::ReplyHost final : public page_assist::PageAssistReplyHost {
 public:
  ReplyHost(std::shared_ptr<PageAssistDesktop> host, std::shared_ptr<PageAssistStopSignal> stop)
      : host_(std::move(host)), stop_(std::move(stop)) {}

  void log_line(std::string_view line) override { host_->write_reply_line(line); }
  bool apply_conversation_event(std::string_view conversation, std::uint32_t reply,
                                pa::PageAssistEventV1 change) override {
    std::optional<pa::PageAssistChangedV1> applied;
    bool gone = false;
    {
      std::lock_guard lock(host_->conversations_mutex_);
      if (Loaded* loaded = host_->loaded_locked(conversation)) {
        applied = host_->apply_locked(*loaded, reply, std::move(change));
      } else {
        gone = true;
      }
    }
    // A conversation no longer held has no reply to write into: the reply ends without a word more.
    if (gone) stop_->fire(PageAssistStopReason::Gone);
    host_->deliver(applied);
    return applied.has_value();
  }
  bool with_reply(std::string_view conversation, std::uint32_t reply,
                  const std::function<void(page_assist::HeldReply)>& use) override {
    std::lock_guard lock(host_->conversations_mutex_);
    const Loaded* loaded = host_->loaded_locked(conversation);
    const auto running = host_->running_.find(conversation);
    if (!loaded || running == host_->running_.end() || running->second.reply != reply) return false;
    for (const auto& message : loaded->conversation.messages) {
      const auto* held = std::get_if<pa::message::Reply>(&message);
      if (!held || held->id != reply) continue;
      use(page_assist::HeldReply{running->second.state, held->blocks.size()});
      return true;
    }
    return false;
  }
  // The engine shows no working indicator on a tab yet: a mark is kept by the handle only.
  void set_tab_indicator(std::string_view, page_assist::TabIndicator) override {}
  // The conversation's allowed addresses are the links named in it, bounded as the person's are.
  void allow_addresses(std::string_view conversation, std::span<const std::string> addresses) override {
    std::lock_guard lock(host_->conversations_mutex_);
    Loaded* loaded = host_->loaded_locked(conversation);
    if (!loaded) return;
    for (const std::string& address : addresses) {
      if (loaded->named_links.size() >= kMaxNamedLinks) break;
      loaded->named_links.insert(address);
    }
  }
  std::set<std::string, std::less<>> allowed_addresses(std::string_view conversation) override {
    std::lock_guard lock(host_->conversations_mutex_);
    const Loaded* loaded = host_->loaded_locked(conversation);
    if (!loaded) return {};
    return loaded->named_links;
  }

 private:
  std::shared_ptr<PageAssistDesktop> host_;
  std::shared_ptr<PageAssistStopSignal> stop_;
};

// The page and space ports of one reply's tool calls, over the mirrors and the engine's page reads.
class PageAssistDesktop::TurnPorts final : public page_assist::PageAssistTurnPorts {
 public:
  TurnPorts(std::shared_ptr<PageAssistDesktop> host, std::string profile, std::string space)
      : host_(std::move(host)), profile_(std::move(profile)), space_(std::move(space)) {}

  // A tab without a page reader reads as loading.
  asio::awaitable<std::optional<page_assist::TurnTabFacts>> tab_facts(std::string tab) override {
    auto facts = co_await host_->tab_facts(std::move(tab));
    if (!facts) co_return std::nullopt;
    co_return page_assist::TurnTabFacts{facts->tab.profile, facts->tab.address, facts->reader.value_or(0),
                                        facts->tab.loading || !facts->reader};
  }
  asio::awaitable<pa::PageAssistAvailabilityV1> availability(std::string, page_assist::TurnTabFacts facts) override {
    AvailabilitySources sources(*host_, facts.profile);
    const page_assist::PageAssistTabFacts checked{facts.address, host_->spaces_.is_private_profile(facts.profile),
                                                  false, facts.loading};
    co_return co_await page_assist::page_assist_availability(sources, checked);
  }
  // The page's elements, as the page of that generation answers them; another page now is a changed page.
  asio::awaitable<page_assist::TurnPageRead> read_tab_page(std::string tab, std::uint64_t generation) override {
    const auto held = host_->mirrored_tab(tab);
    if (!held) co_return std::unexpected(page_assist::TurnReadFailure::Unreadable);
    const auto reader = co_await host_->first_page_query(tab);
    if (reader != std::optional<engine::PageToken>(generation)) {
      co_return std::unexpected(page_assist::TurnReadFailure::PageChanged);
    }
    auto answer = co_await query_at(tab, generation, std::string(engine::kPageElementsQuery));
    if (!answer) co_return std::unexpected(page_assist::TurnReadFailure::Unreadable);
    auto nodes = page_assist_nodes_of_elements(*answer, held->address.value_or(""));
    if (!nodes) co_return std::unexpected(page_assist::TurnReadFailure::Unreadable);
    // The passages of an act step on this page are this list's.
    elements_read_[tab] = {generation, *answer};
    if (!held->title.empty()) nodes->title = held->title;
    co_return page_assist::TurnPageReading{generation, std::move(*nodes)};
  }
  asio::awaitable<std::optional<page_assist::RawPageOutline>> tab_style_outline(std::string tab,
                                                                                std::uint64_t generation) override {
    const auto answer = co_await query_at(std::move(tab), generation, std::string(engine::kOutlineQuery));
    if (!answer) co_return std::nullopt;
    co_return page_assist_raw_outline(*answer);
  }
  // The shell places a new tab at the end of the Space: it has no place beside another tab to ask for.
  asio::awaitable<std::optional<std::string>> open_tab(std::string address, std::optional<std::string>,
                                                       bool in_front) override {
    auto opened = co_await host_->open_tab(PageAssistOpenTab{profile_, space_, std::move(address), in_front});
    if (!opened) co_return std::nullopt;
    co_return std::move(*opened);
  }
  asio::awaitable<bool> navigate_tab(std::string tab, std::string address) override {
    co_return host_->navigate_tab(tab, profile_, address);
  }
  std::optional<std::string> search_address(std::string_view query) override { return host_->search_address(query); }
  bool site_style_room(std::string_view site, std::size_t bytes) override {
    std::shared_ptr<page_assist::PageStyleHost> styles;
    {
      std::lock_guard lock(host_->installed_mutex_);
      styles = host_->site_styles_;
    }
    return styles && styles->site_style_room(profile_, site, bytes);
  }
  // No stylesheet check is part of this program yet: a restyle is refused rather than offered unchecked.
  page_assist::SiteStylesheetValidator stylesheet_validator() override { return nullptr; }
  bool hold_style_proposal(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                           page_assist::PendingStyleProposal proposal) override {
    return host_->hold_style_proposal(conversation, reply, block, std::move(proposal));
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
    host_->slots_.add_tab_mark(std::string(tab), page_assist::TabMark{std::string(conversation), reply, block});
  }
  // Work's own preparation: the task and note looked up, the tabs this profile holds in the mirror, the repository
  // and the folder screened (the model's repository is an owner/name, the preparation reads a code-host page).
  asio::awaitable<std::vector<pa::PageAssistBringV1>> prepare_brings(
      page_assist::PageAssistHandOffRequest request) override {
    if (!host_->ports_.work) co_return std::vector<pa::PageAssistBringV1>{};
    HandoffRequest preparing;
    preparing.profile = profile_;
    preparing.task = std::move(request.task);
    preparing.note = std::move(request.note);
    preparing.tabs = std::move(request.tabs);
    if (request.repository) preparing.page = std::string(kCodeHostRepositoryPrefix) + *request.repository;
    preparing.folder = std::move(request.folder);
    co_return co_await host_->ports_.work->prepare_brings(std::move(preparing));
  }
  // The person's decision reaches it through `decide_block`: keyed by the conversation, the reply's number as the
  // generation and the block as the choice.
  void hold_decision(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                     base::ReplySender<pa::PageAssistDecisionV1> waiter) override {
    host_->slots_.hold_pending(std::string(conversation),
                               page_assist::PendingSlot{reply, block, std::move(waiter), std::nullopt});
  }
  // A step is prepared on a fresh look of the tab's page by its semantic runtime, on the node its passage names.
  asio::awaitable<page_assist::PageStepResolution> resolve_page_step(std::string tab, std::uint64_t generation,
                                                                     page_assist::PageStep step) override {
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
    const std::optional<std::string> watched = std::exchange(watched_, tab);
    host_->slots_.set_acting_tab(std::string(conversation), reply, tab, std::move(flags));
    if (watched && watched != tab) watch_touches(*watched, std::chrono::milliseconds::zero());
    if (tab) watch_touches(*tab, kActingTouchWindow);
  }
  void hold_resume(std::string_view conversation, std::uint32_t reply, base::ReplySender<bool> resume) override {
    host_->slots_.hold_resume(std::string(conversation), reply, std::move(resume));
  }
  std::vector<page_assist::PageAssistListedTab> tabs_of_space() override {
    std::vector<page_assist::PageAssistListedTab> listed;
    for (std::string& id : host_->spaces_.tabs_of(profile_, space_)) {
      const auto held = host_->mirror_.find(id);
      if (!held || held->profile != profile_) continue;
      listed.push_back(page_assist::PageAssistListedTab{std::move(id), held->title, held->address});
    }
    return listed;
  }

 private:
  // 2 (refused) for a step the page could still take or a tab id that names no tab, 0 when the tab no longer shows
  // that page.
  asio::awaitable<page_assist::PageStepCode> step_refusal(std::string tab, std::uint64_t generation) {
    if (!app::page_assist::decode_tab_id_text(tab)) co_return page_assist::PageStepCode{2};
    if (!host_->mirrored_tab(tab)) co_return page_assist::PageStepCode{0};
    const auto reader = co_await host_->first_page_query(std::move(tab));
    const bool same_page = reader == std::optional<engine::PageToken>(generation);
    co_return static_cast<page_assist::PageStepCode>(same_page ? 2 : 0);
  }
  struct TabStepOnPage {
    page_assist::TabLook look;
    agentic::observation::SemanticObservation observation;
    page_assist::TabStep step;
  };
  // The page's element list and a look through the tab's reader, both of that generation, and the step prepared on
  // them; a tab that no longer shows the page answers 0, a page that cannot be asked 2.
  asio::awaitable<std::expected<TabStepOnPage, page_assist::PageStepCode>> tab_step_on_page(
      const std::string& tab, std::uint64_t generation, const page_assist::PageStep& step) {
    const auto held = host_->mirrored_tab(tab);
    if (!held || !held->address) co_return std::unexpected(co_await step_refusal(tab, generation));
    const auto elements = co_await query_at(tab, generation, std::string(engine::kPageElementsQuery));
    if (!elements) co_return std::unexpected(co_await step_refusal(tab, generation));
    const auto read = elements_read_.find(tab);
    if (read == elements_read_.end() || read->second.first != generation) {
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
    const auto site = core::registrable_domain_of_url(*held->address);
    auto prepared =
        page_assist::prepare_tab_step(*look, *observation, site.value_or(""), read->second.second, *elements, step);
    if (!prepared) co_return std::unexpected(prepared.error());
    co_return TabStepOnPage{std::move(*look), std::move(*observation), std::move(*prepared)};
  }
  asio::awaitable<std::expected<std::string, std::uint8_t>> page_request_at(const std::string& tab,
                                                                            std::uint64_t generation, std::uint8_t kind,
                                                                            std::string body) {
    using Answer = std::expected<std::string, std::uint8_t>;
    const auto key = app::page_assist::decode_tab_id_text(tab);
    if (!key || !host_->engine_) co_return std::unexpected(engine::kPageReadFailed);
    auto ends = base::make_reply<Answer>();
    const bool posted = host_->engine_->post([key = *key, generation, kind, body = std::move(body),
                                              reply = std::move(ends.sender)](engine::PageEngine& on_ui) mutable {
      on_ui.run_page_request(key, generation, kind, std::move(body), [reply = std::move(reply)](Answer answer) mutable {
        static_cast<void>(reply.send(std::move(answer)));
      });
    });
    if (!posted) co_return std::unexpected(engine::kPageReadFailed);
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
  asio::awaitable<std::optional<std::string>> query_at(std::string tab, std::uint64_t generation, std::string query) {
    auto ends = base::make_reply<std::optional<std::string>>();
    if (!host_->post_page_query_at(tab, generation, std::move(query), std::move(ends.sender))) co_return std::nullopt;
    auto reply = co_await app::wait_for_reply_within<std::optional<std::string>, asio::steady_timer>(ends.receiver,
                                                                                                     kPageReadLimit);
    co_return reply ? std::move(*reply) : std::nullopt;
  }

  // A request of the page's runtime ends within 15 seconds on the engine's side.
  static constexpr std::chrono::seconds kTabRequestLimit{16};
  // The touch poll of an acting tab lasts at most this long, renewed with each new acting tab.
  static constexpr std::chrono::minutes kActingTouchWindow{10};

  std::shared_ptr<PageAssistDesktop> host_;
  std::string profile_;
  std::string space_;
  std::optional<std::string> watched_;  // the acting tab whose page is asked for the person's touch
  // Each tab's latest element list this reply read, with its page generation.
  std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> elements_read_;
};

// What one running reply reaches of the host: its own reply, through the reply's handle, and the pages of its
// profile through the turn's ports.
class PageAssistDesktop::ReplyPorts final : public PageAssistReplyPorts {
 public:
  ReplyPorts(std::shared_ptr<PageAssistDesktop> host, std::shared_ptr<page_assist::PageAssistReplyHandle> handle,
             std::vector<pa::PageAssistAttachmentV1> attachments, std::shared_ptr<PageAssistStopSignal> stop)
      : host_(std::move(host)),
        handle_(std::move(handle)),
        pages_(std::make_shared<TurnPorts>(host_, handle_->profile(), handle_->space())),
        clock_(std::make_shared<page_assist::PageAssistTimerClock<asio::steady_timer>>()) {
    if (host_->replies_.tools) {
      tools_ = host_->replies_.tools(handle_);
    } else {
      tools_ = std::make_shared<page_assist::PageAssistAgentTurn>(handle_, pages_, clock_, std::move(attachments),
                                                                  std::move(stop));
    }
  }

  asio::awaitable<PageAssistModelFor> model_for_reply() override {
    if (!host_->ports_.models) {
      co_return std::unexpected(
          agentic::provider_transport::lead_failure(agentic::provider_transport::LeadModelFailureKind::MissingKey));
    }
    co_return co_await host_->ports_.models->model_for_reply(handle_->profile());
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
  void log_line(std::string_view line) override { host_->write_reply_line(line); }
  std::shared_ptr<PageAssistReplyTools> tools() override { return tools_; }

 private:
  std::shared_ptr<PageAssistDesktop> host_;
  std::shared_ptr<page_assist::PageAssistReplyHandle> handle_;
  std::shared_ptr<TurnPorts> pages_;
  std::shared_ptr<page_assist::PageAssistReplyClock> clock_;
  std::shared_ptr<PageAssistReplyTools> tools_;
};

void PageAssistDesktop::write_reply_line(std::string_view line) const {
  if (replies_.log) return replies_.log(line);
  base::write_log_line(line);
}

asio::awaitable<void> PageAssistDesktop::reply_turn(std::shared_ptr<PageAssistDesktop> self, PageAssistReplyInput input,
                                                    std::string profile, std::string space,
                                                    std::shared_ptr<PageAssistStopSignal> stop) {
  const auto handle = std::make_shared<page_assist::PageAssistReplyHandle>(
      std::make_shared<ReplyHost>(self, stop), input.conversation, input.reply, std::move(profile), std::move(space));
  const auto ports = std::make_shared<ReplyPorts>(self, handle, input.message.attachments, stop);
  PageAssistAgentOutcome outcome = page_assist_outcome::Failed{fault::Unavailable{}};
  try {
    outcome = co_await run_page_assist_agent(input, ports, *stop);
  } catch (const std::exception&) {
    // A reply never leaves its conversation waiting: whatever broke it, it ends failed.
  }
  // No step runs past the reply's end, and the tabs it worked in stop showing it, however it ended.
  handle->flags().acting.store(false);
  handle->clear_tab_marks();
  handle->log_reply_line(page_assist_end_line(outcome));
  self->end_reply(input, outcome);
}

void PageAssistDesktop::end_reply(const PageAssistReplyInput& input, const PageAssistAgentOutcome& outcome) {
  std::optional<pa::PageAssistChangedV1> change;
  std::optional<ToStore> again;
  {
    std::lock_guard lock(conversations_mutex_);
    if (const auto running = running_.find(input.conversation);
        running != running_.end() && running->second.reply == input.reply) {
      running_.erase(running);
    }
    if (Loaded* loaded = loaded_locked(input.conversation)) {
      if (const auto* done = std::get_if<page_assist_outcome::Done>(&outcome)) {
        change = apply_locked(*loaded, input.reply, pa::event::Done{done->cost});
      } else if (const auto* failed = std::get_if<page_assist_outcome::Failed>(&outcome)) {
        change = apply_locked(*loaded, input.reply, pa::event::Failed{failed->fault});
      } else if (std::get<page_assist_outcome::Stopped>(outcome).reason == PageAssistStopReason::Stopped) {
        change = apply_locked(*loaded, input.reply, pa::event::Cancelled{});
      }
      again = ToStore{loaded->profile, loaded->space, loaded->conversation};
    }
  }
  deliver(change);
  store(again);
}

namespace {

constexpr std::array<std::string_view, std::variant_size_v<PageAssistFaultV1>> kEndFaultNames{
    "AiOff",   "Private",     "NotWeb",     "Sensitive",   "NoModel", "Loading",  "Unsupported", "Busy",  "Invalid",
    "NoSelection", "Unreadable", "PageChanged", "NoAnswer", "StepFailed", "TooLong", "Model", "Unavailable",
};

}  // namespace

std::string_view page_assist_fault_name(const PageAssistFaultV1& fault) { return kEndFaultNames.at(fault.index()); }

std::string page_assist_end_line(const PageAssistAgentOutcome& outcome) {
  if (std::holds_alternative<page_assist_outcome::Done>(outcome)) return "end done";
  if (const auto* failed = std::get_if<page_assist_outcome::Failed>(&outcome)) {
    return "end failed fault=" + std::string(page_assist_fault_name(failed->fault));
  }
  const auto reason = std::get<page_assist_outcome::Stopped>(outcome).reason;
  return std::string("end cancelled reason=") + (reason == PageAssistStopReason::Stopped ? "Stopped" : "Gone");
}

}  // namespace nomvel::desktop
