// The content view's navigation handler and external-scheme routing.

#include "nomvel/engine/content_navigation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/navigation_failure.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/xdg_folders.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/webview_host/bounded_text.hpp"

extern char** environ;

namespace nomvel::engine {

namespace content_navigation {

platform::Clock& clock_of(platform::Clock* clock) { return clock ? *clock : platform::real_clock(); }

// What `xdg-mime` prints is one desktop entry file name; anything larger is not that.
inline constexpr std::size_t kQueryOutputLimit = 4096;
// A desktop entry larger than this is not read.
inline constexpr std::streamsize kDesktopEntryLimit = 256 * 1024;

std::optional<std::string> query_scheme_entry(std::string_view scheme) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program = "xdg-mime";
  std::string verb = "query";
  std::string which = "default";
  std::string type = "x-scheme-handler/" + std::string(scheme);
  std::array<char*, 5> argv{program.data(), verb.data(), which.data(), type.data(), nullptr};
  // The program blocks SIGTERM in every thread and ignores SIGPIPE: the child gets neither.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  if (spawned == 0) {
    std::array<char, 512> buffer;
    // Read to the end, so that a talkative child never blocks on a full pipe; only the first bytes are kept.
    for (;;) {
      const auto got = ::read(pipe_ends[0], buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (output.size() <= kQueryOutputLimit) output.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(pipe_ends[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.size() > kQueryOutputLimit) return std::nullopt;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  // Only a plain entry name is looked up: the answer never picks a path of its own.
  if (output.empty() || output.find('/') != std::string::npos || output.find('\n') != std::string::npos ||
      !output.ends_with(".desktop") || output.starts_with(".")) {
    return std::nullopt;
  }
  return output;
}

std::optional<std::string> read_desktop_entry(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(static_cast<std::size_t>(kDesktopEntryLimit), '\0');
  file.read(text.data(), kDesktopEntryLimit);
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

// The longest prefix of at most `limit` UTF-16 units that ends on a whole character.
std::string cut_to_units(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = core::utf8::next(text, next);
    if (!c) break;
    units += *c > 0xFFFF ? 2 : 1;
    if (units > limit) break;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

// What an offer needs once the application's lookup answers: the routing record itself may be gone by then.
struct PendingOffer {
  SharedViewEventTarget target;
  ViewKey view_key;
  std::string url;
  bool explicit_launch = false;
  NavigationInitiator initiator;

  void answer(std::optional<std::string> name) {
    if (!name && !explicit_launch) return;
    if (!target) return;
    auto report = view_report_for(view_key);
    report.flags[0] = explicit_launch ? 1 : 0;
    report.address = std::move(name);
    report.text = std::move(url);
    report.record = EngineRecord::of(std::move(initiator));
    emit_view_event(*target, EngineEvent::of<EngineEventKind::ExternalAppRequested>(std::move(report)));
  }
};

// Whether the page state lets the view go to the URL in place; the view's own gate rule for the mode.
bool page_state_admits(ContentNavigationContext& context, std::string_view url) {
  if (!context.page_state) return false;
  ViewNavigationGate gate;
  {
    std::lock_guard lock(context.page_state->mutex);
    gate.state = context.page_state->mode;
  }
  // The owner's permission is the view's live event target.
  if (context.target) gate.permission = view_event_target(*context.target).value_or(ViewLiveFlag{});
  return view_admits_navigation(gate, url);
}

bool admitted_in_place(ContentNavigationContext& context, std::string_view url, const url::Url& parsed) {
  if (!core::is_public_web_url(parsed)) {
    const auto id = core::extension_id_of_url(parsed);
    if (!id || !context.running_extensions) return false;
    // A poisoned set admits nothing.
    const bool running = context.running_extensions->ids.with([&](const std::set<std::string>& ids) {
      return ids.contains(*id);
    }).value_or(false);
    if (!running) return false;
  }
  return page_state_admits(context, url);
}

bool page_retired(ContentNavigationContext& context) {
  if (!context.page_state) return true;
  std::lock_guard lock(context.page_state->mutex);
  return context.page_state->retired;
}

bool blocked_by_work_list(ContentNavigationContext& context, const url::Url& parsed) {
  if (!context.block_list || page_retired(context)) return false;
  if ((parsed.scheme() != "http" && parsed.scheme() != "https") || parsed.host().empty()) return false;
  const auto wall_ms = clock_of(context.clock).wall_now_ms();
  const auto now_ms = wall_ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(wall_ms);
  std::shared_lock lock(context.block_list->mutex);
  return core::work::host_in_domain_list(context.block_list->list, parsed.host(), now_ms);
}

}  // namespace content_navigation

std::optional<std::string> desktop_entry_display_name(std::string_view entry_text) {
  bool in_entry_group = false;
  while (!entry_text.empty()) {
    const auto end = entry_text.find('\n');
    auto line = entry_text.substr(0, end);
    entry_text = end == std::string_view::npos ? std::string_view{} : entry_text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group || !line.starts_with("Name")) continue;
    auto rest = line.substr(4);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    // The name ends at a NUL as the Windows lookup's text does.
    rest = rest.substr(0, rest.find('\0'));
    if (!core::utf8::is_valid(rest)) return std::nullopt;
    auto name = content_navigation::cut_to_units(rest, kSchemeAppNameUnitLimit);
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

namespace content_navigation {

std::optional<std::string> desktop_display_name(std::string_view scheme) {
  const auto entry = query_scheme_entry(scheme);
  if (!entry) return std::nullopt;
  for (const auto& folder : platform::xdg_application_folders()) {
    if (const auto text = read_desktop_entry(folder + "/" + *entry)) return desktop_entry_display_name(*text);
  }
  return std::nullopt;
}

}  // namespace content_navigation

// Shared by the registry (UI thread) and its lookup thread, under the mutex. The waiting answers are run and
// destroyed on the UI thread only.
struct DesktopSchemeApplications::Lookups {
  std::mutex mutex;
  std::condition_variable wake;
  SharedMainLoopDispatcher ui;  // dropped when the registry ends: nothing is posted after that
  bool ending = false;
  std::map<std::string, std::optional<std::string>, std::less<>> known;
  std::deque<std::string> queued;
  std::map<std::string, std::vector<SchemeAnswer>, std::less<>> waiting;
  base::Thread thread;
};

namespace content_navigation {

using Lookups = DesktopSchemeApplications::Lookups;

// On the UI thread: every routing waiting for the scheme gets the answer.
void settle_scheme(Lookups& lookups, const std::string& scheme, std::optional<std::string> name) {
  std::vector<SchemeAnswer> answers;
  {
    std::lock_guard lock(lookups.mutex);
    if (const auto found = lookups.waiting.find(scheme); found != lookups.waiting.end()) {
      answers = std::move(found->second);
      lookups.waiting.erase(found);
    }
  }
  for (auto& answer : answers) answer(name);
}

void run_scheme_lookups(const std::shared_ptr<Lookups>& lookups) {
  std::unique_lock lock(lookups->mutex);
  for (;;) {
    lookups->wake.wait(lock, [&] { return lookups->ending || !lookups->queued.empty(); });
    if (lookups->ending) return;
    std::string scheme = std::move(lookups->queued.front());
    lookups->queued.pop_front();
    lock.unlock();
    auto name = desktop_display_name(scheme);
    lock.lock();
    if (lookups->ending) return;
    // A full store starts again: the schemes a page can make up are without end, the ones in use few.
    if (lookups->known.size() >= kKeptSchemeAnswers) lookups->known.clear();
    lookups->known.insert_or_assign(scheme, name);
    // Queued while the lock is held, so that the registry's end, which drops the loop under the same lock, is never
    // passed by a post; a refused post leaves the answer kept for the scheme's next lookup.
    static_cast<void>(lookups->ui->run_on_main_loop(
        [weak = std::weak_ptr<Lookups>(lookups), scheme = std::move(scheme), name = std::move(name)]() mutable {
          if (auto live = weak.lock()) settle_scheme(*live, scheme, std::move(name));
        }));
  }
}

}  // namespace content_navigation

DesktopSchemeApplications::DesktopSchemeApplications(SharedMainLoopDispatcher ui)
    : lookups_(std::make_shared<Lookups>()) {
  lookups_->ui = std::move(ui);
}

DesktopSchemeApplications::~DesktopSchemeApplications() {
  base::Thread thread;
  std::map<std::string, std::vector<SchemeAnswer>, std::less<>> unanswered;
  {
    std::lock_guard lock(lookups_->mutex);
    lookups_->ending = true;
    lookups_->ui.reset();
    thread = std::move(lookups_->thread);
    unanswered = std::move(lookups_->waiting);
  }
  lookups_->wake.notify_all();
  // A query still running is left to end by itself: the thread holds the shared record, never this registry.
  static_cast<void>(thread.join_until(platform::real_clock().now() + std::chrono::seconds(1)));
}

std::optional<std::string> DesktopSchemeApplications::display_name(std::string_view scheme) {
  return content_navigation::desktop_display_name(scheme);
}

void DesktopSchemeApplications::look_up(std::string_view scheme, SchemeAnswer answer) {
  std::unique_lock lock(lookups_->mutex);
  if (const auto known = lookups_->known.find(scheme); known != lookups_->known.end()) {
    auto name = known->second;
    // Routings left waiting by a refused post take the kept answer too.
    std::vector<SchemeAnswer> answers;
    if (const auto found = lookups_->waiting.find(scheme); found != lookups_->waiting.end()) {
      answers = std::move(found->second);
      lookups_->waiting.erase(found);
    }
    lock.unlock();
    for (auto& waiting : answers) waiting(name);
    answer(std::move(name));
    return;
  }
  if (!lookups_->ui) {
    lock.unlock();
    answer(std::nullopt);
    return;
  }
  auto waiting = lookups_->waiting.find(scheme);
  if (waiting == lookups_->waiting.end()) {
    if (lookups_->queued.size() >= kWaitingSchemeLimit || lookups_->waiting.size() >= kWaitingSchemeLimit) {
      lock.unlock();
      answer(std::nullopt);
      return;
    }
    if (!lookups_->thread.joinable()) {
      auto started = base::Thread::start(std::string(kSchemeLookupThreadName),
                                         [lookups = lookups_] { content_navigation::run_scheme_lookups(lookups); });
      if (!started) {
        lock.unlock();
        base::write_engine_diagnostic(std::string(kSchemeLookupNotStarted) + started.error().text);
        answer(std::nullopt);
        return;
      }
      lookups_->thread = std::move(*started);
    }
    lookups_->queued.emplace_back(scheme);
    waiting = lookups_->waiting.try_emplace(std::string(scheme)).first;
    lookups_->wake.notify_one();
  } else if (waiting->second.size() >= kSchemeWaiterLimit) {
    lock.unlock();
    answer(std::nullopt);
    return;
  }
  waiting->second.push_back(std::move(answer));
}

std::optional<std::string> committed_site_origin(ViewCell& cell) {
  const auto committed = committed_document_url(cell);
  if (!committed) return std::nullopt;
  const auto parsed = url::parse(committed->url);
  if (!parsed) return std::nullopt;
  auto origin = core::site_origin_of_url(*parsed);
  if (!origin) return std::nullopt;
  return std::move(*origin);
}

bool route_navigation_target(ExternalRouting& routing, std::string_view url, bool explicit_launch,
                             const NavigationInitiator& initiator) {
  const auto parsed = core::parse_bounded_url(url);
  if (!parsed) return false;
  const auto committed_origin = routing.cell ? committed_site_origin(*routing.cell) : std::nullopt;
  if (initiator.kind == kInitiatorNoRouting) return true;
  if (initiator.kind == kInitiatorOrigin && (!committed_origin || *committed_origin != initiator.origin)) return true;
  const auto now = content_navigation::clock_of(routing.clock).now();
  if (routing.last_offer && now - *routing.last_offer < kExternalOfferInterval) return true;
  {
    auto offered = routing.offered_schemes.try_borrow_mut();
    // A set in use cannot be consulted: no offer rather than a second one.
    if (!offered) return true;
    if (explicit_launch) {
      offered->clear();
    } else if (!offered->insert(std::string(parsed->scheme())).second) {
      return true;
    }
  }
  routing.last_offer = now;
  content_navigation::PendingOffer offer{routing.target, routing.view_key, std::string(url), explicit_launch, initiator};
  if (!routing.applications) {
    offer.answer(std::nullopt);
    return true;
  }
  routing.applications->look_up(parsed->scheme(), [offer = std::move(offer)](std::optional<std::string> name) mutable {
    offer.answer(std::move(name));
  });
  return true;
}

bool route_with_site_origin(ExternalRouting& routing, std::string_view url, std::uint8_t mode,
                            std::optional<std::string_view> initiator_url) {
  NavigationInitiator initiator{2, {}};
  if (initiator_url) {
    if (const auto parsed = url::parse(*initiator_url)) {
      if (auto origin = core::site_origin_of_url(*parsed)) initiator = NavigationInitiator{kInitiatorOrigin, *origin};
    }
  }
  return route_navigation_target(routing, url, mode != 0, initiator);
}

platform::webview2::Hr route_app_link_launch(ExternalRouting& routing,
                                             platform::webview2::LaunchingExternalUriSchemeEventArgs& args) {
  namespace wv = platform::webview2;
  if (const wv::Hr hr = args.put_Cancel(true); hr.failed()) return hr;
  const auto uri = args.get_Uri();
  const auto bounded = uri ? webview_host::read_bounded_webview_text(*uri, webview_host::kRequestUriBound) : std::nullopt;
  if (!bounded) return wv::S_OK;
  const bool user_initiated = args.get_IsUserInitiated().value_or(false);
  const auto origin = args.get_InitiatingOrigin();
  const auto bounded_origin =
      origin ? webview_host::read_bounded_webview_text(*origin, webview_host::kRequestUriBound) : std::nullopt;
  NavigationInitiator initiator;
  if (bounded_origin && !bounded_origin->empty()) initiator = NavigationInitiator{kInitiatorOrigin, *bounded_origin};
  static_cast<void>(route_navigation_target(routing, *bounded, user_initiated, initiator));
  return wv::S_OK;
}

bool handle_content_navigation(ContentNavigationContext& context, std::string_view url) {
  if (context.parked) return url == kBlankPageUrl;
  static_cast<void>(
      core::blocker::next_monotonic_millis(context.activity ? *context.activity : *core::blocker::shared_activity_clock()));
  const auto parsed = url::parse(url);
  if (!parsed || !core::is_public_web_or_extension_url_text(url) || !content_navigation::admitted_in_place(context, url, *parsed)) {
    if (context.routing) static_cast<void>(route_navigation_target(*context.routing, url, false, {}));
    return false;
  }
  const std::string normalized(parsed->href());
  if (content_navigation::blocked_by_work_list(context, *parsed)) {
    if (context.target) {
      auto report = view_report_for(context.view_key);
      report.text = normalized;
      emit_view_event(*context.target, EngineEvent::of<EngineEventKind::FocusSiteShut>(std::move(report)));
    }
    return false;
  }
  if (context.document_blocked && context.document_blocked(normalized)) {
    if (context.let_through_once == normalized) {
      context.let_through_once.reset();
    } else {
      if (context.target)
        emit_view_event(*context.target, blocked_navigation_event(context.view_key, normalized, kBlockedByFilterLists));
      return false;
    }
  }
  if (context.set_view_page_url) context.set_view_page_url(normalized);
  if (context.post_admitted_navigation) context.post_admitted_navigation(context.view_key);
  return true;
}

std::optional<CommittedDocumentState> query_view_page_state(EngineHost& host, ViewKey view) {
  const auto found = host.views().find(view);
  if (found == host.views().end() || !found->second.cell) return std::nullopt;
  return committed_document_state(*found->second.cell);
}

bool bootstrap_view_navigation_allowed(std::string_view url) { return url == kBlankPageUrl; }

void refuse_new_window(platform::webview2::NewWindowRequestedEventArgs& request) {
  static_cast<void>(request.put_Handled(true));
}

}  // namespace nomvel::engine
