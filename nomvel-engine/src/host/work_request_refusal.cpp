#include "nomvel/engine/work_request_refusal.hpp"

#include <cstring>
#include <string>

#include "nomvel/webview_host/bounded_text.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace {

constexpr std::string_view kFetchDestHeader = "sec-fetch-dest";

bool refusal_within(std::string_view text, std::size_t units) {
  const webview_host::TextBound bound{units, units * 3};
  return webview_host::within(webview_host::measure_utf8_as_utf16(text, bound), bound);
}

bool refusal_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::string_view refusal_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The "Sec-Fetch-Dest" value of CR LF separated headers: none when missing; an empty optional inside when the value
// is over its bound (the request then refuses).
std::optional<std::optional<std::string_view>> fetch_dest_header(std::string_view headers) {
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !refusal_iequal(refusal_trim(line.substr(0, colon)), kFetchDestHeader)) {
      continue;
    }
    const std::string_view value = refusal_trim(line.substr(colon + 1));
    if (!refusal_within(value, kWorkRefusalDestUnits)) return std::nullopt;
    return std::optional<std::string_view>(value);
  }
  return std::optional<std::optional<std::string_view>>(std::optional<std::string_view>());
}

bool safe_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The one unsafe document request a navigation inside the target's scope may send.
bool single_use(AgentRequestGuardState& s, WorkNavigationPolicy& policy, std::string_view url) {
  const bool in_scope = s.target && s.target->scope && policy.scope_contains(*s.target, url);
  const bool permitted = s.scope_permissions[0] != 2 && (s.scope_permissions[0] != 0 || s.scope_permissions[1] != 0);
  if (!permitted || !in_scope || s.single_use_spent) return false;
  s.single_use_spent = true;
  s.exact_target.reset();
  return true;
}

}  // namespace

std::uint8_t fetch_destination_class(std::optional<std::string_view> destination) {
  if (destination == "frame" || destination == "iframe") return 0;
  if (destination == "document") return 1;
  return 2;
}

bool work_request_allowed(AgentRequestGuard& guard, std::string_view method, std::uint8_t destination_class,
                          std::string_view url) {
  WorkNavigationPolicy& policy = guard.policy();
  const auto now = guard.clock().now();
  const auto decided = guard.lock().with([&](AgentRequestGuardState& s) {
    if (s.phase == GuardPhase::Ended || s.phase == GuardPhase::Retired) return false;
    if (destination_class == 0 || safe_method(method)) return true;
    if (s.phase == GuardPhase::HandOff) {
      if (!s.window || now >= s.window->deadline) return false;
      HandOffWindow& w = *s.window;
      if (destination_class == 1) return true;
      if (w.consumed || w.expected_target.empty() || w.expected_target != url || w.identity != s.identity) return false;
      if (url != w.expected_target || !s.target) return false;
      const bool admitted = policy.hand_over_move_allowed(*s.target, url) ||
                            (s.kind == kGuardSignInKind && policy.scope_contains(*s.target, url));
      if (!admitted) return false;
      w.expected_target.clear();
      return true;
    }
    if (s.phase == GuardPhase::Started && destination_class == 2 && s.navigated) {
      if (!s.exact_target || s.exact_target->identity != s.identity || s.exact_target->url != url) return false;
      return single_use(s, policy, url);
    }
    if (destination_class == 1) return single_use(s, policy, url);
    return false;
  });
  return decided.value_or(false);
}

wv2::Hr WorkRequestRefusalHandler::refuse_work_request(wv2::WebResourceRequestedEventArgs& args) {
  const auto refuse = [&] { return args.put_Response(response_); };
  const auto context = args.get_ResourceContext();
  if (!context) return refuse();
  if (*context != wv2::WebResourceContext::DOCUMENT) return wv2::S_OK;
  const auto request = args.get_Request();
  if (!request || !refusal_within(request->uri, kWorkRefusalUriUnits) ||
      !refusal_within(request->method, kWorkRefusalMethodUnits)) {
    return refuse();
  }
  const auto destination = fetch_dest_header(request->headers);
  if (!destination || !guard_) return refuse();
  const bool allowed =
      work_request_allowed(*guard_, request->method, fetch_destination_class(*destination), request->uri);
  // The guard is released before the response goes on the request.
  return allowed ? wv2::S_OK : refuse();
}

std::optional<WorkRequestRefusal> install_work_request_refusal(wv2::WebView& view, wv2::Environment& environment,
                                                               std::shared_ptr<AgentRequestGuard> guard) {
  const auto view22 = view.as_WebView_22();
  if (!view22 || *view22 == nullptr || !guard) return std::nullopt;
  auto response = environment.CreateWebResourceResponse(
      std::nullopt, kWorkRefusalStatus, std::string(kWorkRefusalReason), std::string(kWorkRefusalHeaders));
  if (!response) return std::nullopt;
  WorkRequestRefusal refusal;
  refusal.view = &view;
  refusal.view22 = *view22;
  if ((*view22)
          ->AddWebResourceRequestedFilterWithRequestSourceKinds(std::string(kWorkRefusalFilter),
                                                                wv2::WebResourceContext::DOCUMENT,
                                                                wv2::WebResourceRequestSourceKinds::ALL)
          .failed()) {
    return std::nullopt;
  }
  refusal.filter_added = true;
  auto handler = std::make_shared<WorkRequestRefusalHandler>(std::move(*response), std::move(guard));
  const auto token = view.add_WebResourceRequested([handler](wv2::WebView&, wv2::WebResourceRequestedEventArgs& args) {
    return handler->refuse_work_request(args);
  });
  if (!token) {
    (void)remove_work_request_refusal(refusal);
    return std::nullopt;
  }
  refusal.token = *token;
  refusal.registered = true;
  return refusal;
}

wv2::Hr remove_work_request_refusal(WorkRequestRefusal& refusal) {
  if (refusal.registered && refusal.view != nullptr) {
    const wv2::Hr hr = refusal.view->remove_WebResourceRequested(refusal.token);
    if (hr.failed()) return hr;
    refusal.registered = false;
  }
  if (refusal.filter_added && refusal.view22 != nullptr) {
    const wv2::Hr hr = refusal.view22->RemoveWebResourceRequestedFilterWithRequestSourceKinds(
        std::string(kWorkRefusalFilter), wv2::WebResourceContext::DOCUMENT, wv2::WebResourceRequestSourceKinds::ALL);
    if (hr.failed()) return hr;
    refusal.filter_added = false;
  }
  return wv2::S_OK;
}

}  // namespace nomvel::engine
