// The custom-protocol intake: registration, the bounded reading of each request and its hand-over.

#include "nomvel/webview_host/protocol_intake.hpp"

#include <algorithm>

#include "nomvel/url/url.hpp"
#include "nomvel/webview_host/bounded_text.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::webview_host {

namespace {

// What the view's one interception handler holds.
struct IntakeContext {
  std::shared_ptr<wv::Environment> environment;
  std::vector<CustomProtocol> protocols;
  std::string scheme;
  std::string view_id;
  w32::HWND window = w32::kNoWindow;
  std::shared_ptr<const ProtocolAdmissionHandler> queued_handler;
};

std::string web_origin_prefix(std::string_view scheme, std::string_view name) {
  std::string prefix;
  prefix.reserve(scheme.size() + name.size() + 4);
  prefix.append(scheme).append("://").append(name).push_back('.');
  return prefix;
}

// The content as a stream of the platform's bytes.
class ContentStream final : public RequestBodyStream {
 public:
  explicit ContentStream(std::string_view content) : content_(content) {}
  wv::Hr Read(char* buffer, std::uint32_t size, std::uint32_t* read) override {
    const std::size_t count = std::min<std::size_t>(size, content_.size() - at_);
    std::copy_n(content_.data() + at_, count, buffer);
    at_ += count;
    *read = static_cast<std::uint32_t>(count);
    return wv::S_OK;
  }

 private:
  std::string_view content_;
  std::size_t at_ = 0;
};

// A header value the record can hold: no line breaks or other controls but tab.
bool is_record_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

void answer_bad_request_now(wv::WebResourceRequestedEventArgs& args, wv::Environment& environment) {
  if (auto response = environment.CreateWebResourceResponse(std::nullopt, 400, std::string(standard_reason_phrase(400)), {})) {
    (void)args.put_Response(std::move(*response));
  }
}

// Reads an admitted request and hands it to its handler. `queued` carries the request's own deferral when it came
// through the queue; an immediate request takes its deferral from the arguments.
void read_custom_protocol_request(const IntakeContext& context, std::shared_ptr<wv::WebResourceRequestedEventArgs> args,
                                  std::size_t index, std::optional<QueuedProtocolRequest> queued,
                                  ProtocolPermit permit) {
  // A protocol gone from the list: a queued request answers 503 as it goes.
  if (index >= context.protocols.size()) return;
  const CustomProtocol& protocol = context.protocols[index];

  auto refuse = [&] {
    if (queued) {
      answer_queued_request(std::move(*queued), ProtocolResponse{400, {}, {}});
    } else {
      answer_bad_request_now(*args, *context.environment);
    }
  };

  const auto request = args->get_Request();
  if (!request) return refuse();
  const auto uri = read_bounded_webview_text(request->uri, kRequestUriBound);
  if (!uri) return refuse();
  auto record = read_protocol_request_record(*request, *uri, context.scheme, protocol.name);
  // The too-large value has done its work here: the page sees 400 and nothing is logged.
  if (!record) return refuse();

  std::shared_ptr<wv::Deferral> deferral;
  if (queued) {
    deferral = std::move(queued->deferral);
  } else {
    auto taken = args->GetDeferral();
    if (!taken || !*taken) return;
    deferral = std::move(*taken);
  }
  const auto timer_id = arm_response_watchdog(PendingProtocolResponse(args, context.environment, std::move(deferral),
                                                                      context.window, std::move(permit)));
  if (!timer_id) return;
  (*protocol.handler)(context.view_id, std::move(*record),
                      ProtocolResponder{host_windows(), context.window, *timer_id});
}

void intake_custom_protocol_request(const IntakeContext& context, wv::WebResourceRequestedEventArgs& args) {
  const auto request = args.get_Request();
  if (!request) return;
  const auto uri = read_bounded_webview_text(request->uri, kRequestUriBound);
  if (!uri) return answer_bad_request_now(args, *context.environment);
  const auto found = std::ranges::find_if(context.protocols, [&](const CustomProtocol& protocol) {
    return matches_custom_protocol_uri(*uri, context.scheme, protocol.name);
  });
  if (found == context.protocols.end()) return;
  const auto index = static_cast<std::size_t>(found - context.protocols.begin());
  auto shared = args.shared_from_this();

  if (!is_protocol_request_queued(context.window, index)) {
    if (auto permit = try_admit_protocol_request(found->gate)) {
      read_custom_protocol_request(context, shared, index, std::nullopt, std::move(*permit));
      drain_protocol_admissions();
      return;
    }
  }
  auto deferral = args.GetDeferral();
  if (!deferral || !*deferral) return;
  // Handed back (full, in use or gone): destroyed here, which answers 503.
  (void)enqueue_protocol_request(QueuedProtocolRequest(found->gate, context.window, index, *uri, std::move(shared),
                                                       context.environment, context.queued_handler,
                                                       std::move(*deferral)));
  drain_protocol_admissions();
}

}  // namespace

std::vector<CustomProtocol> build_custom_protocol_table(
    ProtocolGateList& gates,
    std::vector<std::pair<std::string, std::shared_ptr<const CustomProtocolHandler>>> protocols) {
  std::vector<CustomProtocol> table;
  table.reserve(protocols.size());
  for (auto& [name, handler] : protocols) {
    table.push_back(CustomProtocol{std::move(name), std::move(handler), new_protocol_gate(gates)});
  }
  return table;
}

bool matches_custom_protocol_uri(std::string_view uri, std::string_view scheme, std::string_view name) {
  const std::size_t prefix = scheme.size() + 3 + name.size() + 1;
  return uri.size() > prefix && uri.starts_with(scheme) && uri.substr(scheme.size(), 3) == "://" &&
         uri.substr(scheme.size() + 3, name.size()) == name && uri[prefix - 1] == '.';
}

std::string rewrite_custom_protocol_uri(std::string_view uri, std::string_view scheme, std::string_view name) {
  const std::string origin = web_origin_prefix(scheme, name);
  std::string rewritten;
  rewritten.reserve(uri.size());
  std::size_t at = 0;
  for (std::size_t found = uri.find(origin); found != std::string_view::npos; found = uri.find(origin, at)) {
    rewritten.append(uri.substr(at, found - at)).append(name).append("://");
    at = found + origin.size();
  }
  rewritten.append(uri.substr(at));
  return rewritten;
}

std::expected<std::string, WebViewHostError> read_request_body(RequestBodyStream& stream) {
  std::string body;
  char chunk[kRequestBodyChunk];
  for (;;) {
    std::uint32_t read = 0;
    if (const wv::Hr hr = stream.Read(chunk, kRequestBodyChunk, &read); hr.failed()) {
      return std::unexpected(WebViewHostError::webview2(hr));
    }
    if (read == 0) return body;
    if (read > kRequestBodyChunk) return std::unexpected(WebViewHostError::too_large("body chunk"));
    if (body.size() + read > kRequestBodyLimit) return std::unexpected(WebViewHostError::too_large("body"));
    body.append(chunk, read);
  }
}

std::expected<ProtocolRequestRecord, WebViewHostError> read_protocol_request_record(
    const wv::WebResourceRequest& request, std::string_view uri, std::string_view scheme, std::string_view name) {
  ProtocolRequestRecord record;
  auto method = read_bounded_webview_text(request.method, kRequestMethodBound);
  if (!method) return std::unexpected(WebViewHostError::too_large("method"));
  record.method = std::move(*method);

  // The layer hands the header collection as "Name: value" lines.
  std::size_t header_bytes = 0;
  std::string_view lines = request.headers;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(WebViewHostError::webview2(wv::E_INVALIDARG));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    auto header_name = read_bounded_webview_text(line.substr(0, colon), kHeaderNameBound);
    auto header_value = read_bounded_webview_text(value, kHeaderValueBound);
    if (!header_name || !header_value) return std::unexpected(WebViewHostError::too_large("header field"));
    if (header_name->size() > kHeaderNameBound.bytes || header_value->size() > kHeaderValueBound.bytes ||
        record.headers.size() >= kRequestHeaderCountLimit ||
        header_bytes + header_name->size() + header_value->size() > kRequestHeaderBytesLimit) {
      return std::unexpected(WebViewHostError::too_large("header aggregate"));
    }
    header_bytes += header_name->size() + header_value->size();
    record.headers.push_back(ProtocolHeader{std::move(*header_name), std::move(*header_value)});
  }

  if (request.content) {
    ContentStream stream(*request.content);
    auto body = read_request_body(stream);
    if (!body) return std::unexpected(std::move(body.error()));
    record.body = std::move(*body);
  }

  record.uri = rewrite_custom_protocol_uri(uri, scheme, name);
  const bool headers_valid = std::ranges::all_of(record.headers, [](const ProtocolHeader& header) {
    return is_header_token(header.name) && is_record_header_value(header.value);
  });
  if (!url::parse(record.uri) || !is_header_token(record.method) || !headers_valid) {
    return std::unexpected(WebViewHostError::webview2(wv::E_INVALIDARG));
  }
  return record;
}

std::expected<void, wv::Hr> register_custom_protocols(wv::WebView& view, std::shared_ptr<wv::Environment> environment,
                                                      std::string scheme, std::string view_id, w32::HWND window,
                                                      std::vector<CustomProtocol> protocols) {
  // With source kinds the filter covers the pages' workers too; the plain filter covers documents only.
  auto view22 = view.as_WebView_22();
  wv::WebView_22* with_kinds = view22 ? *view22 : nullptr;
  for (const CustomProtocol& protocol : protocols) {
    std::string filter = web_origin_prefix(scheme, protocol.name);
    filter.push_back('*');
    const wv::Hr hr = with_kinds != nullptr ? with_kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(
                                                  std::move(filter), wv::WebResourceContext::ALL,
                                                  wv::WebResourceRequestSourceKinds::ALL)
                                            : view.AddWebResourceRequestedFilter(std::move(filter),
                                                                                 wv::WebResourceContext::ALL);
    if (hr.failed()) return std::unexpected(hr);
  }
  auto context = std::make_shared<IntakeContext>();
  context->environment = std::move(environment);
  context->protocols = std::move(protocols);
  context->scheme = std::move(scheme);
  context->view_id = std::move(view_id);
  context->window = window;
  // The queue holds its handler; the handler reaches the context without owning it, so no cycle keeps either.
  std::weak_ptr<const IntakeContext> weak = context;
  context->queued_handler =
      std::make_shared<const ProtocolAdmissionHandler>([weak](QueuedProtocolRequest request, ProtocolPermit permit) {
        const auto held = weak.lock();
        if (!held) return;  // the view is gone: the request answers 503 as it goes
        auto args = request.args;
        const std::size_t index = request.protocol_index;
        read_custom_protocol_request(*held, std::move(args), index, std::move(request), std::move(permit));
      });
  auto added = view.add_WebResourceRequested(
      [context = std::shared_ptr<const IntakeContext>(context)](wv::WebView&, wv::WebResourceRequestedEventArgs& args) {
        intake_custom_protocol_request(*context, args);
        return wv::S_OK;
      });
  if (!added) return std::unexpected(added.error());
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// The page bridge.

wv::Hr engine_wait_failure(const platform::UiLoop& loop) {
  return loop.pending_quit() ? wv::E_ABORT : wv::HRESULT_FROM_WIN32(wv::ERROR_TIMEOUT);
}

std::expected<std::string, wv::Hr> add_document_script_and_wait(wv::WebView& view, platform::UiLoop& loop,
                                                                std::string script) {
  struct Outcome {
    bool done = false;
    wv::Hr hr = wv::S_OK;
    std::string id;
  };
  auto outcome = std::make_shared<Outcome>();
  const wv::Hr hr = view.AddScriptToExecuteOnDocumentCreated(std::move(script), [outcome](wv::Hr done, std::string id) {
    outcome->done = true;
    outcome->hr = done;
    outcome->id = std::move(id);
  });
  if (hr.failed()) return std::unexpected(hr);
  (void)loop.run_until([&] { return outcome->done; }, loop.clock().now() + kEngineAnswerWait);
  if (!outcome->done) return std::unexpected(engine_wait_failure(loop));
  if (outcome->hr.failed()) return std::unexpected(outcome->hr);
  return std::move(outcome->id);
}

std::expected<void, wv::Hr> install_page_bridge(wv::WebView& view, platform::UiLoop& loop,
                                                std::shared_ptr<const BridgeMessageHandler> handler) {
  if (auto added = add_document_script_and_wait(view, loop, std::string(kBridgeScript)); !added) {
    return std::unexpected(added.error());
  }
  return add_bridge_message_handler(view, std::move(handler));
}

std::expected<void, wv::Hr> add_bridge_message_handler(wv::WebView& view,
                                                       std::shared_ptr<const BridgeMessageHandler> handler) {
  auto token = view.add_WebMessageReceived(
      [handler = std::move(handler)](wv::WebView&, wv::WebMessageReceivedEventArgs& args) {
        receive_bridge_message(handler.get(), args);
        return wv::S_OK;
      });
  if (!token) return std::unexpected(token.error());
  return {};
}

void receive_bridge_message(const BridgeMessageHandler* handler, wv::WebMessageReceivedEventArgs& args) {
  if (handler == nullptr || !*handler) return;
  const auto source = args.get_Source();
  if (!source) return;
  auto address = read_bounded_webview_text(*source, kBridgeSourceBound);
  if (!address) return;
  const auto message = args.TryGetWebMessageAsString();
  if (!message) return;
  auto text = read_bounded_webview_text(*message, kBridgeMessageBound);
  if (!text) return;
  if (!url::parse(*address)) return;
  (*handler)(ProtocolRequestRecord{{}, std::move(*address), {}, std::move(*text)});
}

}  // namespace nomvel::webview_host
