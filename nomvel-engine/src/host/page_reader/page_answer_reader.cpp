#include "nomvel/engine/page_answer_reader.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include "nomvel/engine/cdp_channel.hpp"

namespace nomvel::engine {

namespace page_answer_reader {

constexpr std::string_view kFaultPrefix = "E1:";
constexpr std::uint8_t kStaleReason = 1;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

template <class Reply, class Value>
void answer(Reply& reply, Value&& value) {
  if (reply) std::exchange(reply, nullptr)(std::forward<Value>(value));
}

void read_assist(PageAnswerChannel& channel, AssistPageQuery& query, std::string_view text) {
  auto value = read_page_assist_value(query.answer_class, text);
  // A wrongly shaped answer leaves the helper's world in doubt: the next query places it again.
  if (!value) channel.reset_page_channel();
  answer(query.reply, std::move(value));
}

// The first answer of an action: the fresh snapshot. True when the command went out (the request is current again).
bool send_action(PageAnswerChannel& channel, PageSemanticServices& services, CurrentPageRequest& current,
                 std::string_view text) {
  auto& request = std::get<ActionPageRequest>(current.body);
  const auto fresh = read_semantic_answer(text, kSemanticSnapshotAnswerBytes);
  if (!fresh) return answer(request.reply, kActionMalformed), false;
  const auto reading = lookup_page_reading(channel.view(), request.reading_id);
  if (!reading || reading->document != current.document || !reading->observation) {
    return answer(request.reply, kActionNothingDone), false;
  }
  if (!request.record || !request.proposed) return answer(request.reply, kActionMalformed), false;
  const std::uint64_t stamp = saturating_add(channel.monotonic_ms(), 1);
  auto prepared = services.prepare_semantic_action(*reading->observation, *request.proposed, *request.record);
  if (!prepared) return answer(request.reply, kActionNotPrepared), false;
  if (prepared->count == 0) return answer(request.reply, kActionMalformed), false;
  const auto approval = services.prepared_approval_digest(*prepared, *fresh);
  if (!approval) return answer(request.reply, kActionNotPrepared), false;
  auto plan = services.plan_action_dispatch(*prepared, *approval, stamp);
  auto command = plan ? services.encode_relay_command(*plan) : std::nullopt;
  if (!command) return answer(request.reply, kActionMalformed), false;
  request.dispatched = DispatchedPageAction{channel.monotonic_ms(),
                                            std::move(*prepared),
                                            *approval,
                                            std::move(*plan),
                                            std::move(*command),
                                            plain_action_request(*request.record),
                                            true};
  // Current again before the call: an answer that comes at once finds its request.
  const std::string command_text = request.dispatched->command;
  channel.restore_current_request(std::move(current));
  if (channel.send_action_command(command_text)) return true;
  // The command never went: the request ends as a refused step, its timer with it.
  if (auto again = channel.take_current_request()) {
    const auto timer = again->timer;
    channel.end_page_query(std::move(*again), kReadingReasonFailed);
    if (timer) cancel_native_timer(*timer);
  }
  return true;
}

void read_verdict(PageSemanticServices& services, PageAnswerChannel& channel, ActionPageRequest& request,
                  std::string_view text) {
  const auto& action = *request.dispatched;
  const auto value = check_cdp_answer(text, kActionVerdictAnswerBytes)
                         ? read_semantic_answer(text, kActionVerdictAnswerBytes)
                         : std::nullopt;
  const auto verdict = value ? services.action_verdict_from_relay(*value) : std::nullopt;
  if (!verdict || verdict->failure) {
    services.record_action_fault(action, kActionAnswerFault);
  } else {
    services.record_action_verdict(action, *verdict,
                                   saturating_add(channel.monotonic_ms(), action.plan.settle_budget_ms));
  }
  answer(request.reply, action_outcome_of_progress(services.classify_action_progress(action)));
}

}  // namespace page_answer_reader

namespace par = page_answer_reader;

bool plain_action_request(const PageActionRequestRecord& record) { return record.variant == 0 && record.flags == 0; }

ActionOutcome action_outcome_of_progress(std::uint8_t code) {
  switch (code) {
    case 0:
      return 0;
    case 1:
    case 2:
    case 4:
    case 5:
      return 1;
    case 3:
    case 6:
      return 2;
    default:
      return code <= 16 ? 3 : 4;
  }
}

PageReadingReply read_semantic_query_answer(ViewKey view, const SemanticPageQuery& query, std::uint64_t document,
                                            std::string_view answer, PageSemanticServices& services,
                                            const std::function<std::optional<std::string>()>& title, bool& reset) {
  reset = true;
  const auto value = read_semantic_answer(answer, query.value_limit);
  if (!value) return PageReadingFailure{kReadingReasonFailed};
  if (value->starts_with(par::kFaultPrefix)) {
    // A page still loading keeps its world: the same request may be asked again in a moment.
    if (std::string_view(*value).substr(par::kFaultPrefix.size()) == kDocumentLoadingFault) {
      reset = false;
      return PageReadingFailure{kReadingReasonLoading};
    }
    return PageReadingFailure{kReadingReasonFailed};
  }
  const auto binding = services.bind_snapshot(*value, query.context);
  if (!binding || !binding->bound) return PageReadingFailure{kReadingReasonFailed};
  auto observation = services.assemble_observation(*binding->bound);
  if (!observation) return PageReadingFailure{kReadingReasonFailed};
  const auto items = services.read_fragment(*observation, kFragmentTextBudget, kFragmentItemLimit);
  if (!items) return PageReadingFailure{kReadingReasonFailed};
  reset = false;
  PageReadingSuccess success;
  success.entries = build_reading_entries(binding->nodes, *items, query.context.page_address);
  success.document = document;
  success.reading_id = next_page_reading_id();
  auto reading = std::make_shared<PageReading>();
  reading->observation = std::move(observation);
  reading->document = document;
  reading->numbers = reading_numbers(success.entries);
  reading->id = success.reading_id;
  keep_page_reading(view, std::move(reading));
  success.title = reading_title(title ? title() : std::nullopt);
  return success;
}

void answer_ended_page_request(CurrentPageRequest request, std::uint8_t reason) {
  std::visit(
      [reason](auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, SemanticPageQuery>) {
          par::answer(body.reply, PageReadingReply{PageReadingFailure{reason}});
        } else if constexpr (std::is_same_v<Body, AssistPageQuery>) {
          par::answer(body.reply, std::optional<std::string>());
        } else {
          const bool silent = body.dispatched && body.dispatched->sent && body.dispatched->unknown_on_silence;
          const ActionOutcome outcome =
              reason == par::kStaleReason ? (silent ? kActionUnknown : kActionNothingDone) : kActionMalformed;
          par::answer(body.reply, outcome);
        }
      },
      request.body);
}

std::optional<QueuedPageRequest> page_reader_request(std::uint64_t id, std::uint64_t epoch, PageReaderForm form) {
  std::string body;
  std::uint8_t kind = kPageRequestSemantic;
  if (const auto* query = std::get_if<SemanticPageQuery>(&form.body)) {
    body = query->request;
  } else if (const auto* action = std::get_if<ActionPageRequest>(&form.body)) {
    body = action->request;
    kind = kPageRequestAction;
  } else {
    return std::nullopt;
  }
  return QueuedPageRequest{PageRequest{id, std::move(body), kind, std::make_shared<PageReaderForm>(std::move(form))},
                           epoch, nullptr};
}

bool end_page_reader_form(QueuedPageRequest& request, std::uint8_t reason) {
  if (!request.request.reading) return false;
  const auto form = std::exchange(request.request.reading, nullptr);
  answer_ended_page_request(CurrentPageRequest{std::nullopt, request.epoch, std::move(form->body)}, reason);
  return true;
}

void read_page_answer(PageAnswerChannel& channel, PageSemanticServices& services, std::string_view answer) {
  auto current = channel.take_current_request();
  if (!current) return;
  const auto timer = current->timer;
  bool keep_timer = false;
  const auto document = channel.current_document();
  if (!document || *document != current->document) {
    channel.end_page_query(std::move(*current), par::kStaleReason);
  } else if (auto* query = std::get_if<SemanticPageQuery>(&current->body)) {
    bool reset = false;
    auto reply = read_semantic_query_answer(
        channel.view(), *query, current->document, answer, services, [&channel] { return channel.document_title(); },
        reset);
    if (reset) channel.reset_page_channel();
    par::answer(query->reply, std::move(reply));
  } else if (auto* assist = std::get_if<AssistPageQuery>(&current->body)) {
    par::read_assist(channel, *assist, answer);
  } else {
    auto& action = std::get<ActionPageRequest>(current->body);
    if (action.dispatched) {
      par::read_verdict(services, channel, action, answer);
    } else {
      // A command on its way keeps the request's timer: the page's silence still ends it.
      keep_timer = par::send_action(channel, services, *current, answer);
    }
  }
  if (timer && !keep_timer) cancel_native_timer(*timer);
}

}  // namespace nomvel::engine
