#pragma once
// Placing one of the engine's page helpers in an isolated world of a view's main frame: the frame is read with
// "Page.getFrameTree", a world of its own is made with "Page.createIsolatedWorld" (a fresh name, no universal
// access), and the helper's install declaration runs there with "Runtime.callFunctionOn". The world shares the
// page's DOM but none of its scripts. UI thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

struct IsolatedHelperPlacement {
  std::string_view world_prefix;     // the world's name: this and a fresh identifier (unless named below)
  std::string install_declaration;   // "function(){...}", answering `installed` once the helper is in place
  std::string_view installed;        // the text the install answers when it succeeded
  std::size_t answer_limit = 0;      // protocol answers above this many bytes are refused unread
  std::function<bool()> still_wanted;  // asked at each answer: false ends the placement
  // When given, the world of this name instead: the one world of that name in the frame, which scripts for new
  // documents registered under the same name run in too.
  std::string world_name{};
};
// A helper's install declaration: "function(){" + its script + its own check, which returns the install's answer
// and closes the function.
std::string isolated_helper_declaration(std::string_view script, std::string_view check);
// `placed` is called once with the world's execution context, or with none when a step failed, the view went or the
// placement was no longer wanted. False (and `placed` not called) when the first call could not be made.
bool place_isolated_helper(const std::shared_ptr<platform::webview2::WebView>& web_view,
                           IsolatedHelperPlacement placement,
                           std::move_only_function<void(std::optional<std::int64_t> context)> placed);

// A helper's world for each committed document of a view, placed on the document's first call. The calls made while
// it is placed wait, at most `queued_calls` of them; a new document's first call ends those still waiting for the
// previous one's (they have no page left to answer them), and a call the browser refuses drops the world (it went
// with its document, or its renderer went), so the next call places the helper again. UI thread only.
struct DocumentWorldSpec {
  std::string_view world_prefix;
  std::string install_declaration;
  std::string_view installed;
  std::size_t answer_limit = 0;
  std::size_t queued_calls = 0;
};
// The protocol methods a call in a document world may be made with; the parameters name the world's context either
// way ("executionContextId" for a function call, "contextId" for an evaluation).
inline constexpr std::string_view kWorldFunctionCall = "Runtime.callFunctionOn";
inline constexpr std::string_view kWorldEvaluation = "Runtime.evaluate";
class DocumentWorld : public std::enable_shared_from_this<DocumentWorld> {
 public:
  // The parameters of a call in the world's execution context.
  using CallParams = std::move_only_function<std::string(std::int64_t context)>;
  // Called once with the protocol's answer, or failed when the call found no world or could not be made.
  using CallAnswered = std::move_only_function<void(platform::webview2::Hr result, std::string answer)>;

  DocumentWorld(std::weak_ptr<platform::webview2::WebView> web_view, SharedViewCell cell, DocumentWorldSpec spec);
  // Runs the call in the committed document's world. Fails at once, without answering, for a view without a cell
  // (E_INVALIDARG), without a committed document or with another one than `epoch` when given, a placement that
  // cannot be started, or a full queue. `method` is one of the two above.
  platform::webview2::Hr call(CallParams params, CallAnswered answered,
                              std::optional<std::uint64_t> epoch = std::nullopt,
                              std::string_view method = kWorldFunctionCall);

 private:
  struct Call {
    CallParams params;
    CallAnswered answered;
    std::string_view method = kWorldFunctionCall;
  };
  struct World {
    std::uint64_t epoch = 0;
    std::int64_t context = 0;
  };
  bool current(std::uint64_t epoch) const;
  bool prepare(std::uint64_t epoch);
  void prepared(std::uint64_t epoch, std::optional<std::int64_t> context);
  void send(World world, Call call);

  std::weak_ptr<platform::webview2::WebView> web_view_;
  SharedViewCell cell_;
  DocumentWorldSpec spec_;
  std::optional<World> world_;
  std::optional<std::uint64_t> preparing_;
  std::deque<Call> waiting_;
};

}  // namespace nomvel::engine
