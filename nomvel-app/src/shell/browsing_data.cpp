/*
 * Answers a call about a profile's browsing data: list its sites, forget one site, or clear chosen
 * kinds over a time range. run_browsing_data_call checks the call, picks the branch and hands the
 * reply on to it. Forgetting and clearing are split into parts that run in the store, the engine
 * or the history hook and share one counter; the reply goes out when the last part has finished,
 * in whatever order they finish. Listing makes a single engine request and answers from its
 * result. Status bytes become response types in browsing_data_response_of.
 */
#include "nomvel/app/shell/browsing_data.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/browsing_data.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/call_checks.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ProfileId;

namespace {

// The parts of one call still running, and the first failure among those that finished.
class PartsCounter {
 public:
  // `parts` must equal the number of Part objects made over this counter. With one too many the
  // count stays above zero and no reply is sent; with one too few the reply goes out while a part
  // is still running.
  PartsCounter(BrowsingDataReply reply, std::size_t parts) : reply_(std::move(reply)), remaining_(parts) {}

  // A failure outranks a partial result, and a partial result outranks done. Three parts finishing
  // as partly done, failed and done take the count from 3 to 0, and the reply reports the failure.
  void finish(std::uint8_t status) {
    BrowsingDataReply reply;
    std::uint8_t result = kBrowsingDataDone;
    {
      std::lock_guard lock(mutex_);
      // Keeps the unsigned count from wrapping below zero and the moved-out reply from being used
      // a second time.
      if (remaining_ == 0) return;
      if (status == kBrowsingDataPartlyDone) {
        partial_ = true;
      } else if (status != kBrowsingDataDone && !failure_) {
        failure_ = status;
      }
      if (--remaining_ != 0) return;
      reply = std::move(reply_);
      result = failure_ ? *failure_ : partial_ ? kBrowsingDataPartlyDone : kBrowsingDataDone;
    }
    // Runs after the lock is released, so a reply that takes long or comes back into this object
    // does not meet a held mutex.
    if (reply) reply(browsing_data_response_of(result));
  }

 private:
  std::mutex mutex_;
  BrowsingDataReply reply_;
  std::size_t remaining_;
  std::optional<std::uint8_t> failure_;
  bool partial_ = false;
};

// One part, held by whoever may still finish it; it finishes once, and as failed when every holder let go first.
class Part {
 public:
  explicit Part(std::shared_ptr<PartsCounter> counter) : counter_(std::move(counter)) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  // Covers a callback that is destroyed without being called: without this the count would stay
  // above zero and the caller would get no answer. After an ordinary finish it changes nothing.
  ~Part() { finish(kBrowsingDataFailed); }
  void finish(std::uint8_t status) {
    // exchange gives back the old value, so when two threads finish the same part, one of them
    // sees false and reaches the counter.
    if (!done_.exchange(true)) counter_->finish(status);
  }

 private:
  std::shared_ptr<PartsCounter> counter_;
  std::atomic<bool> done_{false};
};
using PartHandle = std::shared_ptr<Part>;

// Uses the actor's clock when there is an actor, so times here agree with the rest of the shell;
// the real clock is the fallback.
std::int64_t unix_now(ShellState& state) {
  return platform::now_unix_seconds(state.actor_core ? state.actor_core->clock : platform::real_clock());
}

struct CallScope {
  ProfileId profile;
  bool named = false;
};

// The part ends in one of two ways: through the callback once the store took the request, or here
// as failed when there is no store or it declined.
void dispose_backup(ShellState& state, ProfileId profile, PartHandle part) {
  const bool taken = state.ports.store && state.ports.store->dispose_session_backup(
                                              profile, [part](bool ok) { part->finish(ok ? kBrowsingDataDone : kBrowsingDataFailed); });
  if (!taken) part->finish(kBrowsingDataFailed);
}

void engine_request(ShellState& state, const CallScope& scope, const EngineBrowsingDataRequest& request,
                    PartHandle part) {
  const std::uint8_t byte =
      state.ports.engine
          ? state.ports.engine->browsing_data_request(scope.named, scope.profile, request,
                                                      [part](EngineBrowsingDataAnswer answer) { part->finish(answer.status); })
          : kEngineNotAdmitted;
  // Also covers a missing engine. If the callback had already run, its status stands, because a
  // part keeps its first finish.
  if (byte != kEngineQueued) part->finish(kBrowsingDataFailed);
}

// The origins of the profile's tabs whose page lies within the site, each once, after the first entry.
std::vector<std::string> origins_within(const ShellState& state, ProfileId profile, std::string_view site,
                                        std::optional<std::string> first) {
  std::vector<std::string> origins;
  std::set<std::string, std::less<>> seen;
  const auto add = [&](std::string origin) {
    // insert copies the string here, which leaves it free to be moved into the vector. The set
    // finds repeats, while the vector keeps the order of discovery.
    if (seen.insert(origin).second) origins.push_back(std::move(origin));
  };
  // The first entry goes in without the site check that the tabs' origins pass below.
  if (first) add(std::move(*first));
  std::vector<core::ids::ItemId> pending;
  for (const auto space : core::space_list_of_profile(state.tables.spaces, profile)) {
    for (const auto placement : {core::ItemPlacement::favorites(space),
                                 core::ItemPlacement::in_space(space, core::ItemSection::Pinned),
                                 core::ItemPlacement::in_space(space, core::ItemSection::Today)}) {
      const auto roots = core::items_root_children(state.tables.items, placement);
      pending.insert(pending.end(), roots.begin(), roots.end());
    }
  }
  // Walks the item trees with its own stack rather than by recursion. Children are pushed before
  // the item is tested for being a tab, so items that are not tabs still lead to the tabs beneath
  // them.
  while (!pending.empty()) {
    const core::ids::ItemId id = pending.back();
    pending.pop_back();
    const auto children = core::items_children(state.tables.items, id);
    // Pushed in reverse so that they pop in their own order: children A, B, C go on as C, B, A.
    pending.insert(pending.end(), children.rbegin(), children.rend());
    const core::Tab* tab = core::items_tab(state.tables.items, id);
    if (tab == nullptr || !tab->url) continue;
    if (auto origin = core::origin_if_within_domain(tab->url->href(), site)) add(std::move(*origin));
  }
  return origins;
}

void forget_site(ShellState& state, const CallScope& scope, const std::string& site,
                 std::optional<std::string> first_origin, BrowsingDataReply reply) {
  // The backup, the store's forgetting, and the engine's clearing that follows once the store took it.
  auto counter = std::make_shared<PartsCounter>(std::move(reply), 3);
  dispose_backup(state, scope.profile, std::make_shared<Part>(counter));
  auto store_part = std::make_shared<Part>(counter);
  auto engine_part = std::make_shared<Part>(counter);
  const bool taken =
      state.ports.store &&
      state.ports.store->forget_stored_site(scope.profile, site, [store_part](bool ok) {
        store_part->finish(ok ? kBrowsingDataDone : kBrowsingDataFailed);
      });
  // When the store does not take the request, the engine is not asked to clear anything. Both
  // parts must still finish, or the counter would wait for them; the backup part reports on its
  // own.
  if (!taken) {
    store_part->finish(kBrowsingDataFailed);
    engine_part->finish(kBrowsingDataFailed);
    return;
  }
  engine_request(state, scope,
                 EngineClearOrigins{origins_within(state, scope.profile, site, std::move(first_origin)), site},
                 std::move(engine_part));
}

void clear_browsing_data(ShellState& state, BrowsingDataHooks& hooks, const CallScope& scope,
                         const ipc::browsing_data_call::Clear& clear, BrowsingDataReply reply) {
  const auto reach = ipc::range_seconds(clear.range);
  // The start of the range in Unix seconds, or nullopt when the range has no length. At time
  // 1000000 a reach of 3600 seconds gives 996400.
  const std::optional<std::int64_t> since =
      reach ? std::optional<std::int64_t>(unix_now(state) - *reach) : std::nullopt;
  const bool engine = clear.history || clear.cookies || clear.cache;
  // Must match the parts started below. Cookies alone count 2, the backup and the engine; history
  // alone counts 2, the engine and the hook; cache alone counts 1; everything chosen counts 4.
  const std::size_t parts = std::size_t{clear.cookies} + std::size_t{engine} + std::size_t{clear.downloads} +
                            std::size_t{clear.history};
  // Nothing chosen starts no part, and so would never answer: such a call is refused at once.
  if (parts == 0) {
    reply(browsing_data_response_of(kBrowsingDataInvalid));
    return;
  }
  auto counter = std::make_shared<PartsCounter>(std::move(reply), parts);
  if (clear.cookies) dispose_backup(state, scope.profile, std::make_shared<Part>(counter));
  if (engine) {
    engine_request(state, scope, EngineClearKinds{clear.history, clear.cookies, clear.cache, since},
                   std::make_shared<Part>(counter));
  }
  if (clear.downloads) {
    auto part = std::make_shared<Part>(counter);
    const std::uint8_t byte =
        state.ports.engine
            ? state.ports.engine->clear_download_list(scope.named, scope.profile, since,
                                                      [part] { part->finish(kBrowsingDataDone); })
            : kEngineNotAdmitted;
    if (byte != kEngineQueued) part->finish(kBrowsingDataFailed);
  }
  if (clear.history) {
    auto part = std::make_shared<Part>(counter);
    hooks.clear_history_since(state, scope.profile, since,
                              [part](bool ok) { part->finish(ok ? kBrowsingDataDone : kBrowsingDataFailed); });
  }
}

void list_sites(ShellState& state, const CallScope& scope, BrowsingDataReply reply) {
  using Completion = core::BrowsingDataCompletion<EngineBrowsingDataAnswer>;
  // A done or partly done answer carries the site list together with its partial flag. Other
  // statuses have no list to show and become a plain response.
  auto completion = Completion::arm(
      [reply = std::move(reply)](EngineBrowsingDataAnswer answer) mutable {
        if (answer.status == kBrowsingDataDone || answer.status == kBrowsingDataPartlyDone) {
          reply(ipc::browsing_data_response::Sites{std::move(answer.sites), answer.sites_partial});
        } else {
          reply(browsing_data_response_of(answer.status));
        }
      },
      EngineBrowsingDataAnswer{kBrowsingDataFailed, {}, false});
  const std::uint8_t byte =
      state.ports.engine
          ? state.ports.engine->browsing_data_request(
                scope.named, scope.profile, EngineListSites{},
                [completion](EngineBrowsingDataAnswer answer) mutable {
                  core::complete_browsing_data(std::move(completion), std::move(answer));
                })
          : kEngineNotAdmitted;
  if (byte != kEngineQueued) completion->complete(EngineBrowsingDataAnswer{kBrowsingDataFailed, {}, false});
}

// The host must also equal its parsed form, so text that parses to an IPv4 address but is written
// differently there does not count.
bool is_ip_address(std::string_view host) {
  const auto url = url::parse("http://" + std::string(host) + "/");
  return url && url->host_kind() == url::HostKind::Ipv4 && url->host() == host;
}

}  // namespace

std::optional<std::string> forget_page_host(std::string_view origin) {
  if (auto host = core::origin_host_of_url_text(origin)) return host;
  if (origin.size() > core::kMaxOriginTextBytes) return std::nullopt;
  const auto url = url::parse(origin);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  // Only the scheme, the host and a port, with the host written in other letters than its serialization.
  const std::size_t scheme_end = url->scheme().size() + 3;
  // The length test also guarantees that the authority is not empty, which authority.front() below
  // relies on.
  if (origin.size() <= scheme_end || !core::utf8::ascii_iequals(origin.substr(0, url->scheme().size()), url->scheme()) ||
      origin.substr(url->scheme().size(), 3) != "://") {
    return std::nullopt;
  }
  const std::string_view authority = origin.substr(scheme_end);
  if (authority.find_first_of("/?#@\\") != std::string_view::npos) return std::nullopt;
  // Cuts off the port. "Example.com:80" has its colon at 11 and gives "Example.com"; "[::1]:8080"
  // has its bracket at 4 and gives "[::1]", where a search for a colon alone could cut inside the
  // address. Without a port rfind gives npos and the whole authority is kept.
  const std::size_t host_end = authority.front() == '[' ? authority.find(']') + 1 : authority.rfind(':');
  return std::string(authority.substr(0, host_end));
}

// Bracketed hosts and IPv4 addresses are kept in lower case and bypass the domain conversion. A
// name that cannot be converted also stays as its lower-case text.
std::string forget_site_host(std::string_view host) {
  std::string lower = core::utf8::ascii_lower(host);
  if (lower.starts_with('[') || is_ip_address(lower)) return lower;
  if (auto ascii = url::domain_to_ascii(lower)) return std::move(*ascii);
  return lower;
}

ipc::BrowsingDataResponse browsing_data_response_of(std::uint8_t status) {
  using namespace ipc::browsing_data_response;
  if (status == kBrowsingDataDone) return Cleared{};
  if (status == kBrowsingDataPartlyDone) return PartlyCleared{};
  // Bounds the cast below: a status past kBrowsingDataPrivate is reported as a general failure
  // instead of becoming an unlisted enum value.
  if (status > kBrowsingDataPrivate) return Error{ipc::BrowsingDataError::Failed};
  return Error{static_cast<ipc::BrowsingDataError>(status)};
}

void run_browsing_data_call(ShellState& state, BrowsingDataHooks& hooks, ProfileId profile,
                            const ipc::BrowsingDataCall& call, BrowsingDataReply reply) {
  // Uses the reply by reference, so it may be called only on paths where the reply has not been
  // moved onward.
  const auto refuse = [&](std::uint8_t code) { reply(browsing_data_response_of(code)); };
  const auto& tables = state.tables;
  const auto window =
      tables.focused_window ? tables.windows.records.find(*tables.focused_window) : tables.windows.records.end();
  const core::ProfileRecord* record = core::profiles_get(tables.profiles, profile);
  // The call must name the profile of the focused window. With no focused window the iterator is
  // end(), and that test comes first because the next one dereferences it.
  if (window == tables.windows.records.end() || window->second.profile != profile ||
      !ipc::browsing_data_call_is_valid(call) || hooks.profile_being_deleted(state, profile) || record == nullptr) {
    return refuse(kBrowsingDataInvalid);
  }
  if (record->kind == core::ProfileKind::Incognito) return refuse(kBrowsingDataPrivate);
  const CallScope scope{profile, record->kind == core::ProfileKind::Named};

  if (std::holds_alternative<ipc::browsing_data_call::Sites>(call)) return list_sites(state, scope, std::move(reply));
  if (const auto* site = std::get_if<ipc::browsing_data_call::ForgetSite>(&call)) {
    return forget_site(state, scope, site->site, std::nullopt, std::move(reply));
  }
  if (const auto* page = std::get_if<ipc::browsing_data_call::ForgetPage>(&call)) {
    const auto host = forget_page_host(page->origin);
    const auto url = url::parse(page->origin);
    if (!host || !url) return refuse(kBrowsingDataInvalid);
    // The page's own origin leads the list for the engine, so it is included even when no open tab
    // shows it.
    return forget_site(state, scope, forget_site_host(*host), url->origin(), std::move(reply));
  }
  // The kinds handled above have returned by now. std::get throws on anything but Clear, so a new
  // kind of call needs its own branch before this line.
  clear_browsing_data(state, hooks, scope, std::get<ipc::browsing_data_call::Clear>(call), std::move(reply));
}

}  // namespace nomvel::app
