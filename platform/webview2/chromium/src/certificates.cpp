#include "certificates.hpp"

#include <nlohmann/json.hpp>

#include "decisions.hpp"
#include "nomvel/platform/webview2/net_errors.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

class CertificateErrorArgs final : public ServerCertificateErrorDetectedEventArgs {
 public:
  CertificateErrorArgs(std::string uri, WebErrorStatus status, std::function<void(bool, ServerCertificateErrorAction)> decided)
      : uri_(std::move(uri)), status_(status), point_([this, decided = std::move(decided)](bool refused) {
          decided(refused, action_);
        }) {}
  Result<WebErrorStatus> get_ErrorStatus() override { return status_; }
  Result<std::string> get_RequestUri() override { return uri_; }
  Result<ServerCertificateErrorAction> get_Action() override { return action_; }
  Hr put_Action(ServerCertificateErrorAction action) override {
    if (action != ServerCertificateErrorAction::ALWAYS_ALLOW && action != ServerCertificateErrorAction::CANCEL &&
        action != ServerCertificateErrorAction::DEFAULT) {
      return E_INVALIDARG;
    }
    action_ = action;
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override { return point_.deferral(shared_from_this()); }
  DecisionPoint& point() { return point_; }

 private:
  std::string uri_;
  WebErrorStatus status_;
  ServerCertificateErrorAction action_ = ServerCertificateErrorAction::DEFAULT;
  DecisionPoint point_;
};

}  // namespace

WebErrorStatus certificate_status_of(std::string_view error_type) {
  const WebErrorStatus status = web_error_status_of(error_type);
  switch (status) {
    case WebErrorStatus::CERTIFICATE_COMMON_NAME_IS_INCORRECT:
    case WebErrorStatus::CERTIFICATE_EXPIRED:
    case WebErrorStatus::CERTIFICATE_REVOKED:
    case WebErrorStatus::CERTIFICATE_IS_INVALID:
      return status;
    default:
      return WebErrorStatus::CERTIFICATE_IS_INVALID;
  }
}

std::string_view certificate_action_of(ServerCertificateErrorAction action) {
  return action == ServerCertificateErrorAction::ALWAYS_ALLOW ? "continue" : "cancel";
}

void Certificates::start() {
  connection_.send(session_, "Security.enable", "", [](cdp::Reply) {});
  connection_.send(session_, "Security.setOverrideCertificateErrors", R"({"override":true})", [](cdp::Reply) {});
}

void Certificates::on_event(std::string_view method, std::string_view params) {
  if (method != "Security.certificateError") return;
  const Json event = Json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  const std::int64_t event_id = event.value("eventId", std::int64_t{0});
  const std::string url = event.value("requestURL", "");
  const WebErrorStatus status = certificate_status_of(event.value("errorType", ""));
  if (closed_ || sender_ == nullptr || detected.empty()) {
    return answer(event_id, ServerCertificateErrorAction::CANCEL, url, status);
  }
  std::weak_ptr<Certificates> weak = weak_from_this();
  auto args = std::make_shared<CertificateErrorArgs>(
      url, status, [weak, event_id, url, status](bool refused, ServerCertificateErrorAction action) {
        if (auto self = weak.lock(); self && !self->closed_) {
          self->answer(event_id, refused ? ServerCertificateErrorAction::CANCEL : action, url, status);
        }
      });
  detected.raise(*sender_, *args);
  args->point().handlers_done();
}

void Certificates::answer(std::int64_t event_id, ServerCertificateErrorAction action, const std::string& url,
                          WebErrorStatus status) {
  if (action != ServerCertificateErrorAction::ALWAYS_ALLOW) {
    cancelled_url_ = url;
    cancelled_status_ = status;
  }
  connection_.send(session_, "Security.handleCertificateError",
                   Json{{"eventId", event_id}, {"action", certificate_action_of(action)}}.dump(), [](cdp::Reply) {});
}

std::optional<WebErrorStatus> Certificates::take_cancelled(std::string_view url) {
  if (cancelled_url_.empty() || cancelled_url_ != url) return std::nullopt;
  cancelled_url_.clear();
  return cancelled_status_;
}

}  // namespace nomvel::platform::webview2::chromium
