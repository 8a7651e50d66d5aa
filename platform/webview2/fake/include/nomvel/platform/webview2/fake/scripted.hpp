#pragma once
// The fake's scripted world: the web it serves (FakeWeb), the answers its pages give to scripts (FakePage) and the
// DevTools protocol methods it answers (FakeCdp, which also records every call).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/platform/webview2/net_errors.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace re2 {
class RE2;
}

namespace nomvel::platform::webview2::fake {

// One URL of the fake web and what it answers.
struct Route {
  std::string url;  // matched exactly, without its fragment
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // a document's <title> is its title
  std::string redirect_to;  // non-empty: answered with a redirect (status 302 unless `status` is 3xx) to this URL
  std::optional<WebErrorStatus> failure;  // the request fails with this status instead of answering
  std::chrono::milliseconds delay{0};     // virtual time before the answer (or the failure) comes
  // Non-empty: the document is behind HTTP Basic authentication. A request without exactly this Authorization value
  // ("Basic " and the base64 of "user:password") is answered 401 with a challenge of `realm` and `refused_body`.
  std::string authorization = {};
  std::string realm = {};
  std::string refused_body = {};
  // The certificate a route failing with a certificate status presents, in PEM form; none when empty.
  std::string certificate_pem = {};
  // False: a failed request commits nothing, not even an error page (as Debian's browser ends a navigation whose
  // certificate was refused), so the view keeps the document it had.
  bool commits_error_page = true;

  static Route page(std::string url, std::string body, int status = 200) {
    Route route;
    route.url = std::move(url);
    route.body = std::move(body);
    route.status = status;
    return route;
  }
  static Route redirect(std::string url, std::string to) {
    Route route;
    route.url = std::move(url);
    route.status = 302;
    route.redirect_to = std::move(to);
    return route;
  }
  static Route failing(std::string url, WebErrorStatus status) {
    Route route;
    route.url = std::move(url);
    route.failure = status;
    return route;
  }
  // Fails as the browser reports a network error by name ("net::ERR_CONNECTION_REFUSED").
  static Route failing_with(std::string url, std::string_view net_error) {
    return failing(std::move(url), web_error_status_of(net_error));
  }
  static Route basic_auth(std::string url, std::string realm, std::string authorization, std::string body,
                          std::string refused_body) {
    Route route = page(std::move(url), std::move(body));
    route.realm = std::move(realm);
    route.authorization = std::move(authorization);
    route.refused_body = std::move(refused_body);
    return route;
  }
  Route delayed(std::chrono::milliseconds by) && {
    delay = by;
    return std::move(*this);
  }
};

class FakeWeb {
 public:
  // Replaces a route of the same URL.
  void add(Route route);
  void remove(std::string_view url);
  const Route* find(std::string_view url) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

// What ExecuteScript (and Runtime.evaluate) answer: the JSON text of the first rule that matches, exact rules before
// patterns, each in the order added; "null" (an undefined result or an exception) when none does.
class FakePage {
 public:
  FakePage();
  ~FakePage();
  FakePage(const FakePage&) = delete;
  FakePage& operator=(const FakePage&) = delete;

  // `document` limits the rule to documents whose URL is exactly this (empty: every document).
  void answer(std::string expression, std::string json, std::string document = {});
  // The exact rules for `expression` go: a page whose answer changes is given its new one after this.
  void forget(std::string_view expression);
  // An RE2 pattern matched against the whole expression; false (nothing added) when the pattern does not compile.
  bool answer_pattern(std::string_view pattern, std::string json, std::string document = {});
  std::string evaluate(std::string_view expression, std::string_view document) const;

 private:
  struct Rule {
    std::string expression;
    std::shared_ptr<const re2::RE2> pattern;
    std::string json;
    std::string document;
  };
  std::vector<Rule> exact_;
  std::vector<Rule> patterns_;
};

// The protocol session a call went over.
enum class CdpSession : std::uint8_t { caller, layer, browser };

struct CdpCall {
  std::uint64_t view = 0;  // the fake's number of the view
  CdpSession session = CdpSession::caller;
  std::string method;
  std::string params_json;  // as the caller wrote it
  nlohmann::json params;
};

struct CdpError {
  int code = -32601;
  std::string message;
};

using CdpHandler = std::function<std::expected<nlohmann::json, CdpError>(const CdpCall&)>;

class FakeCdp {
 public:
  // The handler answers every later call of `method`; replaces an earlier one.
  void on(std::string method, CdpHandler handler);
  const CdpHandler* handler(std::string_view method) const;

  void record(CdpCall call) { calls_.push_back(std::move(call)); }
  const std::vector<CdpCall>& calls() const { return calls_; }

 private:
  std::map<std::string, CdpHandler, std::less<>> handlers_;
  std::vector<CdpCall> calls_;
};

}  // namespace nomvel::platform::webview2::fake
