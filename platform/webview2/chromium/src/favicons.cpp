/*
 * Tracks the address of a page's icon and fetches the icon as PNG on request. The injected script
 * posts the address whenever it changes within a document; the message handler stores it in uri_
 * and raises the view's event. GetFavicon asks the browser to load that address as a stream, and
 * read then pulls the stream piece by piece until its end, converts the bytes and answers the
 * completion. One shared Load carries the stream handle, the bytes and the completion through
 * these replies.
 */
#include "favicons.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/image/icon.hpp"

#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/platform/webview2/navigation_args.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

// Runs inside the function world_script builds, which supplies post. The last matching link in
// document order wins, and rel is split into words, so "shortcut icon" matches. Without a link,
// http and https pages fall back to /favicon.ico at their origin and others report an empty
// address. last starts as null, so a document's first report is sent even when empty.
constexpr std::string_view kFaviconScript = R"JS(
const icon = () => {
  let href = '';
  for (const link of document.querySelectorAll('link[rel][href]')) {
    if (link.rel.toLowerCase().split(/\s+/).includes('icon')) href = link.href;
  }
  if (!href && /^https?:$/.test(location.protocol)) href = location.origin + '/favicon.ico';
  return href;
};
let last = null;
const tell = () => {
  const now = icon();
  if (now !== last) {
    last = now;
    post({k: 'favicon', uri: now});
  }
};
const touchesLinks = (record) => record.target.nodeName === 'LINK' ||
    [...record.addedNodes, ...record.removedNodes].some((node) => node.nodeName === 'LINK' || node.nodeName === 'HEAD');
new MutationObserver((records) => { if (records.some(touchesLinks)) tell(); })
    .observe(document, {childList: true, subtree: true, attributes: true, attributeFilter: ['href', 'rel']});
document.addEventListener('DOMContentLoaded', tell);
)JS";

}  // namespace

std::optional<std::string> favicon_png(std::string_view bytes) {
  return nomvel::image::picture_as_png(bytes, nomvel::image::kFaviconLimits);
}

// Each pending reply holds a share of this, so the completion can still be answered after the
// ViewFavicon is gone.
struct ViewFavicon::Load {
  std::string stream;
  std::string bytes;
  GetFaviconCompleted completed;
};

ViewFavicon::ViewFavicon(UiLoop& loop, cdp::Connection& connection, std::string session, std::string frame_id,
                         LayerMessages& messages)
    : loop_(loop), connection_(connection), session_(std::move(session)), frame_id_(std::move(frame_id)) {
  // The handler captures a bare this, so the object must outlive its messages; closed_ only
  // silences one that still exists.
  messages.on("favicon", [this](const nlohmann::json& message) {
    std::string uri = message.value("uri", "");
    // Each new document reports afresh, so moving between pages with the same icon ends here
    // without an event.
    if (closed_ || uri == uri_) return;
    // Stored before the event is raised, so a handler that asks for the address gets the new one.
    uri_ = std::move(uri);
    NoEventArgs args;
    if (view_ != nullptr) handlers_.raise(*view_, args);
  });
}

std::string ViewFavicon::world_script(std::string_view binding) {
  return "(() => {\n" + layer_post_function(binding) + std::string(kFaviconScript) + "})();";
}

Result<std::string> ViewFavicon::get_FaviconUri() {
  if (closed_) return std::unexpected(kClosedEmulation);
  return uri_;
}

Hr ViewFavicon::GetFavicon(FaviconImageFormat format, GetFaviconCompleted completed) {
  if (closed_) return kClosedEmulation;
  // Icons keep their transparency, which JPEG has not: only PNG is offered.
  if (format == FaviconImageFormat::JPEG) return E_NOTIMPL;
  if (format != FaviconImageFormat::PNG) return E_INVALIDARG;
  auto load = std::make_shared<Load>();
  load->completed = std::move(completed);
  if (uri_.empty()) {
    // No icon: answered on the loop, as every completion is.
    (void)loop_.post([load] { load->completed(E_FAIL, {}); });
    return S_OK;
  }
  const nlohmann::json params{{"frameId", frame_id_},
                              {"url", uri_},
                              {"options", {{"disableCache", false}, {"includeCredentials", true}}}};
  // The address was copied into params, so a page changing its icon meanwhile does not affect this
  // load.
  std::weak_ptr<ViewFavicon> weak = weak_from_this();
  connection_.send(session_, "Network.loadNetworkResource", params.dump(), [weak, load](cdp::Reply reply) {
    auto self = weak.lock();
    const nlohmann::json answer = nlohmann::json::parse(reply.result, nullptr, false);
    const nlohmann::json resource = answer.is_object() ? answer.value("resource", nlohmann::json::object())
                                                       : nlohmann::json::object();
    // No usable stream is in hand here, so the completion is answered directly instead of through
    // read's finish.
    if (!self || !reply.ok || !resource.value("success", false) || !resource.contains("stream")) {
      return load->completed(E_FAIL, {});
    }
    load->stream = resource.value("stream", "");
    self->read(load);
  });
  return S_OK;
}

// Each reply asks for the next piece, so one read per load is pending at a time. An icon of 70000
// bytes, read in full pieces, takes two: 65536, then 4464.
void ViewFavicon::read(std::shared_ptr<Load> load) {
  std::weak_ptr<ViewFavicon> weak = weak_from_this();
  connection_.send(session_, "IO.read", nlohmann::json{{"handle", load->stream}, {"size", 65536}}.dump(),
                   [weak, load](cdp::Reply reply) {
                     auto self = weak.lock();
                     const nlohmann::json answer = nlohmann::json::parse(reply.result, nullptr, false);
                     // Every ending goes through here so that the stream is closed while the
                     // view's object still exists. It captures by reference and must therefore not
                     // outlive this reply.
                     const auto finish = [&](Hr hr, std::string image) {
                       if (self) {
                         self->connection_.send(self->session_, "IO.close",
                                                nlohmann::json{{"handle", load->stream}}.dump(), [](cdp::Reply) {});
                       }
                       load->completed(hr, std::move(image));
                     };
                     if (!self || !reply.ok || !answer.is_object()) return finish(E_FAIL, {});
                     const std::string data = answer.value("data", "");
                     if (answer.value("base64Encoded", false)) {
                       // Each piece is decoded on its own before being appended, so bytes holds
                       // raw data whichever form a piece came in.
                       auto decoded = cdp::bytes_of_base64(data);
                       if (!decoded) return finish(E_FAIL, {});
                       load->bytes += *decoded;
                     } else {
                       load->bytes += data;
                     }
                     // Checked after every piece and before the end test, so an endless stream is
                     // cut off once it passes the limit.
                     if (load->bytes.size() > kMaxFaviconBytes) return finish(E_FAIL, {});
                     if (!answer.value("eof", false)) return self->read(load);
                     auto png = favicon_png(load->bytes);
                     if (!png) return finish(E_FAIL, {});
                     finish(S_OK, std::move(*png));
                   });
}

}  // namespace nomvel::platform::webview2::chromium
