#include "nomvel/engine/page_helper.hpp"

#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "host/cdp/cdp_json.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/cdp_relay.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_answers.hpp"
#include "nomvel/engine/page_assist_answers.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/engine/semantic_cdp_action.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/host_windows.hpp"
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

// A preparation carries the world's first call, which may be an action waiting for its page to settle: it is given
// that call's longest limit and the time to make the world, so the call's own limit ends it first.
constexpr std::chrono::milliseconds kPreparationLimit = kActionRequestLimit + kPageAssistQueryLimit;

std::string one_argument(std::string_view value) {
  return Json::array({Json{{"value", value}}}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A fired timer whose request could not be ended yet (its reader was in use) tries again this soon.
constexpr std::chrono::milliseconds kEndRetry{10};

}  // namespace page_helper

using page_helper::Json;

std::optional<AgentCdpRequest> page_assist_recipe_request(std::string_view unique_context_id, std::string_view text) {
  auto request = page_runtime_call(unique_context_id, kPageAssistRecipeDeclaration, page_helper::one_argument(text));
  if (!request || request->params.size() > kPageAssistRecipeParamLimit) return std::nullopt;
  return request;
}

std::optional<AgentCdpRequest> prepare_cdp_action_request(std::string_view unique_context_id, std::string_view body) {
  if (!runtime_command_text(body)) return std::nullopt;
  auto request = page_runtime_call(unique_context_id, kPrepareCdpActionDeclaration, page_helper::one_argument(body));
  if (!request || request->params.size() > kRuntimeInvokeParamLimit) return std::nullopt;
  return request;
}

std::optional<AgentCdpRequest> next_cdp_action_request(std::string_view unique_context_id, std::uint64_t attempt,
                                                       std::uint32_t index, bool abort) {
  return page_runtime_call(
      unique_context_id, kNextCdpActionFunction,
      Json::array({Json{{"value", attempt}}, Json{{"value", index}}, Json{{"value", abort}}}).dump());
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

// The runner's side of one channel: its callbacks reach the runner only while that channel is the runner's own.
class PageAssistChannelOwner final : public CdpChannelOwner {
 public:
  PageAssistChannelOwner(std::weak_ptr<PageAssistRunner> runner, std::uint64_t channel, std::uint64_t epoch)
      : runner_(std::move(runner)), channel_(channel), epoch_(epoch) {}
  void operation_failed(CdpFailure) override {
    if (const auto runner = runner_.lock()) runner->channel_failed(channel_, epoch_);
  }
  std::optional<AgentCdpRequest> first_semantic_call(std::string_view unique_context_id) override {
    const auto runner = runner_.lock();
    if (!runner || runner->channel_id_ != channel_) return std::nullopt;
    return runner->world_ready(epoch_, std::string(unique_context_id));
  }
  void semantic_answer(std::string answer) override {
    if (const auto runner = runner_.lock()) runner->channel_answered(channel_, std::move(answer));
  }
  // Each answer moves the runner on by itself: the wake has nothing left to look at.
  void wake() override {}

 private:
  std::weak_ptr<PageAssistRunner> runner_;
  std::uint64_t channel_ = 0;
  std::uint64_t epoch_ = 0;
};

PageAssistRunner::PageAssistRunner(std::weak_ptr<platform::webview2::WebView> web_view, SharedViewCell cell,
                                   platform::UiLoop* loop)
    : web_view_(std::move(web_view)), cell_(std::move(cell)), loop_(loop) {}

PageAssistRunner::~PageAssistRunner() { retire_channel(); }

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
  retire_channel();
  close_touch_poll();
  // The query or request in flight is answered now: its page may never answer a closed reader.
  if (in_flight_ && in_flight_->request) {
    end_request(in_flight_->serial, std::unexpected(kPageReadNone), &reader);
  } else if (in_flight_) {
    if (auto answer = take_in_flight(in_flight_->serial); answer && *answer)
      std::exchange(*answer, nullptr)(std::nullopt);
  }
}

void PageAssistRunner::turn_off() {
  close_touch_poll();
  if (!in_flight_) return;
  const std::uint64_t serial = in_flight_->serial;
  // As at its limit: a relay cut short is dropped on the page, and the world that was answering goes.
  if (in_flight_->relay && world_) drop_attempt(*world_, *std::exchange(in_flight_->relay, std::nullopt));
  world_.reset();
  retire_channel();
  if (in_flight_->request) {
    static_cast<void>(end_request(serial, std::unexpected(kPageReadFailed), nullptr));
  } else if (const auto answer = take_in_flight(serial); answer && *answer) {
    std::exchange(*answer, nullptr)(std::nullopt);
  }
}

void turn_page_channels_off(EngineHost& host) {
  // The readers are gathered first: an answer may close or open a view while the table is walked.
  std::vector<SharedPageReader> readers;
  for (const auto& [view, entry] : host.views()) {
    if (entry.page_reader && entry.page_reader->reader) readers.push_back(entry.page_reader->reader);
  }
  for (const SharedPageReader& reader : readers) static_cast<void>(turn_page_reader_off(*reader));
}

std::uint8_t PageAssistRunner::document_committed(std::uint64_t) {
  // The previous document's world went with it; the new one is prepared on its first query. A preparation for the
  // previous document is no one's; a call still in flight there keeps its channel until it answers.
  world_.reset();
  if (preparing_) retire_channel();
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
  retire_channel();
  const auto web_view = web_view_.lock();
  platform::UiLoop* loop = loop_;
  if (loop == nullptr) {
    if (auto* windows = webview_host::host_windows()) loop = &windows->loop();
  }
  if (web_view && loop != nullptr) {
    const std::uint64_t id = ++channel_id_;
    auto channel = std::make_shared<CdpChannel>(
        web_view, std::make_shared<PageAssistChannelOwner>(weak_from_this(), id, epoch), *loop);
    channel_ = channel;
    if (start_cdp_preparation(channel, page_helper::kPreparationLimit)) return true;
  }
  retire_channel();
  preparing_.reset();
  failed_ = epoch;
  return false;
}

void PageAssistRunner::preparation_failed(std::uint64_t epoch) {
  preparing_.reset();
  failed_ = epoch;
  // The waiting queries are answered none; a reader in use takes them at its next step.
  reevaluate();
}

std::optional<AgentCdpRequest> PageAssistRunner::world_ready(std::uint64_t epoch, std::string unique_context_id) {
  if (preparing_ != epoch) return std::nullopt;
  preparing_.reset();
  world_ = World{epoch, std::move(unique_context_id)};
  // The waiting items go now: the first call among them is the one the channel sends.
  capturing_ = true;
  reevaluate();
  capturing_ = false;
  return std::exchange(captured_, std::nullopt);
}

void PageAssistRunner::channel_answered(std::uint64_t channel, std::string answer) {
  if (channel != channel_id_) return;
  if (auto answered = std::exchange(pending_, nullptr)) answered(std::move(answer));
}

void PageAssistRunner::channel_failed(std::uint64_t channel, std::uint64_t epoch) {
  if (channel != channel_id_) return;
  // The channel reset itself: its world is gone, and the next item places the helper again.
  const bool preparing = preparing_ == epoch;
  world_.reset();
  auto answered = std::exchange(pending_, nullptr);
  channel_.reset();
  ++channel_id_;
  if (preparing) return preparation_failed(epoch);
  if (answered) answered(std::nullopt);
}

bool PageAssistRunner::issue(std::optional<AgentCdpRequest> request, CallAnswered answered) {
  if (!request) return false;
  if (capturing_) {
    if (captured_) return false;
    captured_ = std::move(request);
    pending_ = std::move(answered);
    return true;
  }
  const auto channel = channel_;
  if (!channel || !world_ || pending_) return false;
  if (!send_cdp_request(channel, PreparationStep::SemanticCall, std::move(request))) return false;
  pending_ = std::move(answered);
  return true;
}

void PageAssistRunner::retire_channel() {
  pending_ = nullptr;
  ++channel_id_;
  if (const auto channel = std::exchange(channel_, nullptr)) reset_cdp_channel(channel, CdpFailure::Refused);
}

bool PageAssistRunner::send(World world, QueuedPageQuery query) {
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
  auto request = page_assist_recipe_request(world.unique_context_id, query.query.text);
  if (!request) return answer_none();
  serial_ = serial_ == std::numeric_limits<std::uint64_t>::max() ? serial_ : serial_ + 1;
  const std::uint64_t serial = serial_;
  // Without its time limit a page that never answers would hold the reader for good: such a query is not sent.
  auto timer = arm_native_timeout(NativeTimerPool::General, kPageAssistQueryLimit, [weak = weak_from_this(), serial] {
    if (const auto self = weak.lock()) self->timed_out(serial);
  });
  if (!timer) return answer_none();
  in_flight_ = InFlight{serial, answer, timer, std::nullopt, std::nullopt};
  const auto answer_class = page_assist_class_of_kind(query.query.kind);
  const bool called = issue(std::move(request),
                            [weak = weak_from_this(), answer, answer_class, serial](std::optional<std::string> text) {
                              // A query with an answer class gets only an answer of its class's shape and size, in the
                              // protocol's form its callers read. A call the browser refused took its world with it
                              // (the channel let it go): the next query places the helper again. An answer of the
                              // helper's that is not a text keeps the world and its marks.
                              auto read = !text          ? std::nullopt
                                          : answer_class ? checked_page_assist_value(*answer_class, *text)
                                                         : read_page_assist_answer(true, *text);
                              const auto self = weak.lock();
                              // An answer after the query's time ran out finds it answered already.
                              const bool in_time = self && self->take_in_flight(serial) != nullptr;
                              if (*answer) std::exchange(*answer, nullptr)(std::move(read));
                              if (in_time) self->reevaluate();
                            });
  if (called) return true;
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
  // The channel's call in flight is the one that did not answer, so the drop cannot go through it.
  if (in_flight_->relay && world_) drop_attempt(*world_, *std::exchange(in_flight_->relay, std::nullopt));
  // The page did not answer in time: its world is not trusted with the next query.
  world_.reset();
  retire_channel();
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
  if (!runtime_invoke_request(world.unique_context_id, request.request.body)) {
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
  send_invoke(world, serial, std::move(body), kind, &reader);
  return true;
}

void PageAssistRunner::send_invoke(World world, std::uint64_t serial, std::string body, std::uint8_t kind,
                                   PageReaderState* held) {
  // An action goes to the runtime's preparation: its clicks, keys and typing then arrive as the person's own input
  // would (a page that listens only to trusted events sees them); what the runtime does itself it answers at once.
  // A reader form's action asks for its fresh snapshot first: its command is the reader's own second call.
  const bool form = in_flight_ && in_flight_->serial == serial && in_flight_->reader_form;
  const bool action = kind == kPageRequestAction && !form;
  auto request = action ? prepare_cdp_action_request(world.unique_context_id, body)
                        : runtime_invoke_request(world.unique_context_id, body);
  const bool called = issue(
      std::move(request), [weak = weak_from_this(), world, serial, action, form](std::optional<std::string> text) {
        const auto self = weak.lock();
        if (!self) return;
        if (form) return self->read_with_reader(world, serial, text ? std::move(*text) : std::string());
        auto value = text ? read_semantic_answer(*text, kSemanticAnswerValueLimit) : std::nullopt;
        if (action && value && value->starts_with(kRelayActionPrefix)) return self->start_relay(world, serial, *value);
        PageReadResult result = value ? PageReadResult(std::move(*value)) : std::unexpected(kPageReadFailed);
        // A reader in use now leaves the request to its timer, which ends it with 2.
        if (self->end_request(serial, std::move(result), nullptr)) self->reevaluate();
      });
  if (!called) end_request(serial, std::unexpected(kPageReadFailed), held);
}

void PageAssistRunner::drop_attempt(const World& world, const Relay& relay) {
  auto drop = next_cdp_action_request(world.unique_context_id, relay.attempt, relay.index, true);
  const auto web_view = web_view_.lock();
  if (!drop || !web_view) return;
  static_cast<void>(web_view->CallDevToolsProtocolMethod(std::string(agent_cdp_method_name(drop->method)),
                                                         std::move(drop->params),
                                                         [](platform::webview2::Hr, std::string) {}));
}

bool PageAssistRunner::call_in_world(std::optional<AgentCdpRequest> request,
                                     std::function<void(std::optional<std::string>)> done) {
  return issue(std::move(request), [done = std::move(done)](std::optional<std::string> text) {
    done(text ? read_semantic_answer(*text, kSemanticAnswerValueLimit) : std::nullopt);
  });
}

void PageAssistRunner::take_touched(World world, bool for_person, std::function<void()> then) {
  auto request = page_assist_recipe_request(world.unique_context_id, kTouchedQuery);
  const auto answered = [weak = weak_from_this(), for_person, then](std::optional<std::string> value) {
    const auto self = weak.lock();
    if (!self) return;
    if (for_person && value == "1" && self->poll_ && self->poll_->touched) {
      auto touched = self->poll_->touched;
      touched();
    }
    then();
  };
  if (!call_in_world(std::move(request), answered)) then();
}

void PageAssistRunner::start_relay(World world, std::uint64_t serial, const std::string& first_step) {
  if (!in_flight_ || in_flight_->serial != serial) return;
  const auto attempt = relay_attempt_of(first_step);
  if (!attempt) {
    // A step of no attempt cannot even be dropped: the world is not trusted with the next item.
    if (world_ && world_->unique_context_id == world.unique_context_id && world_->epoch == world.epoch) {
      world_.reset();
      retire_channel();
    }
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
  const bool called = call_in_world(next_cdp_action_request(world.unique_context_id, relay.attempt, relay.index, false),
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
  if (!input) return abort_relay(world, serial);
  const bool called = issue(AgentCdpRequest{input->method, std::move(input->params), kAgentCdpAnswerLimit},
                            [weak = weak_from_this(), world, serial](std::optional<std::string> text) {
                              if (const auto self = weak.lock())
                                self->relay_dispatched(world, serial, text && read_empty_answer(*text));
                            });
  if (!called) abort_relay(world, serial);
}

void PageAssistRunner::relay_dispatched(World world, std::uint64_t serial, bool dispatched) {
  if (!in_flight_ || in_flight_->serial != serial || !in_flight_->relay) return;
  if (!dispatched) return abort_relay(world, serial);
  ask_next_step(world, serial);
}

void PageAssistRunner::abort_relay(World world, std::uint64_t serial) {
  if (!in_flight_ || in_flight_->serial != serial || !in_flight_->relay) return;
  const Relay relay = *std::exchange(in_flight_->relay, std::nullopt);
  // The channel carries one call at a time: the drop goes first and the touched ask after it, whatever the drop
  // answered (the request is over either way, and a page that will not answer is timed out).
  const auto then_touched = [weak = weak_from_this(), world, serial](std::optional<std::string>) {
    const auto self = weak.lock();
    if (!self) return;
    self->take_touched(world, false, [weak, serial] {
      if (const auto again = weak.lock();
          again && again->end_request(serial, std::unexpected(kPageReadFailed), nullptr))
        again->reevaluate();
    });
  };
  if (!call_in_world(next_cdp_action_request(world.unique_context_id, relay.attempt, relay.index, true),
                     then_touched)) {
    drop_attempt(world, relay);
    then_touched(std::nullopt);
  }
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
    // The next item prepares a fresh world; the channel itself is still answering this call.
    if (runner_.world_ && runner_.world_->unique_context_id == world_.unique_context_id &&
        runner_.world_->epoch == world_.epoch)
      runner_.world_.reset();
  }
  bool send_action_command(std::string_view command) override {
    if (!runtime_command_text(command)) return false;
    // The command's promise, when it has one, is awaited: a plain value reads the same either way.
    auto request = page_runtime_call(world_.unique_context_id, kPageRuntimeInvokeDeclaration,
                                     Json::array({Json{{"value", command}}}).dump());
    if (!request || request->params.size() > kActionCommandParamBytes) return false;
    request->answer_limit = kActionVerdictAnswerBytes;
    // An answer too long or no answer at all is read as the empty one: a fault of the action's progress.
    return runner_.issue(std::move(request), [weak = runner_.weak_from_this(), world = world_,
                                              serial = serial_](std::optional<std::string> text) {
      if (const auto self = weak.lock()) self->read_with_reader(world, serial, text ? std::move(*text) : std::string());
    });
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
                                           SharedViewCell cell, platform::UiLoop* loop) {
  auto runner = std::make_shared<PageAssistRunner>(std::move(web_view), std::move(cell), loop);
  auto channel = std::make_shared<PageQueryChannel>();
  channel->reader = std::make_shared<PageReader>(view, runner);
  runner->attach(channel->reader);
  return PageAssistChannel{std::move(channel), std::move(runner)};
}

std::optional<PageAssistChannel> create_page_query_channel(ViewKey view,
                                                           std::weak_ptr<platform::webview2::WebView> web_view,
                                                           SharedViewCell cell, const PageChannelSchedule& schedule,
                                                           platform::UiLoop* loop) {
  if (schedule) {
    PageChannelRegistration registration{view, std::chrono::system_clock::now(), {}};
    registration.handed_over = std::chrono::system_clock::now();
    // The inputs are this call's own: a refused channel lets them go on return.
    if (schedule(registration) != kPageChannelScheduled) return std::nullopt;
  }
  return make_page_assist_channel(view, std::move(web_view), std::move(cell), loop);
}

// ---- The element picker's read ------------------------------------------------------------------------------------

namespace {

// The picker's answer is page input: only the record of the pick this read started (the read's id is the pick's),
// bounded and with a safe selector, ends the read as a pick, in the form the page engine's callers take.
PageReaderReply pick_reader_reply(const std::optional<std::string>& answer, std::uint64_t pick) {
  if (!answer) return {};
  PickAnswer read = read_pick_answer(*answer, pick);
  switch (read.kind) {
    case PickAnswerKind::Waiting:
      return {PageScriptReply::NotReady, {}};
    case PickAnswerKind::Cancelled:
      return {PageScriptReply::Empty, {}};
    case PickAnswerKind::None:
      return {PageScriptReply::Nothing, {}};
    case PickAnswerKind::Pick:
      return {PageScriptReply::Answer, pick_answer_text(read.record)};
    case PickAnswerKind::Malformed:
      break;
  }
  return {};
}

}  // namespace

void confirm_page_pick(EngineHost& host, ViewKey view, std::uint64_t request_id) {
  const auto owner = page_read_owner(view, request_id);
  if (!owner) return;
  run_page_query(host, view, *owner, PageQuery{"Q1:picked", kQueryPickRead},
                 [view, request_id](std::optional<std::string> answer) {
                   PageReaderReply reply = pick_reader_reply(answer, request_id);
                   on_page_read_answer(
                       view, request_id, reply.reply, std::move(reply.page),
                       [view, request_id](EngineHost& again) { confirm_page_pick(again, view, request_id); },
                       std::chrono::steady_clock::now());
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
