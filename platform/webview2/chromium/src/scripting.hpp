#pragma once
// A view's scripts: ExecuteScript, the scripts every new document runs first (in the top document and in every
// frame the browser puts in a process of its own), the page's messages to the host, the layer's own script world,
// the settings that change what a document may run or what it is told about the browser, and the caller's protocol
// session. The view's target reaches it still paused, so all of it holds from the first document on.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/chromium/layer_world.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// The value of a Runtime.evaluate answer as ExecuteScript gives it: the result's JSON as JSON.stringify writes it,
// "null" for undefined, for what JSON cannot hold and for a thrown exception.
std::string script_result_json(std::string_view answer);

// The page half of the message bridge: defines window.chrome.webview.postMessage in the main world, calling the
// binding `binding` (which it takes off the global object first) with "s" and a string, or "j" and the JSON of
// anything else. Without the binding (a frame of another process) postMessage does nothing.
std::string bridge_shim(std::string_view binding);

class CallerSession;
class Navigation;
class ScriptDialogs;
class ScriptSettings;

class ViewScripts final : public LayerWorld, public std::enable_shared_from_this<ViewScripts> {
 public:
  // Sends the setup on the view's layer session `session` and takes that session's events until the view's own
  // handler forwards them (on_event). Call before the target is resumed.
  static std::shared_ptr<ViewScripts> attach(UiLoop& loop, cdp::Connection& connection, std::string target_id,
                                             std::string session);
  ViewScripts(UiLoop& loop, cdp::Connection& connection, std::string target_id, std::string session);
  ~ViewScripts() override;
  ViewScripts(const ViewScripts&) = delete;
  ViewScripts& operator=(const ViewScripts&) = delete;

  // The caller's session to the same target (a second attach).
  void caller_attached(std::string caller_session);
  // An event of the layer session.
  void on_event(std::string_view method, std::string_view params);
  // The web view the events name as their sender; null when it is gone.
  void set_view(WebView* view);
  // After Controller::Close: calls answer HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nothing more is raised.
  void close();
  bool closed() const { return closed_; }
  // The page's renderer ended: the answers it owed fail (E_FAIL), and so does every call that needs a renderer,
  // until a new top document commits. Without this they would wait for a renderer that never comes.
  void renderer_gone();

  // The web view's members.
  Hr ExecuteScript(std::string script, ExecuteScriptCompleted completed);
  Hr AddScriptToExecuteOnDocumentCreated(std::string script, AddScriptCompleted completed);
  Hr RemoveScriptToExecuteOnDocumentCreated(std::string id);
  Result<EventToken> add_WebMessageReceived(EventHandler<WebView, WebMessageReceivedEventArgs> handler);
  Hr remove_WebMessageReceived(EventToken token);
  Result<std::shared_ptr<Settings>> get_Settings();
  DevToolsSession& devtools();

  // LayerWorld.
  Hr add_script(std::string source, AddScriptCompleted completed) override;
  Hr evaluate(std::string expression, ExecuteScriptCompleted completed) override;
  // The newest context of the layer's world in a frame of the page's own process; none when there is none.
  std::optional<std::int64_t> layer_world_of(std::string_view frame_id) const;
  const std::string& binding_name() const override { return layer_binding_; }
  void on_binding_called(std::function<void(std::string_view payload)> handler) override;

  // What the settings change.
  void set_script_enabled(bool enabled);
  void set_web_message_enabled(bool enabled);
  void set_user_agent(std::string agent);
  const std::string& default_user_agent() const { return default_user_agent_; }
  // The view's navigations, whose error pages a setting switches.
  void set_navigation(std::weak_ptr<Navigation> navigation) { navigation_ = std::move(navigation); }
  std::shared_ptr<Navigation> navigation() const { return navigation_.lock(); }
  void set_dialogs(std::weak_ptr<ScriptDialogs> dialogs) { dialogs_ = std::move(dialogs); }
  std::shared_ptr<ScriptDialogs> dialogs() const { return dialogs_.lock(); }
  // How many events of the sessions of the page's frames in processes of their own said those frames may have
  // changed (changes_traced_frames): the page's own session never hears of them.
  std::uint64_t child_frame_changes() const { return child_frame_changes_; }

 private:
  // A script every new document runs, in the order added.
  struct DocumentScript {
    std::string source;
    std::string world;  // empty: the page's own world
    std::string id;     // the top document's identifier, once known; the id the caller removes it by
    std::uint64_t key = 0;
  };
  // A target the view's page runs something in: a frame in a process of its own, or a worker.
  struct Child {
    std::string type;
    std::map<std::uint64_t, std::string> script_ids;  // by DocumentScript::key
  };
  struct ContextInfo {
    std::string frame_id;
    std::string name;
    bool is_default = false;
    std::string unique_id;  // the browser's name for it, never used again, in any process
  };
  struct PendingScript {
    bool done = false;
    Hr hr = S_OK;
    std::string json;
    ExecuteScriptCompleted completed;
  };

  void on_session_event(const std::string& session, std::string_view method, std::string_view params);
  void child_attached(std::string_view params);
  void binding_called(std::string_view params);
  void setup_child(const std::string& session, const std::string& type);
  void install_script(const std::string& session, const DocumentScript& script, bool top);
  void install_bridge();
  void remove_bridge();
  void send_user_agent(const std::string& session, const std::string& type);
  Hr run_script(std::string params, ExecuteScriptCompleted completed);
  void deliver_scripts();
  // Every script answer still owed fails with `hr`.
  void fail_owed_scripts(Hr hr);
  Hr add_document_script(std::string source, std::string world, AddScriptCompleted completed);

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string target_id_;
  std::string session_;
  WebView* view_ = nullptr;
  bool closed_ = false;
  bool renderer_gone_ = false;  // from the renderer's end until a new top document commits

  std::string bridge_binding_;
  std::string layer_binding_;
  std::optional<std::uint64_t> bridge_key_;  // the shim's entry in scripts_, while messages are enabled
  std::vector<DocumentScript> scripts_;
  std::uint64_t next_key_ = 1;
  std::map<std::string, Child, std::less<>> children_;  // by session
  std::uint64_t child_frame_changes_ = 0;
  std::map<std::int64_t, ContextInfo> contexts_;
  // The main world of the top document committed last, once the browser told of it: the document a script is made
  // for. Empty from a commit until then (a script then goes to whatever the top document is).
  std::string top_context_;
  std::string top_url_ = "about:blank";

  std::map<std::uint64_t, PendingScript> pending_scripts_;  // by call number, answered in call order
  std::uint64_t next_script_ = 0;
  std::uint64_t next_delivery_ = 0;

  HandlerList<WebView, WebMessageReceivedEventArgs> web_message_;
  std::function<void(std::string_view)> layer_handler_;

  std::string default_user_agent_;
  std::optional<std::string> user_agent_;
  bool script_enabled_ = true;

  std::unique_ptr<CallerSession> caller_;
  std::shared_ptr<ScriptSettings> settings_;
  std::weak_ptr<Navigation> navigation_;
  std::weak_ptr<ScriptDialogs> dialogs_;
};

}  // namespace nomvel::platform::webview2::chromium
