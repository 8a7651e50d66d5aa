/*
 * Keeps the script state of one view in step with the browser over the DevTools protocol. attach
 * sends the setup and subscribes to the session; the events then pass through on_session_event,
 * which maintains the contexts, the top URL and the child sessions that the other methods read.
 * Scripts for new documents sit in scripts_ under a local key, since the browser's identifiers
 * come later and belong to one session. ExecuteScript and evaluate both end in run_script, which
 * numbers each call, and deliver_scripts completes the calls in that order. Settings are stored as
 * well as sent, so that a child attached later gets them too. Callbacks that need the object hold
 * it weakly, so a late reply finds it gone instead of keeping it alive.
 */
#include "scripting.hpp"

#include <sys/random.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "devtools.hpp"
#include "navigation.hpp"
#include "process_frames.hpp"
#include "script_settings.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

const Hr kClosedView = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// A binding's name: a global of the documents it is installed in, so one no page can guess.
std::string unguessable_name(std::string_view prefix) {
  unsigned char bytes[16] = {};
  // getrandom may fill only part of the buffer or return -1 when interrupted, so the loop goes on
  // from what it has until all 16 bytes are drawn.
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(prefix);
  // Two digits a byte, high half first: 0x3f adds "3f". The 16 bytes make 32 digits after the
  // prefix, all of them valid in a JavaScript identifier.
  for (const unsigned char byte : bytes) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 15];
  }
  return name;
}

// What a handler of the message event is given. An empty text_ means the page posted something
// other than a string, which is different from posting an empty string.
class MessageArgs final : public WebMessageReceivedEventArgs {
 public:
  MessageArgs(std::string source, std::optional<std::string> text) : source_(std::move(source)), text_(std::move(text)) {}
  Result<std::string> get_Source() override { return source_; }
  Result<std::string> TryGetWebMessageAsString() override {
    // Only a string message can be read as a string; for anything else the caller gets an error,
    // not the JSON text.
    if (!text_) return std::unexpected(E_INVALIDARG);
    return *text_;
  }

 private:
  std::string source_;
  std::optional<std::string> text_;
};

}  // namespace

std::string script_result_json(std::string_view answer) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // ends as "null" on the next line.
  const Json parsed = Json::parse(answer, nullptr, false);
  if (!parsed.is_object() || parsed.contains("exceptionDetails")) return "null";
  const auto result = parsed.find("result");
  if (result == parsed.end() || !result->is_object()) return "null";
  // The value is written back as JSON, so a string keeps its quotes: {"result":{"value":"hi"}}
  // gives "hi" with the quotes included, and a value of 3 gives 3. For undefined the browser sends
  // no value at all, and the code falls through.
  if (const auto value = result->find("value"); value != result->end()) return value->dump();
  // Numbers JSON cannot write come as text: JSON.stringify writes -0 as 0 and the others (NaN, the infinities) as
  // null; a BigInt makes it throw.
  if (result->value("unserializableValue", "") == "-0") return "0";
  return "null";
}

std::string bridge_shim(std::string_view binding) {
  // Dumped as JSON, the name becomes a quoted and escaped JavaScript string literal that can be
  // used as a property key in the source below.
  const std::string name = Json(std::string(binding)).dump();
  // Runs before the page's own scripts. It keeps the binding in a closure and deletes the global,
  // so the page's scripts do not find it by listing globals, and it takes JSON.stringify before
  // the page can replace it. The frozen object and the property defined without writable or
  // configurable keep the page from swapping postMessage. The first letter of the payload tells
  // binding_called the kind: posting "hi" sends "shi", posting {a:1} sends j{"a":1}.
  return "(() => {"
         "const post = globalThis[" + name + "];"
         "delete globalThis[" + name + "];"
         "const stringify = JSON.stringify;"
         "if (typeof window.chrome !== 'object' || window.chrome === null) window.chrome = {};"
         "Object.defineProperty(window.chrome, 'webview', {enumerable: true, value: Object.freeze({"
         "postMessage(message) {"
         "if (typeof post !== 'function') return;"
         "post(typeof message === 'string' ? 's' + message : 'j' + stringify(message));"
         "}})});"
         "})();";
}

std::shared_ptr<ViewScripts> ViewScripts::attach(UiLoop& loop, cdp::Connection& connection, std::string target_id,
                                                 std::string session) {
  // The object must already be owned by a shared_ptr here: install_bridge calls weak_from_this,
  // which would give an empty pointer inside the constructor.
  auto scripts = std::make_shared<ViewScripts>(loop, connection, std::move(target_id), std::move(session));
  std::weak_ptr<ViewScripts> weak = scripts;
  const std::string& own = scripts->session_;
  // The connection keeps this handler, so a strong pointer in it would keep the view's scripts
  // alive for as long as the subscription lasts.
  connection.subscribe(own, [weak](std::string_view method, std::string_view params) {
    if (auto self = weak.lock()) self->on_event(method, params);
  });
  // Runtime first: a binding added before it is lost at the next navigation.
  connection.send(own, "Runtime.enable", "", [](cdp::Reply) {});
  scripts->install_bridge();
  connection.send(own, "Runtime.addBinding",
                  Json{{"name", scripts->layer_binding_}, {"executionContextName", kLayerWorldName}}.dump(),
                  [](cdp::Reply) {});
  // Frames of other processes and workers arrive paused on this session, to be set up like the page.
  connection.send(own, "Target.setAutoAttach",
                  R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})", [](cdp::Reply) {});
  // The empty session addresses the browser itself, not the page. Until the answer comes,
  // default_user_agent() is an empty string.
  connection.send("", "Browser.getVersion", "", [weak](cdp::Reply reply) {
    auto self = weak.lock();
    if (!self || !reply.ok) return;
    const Json version = Json::parse(reply.result, nullptr, false);
    if (version.is_object()) self->default_user_agent_ = version.value("userAgent", "");
  });
  return scripts;
}

// caller_ is built from the member target_id_, because the parameter of nearly the same name has
// been moved from by then. That works since target_id_ is declared, and so initialised, before
// caller_.
ViewScripts::ViewScripts(UiLoop& loop, cdp::Connection& connection, std::string target_id, std::string session)
    : loop_(loop),
      connection_(connection),
      target_id_(std::move(target_id)),
      session_(std::move(session)),
      bridge_binding_(unguessable_name("__nomvelBridge")),
      layer_binding_(unguessable_name("__nomvelLayer")),
      caller_(std::make_unique<CallerSession>(loop, connection, target_id_)) {}

// Defined here because the header only declares CallerSession, and destroying the unique_ptr to it
// needs the full type.
ViewScripts::~ViewScripts() = default;

void ViewScripts::caller_attached(std::string caller_session) { caller_->attached(std::move(caller_session)); }

void ViewScripts::set_view(WebView* view) {
  view_ = view;
  caller_->set_view(view);
}

// Safe to call twice. closed_ is set before the owed scripts fail, so a completion handler that
// starts another script from inside this call is refused instead of queued.
void ViewScripts::close() {
  if (closed_) return;
  closed_ = true;
  caller_->close();
  connection_.unsubscribe(session_);
  for (const auto& [session, child] : children_) connection_.unsubscribe(session);
  children_.clear();
  fail_owed_scripts(kClosedView);
}

void ViewScripts::renderer_gone() {
  if (closed_) return;
  // Set before the owed answers fail: a completion handler that runs a script again then takes the
  // failing branch of run_script and does not wait for an answer.
  renderer_gone_ = true;
  caller_->renderer_gone();
  fail_owed_scripts(E_FAIL);
}

// Entries already done keep their own result. With calls 3, 4 and 5 pending and only 4 answered, 3
// fails, 4 then gets its answer and 5 fails. Everything is marked first and delivered after, as
// handlers may add or remove entries.
void ViewScripts::fail_owed_scripts(Hr hr) {
  // In call order, with the answers that came before them.
  for (auto& [number, pending] : pending_scripts_) {
    if (!pending.done) {
      pending.done = true;
      pending.hr = hr;
      pending.json.clear();
    }
  }
  deliver_scripts();
}

DevToolsSession& ViewScripts::devtools() { return *caller_; }

Result<std::shared_ptr<Settings>> ViewScripts::get_Settings() {
  if (closed_) return std::unexpected(kClosedView);
  // Made on first use and then shared by later calls. It is passed a weak pointer because
  // settings_ is held here, and a strong one back would make a cycle.
  if (!settings_) settings_ = std::make_shared<ScriptSettings>(weak_from_this());
  return std::static_pointer_cast<Settings>(settings_);
}

// ---------------------------------------------------------------------------------------------------------------
// Events.

void ViewScripts::on_event(std::string_view method, std::string_view params) {
  on_session_event(session_, method, params);
}

void ViewScripts::on_session_event(const std::string& session, std::string_view method, std::string_view params) {
  if (closed_) return;
  // Counted before the event is sorted out, so the attach and detach events handled just below can
  // count too, when changes_traced_frames says so.
  if (session != session_ && changes_traced_frames(method)) ++child_frame_changes_;
  // Accepted from any session, since a frame in its own process reports the frames and workers
  // attached under it on its own session.
  if (method == "Target.attachedToTarget") return child_attached(params);
  if (method == "Target.detachedFromTarget") {
    const Json event = Json::parse(params, nullptr, false);
    if (!event.is_object()) return;
    const std::string child = event.value("sessionId", "");
    // A session that was not recorded, such as a target of a type setup_child only resumes, erases
    // nothing and needs no further cleanup.
    if (children_.erase(child) != 0) {
      connection_.unsubscribe(child);
      if (const auto navigation = navigation_.lock()) navigation->frame_detached(child);
    }
    return;
  }
  // What follows is the top target's own; a frame's document requests are the navigations'.
  if (session != session_) {
    // Only sessions still in children_ are passed on, so an event that trails behind a detach does
    // not reach the navigation.
    if (const auto navigation = navigation_.lock(); navigation && children_.contains(session)) {
      navigation->on_frame_event(session, method, params);
    }
    return;
  }
  if (method == "Runtime.bindingCalled") return binding_called(params);
  if (method == "Runtime.executionContextCreated") {
    const Json event = Json::parse(params, nullptr, false);
    if (!event.is_object()) return;
    const Json context = event.value("context", Json::object());
    const Json aux = context.value("auxData", Json::object());
    if (!context.contains("id") || !context["id"].is_number_integer()) return;
    // Assignment replaces whatever an earlier context left under the same number, so the entry
    // describes the latest holder of that id.
    const ContextInfo& info = contexts_[context["id"].get<std::int64_t>()] =
        ContextInfo{aux.value("frameId", ""), context.value("name", ""), aux.value("isDefault", false),
                    context.value("uniqueId", "")};
    // The page's main frame has the target's id as its frame id. Frames in the same process have
    // default contexts as well, but under other frame ids, and must not become the target of
    // ExecuteScript.
    if (info.frame_id == target_id_ && info.is_default) top_context_ = info.unique_id;
    return;
  }
  if (method == "Runtime.executionContextDestroyed") {
    const Json event = Json::parse(params, nullptr, false);
    if (event.is_object() && event.contains("executionContextId") && event["executionContextId"].is_number_integer()) {
      const auto found = contexts_.find(event["executionContextId"].get<std::int64_t>());
      if (found == contexts_.end()) return;
      // Compared by unique id, so that the end of an older context does not clear the one a newer
      // document has already set.
      if (found->second.unique_id == top_context_) top_context_.clear();
      contexts_.erase(found);
    }
    return;
  }
  if (method == "Runtime.executionContextsCleared") {
    contexts_.clear();
    top_context_.clear();
    return;
  }
  if (method == "Page.frameNavigated") {
    const Json event = Json::parse(params, nullptr, false);
    if (!event.is_object()) return;
    const Json frame = event.value("frame", Json::object());
    // Only a frame without a parent is the top one; a navigation inside a subframe leaves the URL,
    // the context and the renderer state alone.
    if (!frame.contains("parentId")) {
      top_url_ = frame.value("url", top_url_);
      top_context_.clear();  // the old document's; the new one's is told of next
      // A new document runs in a renderer that is alive.
      renderer_gone_ = false;
      caller_->document_committed();
    }
    return;
  }
  if (method == "Page.navigatedWithinDocument") {
    const Json event = Json::parse(params, nullptr, false);
    // A fragment change or history.pushState keeps the document and its contexts, so only the URL
    // that messages report as their source moves on.
    if (event.is_object() && event.value("frameId", "") == target_id_) top_url_ = event.value("url", top_url_);
  }
}

void ViewScripts::child_attached(std::string_view params) {
  const Json event = Json::parse(params, nullptr, false);
  if (!event.is_object()) return;
  const std::string session = event.value("sessionId", "");
  const std::string type = event.value("targetInfo", Json::object()).value("type", "");
  // An empty session would address the browser itself, as the version request in attach does, so
  // nothing may be sent with it.
  if (session.empty()) return;
  setup_child(session, type);
}

// The target is paused on arrival. Everything it must have from its first document on is sent
// before the resume at the end, and that order has to stay.
void ViewScripts::setup_child(const std::string& session, const std::string& type) {
  if (type == "iframe") {
    // The entry must exist before the scripts are sent, because install_script's reply handler
    // looks the session up here to store the identifier.
    Child& child = children_[session];
    child.type = type;
    std::weak_ptr<ViewScripts> weak = weak_from_this();
    connection_.subscribe(session, [weak, session](std::string_view method, std::string_view params) {
      if (auto self = weak.lock()) self->on_session_event(session, method, params);
    });
    // The frame's documents run the same scripts as the top one, in the same order, before it goes on (a frame's
    // target runs none of them until its Page domain is on).
    connection_.send(session, "Page.enable", "", [](cdp::Reply) {});
    for (const DocumentScript& script : scripts_) {
      // Scripts with a world name are the layer's and stay with the top target; only those for the
      // page's own world are repeated here.
      if (script.world.empty()) install_script(session, script, false);
    }
    if (user_agent_) send_user_agent(session, type);
    if (!script_enabled_) {
      connection_.send(session, "Emulation.setScriptExecutionDisabled", R"({"value":true})", [](cdp::Reply) {});
    }
    // Auto-attach covers only the targets directly under a session, so each frame turns it on
    // again to have its own nested frames and workers reported.
    connection_.send(session, "Target.setAutoAttach",
                     R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})", [](cdp::Reply) {});
    if (const auto navigation = navigation_.lock()) navigation->frame_attached(session);
  } else if (type == "worker") {
    children_[session].type = type;
    if (user_agent_) send_user_agent(session, type);
  }
  // Sent for every type, including those that get no setup above: a target paused on arrival would
  // otherwise never start.
  connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
}

void ViewScripts::binding_called(std::string_view params) {
  const Json event = Json::parse(params, nullptr, false);
  if (!event.is_object() || !event.contains("executionContextId") ||
      !event["executionContextId"].is_number_integer()) {
    return;
  }
  // Only contexts announced on the page's own session are in contexts_, and their removal follows
  // the browser's destroy and clear events.
  const auto context = contexts_.find(event["executionContextId"].get<std::int64_t>());
  // Only the top document speaks to the host; a frame's call, or one of a context already gone, raises nothing.
  if (context == contexts_.end() || context->second.frame_id != target_id_) return;
  const std::string name = event.value("name", "");
  const Json* payload = event.contains("payload") && event["payload"].is_string() ? &event["payload"] : nullptr;
  if (payload == nullptr) return;
  const std::string& text = payload->get_ref<const std::string&>();
  // bridge_key_ is set only while messages are enabled, so calls still on their way when they are
  // switched off are dropped here. The default context is the page's main world.
  if (name == bridge_binding_ && bridge_key_ && context->second.is_default) {
    if (view_ == nullptr || text.empty()) return;
    std::optional<std::string> message;
    // "shi" becomes the string hi. A payload starting with j leaves message empty, and
    // TryGetWebMessageAsString then answers E_INVALIDARG. The empty payload was turned away above,
    // so front() is valid.
    if (text.front() == 's') message = text.substr(1);
    MessageArgs args(top_url_, std::move(message));
    web_message_.raise(*view_, args);
  } else if (name == layer_binding_ && context->second.name == kLayerWorldName && layer_handler_) {
    // A copy is called, because the handler may itself call on_binding_called and so replace the
    // function that is running.
    const auto handler = layer_handler_;
    handler(text);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Scripts for new documents.

void ViewScripts::install_script(const std::string& session, const DocumentScript& script, bool top) {
  Json params{{"source", script.source}};
  if (!script.world.empty()) params["worldName"] = script.world;
  std::weak_ptr<ViewScripts> weak = weak_from_this();
  // Copied, as the entry in scripts_ may have moved or been erased by the time the reply comes.
  const std::uint64_t key = script.key;
  connection_.send(session, "Page.addScriptToEvaluateOnNewDocument", params.dump(),
                   [weak, session, key, top](cdp::Reply reply) {
                     auto self = weak.lock();
                     if (!self || top || !reply.ok) return;
                     const Json answer = Json::parse(reply.result, nullptr, false);
                     const auto child = self->children_.find(session);
                     if (!answer.is_object() || child == self->children_.end()) return;
                     // Each session hands out its own identifiers, so the frame's is kept under
                     // the shared key for RemoveScriptToExecuteOnDocumentCreated to find.
                     child->second.script_ids[key] = answer.value("identifier", "");
                   });
}

Hr ViewScripts::add_document_script(std::string source, std::string world, AddScriptCompleted completed) {
  if (closed_) return kClosedView;
  if (!completed) return E_POINTER;
  const std::uint64_t key = next_key_++;
  // Added before the browser confirms it, so a frame that attaches in the meantime also gets the
  // script. Its id stays empty until the reply.
  scripts_.push_back(DocumentScript{std::move(source), std::move(world), {}, key});
  const DocumentScript& script = scripts_.back();
  Json params{{"source", script.source}};
  if (!script.world.empty()) params["worldName"] = script.world;
  std::weak_ptr<ViewScripts> weak = weak_from_this();
  connection_.send(session_, "Page.addScriptToEvaluateOnNewDocument", params.dump(),
                   [weak, key, completed = std::move(completed)](cdp::Reply reply) mutable {
                     auto self = weak.lock();
                     if (!self || self->closed_) return completed(kClosedView, {});
                     // Found again by key: the vector may have grown or lost entries since the
                     // request, so no pointer or index into it would hold.
                     const auto found = std::ranges::find(self->scripts_, key, &DocumentScript::key);
                     const Json answer = Json::parse(reply.result, nullptr, false);
                     const std::string id = answer.is_object() ? answer.value("identifier", "") : "";
                     if (!reply.ok || id.empty() || found == self->scripts_.end()) {
                       // A script the browser did not accept is taken out again, so frames
                       // attached later do not receive it.
                       if (found != self->scripts_.end()) self->scripts_.erase(found);
                       return completed(E_FAIL, {});
                     }
                     // Stored before the completion runs, so the handler can already remove the
                     // script by the id it is given.
                     found->id = id;
                     completed(S_OK, id);
                   });
  if (script.world.empty()) {
    for (const auto& [session, child] : children_) {
      if (child.type == "iframe") install_script(session, script, false);
    }
  }
  return S_OK;
}

Hr ViewScripts::AddScriptToExecuteOnDocumentCreated(std::string script, AddScriptCompleted completed) {
  return add_document_script(std::move(script), {}, std::move(completed));
}

Hr ViewScripts::add_script(std::string source, AddScriptCompleted completed) {
  return add_document_script(std::move(source), std::string(kLayerWorldName), std::move(completed));
}

// The id is taken by value, which matters to remove_bridge: it passes the id of the very entry
// erased here, and the text is still needed for the request afterwards.
Hr ViewScripts::RemoveScriptToExecuteOnDocumentCreated(std::string id) {
  if (closed_) return kClosedView;
  const auto found = std::ranges::find(scripts_, id, &DocumentScript::id);
  // An empty id has to be refused by itself, as it would match any entry whose identifier has not
  // arrived yet. Unknown ids count as success.
  if (id.empty() || found == scripts_.end()) return S_OK;
  const std::uint64_t key = found->key;
  scripts_.erase(found);
  connection_.send(session_, "Page.removeScriptToEvaluateOnNewDocument", Json{{"identifier", id}}.dump(),
                   [](cdp::Reply) {});
  for (auto& [session, child] : children_) {
    const auto child_id = child.script_ids.find(key);
    if (child_id == child.script_ids.end()) continue;
    connection_.send(session, "Page.removeScriptToEvaluateOnNewDocument",
                     Json{{"identifier", child_id->second}}.dump(), [](cdp::Reply) {});
    child.script_ids.erase(child_id);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------------------
// Messages.

void ViewScripts::install_bridge() {
  // Makes a repeated enable harmless; a second shim would find the binding already taken off the
  // global object.
  if (bridge_key_) return;
  connection_.send(session_, "Runtime.addBinding", Json{{"name", bridge_binding_}}.dump(), [](cdp::Reply) {});
  const std::uint64_t key = next_key_++;
  bridge_key_ = key;
  // The shim is an ordinary entry of scripts_, so setup_child gives it to frames attached later
  // along with the other scripts.
  scripts_.push_back(DocumentScript{bridge_shim(bridge_binding_), {}, {}, key});
  std::weak_ptr<ViewScripts> weak = weak_from_this();
  connection_.send(session_, "Page.addScriptToEvaluateOnNewDocument",
                   Json{{"source", scripts_.back().source}}.dump(), [weak, key](cdp::Reply reply) {
                     auto self = weak.lock();
                     if (!self || !reply.ok) return;
                     const Json answer = Json::parse(reply.result, nullptr, false);
                     const std::string id = answer.is_object() ? answer.value("identifier", "") : "";
                     const auto found = std::ranges::find(self->scripts_, key, &DocumentScript::key);
                     if (found != self->scripts_.end()) {
                       found->id = id;
                     } else if (!id.empty()) {
                       // Messages were switched off before the browser told the shim's identifier.
                       self->connection_.send(self->session_, "Page.removeScriptToEvaluateOnNewDocument",
                                              Json{{"identifier", id}}.dump(), [](cdp::Reply) {});
                     }
                   });
  for (const auto& [session, child] : children_) {
    if (child.type == "iframe") install_script(session, scripts_.back(), false);
  }
}

void ViewScripts::remove_bridge() {
  if (!bridge_key_) return;
  const std::uint64_t key = *bridge_key_;
  // Cleared first: from here on binding_called ignores the bridge, whatever the browser still
  // delivers, and a later enable installs a new shim under a new key.
  bridge_key_.reset();
  // Without the binding the next document has no global to call, and nothing this one still calls arrives.
  connection_.send(session_, "Runtime.removeBinding", Json{{"name", bridge_binding_}}.dump(), [](cdp::Reply) {});
  const auto found = std::ranges::find(scripts_, key, &DocumentScript::key);
  if (found == scripts_.end()) return;
  if (found->id.empty()) {
    // Its identifier is still on the way: the removal follows it.
    scripts_.erase(found);
    return;
  }
  (void)RemoveScriptToExecuteOnDocumentCreated(found->id);
}

Result<EventToken> ViewScripts::add_WebMessageReceived(EventHandler<WebView, WebMessageReceivedEventArgs> handler) {
  if (closed_) return std::unexpected(kClosedView);
  return web_message_.add(std::move(handler));
}

Hr ViewScripts::remove_WebMessageReceived(EventToken token) { return web_message_.remove(token); }

// There is one handler at a time: a new one replaces the last, and an empty function turns
// delivery off.
void ViewScripts::on_binding_called(std::function<void(std::string_view payload)> handler) {
  layer_handler_ = std::move(handler);
}

// ---------------------------------------------------------------------------------------------------------------
// Running scripts.

Hr ViewScripts::ExecuteScript(std::string script, ExecuteScriptCompleted completed) {
  // The result comes back as a plain value, not as a handle to an object in the page, and a
  // promise is not waited for.
  Json params{{"expression", script}, {"returnByValue", true}, {"awaitPromise", false}};
  // Made for the document shown now. While a navigation is under way the browser holds what is sent to the page
  // and hands it to the next document once one commits: named by its context, the script fails there instead of
  // running in a document (of another origin, perhaps) it was never meant for.
  if (!top_context_.empty()) params["uniqueContextId"] = top_context_;
  return run_script(params.dump(), std::move(completed));
}

Hr ViewScripts::evaluate(std::string expression, ExecuteScriptCompleted completed) {
  if (closed_) return kClosedView;
  std::optional<std::int64_t> world;
  for (const auto& [id, context] : contexts_) {
    // The map is ordered by id, so the last match has the highest: of contexts 4 and 9 in the
    // layer's world, 9 is taken.
    if (context.frame_id == target_id_ && context.name == kLayerWorldName) world = id;  // the newest
  }
  // The call is refused at once and completed is not called, because no context of the layer's
  // world is known for the top document.
  if (!world) return kClosedView;
  const Json params{
      {"expression", expression}, {"contextId", *world}, {"returnByValue", true}, {"awaitPromise", false}};
  return run_script(params.dump(), std::move(completed));
}

// Reads contexts_, which is filled from the page's own session alone; a frame with a session of
// its own therefore gives no value.
std::optional<std::int64_t> ViewScripts::layer_world_of(std::string_view frame_id) const {
  std::optional<std::int64_t> world;
  for (const auto& [id, context] : contexts_) {
    if (context.frame_id == frame_id && context.name == kLayerWorldName) world = id;  // the newest
  }
  return world;
}

Hr ViewScripts::run_script(std::string params, ExecuteScriptCompleted completed) {
  // Both refusals come before a number is taken. A number without an entry in pending_scripts_
  // would leave deliver_scripts waiting for it and hold back every later answer.
  if (closed_) return kClosedView;
  if (!completed) return E_POINTER;
  const std::uint64_t number = next_script_++;
  PendingScript& pending = pending_scripts_[number];
  pending.completed = std::move(completed);
  std::weak_ptr<ViewScripts> weak = weak_from_this();
  if (renderer_gone_) {
    // No renderer would ever answer: it fails on the loop, in its turn among the answers still owed.
    pending.done = true;
    pending.hr = E_FAIL;
    (void)loop_.post([weak] {
      if (auto self = weak.lock()) self->deliver_scripts();
    });
    return S_OK;
  }
  // From a handler of a navigation under way, the browser would hold it until that navigation is over.
  if (const auto navigation = navigation_.lock()) (void)navigation->free_page_for_call();
  connection_.send(session_, "Runtime.evaluate", params, [weak, number](cdp::Reply reply) {
    auto self = weak.lock();
    if (!self) return;
    const auto found = self->pending_scripts_.find(number);
    // close or renderer_gone may have failed the call already, in which case its entry is done or
    // gone, and the late answer is dropped so that completed runs once.
    if (found == self->pending_scripts_.end() || found->second.done) return;
    found->second.done = true;
    found->second.hr = reply.ok ? S_OK : E_FAIL;
    found->second.json = reply.ok ? script_result_json(reply.result) : std::string();
    self->deliver_scripts();
  });
  return S_OK;
}

void ViewScripts::deliver_scripts() {
  // The browser answers one session's evaluations in order; should two answers ever cross, the later one waits.
  while (!pending_scripts_.empty()) {
    const auto first = pending_scripts_.begin();
    // With next_delivery_ at 3, an answer to call 4 stays in the map while 3 is open; the answer
    // to 3 then releases both in one pass.
    if (first->first != next_delivery_ || !first->second.done) return;
    // The entry is moved out, erased and counted before its handler runs, since the handler may
    // run another script or close the view and so come back into this function.
    PendingScript pending = std::move(first->second);
    pending_scripts_.erase(first);
    ++next_delivery_;
    pending.completed(pending.hr, std::move(pending.json));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Settings.

void ViewScripts::send_user_agent(const std::string& session, const std::string& type) {
  // A worker has no emulation of its own; its requests take the network's override. An empty agent ends the
  // override, so the browser's own agent is back.
  const char* method = type == "worker" ? "Network.setUserAgentOverride" : "Emulation.setUserAgentOverride";
  connection_.send(session, method, Json{{"userAgent", user_agent_.value_or("")}}.dump(), [](cdp::Reply) {});
}

void ViewScripts::set_user_agent(std::string agent) {
  // Kept for children that attach later. Until the first call it holds no value and setup_child
  // sends no override; an empty string set here is still a value and is sent.
  user_agent_ = std::move(agent);
  send_user_agent(session_, "page");
  for (const auto& [session, child] : children_) send_user_agent(session, child.type);
}

void ViewScripts::set_script_enabled(bool enabled) {
  script_enabled_ = enabled;
  // The protocol's flag says disabled, so the value is turned round: enabled true sends false.
  const std::string params = Json{{"value", !enabled}}.dump();
  connection_.send(session_, "Emulation.setScriptExecutionDisabled", params, [](cdp::Reply) {});
  for (const auto& [session, child] : children_) {
    // Workers are left out, as in setup_child; frames attached later get the stored
    // script_enabled_ there.
    if (child.type == "iframe") connection_.send(session, "Emulation.setScriptExecutionDisabled", params, [](cdp::Reply) {});
  }
}

// Enabling reaches the documents created from then on, since the shim runs only at a document's
// start. Disabling stops messages from the current document at once.
void ViewScripts::set_web_message_enabled(bool enabled) {
  if (enabled) {
    install_bridge();
  } else {
    remove_bridge();
  }
}

}  // namespace nomvel::platform::webview2::chromium
