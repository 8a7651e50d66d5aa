#include "nomvel/engine/page_helper.hpp"

#include <deque>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/engine/page_answers.hpp"
#include "nomvel/engine/page_assist_answers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "view/protocol_answers.hpp"

namespace nomvel::engine {

namespace page_helper {

namespace wv2 = platform::webview2;
using Json = nlohmann::json;

using protocol_answers::member;

std::optional<Json> answer_object(bool succeeded, std::string_view answer) {
  return protocol_answers::answer_object(succeeded, answer, kPageAssistAnswerLimit);
}

void answer_none(PageReaderItem& item) {
  if (auto* query = std::get_if<QueuedPageQuery>(&item)) {
    if (query->answer) std::exchange(query->answer, nullptr)(std::nullopt);
  } else if (auto* request = std::get_if<QueuedPageRequest>(&item)) {
    // The tab's helper takes page queries only; a structured request is the agent context's.
    if (request->reply) std::exchange(request->reply, nullptr)(std::unexpected(kPageReadFailed));
  }
}

}  // namespace page_helper

using page_helper::Json;

std::string page_assist_recipe_params(std::int64_t context, std::string_view text) {
  const Json params{{"arguments", Json::array({Json{{"value", text}}})},
                    {"executionContextId", context},
                    {"functionDeclaration", kPageAssistRecipeDeclaration},
                    {"returnByValue", true}};
  return params.dump();
}

std::optional<std::string> read_page_assist_answer(bool succeeded, std::string_view answer) {
  const auto parsed = page_helper::answer_object(succeeded, answer);
  if (!parsed || parsed->contains("exceptionDetails")) return std::nullopt;
  const Json* type = page_helper::member(*parsed, "/result/type");
  const Json* value = page_helper::member(*parsed, "/result/value");
  if (type == nullptr || value == nullptr || *type != "string" || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

PageAssistRunner::PageAssistRunner(std::weak_ptr<platform::webview2::WebView> web_view, SharedViewCell cell)
    : web_view_(std::move(web_view)), cell_(std::move(cell)) {}

bool PageAssistRunner::current(std::uint64_t epoch) const {
  if (closed_ || !cell_) return false;
  const auto committed = committed_document_state(*cell_);
  return committed.committed && committed.epoch == epoch;
}

void PageAssistRunner::step(PageReaderState& reader) {
  if (closed_) return;
  const auto committed = cell_ ? committed_document_state(*cell_) : CommittedDocumentState{};
  std::deque<PageReaderItem> waiting;
  while (!reader.queue.empty()) {
    PageReaderItem item = std::move(reader.queue.front());
    reader.queue.pop_front();
    auto* query = std::get_if<QueuedPageQuery>(&item);
    // A query about a document that is no longer the committed one, or one the helper could not be placed in, has
    // no page left to answer it.
    if (query == nullptr || !committed.committed || query->epoch != committed.epoch || failed_ == query->epoch) {
      page_helper::answer_none(item);
    } else if (world_ && world_->epoch == query->epoch) {
      send(*world_, std::move(*query));
    } else {
      waiting.push_back(std::move(item));
    }
  }
  reader.queue = std::move(waiting);
  if (reader.queue.empty() || preparing_ == committed.epoch || prepare(committed.epoch)) return;
  // The helper cannot even be asked for: nothing of this document will be answered.
  for (auto& item : std::exchange(reader.queue, {})) page_helper::answer_none(item);
}

void PageAssistRunner::begin_close(PageReaderState&) { closed_ = true; }

void PageAssistRunner::finish_close(PageReaderState&) {
  world_.reset();
  preparing_.reset();
}

std::uint8_t PageAssistRunner::document_committed(std::uint64_t) {
  // The previous document's world went with it; the new one is prepared on its first query.
  world_.reset();
  preparing_.reset();
  failed_.reset();
  return 0;
}

void PageAssistRunner::reevaluate() {
  if (const auto reader = reader_.lock()) step_page_reader(*reader);
}

bool PageAssistRunner::prepare(std::uint64_t epoch) {
  preparing_ = epoch;
  world_.reset();
  const bool called = place_isolated_helper(
      web_view_.lock(),
      IsolatedHelperPlacement{kPageAssistWorldPrefix, page_assist_install_declaration(), "I1", kPageAssistAnswerLimit,
                              [weak = weak_from_this(), epoch] {
                                const auto self = weak.lock();
                                return self && self->current(epoch);
                              }},
      [weak = weak_from_this(), epoch](std::optional<std::int64_t> context) {
        if (const auto self = weak.lock(); self && self->preparing_ == epoch) self->prepared(epoch, context);
      });
  if (called) return true;
  preparing_.reset();
  failed_ = epoch;
  return false;
}

void PageAssistRunner::prepared(std::uint64_t epoch, std::optional<std::int64_t> context) {
  preparing_.reset();
  if (context) {
    world_ = World{epoch, *context};
  } else {
    failed_ = epoch;
  }
  // The waiting queries go now (or are answered none); a reader in use takes them at its next step.
  reevaluate();
}

void PageAssistRunner::send(World world, QueuedPageQuery query) {
  const auto web_view = web_view_.lock();
  auto answer = std::make_shared<PageQueryAnswer>(std::move(query.answer));
  const auto answer_none = [&answer] {
    if (*answer) std::exchange(*answer, nullptr)(std::nullopt);
  };
  if (!web_view) return answer_none();
  const auto answer_class = page_assist_class_of_kind(query.query.kind);
  const auto called = web_view->CallDevToolsProtocolMethod(
      "Runtime.callFunctionOn", page_assist_recipe_params(world.context, query.query.text),
      [weak = weak_from_this(), world, answer, answer_class](platform::webview2::Hr hr, std::string text) {
        // A query with an answer class gets only an answer of its class's shape and size, in the protocol's form its
        // callers read.
        auto read = !hr.succeeded() ? std::nullopt
                    : answer_class  ? checked_page_assist_value(*answer_class, text)
                                    : read_page_assist_answer(true, text);
        // A call the browser refused found no world (it went with its document, or its renderer went): the next
        // query places the helper again. An answer of the helper's that is not a text keeps the world and its marks.
        if (const auto self = weak.lock(); self && hr.failed() && self->world_ &&
                                           self->world_->context == world.context && self->world_->epoch == world.epoch) {
          self->world_.reset();
        }
        if (*answer) std::exchange(*answer, nullptr)(std::move(read));
      });
  if (called.failed()) answer_none();
}

PageAssistChannel make_page_assist_channel(ViewKey view, std::weak_ptr<platform::webview2::WebView> web_view,
                                           SharedViewCell cell) {
  auto runner = std::make_shared<PageAssistRunner>(std::move(web_view), std::move(cell));
  auto channel = std::make_shared<PageQueryChannel>();
  channel->reader = std::make_shared<PageReader>(view, runner);
  runner->attach(channel->reader);
  return PageAssistChannel{std::move(channel), std::move(runner)};
}

// ---- The element picker's read ------------------------------------------------------------------------------------

void confirm_page_pick(EngineHost& host, ViewKey view, std::uint64_t request_id) {
  const auto owner = page_read_owner(view, request_id);
  if (!owner) return;
  run_page_query(host, view, *owner, PageQuery{"Q1:picked", kQueryPickRead},
                 [view, request_id](std::optional<std::string> answer) {
                   finish_page_reader_answer(view, request_id, answer, [view, request_id](EngineHost& again) {
                     confirm_page_pick(again, view, request_id);
                   });
                 });
}

void cancel_page_pick(EngineHost& host, ViewKey view) {
  auto read = remove_page_read(view);
  if (!read) return;
  const std::uint64_t owner = read->owner;
  // Delivered first: the caller hears of its cancel before the page does; the read's poll goes with it.
  end_page_read(std::move(*read), std::unexpected(kPageReadNone));
  run_page_query(host, view, owner, PageQuery{"Q1:pickcancel", kQueryPick}, nullptr);
}

}  // namespace nomvel::engine
