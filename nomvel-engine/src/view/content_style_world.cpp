#include "nomvel/engine/content_style_world.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "view/protocol_answers.hpp"

namespace nomvel::engine {

namespace content_style_world {

namespace wv = platform::webview2;
using Json = nlohmann::json;

// The layer's call texts with an argument list: each is "(" + function + ")(" + arguments + ")".
struct CallHeads {
  std::string sheets = std::string(kApplySheetsHead) + std::string(kSubscriptionSheet) + std::string(kApplySheetsTail);
  std::string reused =
      std::string(kApplySheetsHead) + std::string(kReusedSubscriptionSheet) + std::string(kApplySheetsTail);
  std::array<std::string_view, 4> all{kPullGenericHead, kApplyGenericHead, sheets, reused};
};
const CallHeads& call_heads() {
  static const CallHeads heads;
  return heads;
}

using protocol_answers::member;

void fail(wv::ExecuteScriptCompleted& completed) {
  if (completed) std::exchange(completed, nullptr)(wv::E_FAIL, {});
}

}  // namespace content_style_world

using content_style_world::Json;

std::optional<StyleCallParts> split_style_call(std::string_view script) {
  if (script == kInspectStylesCall) return StyleCallParts{script.substr(1, script.size() - 4), {}};
  for (const std::string_view head : content_style_world::call_heads().all) {
    if (!script.starts_with(head) || !script.ends_with(')')) continue;
    const std::string_view arguments = script.substr(head.size(), script.size() - head.size() - 1);
    if (arguments.size() < 2 || arguments.front() != '[' || arguments.back() != ']') return std::nullopt;
    return StyleCallParts{head.substr(1, head.size() - 3), arguments};
  }
  return std::nullopt;
}

std::string style_call_params(std::int64_t context, const StyleCallParts& call) {
  // The arguments are the layer's own JSON array, written by its JSON writer; the protocol reads it as a value.
  std::string params = R"({"arguments":[)";
  if (!call.arguments_json.empty()) params.append(R"({"value":)").append(call.arguments_json).append("}");
  params.append(R"(],"executionContextId":)").append(std::to_string(context));
  params.append(R"(,"functionDeclaration":)").append(Json(std::string(call.function)).dump());
  params.append(R"(,"returnByValue":true})");
  return params;
}

std::optional<std::string> read_style_call_answer(bool succeeded, std::string_view answer) {
  const auto parsed = protocol_answers::answer_object(succeeded, answer, kContentStyleAnswerLimit);
  if (!parsed) return std::nullopt;
  if (parsed->contains("exceptionDetails")) return std::string("null");
  const Json* value = content_style_world::member(*parsed, "/result/value");
  if (content_style_world::member(*parsed, "/result") == nullptr) return std::nullopt;
  return value == nullptr ? std::string("null") : value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

ContentStyleWorld::ContentStyleWorld(std::weak_ptr<platform::webview2::WebView> web_view, SharedViewCell cell)
    : web_view_(std::move(web_view)), cell_(std::move(cell)) {}

bool ContentStyleWorld::current(std::uint64_t epoch) const {
  if (!cell_) return false;
  const auto committed = committed_document_state(*cell_);
  return committed.committed && committed.epoch == epoch;
}

platform::webview2::Hr ContentStyleWorld::run(std::string script,
                                              platform::webview2::ExecuteScriptCompleted completed) {
  namespace wv = platform::webview2;
  if (!completed) return wv::E_POINTER;
  if (!split_style_call(script) || !cell_) return wv::E_INVALIDARG;
  const auto committed = committed_document_state(*cell_);
  if (!committed.committed) return wv::E_FAIL;
  if (world_ && world_->epoch == committed.epoch) {
    send(*world_, Call{std::move(script), std::move(completed)});
    return wv::S_OK;
  }
  if (preparing_ != committed.epoch) {
    // The calls waiting for an earlier document's world have no page left to answer them.
    for (auto& call : std::exchange(waiting_, {})) content_style_world::fail(call.completed);
    if (!prepare(committed.epoch)) return wv::E_FAIL;
  }
  if (waiting_.size() >= kContentStyleQueuedCalls) return wv::E_FAIL;
  waiting_.push_back(Call{std::move(script), std::move(completed)});
  return wv::S_OK;
}

bool ContentStyleWorld::prepare(std::uint64_t epoch) {
  world_.reset();
  preparing_ = epoch;
  const bool called = place_isolated_helper(
      web_view_.lock(),
      IsolatedHelperPlacement{kContentStyleWorldPrefix, content_style_install_declaration(), "I1",
                              kContentStyleAnswerLimit,
                              [weak = weak_from_this(), epoch] {
                                const auto self = weak.lock();
                                return self && self->current(epoch);
                              }},
      [weak = weak_from_this(), epoch](std::optional<std::int64_t> context) {
        // A placement for another document than the one now being prepared is no one's.
        if (const auto self = weak.lock(); self && self->preparing_ == epoch) self->prepared(epoch, context);
      });
  if (!called) preparing_.reset();
  return called;
}

void ContentStyleWorld::prepared(std::uint64_t epoch, std::optional<std::int64_t> context) {
  preparing_.reset();
  auto waiting = std::exchange(waiting_, {});
  if (!context) {
    for (auto& call : waiting) content_style_world::fail(call.completed);
    return;
  }
  world_ = World{epoch, *context};
  for (auto& call : waiting) send(*world_, std::move(call));
}

void ContentStyleWorld::send(World world, Call call) {
  const auto web_view = web_view_.lock();
  const auto parts = split_style_call(call.script);
  if (!web_view || !parts) return content_style_world::fail(call.completed);
  auto completed = std::make_shared<platform::webview2::ExecuteScriptCompleted>(std::move(call.completed));
  const auto called = web_view->CallDevToolsProtocolMethod(
      "Runtime.callFunctionOn", style_call_params(world.context, *parts),
      [weak = weak_from_this(), world, completed](platform::webview2::Hr hr, std::string text) {
        auto read = read_style_call_answer(hr.succeeded(), text);
        // A call the browser refused found no world (it went with its document, or its renderer went): the next
        // call places the helper again.
        if (const auto self = weak.lock(); self && hr.failed() && self->world_ &&
                                           self->world_->context == world.context && self->world_->epoch == world.epoch) {
          self->world_.reset();
        }
        if (!*completed) return;
        if (!read) return content_style_world::fail(*completed);
        std::exchange(*completed, nullptr)(platform::webview2::S_OK, std::move(*read));
      });
  if (called.failed()) {
    world_.reset();
    content_style_world::fail(*completed);
  }
}

std::shared_ptr<ContentStyleWorld> make_content_style_world(std::weak_ptr<platform::webview2::WebView> web_view,
                                                            SharedViewCell cell) {
  return std::make_shared<ContentStyleWorld>(std::move(web_view), std::move(cell));
}

}  // namespace nomvel::engine
