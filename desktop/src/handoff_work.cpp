#include "nomvel/desktop/handoff_work.hpp"

#include <atomic>
#include <map>
#include <utility>

#include "engine_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/work_page_client.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace pa = ipc::page_assist;

// The runs' resources, touched only in tasks on the engine's UI thread; the count is read from anywhere.
struct HandoffWorkRuns::UiRuns {
  std::map<std::string, std::shared_ptr<engine::WorkPageClient>, std::less<>> clients;
  std::atomic<std::size_t> count{0};
  std::atomic<bool> closed{false};
  // Told each time the count changes, for a shutdown that waits for the runs to end.
  std::mutex counted;
  std::condition_variable recounted;

  void recount() {
    {
      std::lock_guard lock(counted);
      count.store(clients.size());
    }
    recounted.notify_all();
  }
  void drop(std::string_view work) {
    if (const auto found = clients.find(work); found != clients.end()) clients.erase(found);
    recount();
  }
};

namespace {

std::optional<std::string> web_host_of(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || !core::is_web_scheme(parsed->scheme()) || !parsed->has_host() || parsed->host().empty()) {
    return std::nullopt;
  }
  return std::string(parsed->host());
}

}  // namespace

std::optional<MirroredTabAddress> handoff_page(const pa::PageAssistHandoffV1& handoff, const HandoffTabs& tabs,
                                               std::string_view profile) {
  if (!tabs.find) return std::nullopt;
  for (const pa::PageAssistBringV1& bring : handoff.brings) {
    if (bring.kind != pa::PageAssistBringKindV1::Tab || !bring.tab) continue;
    auto tab = tabs.find(profile, *bring.tab);
    if (tab && web_host_of(tab->address)) return tab;
  }
  return std::nullopt;
}

HandoffWorkRuns::HandoffWorkRuns(std::shared_ptr<engine::PageEngine> engine, std::function<bool()> gate)
    : engine_(std::move(engine)), gate_(std::move(gate)), runs_(std::make_shared<UiRuns>()) {}

HandoffWorkRuns::~HandoffWorkRuns() { static_cast<void>(end_all()); }

void HandoffWorkRuns::set_tabs(HandoffTabs tabs) {
  std::lock_guard lock(tabs_mutex_);
  tabs_ = std::move(tabs);
}

bool HandoffWorkRuns::work_gate_open() { return gate_ && gate_(); }

std::size_t HandoffWorkRuns::running() const { return runs_->count.load(); }

bool HandoffWorkRuns::end_all() {
  if (!engine_) return false;
  // The resources end with their clients, on the thread whose host holds them.
  return engine_->post([runs = runs_](engine::PageEngine&) {
    auto ending = std::exchange(runs->clients, {});
    for (auto& [work, client] : ending) static_cast<void>(client->end());
    // Counted after the ends, so that a waiter sees none only once each resource was ended.
    runs->recount();
  });
}

bool HandoffWorkRuns::close() {
  runs_->closed.store(true);
  return end_all();
}

bool HandoffWorkRuns::wait_until_ended(platform::Clock& clock, platform::Clock::time_point deadline) const {
  std::unique_lock lock(runs_->counted);
  return clock.wait_until(lock, runs_->recounted, deadline, [&] { return runs_->count.load() == 0; });
}

asio::awaitable<std::optional<std::string>> HandoffWorkRuns::start_work_from_handoff(pa::PageAssistHandoffV1 handoff,
                                                                                      std::string profile_text) {
  if (!engine_ || runs_->closed.load() || !work_gate_open()) co_return std::nullopt;
  HandoffTabs tabs;
  {
    std::lock_guard lock(tabs_mutex_);
    tabs = tabs_;
  }
  const std::optional<MirroredTabAddress> page = handoff_page(handoff, tabs, profile_text);
  if (!page) co_return std::nullopt;
  const auto profile = core::ids::ProfileId::read_text(profile_text);
  const auto site = web_host_of(page->address);
  if (!profile || !site) co_return std::nullopt;
  // A private profile's pages stay in its own private storage, as its tabs do.
  const bool private_profile = tabs.is_private && tabs.is_private(profile_text);
  const engine::ProfileStorageKind storage = private_profile ? engine::ProfileStorageKind{2, 0}
                                                             : engine::ProfileStorageKind{1, 0};
  const auto work = core::work::ids::WorkId::generate();
  const engine::ViewKey resource = engine::key_of(work.value());
  const engine::ViewKey profile_key = engine::key_of(profile->value());
  std::string address = page->address;
  co_return co_await ask_engine<std::optional<std::string>>(
      *engine_, std::nullopt,
      [runs = runs_, id = work.to_string(), resource, profile_key, storage, site = *site,
       address = std::move(address)](engine::PageEngine&, auto answer) mutable {
        if (runs->closed.load() || runs->clients.size() >= kHandoffWorkRunLimit) return answer->give(std::nullopt);
        auto client = std::make_shared<engine::WorkPageClient>(resource, profile_key, storage,
                                                               std::vector<std::string>{site});
        runs->clients.emplace(id, client);
        runs->recount();
        const std::weak_ptr<engine::WorkPageClient> weak = client;
        client->open("about:blank", [runs, id, weak, address, answer](bool opened) {
          const auto held = weak.lock();
          if (!opened || !held) {
            runs->drop(id);
            return answer->give(std::nullopt);
          }
          held->browse(address, engine::kWorkBrowseLimitMs, [runs, id, answer](engine::WorkPageAnswer landed) {
            if (!landed) {
              runs->drop(id);
              return answer->give(std::nullopt);
            }
            answer->give(id);
          });
        });
      });
}

void HandoffWorkLink::attach(std::weak_ptr<HandoffWorkRuns> runs) {
  std::lock_guard lock(mutex_);
  runs_ = std::move(runs);
}

std::shared_ptr<HandoffWorkRuns> HandoffWorkLink::runs() const {
  std::lock_guard lock(mutex_);
  return runs_.lock();
}

HandoffWorkRecord::HandoffWorkRecord(std::shared_ptr<HandoffWorkLink> link, platform::Clock& clock)
    : link_(std::move(link)), clock_(clock) {}

bool HandoffWorkRecord::holds_resource() const {
  const auto runs = link_ ? link_->runs() : nullptr;
  return runs && runs->running() > 0;
}

bool HandoffWorkRecord::active() { return holds_resource(); }

void HandoffWorkRecord::begin_shutdown() {
  if (std::exchange(closing_, true)) return;
  // An engine that takes no task any more has ended its resources with its host.
  if (const auto runs = link_ ? link_->runs() : nullptr) static_cast<void>(runs->close());
}

void HandoffWorkRecord::wait_while_page_busy(platform::Clock::time_point deadline) {
  if (const auto runs = link_ ? link_->runs() : nullptr) static_cast<void>(runs->wait_until_ended(clock_, deadline));
}

}  // namespace nomvel::desktop
