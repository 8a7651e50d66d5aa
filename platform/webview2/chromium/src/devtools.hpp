#pragma once
// A view's caller session: a second attach to the view's target that carries CallDevToolsProtocolMethod and the
// event receivers, so that what the engine switches on or off there (Runtime.enable, Runtime.disable) never touches
// the layer's own session, its bindings or its tracking of documents.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/secret_devtools.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class CallerSession final : public DevToolsSession, public SecretDevToolsSession {
 public:
  CallerSession(UiLoop& loop, cdp::Connection& connection, std::string target_id);
  ~CallerSession() override;
  CallerSession(const CallerSession&) = delete;
  CallerSession& operator=(const CallerSession&) = delete;

  void attached(std::string session);
  void set_view(WebView* view) { view_ = view; }
  void close();
  // The page's renderer ended: the calls its document owed fail, and so does every call a document answers, until
  // a new one commits.
  void renderer_gone();
  void document_committed() { renderer_gone_ = false; }

  Hr CallDevToolsProtocolMethod(std::string method, std::string params_json,
                                CallDevToolsProtocolMethodCompleted completed) override;
  Hr CallDevToolsProtocolMethodWithSecret(std::string method, std::string_view params_json,
                                          CallDevToolsProtocolMethodCompleted completed) override;
  Result<std::shared_ptr<DevToolsProtocolEventReceiver>> GetDevToolsProtocolEventReceiver(
      std::string event_name) override;

  class Receiver;

 private:
  void on_event(std::string_view method, std::string_view params);
  // Tells the connection which of the session's events the receivers read.
  void filter_events();

  using Owed = std::map<std::uint64_t, CallDevToolsProtocolMethodCompleted>;

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string target_id_;
  std::string session_;
  WebView* view_ = nullptr;
  bool closed_ = false;
  bool renderer_gone_ = false;
  // The calls on the page's session still to be answered, by call number. Shared with their replies, which may
  // come after the session is gone.
  std::shared_ptr<Owed> owed_ = std::make_shared<Owed>();
  std::uint64_t next_call_ = 0;
  std::map<std::string, std::shared_ptr<Receiver>, std::less<>> receivers_;
  // Lets an event that arrives after the session is gone find that out.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nomvel::platform::webview2::chromium
