#pragma once
// The refusal of unsafe document requests in a Work resource view: a submitted form (any document request whose
// method is not GET, HEAD or OPTIONS outside frames) is answered with one prepared empty 403 response unless the
// view's navigation guard lets exactly that request through, and a view whose guard ended refuses every document
// request. Whatever cannot be read refuses: the handler fails closed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

inline constexpr int kWorkRefusalStatus = 403;
inline constexpr std::string_view kWorkRefusalReason = "Work request refused";
inline constexpr std::string_view kWorkRefusalHeaders = "Cache-Control: no-store\r\nContent-Length: 0";
inline constexpr std::string_view kWorkRefusalFilter = "*://*";
inline constexpr std::size_t kWorkRefusalUriUnits = 32'768;
inline constexpr std::size_t kWorkRefusalMethodUnits = 32;
inline constexpr std::size_t kWorkRefusalDestUnits = 32;

// The class of a request's "Sec-Fetch-Dest": 0 a frame, 1 a document, 2 anything else or none.
std::uint8_t fetch_destination_class(std::optional<std::string_view> destination);

// The decision alone, under the guard's lock: true lets the request through. A poisoned guard refuses.
bool work_request_allowed(AgentRequestGuard& guard, std::string_view method, std::uint8_t destination_class,
                          std::string_view url);

class WorkRequestRefusalHandler {
 public:
  WorkRequestRefusalHandler(platform::webview2::WebResourceResponse response, std::shared_ptr<AgentRequestGuard> guard)
      : response_(std::move(response)), guard_(std::move(guard)) {}
  // Leaves the request alone or puts the prepared response on it; a failure to put it goes back to the view.
  platform::webview2::Hr refuse_work_request(platform::webview2::WebResourceRequestedEventArgs& args);

 private:
  platform::webview2::WebResourceResponse response_;
  std::shared_ptr<AgentRequestGuard> guard_;
};

struct WorkRequestRefusal {
  bool registered = false;
  platform::webview2::EventToken token{};
  platform::webview2::WebView* view = nullptr;
  platform::webview2::WebView_22* view22 = nullptr;
  bool filter_added = false;
};

// Prepares the one response, adds the document filter for every source kind and registers the handler; a failing
// step undoes the earlier ones.
std::optional<WorkRequestRefusal> install_work_request_refusal(platform::webview2::WebView& view,
                                                               platform::webview2::Environment& environment,
                                                               std::shared_ptr<AgentRequestGuard> guard);
// The handler by its token, then the filter; answers the first failing status.
platform::webview2::Hr remove_work_request_refusal(WorkRequestRefusal& refusal);

}  // namespace nomvel::engine
