#include "external_schemes.hpp"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "decisions.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

class LaunchingArgs final : public LaunchingExternalUriSchemeEventArgs {
 public:
  LaunchingArgs(std::string uri, std::string origin, bool user_initiated)
      : uri_(std::move(uri)), origin_(std::move(origin)), user_initiated_(user_initiated), point_([](bool) {}) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<std::string> get_InitiatingOrigin() override { return origin_; }
  Result<bool> get_IsUserInitiated() override { return user_initiated_; }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  // A handler may decide later, as it would for a launch the runtime holds; the frame is stopped at once either way
  // and nothing is launched whatever it decides, so completing only ends the deferral (once).
  Result<std::shared_ptr<Deferral>> GetDeferral() override { return point_.deferral(shared_from_this()); }
  DecisionPoint& point() { return point_; }

 private:
  std::string uri_;
  std::string origin_;
  bool user_initiated_;
  bool cancel_ = true;  // nothing is launched unless a handler asks
  DecisionPoint point_;
};

std::string lowered_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

}  // namespace

bool browser_scheme(std::string_view url) {
  static constexpr std::array<std::string_view, 9> kShown = {"http", "https", "about", "data", "blob",
                                                              "javascript", "file", "ws", "wss"};
  const std::string scheme = lowered_scheme(url);
  if (scheme.empty()) return true;  // a relative or malformed address: the browser's to resolve
  for (const std::string_view shown : kShown) {
    if (scheme == shown) return true;
  }
  return false;
}

std::string origin_of(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", authority + 3);
  return std::string(url.substr(0, end));
}

void ExternalSchemes::on_event(std::string_view method, std::string_view params) {
  if (closed_ || method != "Page.frameRequestedNavigation") return;
  const nlohmann::json event = nlohmann::json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  const std::string url = event.value("url", "");
  if (browser_scheme(url)) return;
  const std::string reason = event.value("reason", "");
  const bool user_initiated =
      reason == "anchorClick" || reason == "formSubmissionGet" || reason == "formSubmissionPost";
  const auto args =
      std::make_shared<LaunchingArgs>(url, origin_of(source_ ? source_() : std::string()), user_initiated);
  if (sender_ != nullptr) launching.raise(*sender_, *args);
  args->point().handlers_done();
  if (closed_) return;
  // The page stays where it is; the browser's own handing-on is neutralised outside the layer.
  connection_.send(session_, "Page.stopLoading", "{}", [](cdp::Reply) {});
}

}  // namespace nomvel::platform::webview2::chromium
