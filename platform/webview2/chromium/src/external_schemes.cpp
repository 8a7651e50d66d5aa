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
  if (!event.is_object()) return;
  const std::string url = event.value("url", "");
  if (browser_scheme(url)) return;
  // The page stays where it is; the browser's own handing-on is neutralised outside the layer.
  connection_.send(session_, "Page.stopLoading", "{}", [](cdp::Reply) {});
  const std::string frame = event.value("frameId", "");
  const auto world = world_ ? world_(frame) : std::nullopt;
  if (!world || asking_ >= kLaunchQuestionLimit) return;
  ++asking_;
  std::weak_ptr<ExternalSchemes> weak = weak_from_this();
  connection_.send(
      session_, "Runtime.evaluate",
      nlohmann::json{{"expression", kLaunchQuestion}, {"contextId", *world}, {"returnByValue", true}}.dump(),
      [weak, url](cdp::Reply reply) {
        auto self = weak.lock();
        if (!self) return;
        --self->asking_;
        self->raise(url, reply.ok ? reply.result : std::string());
      });
}

std::string_view ExternalSchemes::world_script() {
  // Capture listeners on the window see every trusted input of the frame first; the page may stop one from
  // reaching them, which only withholds a credit.
  return R"script((() => {
  let credit = 0;
  const give = event => { if (event.isTrusted) credit = performance.now(); };
  for (const type of ['keydown', 'mousedown', 'pointerdown', 'pointerup', 'touchend']) addEventListener(type, give, true);
  globalThis.nomvelTakeLaunchCredit = () => {
    const given = credit;
    credit = 0;
    return given !== 0 && performance.now() - given < 5000;
  };
})();)script";
}

void ExternalSchemes::raise(const std::string& url, std::string_view answer) {
  if (closed_ || answer.empty()) return;
  const nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
  if (!reply.is_object() || reply.contains("exceptionDetails")) return;
  const nlohmann::json value = reply.value("result", nlohmann::json::object()).value("value", nlohmann::json());
  if (!value.is_array() || value.size() != 2 || !value[0].is_boolean() || !value[1].is_string()) return;
  const auto args = std::make_shared<LaunchingArgs>(url, value[1].get<std::string>(), value[0].get<bool>());
  if (sender_ != nullptr) launching.raise(*sender_, *args);
  args->point().handlers_done();
}

}  // namespace nomvel::platform::webview2::chromium
