#include "nomvel/engine/page_helper.hpp"

#include <deque>
#include <limits>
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

std::optional<std::string> page_assist_recipe_params(std::int64_t context, std::string_view text) {
  const Json params{{"arguments", Json::array({Json{{"value", text}}})},
                    {"awaitPromise", true},
                    {"executionContextId", context},
                    {"functionDeclaration", kPageAssistRecipeDeclaration},
                    {"generatePreview", false},
                    {"returnByValue", true},
                    {"silent", true},
                    {"userGesture", false}};
  auto dumped = params.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (dumped.size() > kPageAssistRecipeParamLimit) return std::nullopt;
  return dumped;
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
  const auto ready = [&](std::uint64_t epoch) {
    return committed.committed && epoch == committed.epoch && world_ && world_->epoch == epoch;
  };
  while (!in_flight_) {
    // A clear the owner asked for goes before the next query, once, and only into a world that has marks to clear.
    if (std::exchange(clear_requested_, false) && ready(committed.epoch)) {
      send(*world_, QueuedPageQuery{PageQuery{std::string(kClearQuery), kQueryPick}, committed.epoch, nullptr});
      continue;
    }
    if (reader.queue.empty()) return;
    PageReaderItem& front = reader.queue.front();
    auto* query = std::get_if<QueuedPageQuery>(&front);
    // A query about a document that is no longer the committed one, or one the helper could not be placed in, has
    // no page left to answer it.
    if (query == nullptr || !committed.committed || query->epoch != committed.epoch || failed_ == query->epoch) {
      PageReaderItem item = std::move(front);
      reader.queue.pop_front();
      page_helper::answer_none(item);
      continue;
    }
    if (!ready(query->epoch)) break;
    QueuedPageQuery next = std::move(*query);
    reader.queue.pop_front();
    send(*world_, std::move(next));
  }
  if (in_flight_ || reader.queue.empty() || preparing_ == committed.epoch || prepare(committed.epoch)) return;
  // The helper cannot even be asked for: nothing of this document will be answered.
  for (auto& item : std::exchange(reader.queue, {})) page_helper::answer_none(item);
}

void PageAssistRunner::request_clear() {
  clear_requested_ = true;
  reevaluate();
}

void PageAssistRunner::begin_close(PageReaderState&) { closed_ = true; }

void PageAssistRunner::finish_close(PageReaderState&) {
  world_.reset();
  preparing_.reset();
  // The query in flight is answered now: its page may never answer a closed reader.
  if (in_flight_) {
    if (auto answer = take_in_flight(in_flight_->serial); answer && *answer)
      std::exchange(*answer, nullptr)(std::nullopt);
  }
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

bool PageAssistRunner::send(World world, QueuedPageQuery query) {
  const auto web_view = web_view_.lock();
  auto answer = std::make_shared<PageQueryAnswer>(std::move(query.answer));
  const auto answer_none = [&answer] {
    if (*answer) std::exchange(*answer, nullptr)(std::nullopt);
    return false;
  };
  const auto params = page_assist_recipe_params(world.context, query.query.text);
  if (!web_view || !params) return answer_none();
  serial_ = serial_ == std::numeric_limits<std::uint64_t>::max() ? serial_ : serial_ + 1;
  const std::uint64_t serial = serial_;
  // Without its time limit a page that never answers would hold the reader for good: such a query is not sent.
  auto timer = arm_native_timeout(NativeTimerPool::General, kPageAssistQueryLimit, [weak = weak_from_this(), serial] {
    if (const auto self = weak.lock()) self->timed_out(serial);
  });
  if (!timer) return answer_none();
  in_flight_ = InFlight{serial, answer, timer};
  const auto answer_class = page_assist_class_of_kind(query.query.kind);
  const auto called = web_view->CallDevToolsProtocolMethod(
      "Runtime.callFunctionOn", *params,
      [weak = weak_from_this(), world, answer, answer_class, serial](platform::webview2::Hr hr, std::string text) {
        // A query with an answer class gets only an answer of its class's shape and size, in the protocol's form its
        // callers read.
        auto read = !hr.succeeded() ? std::nullopt
                    : answer_class  ? checked_page_assist_value(*answer_class, text)
                                    : read_page_assist_answer(true, text);
        const auto self = weak.lock();
        // An answer after the query's time ran out finds it answered already.
        const bool in_time = self && self->take_in_flight(serial) != nullptr;
        // A call the browser refused found no world (it went with its document, or its renderer went): the next
        // query places the helper again. An answer of the helper's that is not a text keeps the world and its marks.
        if (in_time && hr.failed() && self->world_ && self->world_->context == world.context &&
            self->world_->epoch == world.epoch) {
          self->world_.reset();
        }
        if (*answer) std::exchange(*answer, nullptr)(std::move(read));
        if (in_time) self->reevaluate();
      });
  if (called.succeeded()) return true;
  static_cast<void>(take_in_flight(serial));
  return answer_none();
}

std::shared_ptr<PageQueryAnswer> PageAssistRunner::take_in_flight(std::uint64_t serial) {
  if (!in_flight_ || in_flight_->serial != serial) return nullptr;
  auto taken = std::exchange(in_flight_, std::nullopt);
  if (taken->timer) cancel_native_timer(*taken->timer);
  return std::move(taken->answer);
}

void PageAssistRunner::timed_out(std::uint64_t serial) {
  const auto answer = take_in_flight(serial);
  if (!answer) return;
  // The page did not answer in time: its world is not trusted with the next query.
  world_.reset();
  if (*answer) std::exchange(*answer, nullptr)(std::nullopt);
  reevaluate();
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
