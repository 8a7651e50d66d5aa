/*
 * Places a helper script in an isolated world of a page's main frame and sends calls to it.
 * Placement is a chain of three protocol calls, each started from the completion of the one
 * before: read the frame tree, create the world, run the install function. It ends with the
 * world's context id or with none. DocumentWorld keeps one such world for the committed document,
 * identified by its epoch. It queues calls while the world is being placed and places a new one
 * when the document changes or the browser refuses a call.
 */
#include "nomvel/engine/isolated_helper.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "view/protocol_answers.hpp"

namespace nomvel::engine {

namespace isolated_helper {

using Json = nlohmann::json;
using Placed = std::move_only_function<void(std::optional<std::int64_t>)>;

// A main-frame id longer than this is not one the browser gives.
constexpr std::size_t kFrameIdLimit = 256;

// State shared by the completions of one placement. The view is held weakly, so a pending
// placement does not keep it alive.
struct Placement {
  std::weak_ptr<platform::webview2::WebView> web_view;
  IsolatedHelperPlacement what;
  Placed placed;
};
using SharedPlacement = std::shared_ptr<Placement>;

using protocol_answers::member;

std::optional<Json> answer_object(const Placement& at, bool succeeded, std::string_view answer) {
  return protocol_answers::answer_object(succeeded, answer, at.what.answer_limit);
}

void finish(Placement& at, std::optional<std::int64_t> context) {
  // The callback is emptied before it runs, so it is answered at most once, even if it leads back
  // here.
  if (at.placed) std::exchange(at.placed, nullptr)(context);
}

// The live view of a placement still wanted; none ends it, answered none.
std::shared_ptr<platform::webview2::WebView> wanted(Placement& at) {
  auto web_view = at.web_view.lock();
  if (!web_view || (at.what.still_wanted && !at.what.still_wanted())) {
    finish(at, std::nullopt);
    return nullptr;
  }
  return web_view;
}

void on_installed(const SharedPlacement& at, std::int64_t context, bool succeeded, const std::string& answer) {
  if (!wanted(*at)) return;
  const auto parsed = answer_object(*at, succeeded, answer);
  // A thrown exception leaves type null, so the install fails whatever value came with the answer.
  const Json* type = parsed && !parsed->contains("exceptionDetails") ? member(*parsed, "/result/type") : nullptr;
  const Json* value = parsed ? member(*parsed, "/result/value") : nullptr;
  const bool installed = type != nullptr && value != nullptr && *type == "string" && value->is_string() &&
                         value->get_ref<const std::string&>() == at->what.installed;
  finish(*at, installed ? std::optional(context) : std::nullopt);
}

void on_world(const SharedPlacement& at, bool succeeded, const std::string& answer) {
  const auto web_view = wanted(*at);
  if (!web_view) return;
  const auto parsed = answer_object(*at, succeeded, answer);
  const Json* id = parsed ? member(*parsed, "/executionContextId") : nullptr;
  // A context id must be a whole number of at least 1: 0, -3 and 1.0 are all refused.
  if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() < 1) return finish(*at, std::nullopt);
  const std::int64_t context = id->get<std::int64_t>();
  const Json params{{"executionContextId", context},
                    {"functionDeclaration", at->what.install_declaration},
                    {"returnByValue", true}};
  const auto called = web_view->CallDevToolsProtocolMethod(
      "Runtime.callFunctionOn", params.dump(), [at, context](platform::webview2::Hr hr, std::string installed) {
        on_installed(at, context, hr.succeeded(), installed);
      });
  if (called.failed()) finish(*at, std::nullopt);
}

void on_frame_tree(const SharedPlacement& at, bool succeeded, const std::string& answer) {
  const auto web_view = wanted(*at);
  if (!web_view) return;
  const auto parsed = answer_object(*at, succeeded, answer);
  const Json* frame = parsed ? member(*parsed, "/frameTree/frame/id") : nullptr;
  // An id of 256 bytes still passes, one of 257 ends the placement.
  if (frame == nullptr || !frame->is_string() || frame->get_ref<const std::string&>().empty() ||
      frame->get_ref<const std::string&>().size() > kFrameIdLimit) {
    return finish(*at, std::nullopt);
  }
  // The helper needs nothing beyond its own page: no universal access (the protocol spells the flag this way).
  const Json params{{"frameId", *frame},
                    {"grantUniveralAccess", false},
                    {"worldName", !at->what.world_name.empty()
                                      ? at->what.world_name
                                      : std::string(at->what.world_prefix) + core::format_ulid(core::new_ulid())}};
  const auto called = web_view->CallDevToolsProtocolMethod(
      "Page.createIsolatedWorld", params.dump(),
      [at](platform::webview2::Hr hr, std::string world) { on_world(at, hr.succeeded(), world); });
  if (called.failed()) finish(*at, std::nullopt);
}

}  // namespace isolated_helper

// False means that the chain did not start, and the caller must then clean up itself instead of
// waiting for placed. After true, a later failure is reported as none through placed.
bool place_isolated_helper(const std::shared_ptr<platform::webview2::WebView>& web_view,
                           IsolatedHelperPlacement placement,
                           std::move_only_function<void(std::optional<std::int64_t> context)> placed) {
  if (!web_view) return false;
  auto at = std::make_shared<isolated_helper::Placement>(
      isolated_helper::Placement{web_view, std::move(placement), std::move(placed)});
  return web_view
      ->CallDevToolsProtocolMethod("Page.getFrameTree", "{}",
                                   [at](platform::webview2::Hr hr, std::string answer) {
                                     isolated_helper::on_frame_tree(at, hr.succeeded(), answer);
                                   })
      .succeeded();
}

std::string isolated_helper_declaration(std::string_view script, std::string_view check) {
  std::string declaration;
  declaration.reserve(11 + script.size() + check.size());
  declaration.append("function(){");
  declaration.append(script);
  declaration.append(check);
  return declaration;
}

namespace document_world {

// Answers a call that will get no reply from the page, and empties its callback so that it cannot
// be answered again.
void fail(DocumentWorld::CallAnswered& answered) {
  if (answered) std::exchange(answered, nullptr)(platform::webview2::E_FAIL, {});
}

}  // namespace document_world

DocumentWorld::DocumentWorld(std::weak_ptr<platform::webview2::WebView> web_view, SharedViewCell cell,
                             DocumentWorldSpec spec)
    : web_view_(std::move(web_view)), cell_(std::move(cell)), spec_(std::move(spec)) {}

bool DocumentWorld::current(std::uint64_t epoch) const {
  if (!cell_) return false;
  const auto committed = committed_document_state(*cell_);
  return committed.committed && committed.epoch == epoch;
}

// S_OK means that the call was taken and its outcome, even a failure to send, comes through
// answered. Any other result means that it was not taken and answered is not called. A given epoch
// ties the call to one document: asking for 3 when 4 is committed gives E_FAIL.
platform::webview2::Hr DocumentWorld::call(CallParams params, CallAnswered answered, std::optional<std::uint64_t> epoch,
                                           std::string_view method) {
  namespace wv = platform::webview2;
  if (!cell_ || (method != kWorldFunctionCall && method != kWorldEvaluation)) return wv::E_INVALIDARG;
  const auto committed = committed_document_state(*cell_);
  if (!committed.committed || (epoch && *epoch != committed.epoch)) return wv::E_FAIL;
  if (world_ && world_->epoch == committed.epoch) {
    send(*world_, Call{std::move(params), std::move(answered), method});
    return wv::S_OK;
  }
  // An empty preparing_ differs from every epoch, so this also covers the first call and the call
  // after a failed placement. With 4 being prepared and 5 committed, the calls waiting for 4 fail
  // and 5 is prepared.
  if (preparing_ != committed.epoch) {
    // The calls waiting for an earlier document's world have no page left to answer them.
    for (auto& waiting : std::exchange(waiting_, {})) document_world::fail(waiting.answered);
    if (!prepare(committed.epoch)) return wv::E_FAIL;
  }
  // A full queue refuses only the new call. The placement and the calls already waiting go on.
  if (waiting_.size() >= spec_.queued_calls) return wv::E_FAIL;
  waiting_.push_back(Call{std::move(params), std::move(answered), method});
  return wv::S_OK;
}

// The object must be owned by a shared_ptr: otherwise weak_from_this is empty and the placement
// counts as no longer wanted.
bool DocumentWorld::prepare(std::uint64_t epoch) {
  world_.reset();
  // Set before the placement starts, because its completion compares this value to tell whether
  // the result is still awaited.
  preparing_ = epoch;
  const bool called = place_isolated_helper(
      web_view_.lock(),
      IsolatedHelperPlacement{spec_.world_prefix, spec_.install_declaration, spec_.installed, spec_.answer_limit,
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

void DocumentWorld::prepared(std::uint64_t epoch, std::optional<std::int64_t> context) {
  preparing_.reset();
  // The queue is taken out before any callback runs, so a callback that makes a new call does not
  // change the list being walked.
  auto waiting = std::exchange(waiting_, {});
  if (!context) {
    for (auto& call : waiting) document_world::fail(call.answered);
    return;
  }
  world_ = World{epoch, *context};
  for (auto& call : waiting) send(*world_, std::move(call));
}

void DocumentWorld::send(World world, Call call) {
  const auto web_view = web_view_.lock();
  if (!web_view || !call.params) return document_world::fail(call.answered);
  // The callback is shared between the completion and the failed-start path below, and whichever
  // uses it leaves it empty for the other.
  auto answered = std::make_shared<CallAnswered>(std::move(call.answered));
  const auto called = web_view->CallDevToolsProtocolMethod(
      std::string(call.method), call.params(world.context),
      [weak = weak_from_this(), world, answered](platform::webview2::Hr hr, std::string text) {
        // A call the browser refused found no world: the next call places the helper again.
        if (const auto self = weak.lock(); self && hr.failed() && self->world_ &&
                                           self->world_->context == world.context && self->world_->epoch == world.epoch) {
          self->world_.reset();
        }
        if (*answered) std::exchange(*answered, nullptr)(hr, std::move(text));
      });
  if (called.failed()) {
    world_.reset();
    document_world::fail(*answered);
  }
}

}  // namespace nomvel::engine
