#include "nomvel/desktop/page_assist_desktop.hpp"

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/app/ports/page_assist_port.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

namespace fault = ipc::page_assist::fault;
using ipc::page_assist::PageAssistFaultV1;

// Hands the engine's one answer back to the awaiting body on its own executor. An answer the engine never gives (its
// task refused or dropped) resumes the body with `fallback` when the last holder lets go.
template <class T>
class EngineAnswer {
 public:
  template <class Handler>
  EngineAnswer(Handler handler, T fallback)
      : resume_([handler = std::move(handler)](T value) mutable {
          const auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        }),
        fallback_(std::move(fallback)) {}
  EngineAnswer(const EngineAnswer&) = delete;
  EngineAnswer& operator=(const EngineAnswer&) = delete;
  ~EngineAnswer() {
    if (resume_) resume_(std::move(fallback_));
  }
  void give(T value) {
    if (auto resume = std::exchange(resume_, nullptr)) resume(std::move(value));
  }

 private:
  std::move_only_function<void(T)> resume_;
  T fallback_;
};

// Posts `task` to the engine with the shared answer it gives exactly once.
template <class T, class Task>
asio::awaitable<T> ask_engine(engine::PageEngine& engine, T fallback, Task task) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&engine, fallback = std::move(fallback), task = std::move(task)](auto handler) mutable {
        auto answer = std::make_shared<EngineAnswer<T>>(std::move(handler), std::move(fallback));
        static_cast<void>(engine.post([answer, task = std::move(task)](engine::PageEngine& on_ui) mutable {
          task(on_ui, answer);
        }));
      },
      asio::use_awaitable);
}

bool is_web_address(const std::optional<std::string>& address) {
  if (!address) return false;
  const auto parsed = url::parse(*address);
  return parsed && core::is_web_scheme(parsed->scheme());
}

}  // namespace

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

// ---- Hooks ----------------------------------------------------------------------------------------------------------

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
                                     std::span<const std::string_view> sensitive_hosts)
    : engine_(std::move(engine)), sensitive_hosts_(sensitive_hosts) {}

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

void PageAssistDesktop::mirror_items_update(const ipc::ItemsState& items) {
  if (!items.profile || !app::page_assist::decode_tab_id_text(items.profile->id)) return;
  const std::string& profile = items.profile->id;
  const std::string* space = items.active_space_id ? &*items.active_space_id : nullptr;
  std::vector<std::string> listed;
  for (const ipc::TabView& tab : items.tabs) {
    listed.push_back(tab.id);
    static_cast<void>(mirror_.upsert(tab, &profile, space));
  }
  if (!space) return;
  const std::vector<std::string> dropped = mirror_.drop_unlisted(profile, *space, listed);
  std::lock_guard lock(picks_mutex_);
  for (const std::string& tab : dropped) {
    for (const std::uint64_t pick : picks_.picks_of(tab)) static_cast<void>(picks_.detach(tab, pick));
  }
}

void PageAssistDesktop::mirror_tab_update(const ipc::TabView& tab) {
  static_cast<void>(mirror_.upsert(tab, nullptr, nullptr));
}

std::optional<PageAssistPageFacts> PageAssistDesktop::page_facts(std::string_view tab) {
  if (!app::page_assist::decode_tab_id_text(tab)) return std::nullopt;
  const auto held = mirror_.find(tab);
  if (!held || !held->space) return std::nullopt;
  return PageAssistPageFacts{*held->space, held->address.value_or("")};
}

// The faults in their record's order; the engine is asked whether the tab's page has a reader only once the
// mirror's facts let it be read at all.
asio::awaitable<std::optional<std::vector<PageAssistFaultV1>>> PageAssistDesktop::page_availability(std::string tab) {
  const auto key = app::page_assist::decode_tab_id_text(tab);
  const auto held = key ? mirror_.find(tab) : std::nullopt;
  if (!held || !engine_) co_return std::nullopt;
  std::vector<PageAssistFaultV1> faults;
  if (!ai_on()) faults.emplace_back(fault::AiOff{});
  if (!is_web_address(held->address)) {
    faults.emplace_back(fault::NotWeb{});
  } else if (is_sensitive_page_url(*held->address, sensitive_hosts_)) {
    faults.emplace_back(fault::Sensitive{});
  }
  const bool has_reader = co_await ask_engine<bool>(
      *engine_, false, [tab = *key](engine::PageEngine& on_ui, const std::shared_ptr<EngineAnswer<bool>>& answer) {
        answer->give(on_ui.page_reader_lookup(tab).has_value());
      });
  if (held->loading || !has_reader) faults.emplace_back(fault::Loading{});
  co_return faults;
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

asio::awaitable<std::optional<std::string>> PageAssistDesktop::start_handoff(std::string, std::uint32_t,
                                                                             std::uint16_t) {
  co_return std::nullopt;
}

}  // namespace nomvel::desktop
