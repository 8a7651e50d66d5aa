#include "devtools.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/platform/webview2/renderer_calls.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// Lives only while its event is raised: it keeps no copy of the parameters (a binding's call can carry a password
// a form sent), and each handler takes its own.
class ProtocolEventArgs final : public DevToolsProtocolEventReceivedEventArgs {
 public:
  explicit ProtocolEventArgs(std::string_view params) : params_(params) {}
  Result<std::string> get_ParameterObjectAsJson() override { return std::string(params_); }

 private:
  std::string_view params_;
};

// The answer of a call as the caller is given it.
cdp::Completion answer_to(CallDevToolsProtocolMethodCompleted completed) {
  return [completed = std::move(completed)](cdp::Reply reply) mutable {
    if (reply.ok) return completed(S_OK, std::move(reply.result));
    const Json error{{"code", reply.error_code}, {"message", reply.error_message}};
    completed(E_FAIL, error.dump());
  };
}

// Whether the text is one JSON object, read without building it; what the reader keeps on the way is wiped.
bool one_object(std::string_view text) {
  json::Reader reader(text, json::ReadOptions{json::Rules::WorkConventions, true, wiping_memory()});
  reader.skip_whitespace();
  return reader.peek() == '{' && reader.skip_value() && reader.finish();
}

}  // namespace

class CallerSession::Receiver final : public DevToolsProtocolEventReceiver {
 public:
  Result<EventToken> add_DevToolsProtocolEventReceived(
      EventHandler<WebView, DevToolsProtocolEventReceivedEventArgs> handler) override {
    return handlers.add(std::move(handler));
  }
  Hr remove_DevToolsProtocolEventReceived(EventToken token) override { return handlers.remove(token); }

  HandlerList<WebView, DevToolsProtocolEventReceivedEventArgs> handlers;
};

CallerSession::CallerSession(UiLoop& loop, cdp::Connection& connection, std::string target_id)
    : loop_(loop), connection_(connection), target_id_(std::move(target_id)) {}

CallerSession::~CallerSession() {
  if (!session_.empty() && !closed_) connection_.unsubscribe(session_);
}

void CallerSession::attached(std::string session) {
  session_ = std::move(session);
  if (session_.empty()) return;
  filter_events();
  std::weak_ptr<bool> alive = alive_;
  connection_.subscribe(session_, [this, alive](std::string_view method, std::string_view params) {
    if (alive.lock()) on_event(method, params);
  });
}

void CallerSession::filter_events() {
  // Only the events the engine asked for a receiver of are read: whatever it switched on besides (the runtime's
  // console messages, with Runtime.enable) is dropped as the pipe is read.
  cdp::EventFilter filter{cdp::EventFilter::Kind::only, {}};
  for (const auto& [name, receiver] : receivers_) filter.methods.insert(name);
  connection_.filter_events(session_, std::move(filter));
}

void CallerSession::close() {
  if (closed_) return;
  closed_ = true;
  if (!session_.empty()) connection_.unsubscribe(session_);
  receivers_.clear();
}

void CallerSession::renderer_gone() {
  renderer_gone_ = true;
  // Failed in call order; a completion that calls again finds the renderer gone.
  Owed owed = std::move(*owed_);
  owed_->clear();
  for (auto& [number, completed] : owed) {
    if (completed) completed(E_FAIL, std::string(kRendererGoneError));
  }
}

void CallerSession::on_event(std::string_view method, std::string_view params) {
  const auto found = receivers_.find(method);
  if (closed_ || view_ == nullptr || found == receivers_.end()) return;
  // The parameters go to the engine exactly as the browser wrote them.
  ProtocolEventArgs args(params);
  const std::shared_ptr<Receiver> receiver = found->second;
  receiver->handlers.raise(*view_, args);
}

Hr CallerSession::CallDevToolsProtocolMethod(std::string method, std::string params_json,
                                             CallDevToolsProtocolMethodCompleted completed) {
  if (closed_ || session_.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (!completed) return E_POINTER;
  Json params = Json::parse(params_json, nullptr, false);
  if (method.empty() || !params.is_object()) return E_INVALIDARG;
  std::string session = session_;
  // A page session cannot name its own window: the browser's session answers, for this view's target.
  if (method == "Browser.getWindowForTarget") {
    if (!params.contains("targetId")) params["targetId"] = target_id_;
    params_json = params.dump();
    session.clear();
  }
  const bool document_answers = !session.empty() && answered_by_the_document(method);
  if (document_answers && renderer_gone_) {
    (void)loop_.post(
        [completed = std::move(completed)]() mutable { completed(E_FAIL, std::string(kRendererGoneError)); });
    return S_OK;
  }
  const auto answer = [](CallDevToolsProtocolMethodCompleted& completed, cdp::Reply reply) {
    if (reply.ok) return completed(S_OK, std::move(reply.result));
    const Json error{{"code", reply.error_code}, {"message", reply.error_message}};
    completed(E_FAIL, error.dump());
  };
  if (!document_answers) {
    connection_.send(session, method, params_json,
                     [answer, completed = std::move(completed)](cdp::Reply reply) mutable {
                       answer(completed, std::move(reply));
                     });
    return S_OK;
  }
  // Answered even after the view is gone: every call completes once, by its reply or by the renderer's end.
  const std::uint64_t number = next_call_++;
  (*owed_)[number] = std::move(completed);
  connection_.send(session, method, params_json,
                   [answer, keep = owed_, number](cdp::Reply reply) mutable {
                     const auto found = keep->find(number);
                     if (found == keep->end()) return;  // failed when the renderer ended
                     CallDevToolsProtocolMethodCompleted completed = std::move(found->second);
                     keep->erase(found);
                     answer(completed, std::move(reply));
                   });
  return S_OK;
}

Hr CallerSession::CallDevToolsProtocolMethodWithSecret(std::string method, std::string_view params_json,
                                                       CallDevToolsProtocolMethodCompleted completed) {
  if (closed_ || session_.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (!completed) return E_POINTER;
  // The browser's session is never the one a secret goes to, so no call is redirected there.
  if (method.empty() || method == "Browser.getWindowForTarget" || !one_object(params_json)) return E_INVALIDARG;
  connection_.send_secret(session_, method, params_json, answer_to(std::move(completed)));
  return S_OK;
}

Result<std::shared_ptr<DevToolsProtocolEventReceiver>> CallerSession::GetDevToolsProtocolEventReceiver(
    std::string event_name) {
  if (closed_) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  if (event_name.empty()) return std::unexpected(E_INVALIDARG);
  auto& slot = receivers_[event_name];
  if (!slot) {
    slot = std::make_shared<Receiver>();
    if (!session_.empty()) filter_events();
  }
  return std::static_pointer_cast<DevToolsProtocolEventReceiver>(slot);
}

}  // namespace nomvel::platform::webview2::chromium
