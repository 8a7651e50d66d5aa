/*
 * Answers the page assistant's invoke commands and holds the small text, link and pick helpers
 * they share with the desktop host. page_assist_body maps a command name to a coroutine. That
 * coroutine reads its arguments in order, passes them through admitted_assist_host (caller
 * admission, text shapes, installed host) and turns the host's result into an answer record. An
 * unreadable argument ends the call with its own error answer, while a refusal after that becomes
 * false, an empty record or a named fault. The host is reached through PageAssistHostSlot, which
 * takes one host under its mutex and hands out shared pointers. Asking is the longest path:
 * availability, conversation state, attachments and links are settled before a reply turn is
 * spawned.
 */
#include "nomvel/desktop/page_assist_commands.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <initializer_list>
#include <limits>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/desktop_glue.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::desktop {

namespace {

namespace fault = ipc::page_assist::fault;
using ipc::page_assist::PageAssistContinueV1;
using ipc::page_assist::PageAssistDecisionV1;
using ipc::page_assist::PageAssistFaultV1;
using ipc::page_assist::PageAssistHistoryV1;
using ipc::page_assist::PageAssistPickResponseV1;
using ipc::page_assist::PageAssistPickV1;
using ipc::page_assist::PageAssistAskResponseV1;
using ipc::page_assist::PageAssistAskV1;
using ipc::page_assist::PageAssistAttachV1;
using ipc::page_assist::PageAssistAvailabilityV1;
using ipc::page_assist::PageAssistStatusV1;

// A reply, block or item number argument, read under the front-end's rules within its type's range.
template <class U>
struct AssistNumber {
  // The maximum handed to the reader keeps the narrowing cast at the end from losing bits: for a
  // one-byte U it is 255, so 300 is refused with a message that speaks of u8 instead of wrapping
  // to 44. The finish call refuses text left over after the number.
  U value{};
  static std::expected<AssistNumber, std::string> read_argument(std::string_view text) {
    json::Reader reader(text, json::front_end);
    std::uint64_t wide = 0;
    const std::string_view expected = sizeof(U) == 1 ? "u8" : sizeof(U) == 2 ? "u16" : "u32";
    if (!reader.read_unsigned(wide, std::numeric_limits<U>::max(), expected) || !reader.finish()) {
      return std::unexpected(reader.error().message);
    }
    return AssistNumber{static_cast<U>(wide)};
  }
};
template <class U>
std::expected<U, CommandAnswer> assist_number(const CommandCall& call, std::size_t index) {
  auto read = future_argument<AssistNumber<U>>(call, index);
  if (!read) return std::unexpected(std::move(read).error());
  return read->value;
}
// There are three outcomes to keep apart: an error answer for an argument that is present but
// unreadable, an empty optional for one that was left out, and the number itself. Callers test the
// outer result first and pass the inner optional on.
template <class U>
std::expected<std::optional<U>, CommandAnswer> optional_assist_number(const CommandCall& call, std::size_t index) {
  auto read = optional_future_argument<AssistNumber<U>>(call, index);
  if (!read) return std::unexpected(std::move(read).error());
  if (!*read) return std::optional<U>();
  return std::optional<U>((*read)->value);
}

// The length is counted in bytes, and one byte outside ASCII letters, digits, the hyphen and the
// one extra character refuses the whole text. Empty text is refused too, so a shaped text can be
// relied on to hold at least one character.
bool assist_text_of(std::string_view text, char extra) {
  if (text.empty() || text.size() > kMaxPageAssistTextLength) return false;
  return std::ranges::all_of(text, [extra](char c) { return core::utf8::is_ascii_alnum(c) || c == '-' || c == extra; });
}

// One text argument and the shape it must have.
struct ShapedText {
  // This is a view, not a copy: the string it was made from must stay alive until
  // admitted_assist_host returns. The bodies keep their arguments in the coroutine frame, and the
  // shapes are checked without suspending, so the view does not outlast them.
  std::string_view text;
  bool record = false;
};
ShapedText key_shape(std::string_view text) { return ShapedText{text, false}; }
ShapedText record_shape(std::string_view text) { return ShapedText{text, true}; }

// The common steps after the arguments: admission, each text's shape in argument order, then the installed host;
// none when any of them refuses, and the host is then not reached.
std::shared_ptr<PageAssistHost> admitted_assist_host(const CommandCall& call, std::initializer_list<ShapedText> texts) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) return nullptr;
  for (const ShapedText& shaped : texts) {
    if (!(shaped.record ? is_page_assist_record_text(shaped.text) : is_page_assist_key_text(shaped.text))) {
      return nullptr;
    }
  }
  // The manager, the slot in its state and the host in the slot may each be absent, and all three
  // give null just as a refused caller or a misshapen text does. A caller that must tell these
  // cases apart has to make its own checks first, as assist_ask_body does.
  const auto manager = call.context.app().manager;
  const auto slot = manager ? manager->state.try_state<PageAssistHostSlot>() : nullptr;
  return slot ? slot->host() : nullptr;
}

// A command whose one argument is a text: the text, and the host when the common steps let it through.
struct OneTextCall {
  std::string text;
  std::shared_ptr<PageAssistHost> host;
};
// With checked false the list of shapes is empty, so the text goes through as it came while
// admission and the host lookup still apply. The host pointer may be null in a successful result,
// which means refused or not installed, and callers must test it before use.
std::expected<OneTextCall, CommandAnswer> one_text_call(const CommandCall& call, bool checked) {
  auto text = future_argument<std::string>(call, 0);
  if (!text) return std::unexpected(std::move(text).error());
  auto host = checked ? admitted_assist_host(call, {key_shape(*text)}) : admitted_assist_host(call, {});
  return OneTextCall{std::move(*text), std::move(host)};
}

// The reply a command names, and the block within it: the first arguments of the reply commands, in order.
struct ReplyBlock {
  std::string conversation;
  std::uint32_t reply = 0;
  std::uint16_t block = 0;
};
// The order of reading decides which error is answered when several arguments are bad:
// conversation, then reply, then block. Without with_block the third argument is left unread and
// block stays 0, which lets the cite command read its own number at that position.
std::expected<ReplyBlock, CommandAnswer> reply_arguments(const CommandCall& call, bool with_block) {
  auto conversation = future_argument<std::string>(call, 0);
  if (!conversation) return std::unexpected(std::move(conversation).error());
  const auto reply = assist_number<std::uint32_t>(call, 1);
  if (!reply) return std::unexpected(reply.error());
  ReplyBlock out{std::move(*conversation), *reply, 0};
  if (!with_block) return out;
  const auto block = assist_number<std::uint16_t>(call, 2);
  if (!block) return std::unexpected(block.error());
  out.block = *block;
  return out;
}

// Both parts may be empty at once: that is the answer for a pick the person cancelled, which is
// neither an element nor a fault.
CommandAnswer pick_answer(std::optional<PageAssistPickV1> pick, std::optional<PageAssistFaultV1> why) {
  return answer_value(PageAssistPickResponseV1{std::move(pick), std::move(why)});
}
CommandAnswer continue_answer(std::optional<std::string> work, std::optional<PageAssistFaultV1> why) {
  return answer_value(PageAssistContinueV1{std::move(work), std::move(why)});
}

// ---- Bodies -------------------------------------------------------------------------------------------------------

asio::awaitable<CommandAnswer> assist_open_body(const CommandCall& call) {
  // The body is a coroutine that holds its CommandCall by reference, so the call must outlive the
  // returned awaitable. The same holds for the other bodies here.
  const auto space = future_argument<std::string>(call, 0);
  if (!space) co_return space.error();
  const auto conversation = future_argument<std::string>(call, 1);
  if (!conversation) co_return conversation.error();
  const auto host = admitted_assist_host(call, {key_shape(*space), record_shape(*conversation)});
  // A refused caller, a bad shape, a host that is not installed and a host that said no all give
  // the same false, so the panel learns no reason from it.
  co_return answer_value(host && host->open_conversation(*space, *conversation));
}

asio::awaitable<CommandAnswer> assist_close_body(const CommandCall& call) {
  const auto space = one_text_call(call, true);
  if (!space) co_return space.error();
  if (!space->host) co_return answer_value(false);
  // Closing reports nothing back, so true means that the host was reached, not that the Space had
  // anything open.
  space->host->close_space_assist(space->text);
  co_return answer_value(true);
}

// The Space goes to the host unchecked: a text the host does not know stops nothing.
asio::awaitable<CommandAnswer> assist_stop_body(const CommandCall& call) {
  const auto space = one_text_call(call, false);
  if (!space) co_return space.error();
  co_return answer_value(space->host && space->host->stop_reply(space->text));
}

asio::awaitable<CommandAnswer> assist_new_body(const CommandCall& call) {
  const auto space = one_text_call(call, true);
  if (!space) co_return space.error();
  co_return answer_value(space->host && space->host->new_conversation(space->text));
}

asio::awaitable<CommandAnswer> assist_history_body(const CommandCall& call) {
  const auto space = one_text_call(call, true);
  if (!space) co_return space.error();
  // Without a host the answer is an empty history record, which keeps the answer's type the same
  // in both cases.
  co_return answer_value(space->host ? space->host->conversation_history(space->text) : PageAssistHistoryV1{});
}

asio::awaitable<CommandAnswer> assist_delete_body(const CommandCall& call) {
  const auto space = future_argument<std::string>(call, 0);
  if (!space) co_return space.error();
  const auto conversation = future_argument<std::string>(call, 1);
  if (!conversation) co_return conversation.error();
  const auto host = admitted_assist_host(call, {key_shape(*space), record_shape(*conversation)});
  co_return answer_value(host && host->delete_conversation(*space, *conversation));
}

asio::awaitable<CommandAnswer> assist_resume_body(const CommandCall& call) {
  const auto named = reply_arguments(call, false);
  if (!named) co_return named.error();
  const auto host = admitted_assist_host(call, {record_shape(named->conversation)});
  co_return answer_value(host && host->resume_reply(named->conversation, named->reply));
}

asio::awaitable<CommandAnswer> assist_cite_body(const CommandCall& call) {
  const auto named = reply_arguments(call, false);
  if (!named) co_return named.error();
  // The cite number sits at position 2, where the block number is in the focus, decide and
  // continue commands; reply_arguments is therefore called without a block. As a u8 it ranges up
  // to 255, and 0 is answered with false before the host is asked.
  const auto n = assist_number<std::uint8_t>(call, 2);
  if (!n) co_return n.error();
  const auto host = admitted_assist_host(call, {record_shape(named->conversation)});
  // Cites are counted from one.
  co_return answer_value(host && *n != 0 && host->cite_into_view(named->conversation, named->reply, *n));
}

asio::awaitable<CommandAnswer> assist_focus_body(const CommandCall& call) {
  const auto named = reply_arguments(call, true);
  if (!named) co_return named.error();
  // The mark number may be left out. The empty optional goes on to the host as it is, so the host
  // can tell "no particular mark" from mark 0.
  const auto n = optional_assist_number<std::uint8_t>(call, 3);
  if (!n) co_return n.error();
  const auto host = admitted_assist_host(call, {record_shape(named->conversation)});
  co_return answer_value(host && host->focus_mark(named->conversation, named->reply, named->block, *n));
}

asio::awaitable<CommandAnswer> assist_decide_body(const CommandCall& call) {
  const auto named = reply_arguments(call, true);
  if (!named) co_return named.error();
  const auto decision = future_argument<PageAssistDecisionV1>(call, 3);
  if (!decision) co_return decision.error();
  const auto host = admitted_assist_host(call, {record_shape(named->conversation)});
  co_return answer_value(host && host->decide_block(named->conversation, named->reply, named->block, *decision));
}

asio::awaitable<CommandAnswer> assist_continue_body(const CommandCall& call) {
  const auto named = reply_arguments(call, true);
  if (!named) co_return named.error();
  const auto host = admitted_assist_host(call, {record_shape(named->conversation)});
  if (!host) co_return continue_answer(std::nullopt, fault::Unavailable{});
  // begin_handoff moves an offered card to its starting state, and start_handoff works only on a
  // card in that state, so the two calls must come in this order. A second call for the same card
  // finds it no longer offered and is answered with Invalid.
  switch (host->begin_handoff(named->conversation, named->reply, named->block)) {
    case HandoffStart::NotOffered: co_return continue_answer(std::nullopt, fault::Invalid{});
    case HandoffStart::WorkOff: co_return continue_answer(std::nullopt, fault::AiOff{});
    case HandoffStart::Starting: break;
  }
  // This command is the person's acceptance of the card: the Work's commands go as their requests of it.
  auto work = co_await host->start_handoff(named->conversation, named->reply, named->block, &call);
  // The pointer to the call is handed over across the await, so the call has to stay alive until
  // the Work has started or failed. A failed start and a missing host share the Unavailable fault.
  if (!work) co_return continue_answer(std::nullopt, fault::Unavailable{});
  co_return continue_answer(std::move(work), std::nullopt);
}

// The availability check's first fault in the record's own order.
std::optional<PageAssistFaultV1> first_assist_fault(const std::vector<PageAssistFaultV1>& faults) {
  // Faults are ordered by their index in the variant, not by their place in the list. For a list
  // of Loading (index 5) and Private (index 1) the result is Private. Reordering the variant's
  // alternatives would change which fault the person is told of.
  const auto first = std::ranges::min_element(faults, {}, [](const PageAssistFaultV1& f) { return f.index(); });
  if (first == faults.end()) return std::nullopt;
  return *first;
}

asio::awaitable<CommandAnswer> assist_pick_body(const CommandCall& call) {
  const auto space = future_argument<std::string>(call, 0);
  if (!space) co_return space.error();
  const auto tab = future_argument<std::string>(call, 1);
  if (!tab) co_return tab.error();
  const auto host = admitted_assist_host(call, {key_shape(*space), key_shape(*tab)});
  if (!host) co_return pick_answer(std::nullopt, fault::Unavailable{});
  // The checks run from cheap to costly and all come before the picker, so that it is not shown on
  // a page whose element could not be used. The tab must belong to the Space named in the call; a
  // tab of another Space is answered with Invalid.
  const auto facts = host->page_facts(*tab);
  if (!facts) co_return pick_answer(std::nullopt, fault::Unavailable{});
  if (facts->space != *space) co_return pick_answer(std::nullopt, fault::Invalid{});
  const auto faults = co_await host->page_availability(*tab);
  if (!faults) co_return pick_answer(std::nullopt, fault::Unavailable{});
  if (auto first = first_assist_fault(*faults)) co_return pick_answer(std::nullopt, std::move(*first));
  const PickerOutcome outcome = co_await host->pick_element(*tab);
  // An outcome is either an end without an element or the element itself, so once PickerEnd is
  // ruled out the std::get further down finds its alternative. Cancelling is the one end that
  // carries no fault.
  if (const auto* end = std::get_if<PickerEnd>(&outcome)) {
    switch (*end) {
      case PickerEnd::Cancelled: co_return pick_answer(std::nullopt, std::nullopt);
      case PickerEnd::PageChanged: co_return pick_answer(std::nullopt, fault::PageChanged{});
      case PickerEnd::NotStarted: break;
    }
    co_return pick_answer(std::nullopt, fault::Unavailable{});
  }
  const auto& picked = std::get<PageAssistPickedElement>(outcome);
  // The pick number travels as text, and the host label comes from the address read before the
  // picker opened. A page that changes while the person picks ends as PageChanged above and does
  // not get this far.
  PageAssistPickV1 pick{*tab, std::to_string(picked.pick), page_assist_pick_label(picked.name),
                        page_assist_pick_host(facts->address)};
  // Whatever happened to the tab's other picks while the person picked, this one joins them now.
  host->keep_pick(*tab, picked.pick);
  co_return pick_answer(std::move(pick), std::nullopt);
}

asio::awaitable<CommandAnswer> assist_pick_cancel_body(const CommandCall& call) {
  // The single text is a tab id here, not a Space as in the other one-text commands. As with
  // closing, true says that the host was told to cancel, not that a pick was under way.
  const auto tab = one_text_call(call, true);
  if (!tab) co_return tab.error();
  if (!tab->host) co_return answer_value(false);
  tab->host->cancel_element_pick(tab->text);
  co_return answer_value(true);
}

asio::awaitable<CommandAnswer> assist_detach_body(const CommandCall& call) {
  const auto tab = future_argument<std::string>(call, 0);
  if (!tab) co_return tab.error();
  const auto pick = future_argument<std::string>(call, 1);
  if (!pick) co_return pick.error();
  // A pick number may be written with a leading "+", which the record shape alone would refuse.
  const std::string_view unsigned_pick = std::string_view(*pick).substr(pick->starts_with('+') ? 1 : 0);
  const auto host = admitted_assist_host(call, {key_shape(*tab), record_shape(unsigned_pick)});
  // The number is parsed from the original text, sign included, while the shape was checked
  // without the sign. The record shape also lets letters, dots and hyphens through, so "+12"
  // becomes 12 and "a.b" passes the shape but is expected to fail here, which gives false.
  const auto number = parse_pick_text(*pick);
  co_return answer_value(host && number && host->detach_pick(*tab, *number));
}

// ---- Status and questions -----------------------------------------------------------------------------------------

PageAssistStatusV1 unavailable_status(std::string space) {
  // Everything except the Space keeps the record's default values; the status command uses this
  // for each way of failing after its arguments were read.
  PageAssistStatusV1 status;
  status.space = std::move(space);
  return status;
}

// The availability check's first fault as the availability it names: the faults that share a name with an
// availability come first in the fault record, in the availability's own order after "ready".
PageAssistAvailabilityV1 availability_of(const std::optional<std::vector<PageAssistFaultV1>>& faults) {
  if (!faults) return PageAssistAvailabilityV1::Unavailable;
  const auto first = first_assist_fault(*faults);
  if (!first) return PageAssistAvailabilityV1::Ready;
  // The number of shared names is taken from the list itself, seven here, so the test and the list
  // cannot drift apart. The cast further down depends on both orders: Private has index 1 and
  // becomes availability value 2, while Busy has index 7 and falls outside, giving Unavailable.
  constexpr std::size_t kSharedNames = std::variant_size_v<std::variant<fault::AiOff, fault::Private, fault::NotWeb,
                                                                        fault::Sensitive, fault::NoModel,
                                                                        fault::Loading, fault::Unsupported>>;
  if (first->index() >= kSharedNames) return PageAssistAvailabilityV1::Unavailable;
  return static_cast<PageAssistAvailabilityV1>(first->index() + 1);
}

asio::awaitable<CommandAnswer> assist_status_body(const CommandCall& call) {
  auto space = future_argument<std::string>(call, 0);
  if (!space) co_return space.error();
  auto tab = optional_future_argument<std::string>(call, 1);
  if (!tab) co_return tab.error();
  std::shared_ptr<PageAssistHost> host;
  // The tab's shape can be checked only when a tab was named. Without one the Space's front tab is
  // used further down, and that comes from the host itself.
  if (*tab) {
    host = admitted_assist_host(call, {key_shape(*space), key_shape(**tab)});
  } else {
    host = admitted_assist_host(call, {key_shape(*space)});
  }
  if (!host) co_return answer_value(unavailable_status(std::move(*space)));
  std::optional<std::string> shown = *tab ? std::move(*tab) : host->front_tab(*space);
  if (!shown) co_return answer_value(unavailable_status(std::move(*space)));
  // The host answers none when the tab is not one of this Space, and the status is then the
  // unavailable one. Facts are taken before the availability check, so the page could move on
  // between the two awaits.
  auto facts = co_await host->status_facts(*space, *shown);
  if (!facts) co_return answer_value(unavailable_status(std::move(*space)));

  PageAssistStatusV1 status;
  status.space = std::move(*space);
  status.availability = availability_of(co_await host->page_availability(*shown));
  // The page part is left out when the host gave no address, for instance for a tab that does not
  // show a web page. The tab id is copied here because it is moved into the status only at the
  // very end.
  if (facts->address) {
    status.page = ipc::page_assist::PageAssistPageV1{*shown, page_assist_pick_host(*facts->address),
                                                     page_assist_line(facts->title, kPageAssistTitleChars)};
  }
  if (facts->model) {
    status.model = ipc::page_assist::PageAssistModelV1{std::move(facts->model->id), std::move(facts->model->name),
                                                       std::nullopt};
    if (facts->model->effort) status.model->effort = std::string(page_assist_effort_name(*facts->model->effort));
  }
  status.suggestions = std::move(facts->suggestions);
  if (facts->selection) {
    // A selection that collapses to nothing but whitespace is left out of the status, so the panel
    // sees either a line of text or no selection.
    if (std::string line = page_assist_line(*facts->selection, kPageAssistExcerptChars); !line.empty()) {
      status.selection = std::move(line);
    }
  }
  // The picker starts only on a page the assistant may read.
  status.can_pick = facts->can_pick && status.availability == PageAssistAvailabilityV1::Ready;
  status.styled = facts->styled;
  status.conversation = std::move(facts->conversation);
  status.tab = std::move(shown);
  co_return answer_value(status);
}

CommandAnswer ask_answer(PageAssistFaultV1 why) { return answer_value(PageAssistAskResponseV1{std::nullopt, why}); }

// The returned view points into the attachment, so it must not be used after the attachment has
// been moved. The visitor compiles only while every kind of attachment carries a tab member.
std::string_view attach_tab(const PageAssistAttachV1& attach) {
  return std::visit([](const auto& a) -> std::string_view { return a.tab; }, attach);
}

// The step-two shapes of a question: every text the panel sent, before the host is reached.
bool ask_is_shaped(const PageAssistAskV1& ask) {
  // Words may be left out only for a suggestion, which asks for itself.
  if (!is_page_assist_key_text(ask.space) || !is_page_assist_record_text(ask.conversation) ||
      ask.text.size() > kMaxPageAssistAskBytes || (ask.text.empty() && !ask.suggestion)) {
    return false;
  }
  return std::ranges::all_of(ask.attachments, [](const PageAssistAttachV1& attach) {
    const auto* element = std::get_if<ipc::page_assist::attach::Element>(&attach);
    return is_page_assist_key_text(attach_tab(attach)) && (!element || is_page_assist_record_text(element->pick));
  });
}

// An element reference: decimal digits only, within 64 bits.
bool is_element_reference(std::string_view pick) { return !pick.starts_with('+') && parse_pick_text(pick); }

asio::awaitable<CommandAnswer> assist_ask_body(const CommandCall& call) {
  auto request = future_argument<PageAssistAskV1>(call, 0);
  if (!request) co_return request.error();
  PageAssistAskV1& ask = *request;
  // Admission is checked on its own before the shapes so that the two refusals keep different
  // faults: Unavailable for the caller, Invalid for the request. The later call with no shapes
  // then serves to fetch the host.
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return ask_answer(fault::Unavailable{});
  if (!ask_is_shaped(ask)) co_return ask_answer(fault::Invalid{});
  const auto host = admitted_assist_host(call, {});
  if (!host) co_return ask_answer(fault::Unavailable{});

  // The question is always about the tab in front at this moment. Its id is kept for the whole
  // command, and the attachments are compared with it rather than with whatever tab is in front
  // later.
  const auto front = host->front_tab(ask.space);
  if (!front) co_return ask_answer(fault::Unavailable{});
  const auto faults = co_await host->page_availability(*front);
  if (!faults) co_return ask_answer(fault::Unavailable{});
  if (auto first = first_assist_fault(*faults)) co_return ask_answer(std::move(*first));

  // No state means that the Space is unknown or that the conversation is not the one it shows now,
  // which is the panel's mistake and so Invalid. The AI switch and the model are looked at again
  // here, because the availability check before it may have suspended.
  const auto state = co_await host->ask_state(ask.space, ask.conversation);
  if (!state) co_return ask_answer(fault::Invalid{});
  if (!state->ai_on) co_return ask_answer(fault::AiOff{});
  if (!state->has_model) co_return ask_answer(fault::NoModel{});

  PageAssistPersonMessage message{ask.space, ask.conversation, std::move(ask.text), ask.suggestion, {}, {}};
  for (PageAssistAttachV1& attach : ask.attachments) {
    if (attach_tab(attach) != *front) co_return ask_answer(fault::Invalid{});
    // The pointer into the attachment is used up before the attachment is moved into
    // read_attachment; it would dangle in meaning afterwards. One bad attachment ends the whole
    // question, and nothing has been added to the conversation by then.
    if (const auto* element = std::get_if<ipc::page_assist::attach::Element>(&attach);
        element && !is_element_reference(element->pick)) {
      co_return ask_answer(fault::Invalid{});
    }
    auto read = co_await host->read_attachment(*front, std::move(attach));
    if (!read) co_return ask_answer(std::move(read).error());
    // The excerpt is cut to one line here, after the read, and an excerpt with nothing left
    // becomes NoSelection. A read that failed altogether keeps the fault the host gave it.
    if (auto* selection = std::get_if<ipc::page_assist::attachment::Selection>(&*read)) {
      selection->excerpt = page_assist_line(selection->excerpt, kPageAssistExcerptChars);
      if (selection->excerpt.empty()) co_return ask_answer(fault::NoSelection{});
    }
    message.attachments.push_back(std::move(*read));
  }
  // This state was taken before the attachments were read, so it may be out of date.
  // add_person_message tests again under the host's hold, and that later test is the one that
  // decides.
  if (state->reply_running) co_return ask_answer(fault::Busy{});

  // The links are harvested before the message is moved away, since they are found in its text.
  // The count of addresses the conversation already allows is passed in, so the limit covers the
  // conversation and not this message alone.
  message.links = harvest_named_links(message.text, state->named_links,
                                      [&host](std::string_view link) { return host->link_allowed(link); });
  auto added = host->add_person_message(std::move(message));
  if (!added) co_return ask_answer(fault::Busy{});
  // The reply is the panel's to follow through its events: the invoke is answered before the turn has begun.
  asio::co_spawn(co_await asio::this_coro::executor, std::move(added->turn), asio::detached);
  co_return answer_value(PageAssistAskResponseV1{added->reply, std::nullopt});
}

struct AssistBody {
  std::string_view name;
  AsyncCommandBody body;
};
// The names are the lookup keys of page_assist_body and must match what the front end invokes. A
// new command needs a row and a higher array size; a size raised without a row would leave an
// entry with an empty name and a null body.
constexpr std::array<AssistBody, 16> kAssistBodies{{
    {"page_assist_status", &assist_status_body},
    {"page_assist_ask", &assist_ask_body},
    {"page_assist_open", &assist_open_body},
    {"page_assist_close", &assist_close_body},
    {"page_assist_stop", &assist_stop_body},
    {"page_assist_new", &assist_new_body},
    {"page_assist_history", &assist_history_body},
    {"page_assist_delete", &assist_delete_body},
    {"page_assist_resume", &assist_resume_body},
    {"page_assist_cite", &assist_cite_body},
    {"page_assist_focus", &assist_focus_body},
    {"page_assist_decide", &assist_decide_body},
    {"page_assist_continue", &assist_continue_body},
    {"page_assist_pick", &assist_pick_body},
    {"page_assist_pick_cancel", &assist_pick_cancel_body},
    {"page_assist_detach", &assist_detach_body},
}};

}  // namespace

// Key texts allow the underscore and record texts the dot, so neither shape includes the other:
// "a_b" is a key but not a record, and "a.b" the reverse.
bool is_page_assist_key_text(std::string_view text) { return assist_text_of(text, '_'); }
bool is_page_assist_record_text(std::string_view text) { return assist_text_of(text, '.'); }

// Whitespace is collapsed before the cut, so runs of blanks do not use up the limit.
std::string page_assist_line(std::string_view text, std::size_t limit) {
  return truncate_text_at_word(collapse_text_whitespace(text), limit);
}

std::string_view page_assist_effort_name(std::uint8_t effort) {
  switch (effort) {
    case 0: return "low";
    case 1: return "medium";
    default: return "high";
  }
}

std::vector<std::string> harvest_named_links(std::string_view text, std::size_t held,
                                             const std::function<bool(std::string_view)>& allowed) {
  static_assert(kMaxNamedLinkBytes == kWebLinkLimit);
  std::vector<std::string> links;
  std::size_t at = 0;
  // The count starts at what the conversation already holds: with two places left, two links are
  // taken and the rest of the text is not searched. When the limit is already reached the result
  // is empty. Repeated links are not merged here and each takes a place.
  while (held + links.size() < kMaxNamedLinks) {
    const auto link = next_web_link(text, at, allowed);
    if (!link) break;
    links.emplace_back(*link);
  }
  return links;
}

std::string page_assist_pick_label(std::string_view name) {
  std::string label = truncate_text_at_word(collapse_text_whitespace(name), kMaxPickLabelChars);
  return label.empty() ? std::string(kUnnamedPickLabel) : label;
}

std::string page_assist_pick_host(std::string_view address) {
  std::string_view rest = address;
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, scheme_end);
    if (core::utf8::ascii_iequals(scheme, "http") || core::utf8::ascii_iequals(scheme, "https")) {
      rest.remove_prefix(scheme_end + 3);
    }
  }
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // Only a last colon followed by digits up to the end counts as a port. A bracketed IPv6 host
  // ends in "]" and is therefore left whole, and "about:blank" keeps its second half.
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < rest.size() &&
      std::ranges::all_of(rest.substr(colon + 1), core::utf8::is_ascii_digit)) {
    rest = rest.substr(0, colon);
  }
  if (rest.size() > 4 && core::utf8::ascii_iequals(rest.substr(0, 4), "www.")) rest.remove_prefix(4);
  return std::string(rest);
}

// Numbers are kept in an ordered set, so adding the same pick twice changes nothing. Past the
// limit the smallest numbers leave first, and they are returned so that the caller can clear what
// the page still shows for them. A new pick smaller than all the held ones would itself be the one
// to leave.
std::vector<std::uint64_t> PageAssistPicks::add(std::string_view tab, std::uint64_t pick) {
  auto found = tabs_.find(tab);
  if (found == tabs_.end()) found = tabs_.emplace(std::string(tab), std::set<std::uint64_t>{}).first;
  found->second.insert(pick);
  std::vector<std::uint64_t> evicted;
  while (found->second.size() > kMaxPicksPerTab) evicted.push_back(found->second.extract(found->second.begin()).value());
  return evicted;
}

bool PageAssistPicks::detach(std::string_view tab, std::uint64_t pick) {
  const auto found = tabs_.find(tab);
  if (found == tabs_.end() || found->second.erase(pick) == 0) return false;
  // The tab's entry goes with its last pick, so a tab in the map has at least one. False tells the
  // caller that this pick was not held and nothing changed.
  if (found->second.empty()) tabs_.erase(found);
  return true;
}

// The picks are handed over and the map is emptied in the same call, so a second call returns
// nothing. The caller becomes responsible for clearing the picks on their pages.
std::vector<std::pair<std::string, std::uint64_t>> PageAssistPicks::take_all() {
  std::vector<std::pair<std::string, std::uint64_t>> all;
  for (const auto& [tab, picks] : tabs_) {
    for (const std::uint64_t pick : picks) all.emplace_back(tab, pick);
  }
  tabs_.clear();
  return all;
}

std::vector<std::uint64_t> PageAssistPicks::take_tab(std::string_view tab) {
  const auto found = tabs_.find(tab);
  if (found == tabs_.end()) return {};
  std::vector<std::uint64_t> picks(found->second.begin(), found->second.end());
  tabs_.erase(found);
  return picks;
}

std::vector<std::uint64_t> PageAssistPicks::picks_of(std::string_view tab) const {
  const auto found = tabs_.find(tab);
  if (found == tabs_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

// The first host stays: a later one is refused rather than swapped in, so a command that already
// fetched the host cannot find another in the slot afterwards. Null is refused before the lock is
// taken.
bool PageAssistHostSlot::install(std::shared_ptr<PageAssistHost> host) {
  if (!host) return false;
  const std::scoped_lock lock(mutex_);
  if (host_) return false;
  host_ = std::move(host);
  return true;
}

std::shared_ptr<PageAssistHost> PageAssistHostSlot::host() const {
  const std::scoped_lock lock(mutex_);
  // The shared pointer is copied under the lock, so a command keeps its host alive over its awaits
  // without holding the mutex.
  return host_;
}

// The match is exact and case-sensitive. A name that is not in the table gives null, which lets
// the caller go on to other command tables.
AsyncCommandBody page_assist_body(std::string_view name) {
  const auto found = std::ranges::find(kAssistBodies, name, &AssistBody::name);
  return found == kAssistBodies.end() ? nullptr : found->body;
}

}  // namespace nomvel::desktop
