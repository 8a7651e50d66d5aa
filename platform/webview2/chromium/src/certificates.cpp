/*
 * Decides what happens when a page's server certificate fails the browser's check, in one of two
 * modes. While the browser accepts the override asked for in start, each Security.certificateError
 * is raised to the handlers and answer sends back their choice, keeping the cancelled addresses
 * for take_cancelled. Once the browser refuses the override, note_without_override pairs a failed
 * document request with the error page that follows it, and warning_shown puts the layer's own
 * page in its place. In that second mode handlers are still told, but their action has no effect.
 */
#include "certificates.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "decisions.hpp"
#include "server_certificate.hpp"
#include "nomvel/platform/webview2/net_errors.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// How long the server may take to show its certificate to the layer's own handshake.
constexpr std::chrono::milliseconds kCertificateReadLimit{2000};

// The callback gets action_ as it stands when the decision falls, so a handler may still change it
// while it holds a deferral.
class CertificateErrorArgs final : public ServerCertificateErrorDetectedEventArgs {
 public:
  CertificateErrorArgs(std::string uri, WebErrorStatus status, std::function<void(bool, ServerCertificateErrorAction)> decided)
      : uri_(std::move(uri)), status_(status), point_([this, decided = std::move(decided)](bool refused) {
          decided(refused, action_);
        }) {}
  Result<WebErrorStatus> get_ErrorStatus() override { return status_; }
  Result<std::string> get_RequestUri() override { return uri_; }
  // Asked of the server once, when a handler first wants it.
  Result<std::string> get_ServerCertificatePem() override {
    // A failed read is kept too, as an empty text: later calls return E_FAIL at once instead of
    // waiting for another handshake.
    if (!certificate_) certificate_ = read_server_certificate_pem(uri_, kCertificateReadLimit).value_or("");
    if (certificate_->empty()) return std::unexpected(E_FAIL);
    return *certificate_;
  }
  Result<ServerCertificateErrorAction> get_Action() override { return action_; }
  Hr put_Action(ServerCertificateErrorAction action) override {
    // An enum can carry any number cast to it, so values outside these three are refused and the
    // action set before stays.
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
  std::optional<std::string> certificate_;
  ServerCertificateErrorAction action_ = ServerCertificateErrorAction::DEFAULT;
  // Last member, hence destroyed first, as its callback reads action_ through `this`.
  DecisionPoint point_;
};

}  // namespace

// Folds every status that is not one of the four certificate ones into CERTIFICATE_IS_INVALID, so
// an unknown error text still reaches handlers as a certificate problem.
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

// DEFAULT counts as a cancel: a load continues only when a handler explicitly chose ALWAYS_ALLOW.
std::string_view certificate_action_of(ServerCertificateErrorAction action) {
  return action == ServerCertificateErrorAction::ALWAYS_ALLOW ? "continue" : "cancel";
}

std::string certificate_error_page(std::string_view url) {
  std::string shown;
  // The address goes into HTML text, so characters with a meaning there are escaped; otherwise
  // part of an address could turn into elements of the page.
  for (const char c : url) {
    switch (c) {
      case '<': shown += "&lt;"; break;
      case '>': shown += "&gt;"; break;
      case '&': shown += "&amp;"; break;
      case '"': shown += "&quot;"; break;
      default: shown += c;
    }
  }
  return "<!DOCTYPE html><meta charset=\"utf-8\"><title>Certificate error</title>"
         "<p>The certificate of <b>" + shown + "</b> is not trusted, so the page was not loaded.</p>";
}

// The object must already be owned by a shared_ptr: without one weak_from_this is empty, and the
// browser's refusal of the override would go unnoticed here.
void Certificates::start() {
  connection_.send(session_, "Security.enable", "", [](cdp::Reply) {});
  connection_.send(session_, "Security.setOverrideCertificateErrors", R"({"override":true})",
                   [weak = weak_from_this()](cdp::Reply reply) {
                     auto self = weak.lock();
                     if (!self || reply.ok || self->closed_) return;
                     self->overriding_ = false;
                     std::fprintf(stderr, "certificates: the browser keeps its own certificate decisions (%s); its "
                                  "warning pages are replaced\n", reply.error_message.c_str());
                   });
}

void Certificates::on_event(std::string_view method, std::string_view params) {
  if (closed_) return;
  // Without the override there is no event to answer, so the failure is pieced together from
  // network and frame events instead.
  if (!overriding_) {
    if (method == "Page.interstitialShown") return warning_shown();
    if (method != "Network.loadingFailed" && method != "Page.frameNavigated") return;
    const Json event = Json::parse(params, nullptr, false);
    if (event.is_object()) note_without_override(method, event);
    return;
  }
  if (method != "Security.certificateError") return;
  const Json event = Json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  // The browser's handle for this one error; answer must send it back unchanged.
  const std::int64_t event_id = event.value("eventId", std::int64_t{0});
  const std::string url = event.value("requestURL", "");
  const WebErrorStatus status = certificate_status_of(event.value("errorType", ""));
  if (closed_ || sender_ == nullptr || detected.empty()) {
    // With nobody to ask the load is cancelled, and the cancel is recorded just like one a handler
    // chose.
    return answer(event_id, ServerCertificateErrorAction::CANCEL, url, status);
  }
  std::weak_ptr<Certificates> weak = weak_from_this();
  // The callback owns copies of the id, address and status, since a deferral may complete long
  // after this event's text has gone. It holds the object itself only weakly, and a closed view
  // sends no answer.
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
    // Entries run from oldest to newest. Removing the same address first keeps one entry for each
    // and moves it to the end: a, b with a cancelled again becomes b, a. It also comes before the
    // size check, so repeating a known address never pushes out another one.
    std::erase_if(cancelled_, [&](const auto& cancelled) { return cancelled.first == url; });
    if (cancelled_.size() == kCancelsKept) cancelled_.erase(cancelled_.begin());
    cancelled_.emplace_back(url, status);
  }
  connection_.send(session_, "Security.handleCertificateError",
                   Json{{"eventId", event_id}, {"action", certificate_action_of(action)}}.dump(), [](cdp::Reply) {});
}

void Certificates::note_without_override(std::string_view method, const Json& event) {
  if (method == "Network.loadingFailed") {
    // The document request's failure comes first (its request id is its loader's); its warning page commits next.
    const std::string error = event.value("errorText", "");
    // Failures of images, scripts and the like commit no error page, so only document requests are
    // noted.
    if (event.value("type", "") == "Document" && error.starts_with("net::ERR_CERT_")) {
      // Kept until a frame commits: a failure with request id L1 belongs to the commit whose
      // loaderId is L1.
      failed_loader_ = event.value("requestId", "");
      failed_error_ = error;
    }
    return;
  }
  const Json frame = event.value("frame", Json::object());
  // Only the page's main frame counts: a frame with a parent, or with another id, is skipped.
  if (frame.contains("parentId") || frame.value("id", "") != frame_id_) return;
  const std::string unreachable = frame.value("unreachableUrl", "");
  // An error page carries the address that failed in unreachableUrl, while its own url is the
  // browser's internal one. An ordinary commit has no unreachableUrl and gives its url.
  failed_url_ = unreachable.empty() ? frame.value("url", "") : unreachable;
  // The warning page is the error page that a certificate failure commits.
  if (!unreachable.empty() && !failed_loader_.empty() && frame.value("loaderId", "") == failed_loader_) warning_shown();
}

void Certificates::warning_shown() {
  // Older browsers announce the warning page as well: one replacement, and one event, per failure.
  if (failed_loader_.empty()) return;
  // Cleared before the handlers run, so a second announcement of the same failure finds nothing
  // left to do.
  failed_loader_.clear();
  const std::string url = failed_url_;
  const WebErrorStatus status = certificate_status_of(std::exchange(failed_error_, {}));
  // Replaced first, whatever a handler answers: the browser's page offers a way through.
  const bool shown = !error_page_shown_ || error_page_shown_();
  // When error_page_shown_ is set and answers false, the browser's page is replaced by an empty
  // document instead of the layer's text; when it is not set, the layer's text is shown.
  connection_.send(session_, "Page.setDocumentContent",
                   Json{{"frameId", frame_id_}, {"html", shown ? certificate_error_page(url) : ""}}.dump(),
                   [](cdp::Reply) {});
  if (sender_ == nullptr || detected.empty()) return;
  // The load has already failed, so the decision callback does nothing; the arguments still let a
  // handler read the status, the address and the certificate.
  auto args = std::make_shared<CertificateErrorArgs>(url, status, [](bool, ServerCertificateErrorAction) {});
  detected.raise(*sender_, *args);
  args->point().handlers_done();
}

// Looks for exactly this address and uses the entry up, so one cancel accounts for at most one
// failed load, and a later failure of the same address is not mistaken for it.
std::optional<WebErrorStatus> Certificates::take_cancelled(std::string_view url) {
  const auto found = std::ranges::find(cancelled_, url, [](const auto& cancelled) { return std::string_view(cancelled.first); });
  if (found == cancelled_.end()) return std::nullopt;
  // Copied out first, because erase invalidates the iterator.
  const WebErrorStatus status = found->second;
  cancelled_.erase(found);
  return status;
}

}  // namespace nomvel::platform::webview2::chromium
