#include "nomvel/engine/request_blocking.hpp"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/blocker/filter_lists.hpp"
#include "nomvel/engine/compiled_blocker.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace request_blocking {

namespace wv = platform::webview2;

ProfileRequestBlocking& profile_entry(RequestBlockingHost& host, ViewKey profile) { return host.profiles[profile]; }

// The resource contexts the filters route here, as the rule engines' request types; none for any other.
std::optional<std::uint8_t> filtered_request_type(wv::WebResourceContext context) {
  using Context = wv::WebResourceContext;
  switch (context) {
    case Context::STYLESHEET:
    case Context::IMAGE:
    case Context::MEDIA:
    case Context::FONT:
    case Context::SCRIPT:
    case Context::XML_HTTP_REQUEST:
    case Context::FETCH:
    case Context::PING:
      return request_type_of_context(context);
    default:
      return std::nullopt;
  }
}

// Set while one request is decided on this thread: a request that arrives meanwhile (a WebView2 call re-entering)
// goes on unfiltered rather than wait.
thread_local bool deciding_request = false;

// The hold of the view's refused frames: its document filters, so that a refused frame's document request reaches
// the view's handler, and the top-level navigations that forget a URL the view itself goes to. Without it frames are
// still checked and cancelled; the log says so once.
void install_refused_frame_hold(RequestBlockingHost& host, BlockingView& entry) {
  auto filters = install_refused_frame_filters(entry.web_view);
  if (!filters) {
    base::write_engine_diagnostic(std::string(kRefusedFramesNotHeldPrefix) + wv::hr_text(filters.error()));
    return;
  }
  auto hold = std::make_shared<RefusedFrameHold>(host.clock != nullptr ? *host.clock : platform::real_clock());
  auto forget = entry.web_view->add_NavigationStarting(
      [weak = std::weak_ptr<RefusedFrameHold>(hold)](wv::WebView&, wv::NavigationStartingEventArgs& args) {
        if (const auto held = weak.lock(); held && !held->empty()) {
          if (const auto uri = args.get_Uri(); uri && uri->size() <= kMaxFrameUrlText) held->forget(*uri);
        }
        return wv::S_OK;
      });
  if (!forget) {
    base::write_engine_diagnostic(std::string(kRefusedFramesNotHeldPrefix) + wv::hr_text(forget.error()));
    return;  // the filters go with their guard
  }
  entry.hold_handler = *forget;
  entry.hold_filters = std::make_shared<RefusedFrameFilters>(std::move(*filters));
  entry.state->refused_frames = std::move(hold);
}

void drop_registration(BlockingView& entry) {
  if (!entry.web_view) return;
  if (entry.hold_handler) static_cast<void>(entry.web_view->remove_NavigationStarting(*entry.hold_handler));
  entry.hold_handler.reset();
  entry.hold_filters.reset();
  if (entry.state) entry.state->refused_frames.reset();
  if (entry.frame_handler) static_cast<void>(entry.web_view->remove_FrameNavigationStarting(*entry.frame_handler));
  entry.frame_handler.reset();
  // What does not come off is logged, and a slot that stays is the book's for the view's next installation.
  static_cast<void>(remove_view_filters(entry.registration));
}

// The book of an entry of this web view under the key, which a new installation takes over; a fresh one otherwise.
SharedFilterBook book_of(const RequestBlockingHost& host, ViewKey view, const wv::WebView* web_view) {
  const auto found = host.views.find(view);
  if (found != host.views.end() && found->second.web_view.get() == web_view && found->second.filter_book) {
    return found->second.filter_book;
  }
  return std::make_shared<FilterRegistrationBook>();
}

// The handler holds the state weakly: the view's own entry keeps it, and a late request after the view left the
// blocker goes on untouched.
ViewRequestHandler request_handler(const std::shared_ptr<ViewRequestState>& state) {
  return [weak = std::weak_ptr<ViewRequestState>(state)](wv::WebView&, wv::WebResourceRequestedEventArgs& args) {
    if (const auto held = weak.lock()) decide_view_request(*held, args);
    return wv::S_OK;
  };
}

// A view without a record of its documents (an agent's or a Work resource's) has its current page read from the
// view itself as each request comes, within the bound of a view's address, so that its subresources are judged
// against the page that asked for them rather than passed for want of one.
ViewRequestHandler recordless_request_handler(const std::shared_ptr<ViewRequestState>& state) {
  return [weak = std::weak_ptr<ViewRequestState>(state)](wv::WebView& sender, wv::WebResourceRequestedEventArgs& args) {
    const auto held = weak.lock();
    if (!held) return wv::S_OK;
    if (held->policy && !held->cell) {
      if (auto source = sender.get_Source();
          source && source->size() <= kMaxHttpUrlText && *source != held->policy->page_url) {
        set_view_page_url(*held->policy, std::move(*source));
      }
    }
    decide_view_request(*held, args);
    return wv::S_OK;
  };
}

// Adds one sheet after another, each starting on a line of its own.
void append_sheet(std::string& sheet, std::string_view more) {
  if (more.empty()) return;
  if (!sheet.empty() && sheet.back() != '\n') sheet.push_back('\n');
  sheet += more;
}

}  // namespace request_blocking

void count_blocked_request(ProfileBlockedCounts& counts) {
  if (counts.sink) {
    counts.sink(1);
    return;
  }
  ++counts.held;
}

bool filterable_request_method(std::string_view method) {
  if (method.empty() || method.size() > kMaxFilteredMethodBytes) return false;
  // The token characters: letters, digits and !#$%&'*+-.^_`|~.
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  return std::ranges::all_of(method, [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           kTokenMarks.find(c) != std::string_view::npos;
  });
}

bool filterable_request_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxCheckedUrlBytes) return false;
  // Every byte that starts a character is one UTF-16 unit, and a four-byte character is two.
  std::size_t units = 0;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units <= kMaxFilteredUrlUnits;
}

void decide_view_request(ViewRequestState& state, platform::webview2::WebResourceRequestedEventArgs& args) {
  namespace wv = platform::webview2;
  if (!state.policy || !state.blocked_response) return;
  // A frame's document the blocker refused as its navigation started is answered once, whatever the pause: the
  // navigation was already cancelled. Nothing is read while no frame is held, the usual case.
  if (state.refused_frames && !state.refused_frames->empty()) {
    if (const auto context = args.get_ResourceContext(); context && *context == wv::WebResourceContext::DOCUMENT) {
      const auto request = args.get_Request();
      if (request && request->uri.size() <= kMaxFrameUrlText && state.refused_frames->take(request->uri)) {
        static_cast<void>(args.put_Response(*state.blocked_response));
      }
      return;
    }
  }
  const auto paused = [&] { return state.policy->paused && state.policy->paused->load(std::memory_order_acquire); };
  if (paused() || request_blocking::deciding_request) return;
  request_blocking::deciding_request = true;
  struct Borrow {
    ~Borrow() { request_blocking::deciding_request = false; }
  } const borrow;
  const auto context = args.get_ResourceContext();
  if (!context) return;
  const auto type = request_blocking::filtered_request_type(*context);
  if (!type) return;
  // Another handler of the view (a private scheme's) already answered it.
  if (const auto answered = args.get_Response(); !answered || answered->has_value()) return;
  const auto request = args.get_Request();
  if (!request || !filterable_request_url(request->uri) || !filterable_request_method(request->method)) return;
  if (state.cell) {
    if (auto committed = committed_document_url(*state.cell);
        committed && committed->url != state.policy->page_url) {
      set_view_page_url(*state.policy, std::move(committed->url));
    }
  }
  if (classify_content_request(*state.policy, request->uri, true, *type, request->method) == kRequestAllowed) return;
  // A pause that began while the engines were asked lets the request through.
  if (paused() || args.put_Response(*state.blocked_response).failed()) return;
  ++state.blocked;
  if (state.counts) count_blocked_request(*state.counts);
}

std::string_view strip_url_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

void RefusedFrameHold::expire() {
  const auto now = clock_->now();
  while (!entries_.empty() && now - entries_.front().second >= kRefusedFrameHoldWindow) entries_.pop_front();
}

bool RefusedFrameHold::hold(std::string_view url) {
  expire();
  if (entries_.size() >= kRefusedFrameHoldLimit) return false;
  entries_.emplace_back(std::string(strip_url_fragment(url)), clock_->now());
  return true;
}

bool RefusedFrameHold::take(std::string_view url) {
  if (entries_.empty()) return false;
  expire();
  const std::string_view bare = strip_url_fragment(url);
  const auto found = std::ranges::find(entries_, bare, [](const auto& entry) { return std::string_view(entry.first); });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

void RefusedFrameHold::forget(std::string_view url) {
  if (entries_.empty()) return;
  expire();
  const std::string_view bare = strip_url_fragment(url);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == bare; });
}

platform::webview2::Hr decide_frame_navigation(ViewRequestState& state,
                                               platform::webview2::NavigationStartingEventArgs& args) {
  namespace wv = platform::webview2;
  if (!state.policy) return wv::S_OK;
  if (const auto cancelled = args.get_Cancel(); !cancelled || *cancelled) return wv::S_OK;
  auto uri = args.get_Uri();
  const bool readable = uri && uri->size() <= kMaxFrameUrlText;
  if (readable &&
      classify_content_request(*state.policy, *uri, true, core::blocker::kRequestSubdocument) == kRequestAllowed) {
    return wv::S_OK;
  }
  if (const wv::Hr hr = args.put_Cancel(true); hr.failed()) return hr;
  if (!readable) return wv::S_OK;
  ++state.blocked;
  if (state.counts) count_blocked_request(*state.counts);
  if (state.refused_frames) static_cast<void>(state.refused_frames->hold(*uri));
  return wv::S_OK;
}

SharedViewContentPolicy new_blocking_view_policy(RequestBlockingHost& host, ViewKey profile, std::string page_url,
                                                 BlockerStateListener tell) {
  const ProfileRequestBlocking& settings = request_blocking::profile_entry(host, profile);
  auto policy = new_view_content_policy(settings.site_settings, settings.requests, std::move(page_url));
  // The record holds its listener, so the listener holds the record weakly. The host outlives the listener: the
  // views that hold the record are the host's own.
  policy->listeners.push_back([at = &host, weak = std::weak_ptr<ViewContentPolicy>(policy),
                               tell = std::move(tell)](bool paused) {
    const auto self = weak.lock();
    std::optional<ViewKey> listed;
    std::uint64_t blocked = 0;
    for (const auto& [key, entry] : at->views) {
      if (entry.state && self && entry.state->policy == self) {
        listed = key;
        blocked = entry.state->blocked;
        break;
      }
    }
    if (listed) content_pause_tick(*at, *listed);
    if (listed && at->pause_changed) {
      at->pause_changed(*listed);
    } else if (tell) {
      tell(paused, blocked);
    }
  });
  return policy;
}

std::expected<void, platform::webview2::Hr> install_view_content_filter(
    RequestBlockingHost& host, ViewKey view, ViewKey profile, std::shared_ptr<platform::webview2::WebView> web_view,
    SharedViewContentPolicy policy, SharedViewCell cell, std::shared_ptr<ContentNavigationContext> navigation) {
  namespace wv = platform::webview2;
  if (!web_view) return std::unexpected(wv::E_POINTER);
  const auto filters = web_view->as_WebView_22();
  if (!filters || *filters == nullptr) return std::unexpected(filters ? wv::E_NOINTERFACE : filters.error());
  const SharedFilterBook book = request_blocking::book_of(host, view, web_view.get());
  unwatch_view_requests(host, view);
  // The one blocked response of this installation; a view that cannot make it is not filtered.
  auto response = create_blocked_response(*web_view);
  if (!response) return std::unexpected(response.error());
  ProfileRequestBlocking& settings = request_blocking::profile_entry(host, profile);
  BlockingView entry;
  entry.profile = profile;
  entry.web_view = web_view;
  entry.state = std::make_shared<ViewRequestState>();
  entry.state->policy = policy ? std::move(policy) : new_blocking_view_policy(host, profile, {});
  entry.state->counts = settings.counts;
  entry.state->cell = std::move(cell);
  entry.state->blocked_response = std::move(*response);
  // The set's pause flag is the policy's: a view whose page starts paused gets its handler now and its filters once
  // the pause ends.
  entry.filter_set = std::make_shared<ViewFilterSet>();
  entry.filter_set->paused = entry.state->policy->paused;
  entry.filter_book = book;
  // The handler holds the state weakly: the view's own entry keeps it, and a late request after the view left the
  // blocker goes on untouched.
  auto registration =
      install_filter_registration(web_view, request_blocking::request_handler(entry.state), entry.filter_set, book);
  if (!registration) return std::unexpected(registration.error().error);
  entry.registration = std::move(*registration);
  auto frames = web_view->add_FrameNavigationStarting(
      [state = std::weak_ptr<ViewRequestState>(entry.state)](wv::WebView&, wv::NavigationStartingEventArgs& args) {
        if (const auto held = state.lock()) return decide_frame_navigation(*held, args);
        return wv::S_OK;
      });
  if (!frames) {
    request_blocking::drop_registration(entry);
    return std::unexpected(frames.error());
  }
  entry.frame_handler = *frames;
  // Slots an earlier installation on this view could not take off are tried again through this one.
  if (!book->stranded.empty()) retry_view_filters(*book);
  request_blocking::install_refused_frame_hold(host, entry);
  if (navigation) {
    // Held weakly, as the handlers are: a view that left the blocker keeps no page address here.
    navigation->set_view_page_url = [state = std::weak_ptr<ViewRequestState>(entry.state)](std::string_view url) {
      if (const auto held = state.lock(); held && held->policy) set_view_page_url(*held->policy, std::string(url));
    };
    // Each later top-level document is judged as the first one was: a document the rule engines block is refused.
    navigation->document_blocked = [state = std::weak_ptr<ViewRequestState>(entry.state)](std::string_view url) {
      const auto held = state.lock();
      return held && held->policy && classify_content_request(*held->policy, url, false) != kRequestAllowed;
    };
  }
  host.views.insert_or_assign(view, std::move(entry));
  return {};
}

std::expected<platform::webview2::WebResourceResponse, platform::webview2::Hr> create_blocked_response(
    platform::webview2::WebView& web_view) {
  namespace wv = platform::webview2;
  const auto versioned = web_view.as_WebView_2();
  if (!versioned || *versioned == nullptr) return std::unexpected(versioned ? wv::E_NOINTERFACE : versioned.error());
  const auto environment = (*versioned)->get_Environment();
  if (!environment || !*environment) return std::unexpected(environment ? wv::E_POINTER : environment.error());
  return (*environment)
      ->CreateWebResourceResponse(std::nullopt, kBlockedResponseStatus, std::string(kBlockedResponseReason),
                                  std::string(kBlockedResponseHeaders));
}

std::expected<ContentFilterRegistration, FilterInstallFailure> install_listed_view_filter(RequestBlockingHost& host,
                                                                                          ViewKey view) {
  namespace wv = platform::webview2;
  const auto found = host.views.find(view);
  if (found == host.views.end() || !found->second.state || !found->second.filter_set) {
    return std::unexpected(FilterInstallFailure{FilterInstallLeft::NothingLeft, wv::E_INVALIDARG});
  }
  const BlockingView& entry = found->second;
  return install_filter_registration(entry.web_view, request_blocking::request_handler(entry.state), entry.filter_set,
                                     entry.filter_book);
}

std::expected<ContentFilterRegistration, FilterInstallFailure> create_unlisted_view_filter(
    const std::shared_ptr<platform::webview2::WebView>& web_view, std::shared_ptr<const RequestPolicy> requests,
    SharedViewCell cell) {
  namespace wv = platform::webview2;
  if (!web_view) return std::unexpected(FilterInstallFailure{FilterInstallLeft::NothingLeft, wv::E_POINTER});
  auto response = create_blocked_response(*web_view);
  if (!response) return std::unexpected(FilterInstallFailure{FilterInstallLeft::NothingLeft, response.error()});
  // An empty site map: such a view has no sites of the person's, and without a map its policy would start paused.
  auto state = std::make_shared<ViewRequestState>();
  state->policy =
      new_view_content_policy(std::make_shared<const core::blocker::PersonalSitePolicy>(), std::move(requests), {});
  state->cell = std::move(cell);
  state->blocked_response = std::move(*response);
  auto set = std::make_shared<ViewFilterSet>();
  set->paused = state->policy->paused;
  const bool recordless = !state->cell;
  auto registration = install_filter_registration(
      web_view,
      recordless ? request_blocking::recordless_request_handler(state) : request_blocking::request_handler(state), set,
      std::make_shared<FilterRegistrationBook>());
  if (registration)
    registration->owned = std::make_shared<const std::pair<std::shared_ptr<ViewRequestState>, SharedViewFilterSet>>(
        std::move(state), std::move(set));
  return registration;
}

bool watch_view_requests(RequestBlockingHost& host, ViewKey view, ViewKey profile,
                         std::shared_ptr<platform::webview2::WebView> web_view, SharedViewContentPolicy policy,
                         SharedViewCell cell, std::shared_ptr<ContentNavigationContext> navigation) {
  return install_view_content_filter(host, view, profile, std::move(web_view), std::move(policy), std::move(cell),
                                     std::move(navigation))
      .has_value();
}

bool rekey_view_requests(RequestBlockingHost& host, ViewKey view, const platform::webview2::WebView* web_view) {
  if (web_view == nullptr) return false;
  if (watches_view_requests(host, view, web_view)) return true;
  for (auto found = host.views.begin(); found != host.views.end(); ++found) {
    if (found->second.web_view.get() != web_view) continue;
    BlockingView entry = std::move(found->second);
    host.views.erase(found);
    unwatch_view_requests(host, view);
    host.views.insert_or_assign(view, std::move(entry));
    return true;
  }
  return false;
}

void unwatch_web_view_requests(RequestBlockingHost& host, const platform::webview2::WebView* web_view) {
  if (web_view == nullptr) return;
  for (auto found = host.views.begin(); found != host.views.end(); ++found) {
    if (found->second.web_view.get() != web_view) continue;
    request_blocking::drop_registration(found->second);
    host.views.erase(found);
    return;
  }
}

void content_pause_tick(RequestBlockingHost& host, ViewKey view) {
  const auto found = host.views.find(view);
  if (found == host.views.end() || !found->second.filter_set) return;
  notify_filter_pause(*found->second.filter_set);
}

void unwatch_view_requests(RequestBlockingHost& host, ViewKey view) {
  const auto found = host.views.find(view);
  if (found == host.views.end()) return;
  request_blocking::drop_registration(found->second);
  host.views.erase(found);
}

void unwatch_view_requests_of(RequestBlockingHost& host, ViewKey view, const platform::webview2::WebView* web_view) {
  if (watches_view_requests(host, view, web_view)) unwatch_view_requests(host, view);
}

bool watches_view_requests(const RequestBlockingHost& host, ViewKey view,
                           const platform::webview2::WebView* web_view) {
  const auto found = host.views.find(view);
  return web_view != nullptr && found != host.views.end() && found->second.web_view.get() == web_view;
}

void note_view_page(RequestBlockingHost& host, ViewKey view, std::string url) {
  const auto found = host.views.find(view);
  if (found == host.views.end() || !found->second.state->policy) return;
  set_view_page_url(*found->second.state->policy, std::move(url));
}

InitialViewUrl first_view_url(const RequestBlockingHost& host, ViewKey profile, std::string requested_url) {
  const auto found = host.profiles.find(profile);
  if (found == host.profiles.end()) return {std::move(requested_url), kRequestAllowed};
  return initial_view_url(found->second.site_settings, found->second.requests, std::move(requested_url));
}

void set_profile_request_policy(RequestBlockingHost& host, ViewKey profile,
                                std::shared_ptr<const RequestPolicy> requests) {
  request_blocking::profile_entry(host, profile).requests = requests;
  for (auto& [key, view] : host.views) {
    if (view.profile == profile && view.state->policy) view.state->policy->requests = requests;
  }
}

void set_profile_site_settings(RequestBlockingHost& host, ViewKey profile, SharedSiteSettings settings) {
  request_blocking::profile_entry(host, profile).site_settings = settings;
  for (auto& [key, view] : host.views) {
    if (view.profile != profile || !view.state->policy) continue;
    view.state->policy->site_settings = settings;
    static_cast<void>(refresh_content_pause(*view.state->policy));
  }
}

void register_blocked_count_sink(RequestBlockingHost& host, ViewKey profile, BlockedCountSink sink) {
  ProfileBlockedCounts& counts = *request_blocking::profile_entry(host, profile).counts;
  counts.sink = std::move(sink);
  hand_over_blocked_counts(host, profile, false);
}

void hand_over_blocked_counts(RequestBlockingHost& host, ViewKey profile, bool reset) {
  const auto found = host.profiles.find(profile);
  if (found == host.profiles.end()) return;
  ProfileBlockedCounts& counts = *found->second.counts;
  if (!reset && !counts.sink) return;
  const std::uint64_t held = std::exchange(counts.held, 0);
  if (!reset && held > 0) counts.sink(held);
}

std::uint64_t view_blocked_requests(const RequestBlockingHost& host, ViewKey view) {
  const auto found = host.views.find(view);
  return found == host.views.end() ? 0 : found->second.state->blocked;
}

std::string site_style_sheet(const RequestBlockingHost& blocking, const SiteStyleTable* styles, ViewKey profile,
                             std::string_view url) {
  std::string sheet;
  const auto found = blocking.profiles.find(profile);
  const auto site = core::blocker::parse_http_url_text(url);
  if (found != blocking.profiles.end() && found->second.site_settings && site) {
    const auto& sites = found->second.site_settings->sites;
    if (const auto entry = sites.find(*site); entry != sites.end()) {
      if (entry->second.paused) return {};
      sheet = entry->second.style_sheet;
    }
  }
  if (found != blocking.profiles.end() && found->second.hide_rules) {
    request_blocking::append_sheet(sheet, compiled_hide_sheet(*found->second.hide_rules, url));
  }
  if (styles != nullptr) {
    if (const Stylesheet set = find_host_style(*styles, url); set && !set->empty()) {
      request_blocking::append_sheet(sheet, std::string_view(reinterpret_cast<const char*>(set->data()), set->size()));
    }
  }
  return sheet;
}

void set_profile_hide_rules(RequestBlockingHost& host, ViewKey profile,
                            std::shared_ptr<const core::blocker::CompiledCosmetics> hide_rules) {
  request_blocking::profile_entry(host, profile).hide_rules = std::move(hide_rules);
}

std::string site_style_script(std::string_view sheet) {
  // Both texts go in as JSON strings, so nothing in the sheet can leave its literal. A document not yet parsed
  // far enough to hold an element gets the sheet once it is.
  const std::string id = nlohmann::json(std::string(kSiteStyleElementId)).dump();
  const std::string css =
      nlohmann::json(std::string(sheet)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "(()=>{const id=" + id + ",css=" + css +
         ";const put=()=>{const root=document.head||document.documentElement;if(!root)return false;"
         "let s=document.getElementById(id);if(!s){if(!css)return true;s=document.createElement('style');s.id=id;"
         "root.appendChild(s);}s.textContent=css;return true;};"
         "if(!put())document.addEventListener('readystatechange',put,{once:true});})()";
}

void apply_view_site_styles(RequestBlockingHost& blocking, const ContentStyleHost& styles, ViewKey view,
                            std::string_view url, bool new_document) {
  // A view whose documents carry the page helper takes its sheets through the helper alone: a second road would put
  // every sheet into the page twice.
  if (const auto styled = styles.views.find(view); styled != styles.views.end() && styled->second.world) return;
  const auto found = blocking.views.find(view);
  if (found == blocking.views.end() || !found->second.web_view) return;
  const ViewKey profile = found->second.profile;
  const auto table = styles.site_styles.find(profile);
  const std::string sheet =
      site_style_sheet(blocking, table == styles.site_styles.end() ? nullptr : &table->second, profile, url);
  if (sheet.empty() && new_document) return;
  static_cast<void>(found->second.web_view->ExecuteScript(site_style_script(sheet),
                                                          [](platform::webview2::Hr, std::string) {}));
}

}  // namespace nomvel::engine
