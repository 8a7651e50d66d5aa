/*
 * Decides when a view's document needs its content styles looked at again, and builds and sends
 * the calls for it. inspect_content_styles compares what the document should have with the last
 * request and asks the page only when they differ; when they are equal it goes on to
 * pull_generic_styles. Answers come back as tasks posted to the host, and the checks at the end
 * tell whether such an answer still fits the view. Each view's style state is shared behind its
 * mutex, and the lock is released before a script is run.
 */
#include "nomvel/engine/content_styles.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/content_style_world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace {

namespace wv = platform::webview2;

// Closes a head that already ends in an open parenthesis: (f)( with ["a"] becomes (f)(["a"]). The
// one extra byte reserved is for that closing parenthesis.
std::string with_arguments(std::string_view head, std::string_view arguments_json) {
  std::string call;
  call.reserve(head.size() + arguments_json.size() + 1);
  call.append(head).append(arguments_json).push_back(')');
  return call;
}

// Carries over only the paused flag and the digest. No value means that the URL is not an HTTP one
// or that the person has no entry for its site.
std::optional<SiteStyleEntry> site_style_entry(const core::blocker::PersonalSitePolicy& sites, std::string_view url) {
  const auto site = core::blocker::parse_http_url_text(url);
  if (!site) return std::nullopt;
  const auto entry = sites.sites.find(*site);
  if (entry == sites.sites.end()) return std::nullopt;
  return SiteStyleEntry{entry->second.paused, entry->second.digest};
}

// Nothing the page could need: no generic styles to add, no sheets, and nothing applied before to take away.
bool nothing_to_style(const StyleRequest& request, const ContentStyleState& state) {
  const bool no_generic = !request.generic_provider || (request.site && request.site->paused);
  return no_generic && !request.host_styles && !request.site && !state.last_request;
}

// Wraps an answer in a task that gets the host as its argument when it runs. The script callbacks
// thus keep a copy of the post function and no reference to the host.
void post_answer(const std::function<bool(StyleTask)>& post, StyleAnswerKind kind, StyleAnswerContext context,
                 wv::Hr hr, std::string json) {
  if (!post) return;
  static_cast<void>(post([answer = StyleAnswer{kind, std::move(context), hr.succeeded(), std::move(json)}](
                             ContentStyleHost& host) mutable {
    if (host.handle_answer) host.handle_answer(host, std::move(answer));
  }));
}

}  // namespace

// Sets, replaces or removes the style of one site. A null or empty stylesheet removes the entry
// and counts as success even when there was none; false means a text that is too long, an empty
// site name or a full table.
bool store_site_style(SiteStyleTable& table, std::string site, Stylesheet stylesheet) {
  const std::size_t size = stylesheet ? stylesheet->size() : 0;
  if (size > kMaxSiteStyleBytes || site.empty()) return false;
  if (size == 0) {
    table.erase(site);
    return true;
  }
  // Replacing comes before the limit is tested, so a full table can still have its present sites
  // changed; only a new site is turned away.
  if (const auto it = table.find(site); it != table.end()) {
    it->second = std::move(stylesheet);
    return true;
  }
  if (table.size() >= kMaxStyledSites) return false;
  table.emplace(std::move(site), std::move(stylesheet));
  return true;
}

// Looks for the closest site that has a style, from the full host towards its parents. For
// a.b.example.com it tries that name, then b.example.com, then example.com, and the first one
// found wins. Null means no style.
Stylesheet find_host_style(const SiteStyleTable& table, std::string_view url) {
  const auto parsed = url::parse(url);
  if (!parsed || !parsed->has_host()) return nullptr;
  // The host is put into lower case and loses its closing dots before the search, while
  // store_site_style keeps names as given. Names must therefore be stored in lower case and
  // without a closing dot to be found.
  std::string host = core::utf8::ascii_lower(parsed->host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::string_view rest = host;
  if (rest.empty()) return nullptr;
  while (true) {
    // The first round takes the host as it is, so a host of one label such as localhost can have a
    // style of its own. The test for a last label applies only after a label has been cut off.
    if (const auto found = table.find(rest); found != table.end()) return found->second;
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return nullptr;
    rest.remove_prefix(dot + 1);
    if (rest.find('.') == std::string_view::npos) return nullptr;  // never the last label alone
  }
}

std::string pull_generic_call(std::string_view arguments_json) {
  return with_arguments(kPullGenericHead, arguments_json);
}

std::string apply_generic_call(std::string_view arguments_json) {
  return with_arguments(kApplyGenericHead, arguments_json);
}

// Both variants take the same kind of argument list and differ only in the middle part. CallHeads
// must know each of them for the call to pass through a view's world.
std::string apply_sheets_call(bool reuse_subscription, std::string_view arguments_json) {
  std::string call(kApplySheetsHead);
  call.append(reuse_subscription ? kReusedSubscriptionSheet : kSubscriptionSheet).append(kApplySheetsTail);
  call.append(arguments_json).push_back(')');
  return call;
}

// The receiving end moves into the new thread and the sending end goes to the caller. When the
// thread cannot be started, the error is handed back and no half-made worker remains.
std::expected<StyleWorker, base::ThreadStartError> start_style_worker(std::shared_ptr<StyleResultSink> sink) {
  auto [sender, receiver] = base::make_channel<StyleJob>(kStyleChannelCapacity);
  auto thread = start_style_job_loop(
      StyleJobLoop{std::move(receiver), std::make_shared<std::atomic<std::uint8_t>>(0), std::move(sink)});
  if (!thread) return std::unexpected(thread.error());
  return StyleWorker{std::move(*thread), std::move(sender)};
}

// Prefers the view's world and falls back to the web view itself. With neither it returns E_FAIL
// without calling completed, so a caller that waits for the callback must also look at the
// returned value.
platform::webview2::Hr run_style_script(const StyleView& view, std::string script,
                                        std::move_only_function<void(wv::Hr, std::string)> completed) {
  if (view.world) return view.world->run(std::move(script), std::move(completed));
  if (!view.web_view) return wv::E_FAIL;
  return view.web_view->ExecuteScript(std::move(script), std::move(completed));
}

// Goes from the view to its profile and from there to the profile's table, so views of one profile
// share their site styles. A miss at either step gives null, the same as a site without a style.
Stylesheet host_style_set(const ContentStyleHost& host, ViewKey view, std::string_view url) {
  const auto entry = host.views.find(view);
  if (entry == host.views.end()) return nullptr;
  const auto table = host.site_styles.find(entry->second.profile);
  if (table == host.site_styles.end()) return nullptr;
  return find_host_style(table->second, url);
}

// Starts at most one inspection for a given request. The wanted state is collected first, then
// compared and recorded under the style lock, and the script runs after the lock is released. It
// can be called again after any change of settings: an equal request costs no new inspection.
void inspect_content_styles(ContentStyleHost& host, ViewKey view) {
  // A held-back view is only marked. Several requests during the hold leave one mark, which
  // inspect_content_styles_if_due later turns into one inspection.
  if (host.held_back.contains(view) || host.held_back_presentation.contains(view)) {
    host.deferred.insert(view);
    return;
  }
  const auto entry = host.views.find(view);
  if (entry == host.views.end() || !entry->second.cell || !entry->second.web_view) return;
  const StyleView& target = entry->second;
  const auto settings = host.profiles.find(target.profile);
  if (settings == host.profiles.end() || !settings->second.sites) return;
  const auto document = committed_document_url(*target.cell);
  if (!document) return;

  StyleRequest request{document->url, settings->second.generic != nullptr,
                       site_style_entry(*settings->second.sites, document->url),
                       host_style_set(host, view, document->url), document->epoch};
  std::uint64_t serial = 0;
  {
    std::unique_lock lock(target.style->mutex);
    ContentStyleState& state = target.style->state;
    if (state.last_request == request) {
      // pull_generic_styles locks the same mutex, so the lock has to be released before the call.
      lock.unlock();
      pull_generic_styles(host, view);
      return;
    }
    // A new epoch counts as another document even at the same URL, as after a reload.
    const bool other_document = state.last_request && (state.last_request->document_epoch != request.document_epoch ||
                                                       state.last_request->document_url != request.document_url);
    // With one inspection counted for document A, a move to B starts a second at once. A further
    // move to C finds the count at 2 and only sets stale, as does a changed setting within the
    // same document. The last request is left alone then, so it still describes the inspection
    // that was sent.
    if (state.inspection_requested && !(other_document && state.inspections < 2)) {
      // The answer in flight is for an older request.
      state.stale = true;
      return;
    }
    // At its highest value the serial stops further inspections. Wrapping round would make a new
    // request look older than those before it.
    if (nothing_to_style(request, state) || state.serial == std::numeric_limits<std::uint64_t>::max()) return;
    // The worker thread is started only when a view first has something to style. This comes
    // before the state is changed: after a failed start the last request is still the old one, so
    // the next inspection does not take the work for done.
    if (!host.worker) {
      if (!host.start_worker) return;
      auto started = host.start_worker(host.worker_sink);
      if (!started) return;  // the next inspection tries again
      host.worker.emplace(std::move(*started));
    }
    // These fields change together under the lock, so a reader sees the serial, the request and
    // the flag of the same inspection.
    serial = ++state.serial;
    state.inspection_requested = true;
    state.requested_serial = serial;
    state.last_request = request;
    state.stale = false;
    ++state.inspections;
  }
  // The session gets the same serial as the style state, after the style lock is released, so the
  // two locks are not held at once here.
  if (target.session) {
    static_cast<void>(target.session->with([serial](ContentStyleSession& session) { session.generation = serial; }));
  }
  // Records what the call was made for, to be compared when the answer arrives. The token and the
  // fingerprint stay empty and the generic epoch is 0, since the page has not answered yet;
  // style_result_is_current reads none of the three.
  StyleAnswerContext context{view, target.cell, target.web_view, document->epoch, document->url, std::move(request),
                             serial, {},          {},          0};
  static_cast<void>(run_style_script(
      target, std::string(kInspectStylesCall), [post = host.post, context = std::move(context)](wv::Hr hr,
                                                                                       std::string json) mutable {
        post_answer(post, StyleAnswerKind::Inspection, std::move(context), hr, std::move(json));
      }));
}

// Meant to be called after either hold ends. While the other one lasts the mark stays in place,
// and a view that was not marked is left alone.
void inspect_content_styles_if_due(ContentStyleHost& host, ViewKey view) {
  if (host.held_back.contains(view) || host.held_back_presentation.contains(view)) return;
  // The mark is removed before the inspection, so one that is set anew during it is not lost.
  if (host.deferred.erase(view) == 0) return;
  inspect_content_styles(host, view);
}

// Collects the keys first, so that no iterator into host.views is held while the inspections run.
void inspect_matching_views(ContentStyleHost& host, ViewKey profile) {
  std::vector<ViewKey> matching;
  for (const auto& [key, view] : host.views) {
    if (view.profile == profile) matching.push_back(key);
  }
  for (const ViewKey view : matching) inspect_content_styles(host, view);
}

// Forces a new inspection of the profile's views even though their settings look the same.
void reapply_profile_styles(ContentStyleHost& host, ViewKey profile) {
  for (auto& [key, view] : host.views) {
    if (view.profile != profile) continue;
    // The request is kept, so that what it applied is still taken away, but no new request equals it any more.
    std::lock_guard lock(view.style->mutex);
    // The empty URL has two more effects: an answer in flight no longer matches in
    // style_request_matches, and inspect_content_styles takes the view for another document, so it
    // may start a second inspection beside a running one.
    if (view.style->state.last_request) view.style->state.last_request->document_url.clear();
  }
  inspect_matching_views(host, profile);
}

// Needs both a generic provider in the view's profile and the view on that provider's list; a view
// or profile that is not known counts as no.
bool view_has_generic_subscription(const ContentStyleHost& host, ViewKey view) {
  const auto entry = host.views.find(view);
  if (entry == host.views.end()) return false;
  const auto settings = host.profiles.find(entry->second.profile);
  return settings != host.profiles.end() && settings->second.generic && settings->second.generic->lists_view(view);
}

// Counts the changes between wanted and not wanted, and returns the count for the next pull to
// carry. From false at 4, a call with true gives 5, a second true still gives 5, and false gives
// 6. An answer to a pull made at 5 is then out of date for style_request_current.
std::uint64_t set_generic_wanted(SharedStyleState& style, bool wanted) {
  std::lock_guard lock(style.mutex);
  ContentStyleState& state = style.state;
  if (std::exchange(state.generic_wanted, wanted) != wanted &&
      state.generic_generation != std::numeric_limits<std::uint64_t>::max()) {
    ++state.generic_generation;
  }
  return state.generic_generation;
}

// Lets the next pull start. It takes the lock itself, so it must not be called with the style lock
// held.
void clear_generic_pull(SharedStyleState& style) {
  std::lock_guard lock(style.mutex);
  style.state.pull_in_flight = false;
}

// Asks the page for the next batch of class and id names, with one pull at a time for each view.
// It needs the page record of an earlier inspection, because the call must name the token found
// there.
void pull_generic_styles(ContentStyleHost& host, ViewKey view) {
  const auto entry = host.views.find(view);
  if (entry == host.views.end() || !entry->second.cell || !entry->second.web_view) return;
  const StyleView& target = entry->second;
  const bool wanted = view_has_generic_subscription(host, view);
  // Recorded before the early returns, so that a view which no longer wants generic styles also
  // makes its open pulls out of date.
  const std::uint64_t generic_epoch = set_generic_wanted(*target.style, wanted);
  if (!wanted || host.generic_held_back.contains(target.profile)) return;
  const auto document = committed_document_url(*target.cell);
  if (!document) return;
  const auto settings = host.profiles.find(target.profile);
  if (settings == host.profiles.end() || !settings->second.generic) return;

  PageStyleIdentity page;
  StyleRequest request;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(target.style->mutex);
    ContentStyleState& state = target.style->state;
    // The flag is tested and set under one lock, so two callers cannot both start a pull. From
    // here on, each way out that sends no call has to clear it again.
    if (!state.page || state.pull_in_flight || !state.generic_subscription_live || state.page->generic_off) return;
    state.pull_in_flight = true;
    page = *state.page;
    request = state.last_request.value_or(StyleRequest{});
    serial = state.serial;
  }
  // The provider is asked outside the lock, with the pull already claimed. If the page record
  // belongs to another subscription or URL, the script would refuse the call, so the pull is given
  // up here.
  const auto fingerprint = settings->second.generic->subscription_fingerprint(document->url);
  if (!fingerprint || fingerprint != page.subscription || document->url != page.url) {
    clear_generic_pull(*target.style);
    return;
  }
  // The order token, URL, fingerprint is the one pullGeneric takes. The script compares the
  // fingerprint as text, so it goes as lower-case hexadecimal digits.
  const std::string arguments = nlohmann::json::array({page.token, page.url, core::hex_lower(*fingerprint)}).dump();
  StyleAnswerContext context{view,   target.cell, target.web_view, document->epoch, document->url, std::move(request),
                             serial, page.token,  core::hex_lower(*fingerprint), generic_epoch};
  const wv::Hr called = run_style_script(
      target, pull_generic_call(arguments), [post = host.post, context = std::move(context)](wv::Hr hr,
                                                                                   std::string json) mutable {
        post_answer(post, StyleAnswerKind::GenericPull, std::move(context), hr, std::move(json));
      });
  // A call that could not be started brings no answer, and a flag left set would stop the view's
  // later pulls. After a successful start it stays set while the answer is awaited.
  if (called.failed()) clear_generic_pull(*target.style);
}

// The caller must hold the style lock, as the state is read without taking it. A request for a
// site without an entry matches only an empty fingerprint; with an entry, the digests must be
// equal byte for byte.
bool style_request_matches(const ContentStyleState& state, const StyleRequest& request,
                           std::span<const std::uint8_t> fingerprint) {
  if (!state.inspection_requested || !state.last_request || *state.last_request != request) return false;
  const auto& site = state.last_request->site;
  return site ? std::ranges::equal(site->fingerprint, fingerprint) : fingerprint.empty();
}

namespace content_styles {

// The view the answer's call was made in, while it still has the same page record and reference and the committed
// document the call was made for; else none.
const StyleView* answered_view(const StyleAnswerContext& context, const ContentStyleHost& host) {
  // The key alone does not prove that it is the same view, since the record under it may have been
  // replaced; hence the comparison of cell and web view. The returned pointer leads into
  // host.views and holds only while that entry stays.
  const auto entry = host.views.find(context.view);
  if (entry == host.views.end()) return nullptr;
  const StyleView& view = entry->second;
  if (view.cell != context.cell || view.web_view != context.web_view || !view.cell) return nullptr;
  if (committed_document_state(*view.cell) != CommittedDocumentState{true, context.document_epoch}) return nullptr;
  if (!is_committed_document(*view.cell, context.document_epoch, context.document_url)) return nullptr;
  return &view;
}

}  // namespace content_styles

// Suits answers to generic pulls: they stay good while the document and the count kept by
// set_generic_wanted are unchanged, whatever the last request is.
bool style_request_current(const StyleAnswerContext& context, const ContentStyleHost& host) {
  const StyleView* view = content_styles::answered_view(context, host);
  if (view == nullptr) return false;
  std::lock_guard lock(view->style->mutex);
  return view->style->state.generic_generation == context.generic_epoch;
}

// Suits results of an inspection: the view must still stand at the very request that led to them.
// The generic count plays no part here.
bool style_result_is_current(const StyleAnswerContext& context, const ContentStyleHost& host) {
  const StyleView* view = content_styles::answered_view(context, host);
  if (view == nullptr) return false;
  // Stays empty for a request without a site entry, which is what style_request_matches expects in
  // that case. Otherwise it points into the context, so nothing is copied.
  std::span<const std::uint8_t> fingerprint;
  if (context.request.site) fingerprint = context.request.site->fingerprint;
  std::lock_guard lock(view->style->mutex);
  return style_request_matches(view->style->state, context.request, fingerprint);
}

}  // namespace nomvel::engine
