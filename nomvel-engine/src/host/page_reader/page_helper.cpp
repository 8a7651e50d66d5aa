#include "nomvel/engine/page_helper.hpp"

#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "host/cdp/cdp_json.hpp"
#include "nomvel/engine/agent_cdp_session.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_answers.hpp"
#include "nomvel/engine/page_assist_answers.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/engine/semantic_cdp_action.hpp"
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

// An item the page will not be asked: a query is answered none, a request with the code.
void answer_unserved(PageReaderItem& item, std::uint8_t code = kPageReadFailed) {
  if (auto* query = std::get_if<QueuedPageQuery>(&item)) {
    if (query->answer) std::exchange(query->answer, nullptr)(std::nullopt);
  } else if (auto* request = std::get_if<QueuedPageRequest>(&item)) {
    if (!end_page_reader_form(*request, code) && request->reply)
      std::exchange(request->reply, nullptr)(std::unexpected(code));
  }
}

// A reader form's answers go to its reader: whatever reaches it here ended the request before a readable answer.
void answer_request(QueuedPageRequest& request, PageReadResult result) {
  if (end_page_reader_form(request, result ? kPageReadFailed : result.error())) return;
  if (request.reply) std::exchange(request.reply, nullptr)(std::move(result));
}

std::chrono::seconds request_limit(std::uint8_t kind) {
  return kind == kPageRequestAction ? kActionRequestLimit : kSemanticRequestLimit;
}

std::string runtime_install_params(std::int64_t context) {
  return Json{{"awaitPromise", false},
              {"executionContextId", context},
              {"functionDeclaration", page_runtime_install_declaration()},
              {"returnByValue", true},
              {"silent", true}}
      .dump();
}

// A fired timer whose request could not be ended yet (its reader was in use) tries again this soon.
constexpr std::chrono::milliseconds kEndRetry{10};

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

namespace page_helper {

std::string runtime_call_params(std::int64_t context, std::string_view declaration, Json arguments,
                                bool await_promise) {
  return Json{{"arguments", std::move(arguments)},
              {"awaitPromise", await_promise},
              {"executionContextId", context},
              {"functionDeclaration", declaration},
              {"generatePreview", false},
              {"returnByValue", true},
              {"silent", true},
              {"userGesture", false}}
      .dump();
}

std::optional<std::string> runtime_command_params(std::int64_t context, std::string_view declaration,
                                                  std::string_view body, bool await_promise) {
  if (!runtime_command_text(body)) return std::nullopt;
  auto dumped = runtime_call_params(context, declaration, Json::array({Json{{"value", body}}}), await_promise);
  if (dumped.size() > kRuntimeInvokeParamLimit) return std::nullopt;
  return dumped;
}

}  // namespace page_helper

std::optional<std::string> semantic_invoke_params(std::int64_t context, std::string_view body, std::uint8_t kind) {
  // An action with a quiet ceiling answers once the page settled, as a promise; awaiting it for every call would let
  // any other command's promise hold the channel until its limit.
  bool await_promise = false;
  if (kind == kPageRequestAction) {
    const auto parsed = Json::parse(body, nullptr, false);
    await_promise = parsed.is_object() && parsed.contains("q");
  }
  return page_helper::runtime_command_params(context, kPageRuntimeInvokeDeclaration, body, await_promise);
}

std::optional<std::string> prepare_cdp_action_params(std::int64_t context, std::string_view body) {
  return page_helper::runtime_command_params(context, kPrepareCdpActionDeclaration, body, true);
}

std::string next_cdp_action_params(std::int64_t context, std::uint64_t attempt, std::uint32_t index, bool abort) {
  return page_helper::runtime_call_params(
      context, kNextCdpActionFunction,
      Json::array({Json{{"value", attempt}}, Json{{"value", index}}, Json{{"value", abort}}}), false);
}

std::optional<std::uint64_t> relay_attempt_of(std::string_view first_step) {
  if (!first_step.starts_with(kRelayActionPrefix)) return std::nullopt;
  const auto proposal = parse_cdp_object(first_step.substr(kRelayActionPrefix.size()), kMaxRelayProposalBytes);
  if (!proposal) return std::nullopt;
  const auto attempt = proposal->find("a");
  if (attempt == proposal->end() || !attempt->is_number_unsigned()) return std::nullopt;
  return attempt->get<std::uint64_t>();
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
    const std::uint64_t epoch = std::visit([](const auto& item) { return item.epoch; }, front);
    // An item about a document that is no longer the committed one has no page left to answer it (a request hears
    // that the page changed); neither has one the helper could not be placed in.
    const bool stale = !committed.committed || epoch != committed.epoch;
    if (stale || failed_ == epoch) {
      PageReaderItem item = std::move(front);
      reader.queue.pop_front();
      page_helper::answer_unserved(item, stale ? kPageReadOwnerChanged : kPageReadFailed);
      continue;
    }
    if (!ready(epoch)) break;
    PageReaderItem next = std::move(front);
    reader.queue.pop_front();
    if (auto* query = std::get_if<QueuedPageQuery>(&next)) {
      send(*world_, std::move(*query));
    } else {
      start_request(reader, *world_, std::move(std::get<QueuedPageRequest>(next)));
    }
  }
  if (in_flight_ || reader.queue.empty() || preparing_ == committed.epoch || prepare(committed.epoch)) return;
  // The helper cannot even be asked for: nothing of this document will be answered.
  for (auto& item : std::exchange(reader.queue, {})) page_helper::answer_unserved(item);
}

void PageAssistRunner::request_clear() {
  clear_requested_ = true;
  reevaluate();
}

void PageAssistRunner::open_touch_poll(EngineInstant deadline, std::function<void()> touched) {
  if (closed_) return;
  if (poll_) {
    poll_->deadline = deadline;
    poll_->touched = std::move(touched);
    return;
  }
  poll_ = TouchPoll{deadline, std::move(touched), std::nullopt};
  poll_page_queries();
}

void PageAssistRunner::close_touch_poll() {
  if (poll_ && poll_->timer) cancel_native_timer(*poll_->timer);
  poll_.reset();
}

void PageAssistRunner::poll_page_queries(EngineInstant now) {
  if (poll_ && poll_->timer) cancel_native_timer(*std::exchange(poll_->timer, std::nullopt));
  if (!poll_) return;
  const auto reader = reader_.lock();
  if (closed_ || !reader || now > poll_->deadline) return close_touch_poll();
  bool room = false;
  {
    const auto state = reader->state().try_borrow();
    room = state && !state->closed && state->queue.size() < kMaxQueuedPageItems;
  }
  const auto committed = cell_ ? committed_document_state(*cell_) : CommittedDocumentState{};
  // The next tick is armed before the ask is queued: a reader that answers at once may close the window meanwhile.
  poll_->timer = arm_native_timeout(NativeTimerPool::General, kTouchPollInterval, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->poll_page_queries();
  });
  // Without its next tick the window would stay open with nothing asking: it closes.
  if (!poll_->timer) return close_touch_poll();
  if (!room || !committed.committed) return;
  // Its answer reaches the watcher as every answer to the question does (`send`).
  queue_page_query(*reader,
                   QueuedPageQuery{PageQuery{std::string(kTouchedQuery), kQueryTouched}, committed.epoch, nullptr});
}

void PageAssistRunner::begin_close(PageReaderState&) { closed_ = true; }

void PageAssistRunner::finish_close(PageReaderState& reader) {
  world_.reset();
  preparing_.reset();
  close_touch_poll();
  // The query or request in flight is answered now: its page may never answer a closed reader.
  if (in_flight_ && in_flight_->request) {
    end_request(in_flight_->serial, std::unexpected(kPageReadNone), &reader);
  } else if (in_flight_) {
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
  if (query.query.text == kTouchedQuery) {
    // Every ask resets the page's flag, whoever asks: a touch it reports reaches the poll's watcher in any case.
    query.answer = [weak = weak_from_this(), asker = std::move(query.answer)](std::optional<std::string> text) mutable {
      if (const auto self = weak.lock(); self && text == "1" && self->poll_ && self->poll_->touched) {
        auto touched = self->poll_->touched;
        touched();
      }
      if (asker) asker(std::move(text));
    };
  }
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
  in_flight_ = InFlight{serial, answer, timer, std::nullopt, std::nullopt};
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
  if (!in_flight_ || in_flight_->serial != serial) return;
  // A relay cut short leaves the runtime guarding the page's input for an attempt nobody finishes: it is dropped.
  if (in_flight_->relay && world_) {
    const Relay relay = *std::exchange(in_flight_->relay, std::nullopt);
    static_cast<void>(call_in_world(next_cdp_action_params(world_->context, relay.attempt, relay.index, true),
                                    [](std::optional<std::string>) {}));
  }
  // The page did not answer in time: its world is not trusted with the next query.
  world_.reset();
  if (in_flight_->request) {
    in_flight_->timer.reset();  // it fired
    // An action the reader sent its command for and heard nothing back from has its own outcome for silence.
    const std::uint8_t code = in_flight_->reader_action ? kPageSilentReason : kPageReadFailed;
    if (!end_request(serial, std::unexpected(code), nullptr)) {
      in_flight_->timer =
          arm_native_timeout(NativeTimerPool::General, page_helper::kEndRetry, [weak = weak_from_this(), serial] {
            if (const auto self = weak.lock()) self->timed_out(serial);
          });
      return;
    }
  } else if (const auto answer = take_in_flight(serial); answer && *answer) {
    std::exchange(*answer, nullptr)(std::nullopt);
  }
  reevaluate();
}

bool PageAssistRunner::start_request(PageReaderState& reader, World world, QueuedPageRequest request) {
  const std::uint8_t kind = request.request.kind;
  // The runtime takes one command of 1 to 2,048 ASCII bytes: any other body is refused before the page sees it.
  if (!semantic_invoke_params(world.context, request.request.body, kind)) {
    page_helper::answer_request(request, std::unexpected(kPageReadFailed));
    return false;
  }
  serial_ = serial_ == std::numeric_limits<std::uint64_t>::max() ? serial_ : serial_ + 1;
  const std::uint64_t serial = serial_;
  auto timer =
      arm_native_timeout(NativeTimerPool::General, page_helper::request_limit(kind), [weak = weak_from_this(), serial] {
        if (const auto self = weak.lock()) self->timed_out(serial);
      });
  if (!timer) {
    page_helper::answer_request(request, std::unexpected(kPageReadFailed));
    return false;
  }
  // One request is open at a time: one left there by another hand is over.
  if (reader.open_request) {
    page_helper::answer_request(*reader.open_request, std::unexpected(kPageReadFailed));
    reader.open_request.reset();
  }
  const bool form = request.request.reading != nullptr;
  in_flight_ =
      InFlight{serial, nullptr, timer, request.request.id, std::nullopt, form, form && kind == kPageRequestAction};
  std::string body = request.request.body;
  reader.open_request = std::move(request);
  if (world.runtime) {
    send_invoke(world, serial, std::move(body), kind, &reader);
    return true;
  }
  const auto web_view = web_view_.lock();
  const auto called =
      web_view
          ? web_view->CallDevToolsProtocolMethod(
                "Runtime.callFunctionOn", page_helper::runtime_install_params(world.context),
                [weak = weak_from_this(), world, serial, body, kind](platform::webview2::Hr hr, std::string text) {
                  if (const auto self = weak.lock()) {
                    self->runtime_installed(world, serial, hr.succeeded() && read_install_answer(text), body, kind);
                  }
                })
          : platform::webview2::Hr{platform::webview2::E_FAIL};
  if (called.failed()) end_request(serial, std::unexpected(kPageReadFailed), &reader);
  return true;
}

void PageAssistRunner::runtime_installed(World world, std::uint64_t serial, bool installed, std::string body,
                                         std::uint8_t kind) {
  if (!in_flight_ || in_flight_->serial != serial) return;
  const bool same_world = world_ && world_->context == world.context && world_->epoch == world.epoch;
  if (!installed) {
    // A world that will not take the runtime is placed again for the next item.
    if (same_world) world_.reset();
    if (end_request(serial, std::unexpected(kPageReadFailed), nullptr)) reevaluate();
    return;
  }
  if (same_world) world_->runtime = true;
  world.runtime = true;
  send_invoke(world, serial, std::move(body), kind, nullptr);
}

void PageAssistRunner::send_invoke(World world, std::uint64_t serial, std::string body, std::uint8_t kind,
                                   PageReaderState* held) {
  const auto web_view = web_view_.lock();
  // An action goes to the runtime's preparation: its clicks, keys and typing then arrive as the person's own input
  // would (a page that listens only to trusted events sees them); what the runtime does itself it answers at once.
  // A reader form's action asks for its fresh snapshot first: its command is the reader's own second call.
  const bool form = in_flight_ && in_flight_->serial == serial && in_flight_->reader_form;
  const bool action = kind == kPageRequestAction && !form;
  const auto params =
      action ? prepare_cdp_action_params(world.context, body) : semantic_invoke_params(world.context, body, kind);
  if (!web_view || !params) {
    end_request(serial, std::unexpected(kPageReadFailed), held);
    return;
  }
  const auto called = web_view->CallDevToolsProtocolMethod(
      "Runtime.callFunctionOn", *params,
      [weak = weak_from_this(), world, serial, action, form](platform::webview2::Hr hr, std::string text) {
        const auto self = weak.lock();
        if (!self) return;
        if (hr.failed() && self->world_ && self->world_->context == world.context &&
            self->world_->epoch == world.epoch) {
          self->world_.reset();
        }
        if (form) return self->read_with_reader(world, serial, hr.succeeded() ? std::move(text) : std::string());
        auto value = hr.succeeded() ? read_semantic_answer(text, kSemanticAnswerValueLimit) : std::nullopt;
        if (action && value && value->starts_with(kRelayActionPrefix)) return self->start_relay(world, serial, *value);
        PageReadResult result = value ? PageReadResult(std::move(*value)) : std::unexpected(kPageReadFailed);
        // A reader in use now leaves the request to its timer, which ends it with 2.
        if (self->end_request(serial, std::move(result), nullptr)) self->reevaluate();
      });
  if (called.failed()) end_request(serial, std::unexpected(kPageReadFailed), held);
}

bool PageAssistRunner::call_in_world(std::string params, std::function<void(std::optional<std::string>)> done) {
  const auto web_view = web_view_.lock();
  if (!web_view) return false;
  return web_view
      ->CallDevToolsProtocolMethod(
          "Runtime.callFunctionOn", std::move(params),
          [done = std::move(done)](platform::webview2::Hr hr, std::string text) {
            done(hr.succeeded() ? read_semantic_answer(text, kSemanticAnswerValueLimit) : std::nullopt);
          })
      .succeeded();
}

void PageAssistRunner::take_touched(World world, bool for_person, std::function<void()> then) {
  auto params = page_assist_recipe_params(world.context, kTouchedQuery);
  const auto answered = [weak = weak_from_this(), for_person, then](std::optional<std::string> value) {
    const auto self = weak.lock();
    if (!self) return;
    if (for_person && value == "1" && self->poll_ && self->poll_->touched) {
      auto touched = self->poll_->touched;
      touched();
    }
    then();
  };
  if (!params || !call_in_world(std::move(*params), answered)) then();
}

void PageAssistRunner::start_relay(World world, std::uint64_t serial, const std::string& first_step) {
  if (!in_flight_ || in_flight_->serial != serial) return;
  const auto attempt = relay_attempt_of(first_step);
  if (!attempt) {
    // A step of no attempt cannot even be dropped: the world is not trusted with the next item.
    if (world_ && world_->context == world.context && world_->epoch == world.epoch) world_.reset();
    if (end_request(serial, std::unexpected(kPageReadFailed), nullptr)) reevaluate();
    return;
  }
  in_flight_->relay = Relay{*attempt, 0};
  // A touch of the person's from before the action reaches the poll's watcher now: the flag the engine's own input is
  // about to raise is dropped once the action is over.
  take_touched(world, true, [weak = weak_from_this(), world, serial] {
    if (const auto self = weak.lock()) self->ask_next_step(world, serial);
  });
}

void PageAssistRunner::ask_next_step(World world, std::uint64_t serial) {
  if (!in_flight_ || in_flight_->serial != serial || !in_flight_->relay) return;
  // Once asked, the step is spent on the page whether or not its answer arrives: an abort names the one after it.
  const Relay relay = *in_flight_->relay;
  if (in_flight_->relay->index != std::numeric_limits<std::uint32_t>::max()) ++in_flight_->relay->index;
  const bool called = call_in_world(next_cdp_action_params(world.context, relay.attempt, relay.index, false),
                                    [weak = weak_from_this(), world, serial](std::optional<std::string> value) {
                                      if (const auto self = weak.lock())
                                        self->relay_answered(world, serial, std::move(value));
                                    });
  if (!called) abort_relay(world, serial);
}

void PageAssistRunner::relay_answered(World world, std::uint64_t serial, std::optional<std::string> value) {
  if (!in_flight_ || in_flight_->serial != serial || !in_flight_->relay) return;
  const Relay& relay = in_flight_->relay.value();
  const std::uint32_t asked = relay.index - 1;
  if (!value) return abort_relay(world, serial);
  auto proposal = read_relay_proposal(*value, relay.attempt, asked);
  if (auto* verdict = std::get_if<RelayVerdictValue>(&proposal)) {
    // The runtime ended the attempt itself: its guard is gone and the verdict is the request's answer.
    in_flight_->relay.reset();
    std::string answer = std::move(verdict->value);
    return take_touched(world, false, [weak = weak_from_this(), serial, answer = std::move(answer)]() mutable {
      if (const auto self = weak.lock(); self && self->end_request(serial, std::move(answer), nullptr))
        self->reevaluate();
    });
  }
  auto* input = std::get_if<RelayedInput>(&proposal);
  const auto web_view = web_view_.lock();
  if (!input || !web_view) return abort_relay(world, serial);
  const auto called = web_view->CallDevToolsProtocolMethod(
      std::string(agent_cdp_method_name(input->method)), std::move(input->params),
      [weak = weak_from_this(), world, serial](platform::webview2::Hr hr, std::string text) {
        if (const auto self = weak.lock())
          self->relay_dispatched(world, serial, hr.succeeded() && read_empty_answer(text));
      });
  if (called.failed()) abort_relay(world, serial);
}

void PageAssistRunner::relay_dispatched(World world, std::uint64_t serial, bool dispatched) {
  if (!in_flight_ || in_flight_->serial != serial || !in_flight_->relay) return;
  if (!dispatched) return abort_relay(world, serial);
  ask_next_step(world, serial);
}

void PageAssistRunner::abort_relay(World world, std::uint64_t serial) {
  if (!in_flight_ || in_flight_->serial != serial || !in_flight_->relay) return;
  const Relay relay = *std::exchange(in_flight_->relay, std::nullopt);
  // Its answer is not waited for: the request is over either way, and a page that will not answer is timed out.
  static_cast<void>(call_in_world(next_cdp_action_params(world.context, relay.attempt, relay.index, true),
                                  [](std::optional<std::string>) {}));
  take_touched(world, false, [weak = weak_from_this(), serial] {
    if (const auto self = weak.lock(); self && self->end_request(serial, std::unexpected(kPageReadFailed), nullptr))
      self->reevaluate();
  });
}

bool PageAssistRunner::end_request(std::uint64_t serial, PageReadResult result, PageReaderState* held) {
  if (!in_flight_ || in_flight_->serial != serial || !in_flight_->request) return true;
  const std::uint64_t id = *in_flight_->request;
  std::optional<QueuedPageRequest> ended;
  const auto take = [&](PageReaderState& state) {
    if (state.open_request && state.open_request->request.id == id) ended = std::exchange(state.open_request, {});
  };
  if (held != nullptr) {
    take(*held);
  } else if (const auto reader = reader_.lock()) {
    auto state = reader->state().try_borrow_mut();
    if (!state) return false;
    take(*state);
  }
  static_cast<void>(take_in_flight(serial));
  // A request cancelled meanwhile was answered by its cancel.
  if (ended) page_helper::answer_request(*ended, std::move(result));
  return true;
}

// ---- The page answer reader's view of the channel ------------------------------------------------------------

class PageAssistRunner::ReaderChannel final : public PageAnswerChannel {
 public:
  ReaderChannel(PageAssistRunner& runner, World world, std::uint64_t serial)
      : runner_(runner), world_(world), serial_(serial) {}

  ViewKey view() const override {
    const auto reader = runner_.reader_.lock();
    return reader ? reader->view() : ViewKey{};
  }
  std::optional<CurrentPageRequest> take_current_request() override {
    auto& in_flight = runner_.in_flight_;
    const auto reader = runner_.reader_.lock();
    if (!reader || !in_flight || in_flight->serial != serial_ || !in_flight->request || !in_flight->reader_form)
      return std::nullopt;
    {
      // A reader in use now leaves the request to its timer.
      auto state = reader->state().try_borrow_mut();
      if (!state || !state->open_request || state->open_request->request.id != *in_flight->request ||
          !state->open_request->request.reading)
        return std::nullopt;
      shell_ = std::exchange(state->open_request, std::nullopt);
    }
    const auto timer = std::exchange(in_flight->timer, std::nullopt);
    in_flight.reset();
    return CurrentPageRequest{timer, shell_->epoch, std::move(shell_->request.reading->body)};
  }
  void restore_current_request(CurrentPageRequest request) override {
    const auto reader = runner_.reader_.lock();
    auto state = reader && shell_ ? reader->state().try_borrow_mut() : BorrowCell<PageReaderState>::Mut{};
    if (!state || state->closed || state->open_request) {
      if (request.timer) cancel_native_timer(*request.timer);
      return answer_ended_page_request(std::move(request), kPageReadFailed);
    }
    shell_->request.reading->body = std::move(request.body);
    const bool action = std::holds_alternative<ActionPageRequest>(shell_->request.reading->body);
    runner_.in_flight_ = InFlight{serial_, nullptr, request.timer, shell_->request.id, std::nullopt, true, action};
    state->open_request = std::exchange(shell_, std::nullopt);
  }
  std::optional<std::uint64_t> current_document() override {
    if (!runner_.cell_) return std::nullopt;
    const auto committed = committed_document_state(*runner_.cell_);
    if (!committed.committed) return std::nullopt;
    return committed.epoch;
  }
  void end_page_query(CurrentPageRequest request, std::uint8_t reason) override {
    answer_ended_page_request(std::move(request), reason);
  }
  void reset_page_channel() override {
    if (runner_.world_ && runner_.world_->context == world_.context && runner_.world_->epoch == world_.epoch)
      runner_.world_.reset();
  }
  bool send_action_command(std::string_view command) override {
    const auto web_view = runner_.web_view_.lock();
    if (!web_view || !runtime_command_text(command)) return false;
    const auto parsed = Json::parse(command, nullptr, false);
    const bool await_promise = parsed.is_object() && parsed.contains("q");
    auto params = page_helper::runtime_call_params(world_.context, kPageRuntimeInvokeDeclaration,
                                                   Json::array({Json{{"value", command}}}), await_promise);
    if (params.size() > kActionCommandParamBytes) return false;
    return web_view
        ->CallDevToolsProtocolMethod("Runtime.callFunctionOn", std::move(params),
                                     [weak = runner_.weak_from_this(), world = world_, serial = serial_](
                                         platform::webview2::Hr hr, std::string text) {
                                       const auto self = weak.lock();
                                       if (!self) return;
                                       // An answer too long or no answer at all is read as the empty one: a fault of
                                       // the action's progress.
                                       auto answer = take_cdp_answer(hr, text, kActionVerdictAnswerBytes);
                                       self->read_with_reader(world, serial,
                                                              answer ? std::move(*answer) : std::string());
                                     })
        .succeeded();
  }
  std::optional<std::string> document_title() override {
    const auto web_view = runner_.web_view_.lock();
    if (!web_view) return std::nullopt;
    auto title = web_view->get_DocumentTitle();
    if (!title) return std::nullopt;
    return std::move(*title);
  }
  std::uint64_t monotonic_ms() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

 private:
  PageAssistRunner& runner_;
  World world_;
  std::uint64_t serial_;
  std::optional<QueuedPageRequest> shell_;  // the request taken, kept for its way back
};

void PageAssistRunner::read_with_reader(World world, std::uint64_t serial, std::string text) {
  std::shared_ptr<PageSemanticServices> services;
  if (const auto reader = reader_.lock(); reader && in_flight_ && in_flight_->serial == serial) {
    if (const auto state = reader->state().try_borrow();
        state && state->open_request && state->open_request->request.reading)
      services = state->open_request->request.reading->services;
  }
  if (!services) {
    if (end_request(serial, std::unexpected(kPageReadFailed), nullptr)) reevaluate();
    return;
  }
  ReaderChannel channel(*this, world, serial);
  read_page_answer(channel, *services, text);
  // The request stays current only while its command is on its way; otherwise the next item may run.
  if (!in_flight_ || in_flight_->serial != serial) reevaluate();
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
