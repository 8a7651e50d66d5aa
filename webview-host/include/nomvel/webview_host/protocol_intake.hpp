#pragma once
// Custom protocols are served to pages under an ordinary web origin ("<scheme>://<protocol>.<rest>"), since WebView2
// intercepts no scheme of its own making. This is the intake of those requests: the interception registered at view
// creation, the bounded reading of each request into a request record, the fixed 400 for what is malformed or too
// large, and the hand-over of admitted requests to the protocol's handler with a responder. UI thread only.
//
// The page bridge (`window.ipc`) lives here too: its messages are request records of their own, carrying the page's
// address and the message text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"
#include "nomvel/webview_host/host_error.hpp"
#include "nomvel/webview_host/native_admission.hpp"

namespace nomvel::webview_host {

inline constexpr std::size_t kRequestHeaderCountLimit = 128;
inline constexpr std::size_t kRequestHeaderBytesLimit = 65'536;
inline constexpr std::size_t kRequestBodyChunk = 1'024;
inline constexpr std::size_t kRequestBodyLimit = 65'536;

// What a protocol handler (or the bridge's message handler) receives. The bridge sets neither method nor headers.
struct ProtocolRequestRecord {
  std::string method;
  std::string uri;
  std::vector<ProtocolHeader> headers;
  std::string body;
};

using CustomProtocolHandler =
    std::function<void(std::string_view view_id, ProtocolRequestRecord request, ProtocolResponder responder)>;

struct CustomProtocol {
  std::string name;
  std::shared_ptr<const CustomProtocolHandler> handler;
  SharedProtocolGate gate;
};

// The protocols of one view, each with a fresh gate appended to the view's gate list (protocol order = gate order).
std::vector<CustomProtocol> build_custom_protocol_table(
    ProtocolGateList& gates, std::vector<std::pair<std::string, std::shared_ptr<const CustomProtocolHandler>>> protocols);

// "<scheme>://<name>." followed by at least one character, compared byte for byte.
bool matches_custom_protocol_uri(std::string_view uri, std::string_view scheme, std::string_view name);
// Every "<scheme>://<name>." becomes "<name>://".
std::string rewrite_custom_protocol_uri(std::string_view uri, std::string_view scheme, std::string_view name);

// The request body as the intake reads it: chunks of at most 1,024 bytes, as IStream::Read answers them.
class RequestBodyStream {
 public:
  virtual ~RequestBodyStream() = default;
  virtual wv::Hr Read(char* buffer, std::uint32_t size, std::uint32_t* read) = 0;
};
// The whole body: "body chunk" for a read reporting more than asked, "body" past 65,536 bytes.
std::expected<std::string, WebViewHostError> read_request_body(RequestBodyStream& stream);

// The record of a request as the web view shows it, the URI already read within its bound: method, headers and
// body within theirs (a CustomProtocolRequestTooLarge naming the part), the URI rewritten to the protocol's own, and
// E_INVALIDARG for a URI, method or header the record cannot hold.
std::expected<ProtocolRequestRecord, WebViewHostError> read_protocol_request_record(
    const wv::WebResourceRequest& request, std::string_view uri, std::string_view scheme, std::string_view name);

// Registers "<scheme>://<name>.*" for every protocol and the one WebResourceRequested handler of the view; the first
// failing call's HRESULT.
std::expected<void, wv::Hr> register_custom_protocols(wv::WebView& view, std::shared_ptr<wv::Environment> environment,
                                                      std::string scheme, std::string view_id, w32::HWND window,
                                                      std::vector<CustomProtocol> protocols);

// ---------------------------------------------------------------------------------------------------------------
// The page bridge.

// Installed before every other document-created script of the view, so it runs first in every document.
inline constexpr std::string_view kBridgeScript =
    "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: function(s) { if (typeof s === "
    "'string' && s.length <= 65536) window.chrome.webview.postMessage(s); } }) });";
static_assert(kBridgeScript.size() == 183);

using BridgeMessageHandler = std::function<void(ProtocolRequestRecord message)>;

// Adds the script (waiting for its completion while the loop runs), then the message handler.
std::expected<void, wv::Hr> install_page_bridge(wv::WebView& view, platform::UiLoop& loop,
                                                std::shared_ptr<const BridgeMessageHandler> handler);
// The native half alone, for a view that adds the script first among its document scripts without waiting for it:
// the view's WebMessageReceived handler, `receive_bridge_message` for `handler`.
std::expected<void, wv::Hr> add_bridge_message_handler(wv::WebView& view,
                                                       std::shared_ptr<const BridgeMessageHandler> handler);
// At most one message per event; anything over its bound, not a string or from an address that is no URI is
// dropped without a word.
void receive_bridge_message(const BridgeMessageHandler* handler, wv::WebMessageReceivedEventArgs& args);

// How long a view's construction waits, pumping, for one answer of the engine (its environment, its controller, a
// document script): far past the engine's own bounds on each, so that only an engine that will never answer (a hung
// browser, a page the browser lost that was to answer) reaches it, and the construction fails instead of holding the
// thread.
inline constexpr std::chrono::seconds kEngineAnswerWait{30};
// Why such a wait ended unanswered: a quit posted meanwhile (E_ABORT), or the bound passed (ERROR_TIMEOUT).
wv::Hr engine_wait_failure(const platform::UiLoop& loop);

// Adds a document-created script and waits for its id while the loop runs, at most kEngineAnswerWait
// (ERROR_TIMEOUT past it).
std::expected<std::string, wv::Hr> add_document_script_and_wait(wv::WebView& view, platform::UiLoop& loop,
                                                                std::string script);

}  // namespace nomvel::webview_host
