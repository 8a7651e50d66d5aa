// The reply loop: the request every model call sends, the person's message, the bounded run of model calls with its
// paced text and tool batches, the faults a model failure becomes and the transcript lines.

#include "nomvel/page_assist/reply/loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/reply/tool_catalogue.hpp"
#include "nomvel/page_assist/stream/fences.hpp"

namespace nomvel::page_assist {

namespace {

namespace pa = ipc::page_assist;
namespace pt = agentic::provider_transport;
namespace out = page_assist_outcome;
using core::work::runtime::WorkModelFaultV1;

// Used for the start line of the log. A value outside the enum falls through the switch and reads
// as "High".
std::string_view effort_name(PageAssistEffort effort) {
  switch (effort) {
    case PageAssistEffort::Low:
      return "Low";
    case PageAssistEffort::Medium:
      return "Medium";
    case PageAssistEffort::High:
      return "High";
    case PageAssistEffort::XHigh:
      return "XHigh";
    case PageAssistEffort::Max:
      return "Max";
  }
  return "High";
}

// Indexed by the numeric value of the suggestion enum in page_assist_start_line, so the order here
// has to match the enum's order. A value past the end makes `at` throw instead of logging a wrong
// name.
constexpr std::array<std::string_view, 11> kSuggestionNames{
    "Summarize", "KeyPoints", "KeyNumbers", "Catch",  "Explain",  "Steps",
    "Compare",   "Picks",     "Redesign",   "Darker", "Readable",
};

// Tells which suggestions change how a page looks; page_assist_person_parts adds the page outline
// for these. No suggestion counts as false.
bool is_restyle_suggestion(std::optional<pa::PageAssistSuggestionV1> suggestion) {
  using S = pa::PageAssistSuggestionV1;
  return suggestion && (*suggestion == S::Redesign || *suggestion == S::Darker || *suggestion == S::Readable);
}

// Each channel is padded to two digits, so red 0, green 10, blue 255 gives "#000aff" and the text
// is seven characters long whatever the colour.
std::string hex_colour(const HexColour& colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
}

// In the same unit as the reply clock's monotonic_ms, so it can be added to a clock reading
// directly.
constexpr std::uint64_t kCallLimitMs = std::chrono::milliseconds(kPageAssistCallLimit).count();

// What one model call ended with.
struct CallStopped {
  PageAssistStopReason reason;
};
// Carries nothing, since the caller turns it into page_assist_deadline_fault. Kept apart from
// LeadTurnResult so that a timeout is not mistaken for a failure the provider reported.
struct CallTimedOut {};
using CallEnd = std::variant<pt::LeadTurnResult, CallStopped, CallTimedOut>;

// Filled by the streaming call; drained by the loop under its lock, deltas before the result.
struct CallBox {
  // Room for one pending wake is enough: a wake only says "look again", and the loop then takes
  // everything in the box. Further pokes before that look add nothing.
  explicit CallBox(const asio::any_io_executor& executor) : wake(std::make_shared<PageAssistWake>(executor, 1)) {}
  std::mutex mutex;
  std::deque<std::string> deltas;
  std::optional<pt::LeadTurnResult> result;
  std::shared_ptr<PageAssistWake> wake;
  // Bound to the call: it lives as long as the call's completion holds the box.
  asio::cancellation_signal cancel;
  // try_send does not wait, so the streaming side is not held up when a wake is already pending.
  // Call it after the box has been changed, or the loop may look too early and go back to waiting.
  void poke() { wake->try_send(asio::error_code{}, true); }
};

// Runs the model call as its own coroutine and meets it through a CallBox: the observer and the
// completion fill the box and poke, and this loop drains it into the pacer. It ends with the
// call's result, a stop or the deadline. On a result or a timeout the pacer may still hold text,
// which the caller has to flush.
asio::awaitable<CallEnd> stream_call(std::shared_ptr<PageAssistModelStream> model, pt::LeadRequest request,
                                     PageAssistTextPacer& pacer, PageAssistStopSignal& stop,
                                     PageAssistReplyClock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  auto box = std::make_shared<CallBox>(executor);
  // Registered before the call starts. A stop that has already fired wakes the box at once, so the
  // loop below does not sleep through it.
  stop.watch(box->wake);
  auto observer = [box](pt::LeadStreamDelta&& delta) {
    auto* text = std::get_if<pt::LeadText>(&delta);
    // Other kinds of delta are dropped here. The caller takes tool calls from the items of the
    // finished result instead.
    if (!text) return;
    {
      const std::lock_guard lock(box->mutex);
      box->deltas.push_back(std::move(text->text));
    }
    box->poke();
  };
  // The call holds the stream: a reply that ended meanwhile does not take it from under the call.
  auto call = [model = std::move(model), request = std::move(request), observer = std::move(observer)]() mutable {
    return model->stream_model_turn(std::move(request), std::move(observer));
  };
  asio::co_spawn(
      executor, std::move(call),
      asio::bind_cancellation_slot(box->cancel.slot(), [box](std::exception_ptr failed, pt::LeadTurnResult result) {
        {
          const std::lock_guard lock(box->mutex);
          // An exception becomes a Protocol failure, so the loop sees an ordinary result and not a
          // call that never ends. page_assist_model_fault later turns that kind into Unavailable.
          box->result = failed
                            ? pt::LeadTurnResult(std::unexpected(pt::lead_failure(pt::LeadModelFailureKind::Protocol)))
                            : std::move(result);
        }
        box->poke();
      }));
  // Counted from the start of this call and not of the reply, so a later model call gets the full
  // limit again.
  const std::uint64_t deadline = clock.monotonic_ms() + kCallLimitMs;
  for (;;) {
    std::deque<std::string> deltas;
    std::optional<pt::LeadTurnResult> result;
    {
      // Swapping empties the queue in one short hold of the lock. The pacer then works outside it,
      // and the observer can go on adding deltas meanwhile.
      const std::lock_guard lock(box->mutex);
      deltas.swap(box->deltas);
      if (box->result) result = std::move(box->result);
    }
    // Events first, then the text timer, then the result: the deltas taken with the result are the last ones.
    for (const std::string& delta : deltas) pacer.take(delta, clock.monotonic_ms());
    // Looked at after the deltas are taken, so text that came in before the stop is still flushed.
    // It stands before the result, so a stop wins when both are there in the same pass.
    if (const auto reason = stop.reason()) {
      box->cancel.emit(asio::cancellation_type::terminal);
      pacer.flush();
      co_return CallStopped{*reason};
    }
    pacer.tick(clock.monotonic_ms());
    // Comes before the deadline check: an answer that arrives just as time runs out is still used.
    if (result) co_return std::move(*result);
    if (clock.monotonic_ms() >= deadline) {
      box->cancel.emit(asio::cancellation_type::terminal);
      co_return CallTimedOut{};
    }
    // Sleeps until the nearer of two times. With a deadline of 61,000 and paced text due at 1,040,
    // the wait ends at 1,040, the pacer ticks, and the loop works out the next time. A poke ends
    // the wait sooner.
    std::uint64_t until = deadline;
    if (const auto due = pacer.due_ms()) until = std::min(until, *due);
    co_await clock.wait_wake_or_until(*box->wake, until);
  }
}

// Awaits the task `start` begins unless the stop fires first; none then, and the task is dropped. None too when the
// task failed. The task keeps `start`, and what it holds, for as long as it runs, which may be past this wait.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(std::function<asio::awaitable<T>()> start, PageAssistStopSignal& stop,
                                                 PageAssistReplyClock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  struct Slot {
    explicit Slot(const asio::any_io_executor& e) : wake(std::make_shared<PageAssistWake>(e, 1)) {}
    std::mutex mutex;
    std::optional<T> value;
    // Needed beside `value`, because an empty value alone would look the same as a task that is
    // still running.
    bool failed = false;
    std::shared_ptr<PageAssistWake> wake;
    asio::cancellation_signal cancel;
  };
  auto slot = std::make_shared<Slot>(executor);
  stop.watch(slot->wake);
  asio::co_spawn(executor, std::move(start),
                 asio::bind_cancellation_slot(slot->cancel.slot(), [slot](std::exception_ptr failed, T value) {
                   {
                     const std::lock_guard lock(slot->mutex);
                     if (failed) {
                       slot->failed = true;
                     } else {
                       slot->value = std::move(value);
                     }
                   }
                   slot->wake->try_send(asio::error_code{}, true);
                 }));
  for (;;) {
    // Checked ahead of the slot, so a value that is ready at the moment of a stop is dropped and
    // the caller sees nothing.
    if (stop.reason()) {
      slot->cancel.emit(asio::cancellation_type::terminal);
      co_return std::nullopt;
    }
    {
      const std::lock_guard lock(slot->mutex);
      if (slot->value) co_return std::move(slot->value);
      if (slot->failed) co_return std::nullopt;
    }
    // The stop and the task both wake the slot; the time is a fallback that has the wait look again.
    co_await clock.wait_wake_or_until(*slot->wake, clock.monotonic_ms() + kCallLimitMs);
  }
}

}  // namespace

// ---- Request --------------------------------------------------------------------------------------------------------

std::string page_assist_cache_key(std::span<const std::string> tool_names) {
  const std::array<std::string_view, 1> system{page_assist_system_prompt()};
  std::vector<std::string_view> names(tool_names.begin(), tool_names.end());
  return core::work::texts_fnv1a_digest(system, names);
}

std::uint32_t page_assist_output_limit(std::uint32_t model_limit) {
  // A model that reports a limit of 0 gets kPageAssistLeastOutput, and one above the upper bound
  // gets kPageAssistMostOutput.
  return std::clamp(model_limit, kPageAssistLeastOutput, kPageAssistMostOutput);
}

std::optional<PageAssistEffort> page_assist_lowered_effort(std::optional<PageAssistEffort> effort) {
  // The two levels above High are brought down to it. Low, Medium, High and no effort pass through
  // as they are.
  if (effort && (*effort == PageAssistEffort::XHigh || *effort == PageAssistEffort::Max)) return PageAssistEffort::High;
  return effort;
}

std::optional<PageAssistEffort> page_assist_request_effort(const PageAssistReplyModel& model) {
  // A model that does not take an effort gets none in its request, even if one is set for it.
  if (!model.takes_effort) return std::nullopt;
  return page_assist_lowered_effort(model.effort);
}

// Makes a complete request for one call. The messages come in by value because the request
// consumes them, while the loop keeps its own transcript to extend and send again.
pt::LeadRequest page_assist_model_request(const PageAssistReplyModel& model,
                                          std::span<const pt::LeadToolDefinition> tools, std::string_view cache_key,
                                          std::vector<pt::LeadMessage> messages) {
  pt::LeadRequest request;
  request.model = model.model;
  request.wire_family = model.wire;
  request.provider_kind = model.provider;
  request.system.push_back({std::string(page_assist_system_prompt()), true});
  // Without tool support the list stays empty, whatever catalogue is passed in.
  if (model.tools) request.tools.assign(tools.begin(), tools.end());
  request.messages = std::move(messages);
  request.prompt_cache_key = std::string(cache_key);
  request.max_output_tokens = page_assist_output_limit(model.output_limit);
  request.effort = page_assist_request_effort(model);
  return request;
}

// Turns a provider failure into the fault the reply ends with. Only a rate limit carries a retry
// time. Bad requests, protocol failures and cancelled calls share Unavailable.
pa::PageAssistFaultV1 page_assist_model_fault(const pt::LeadModelFailure& failure) {
  using K = pt::LeadModelFailureKind;
  const auto model = [](WorkModelFaultV1 fault) {
    return pa::PageAssistFaultV1(pa::fault::Model{fault, std::nullopt});
  };
  switch (failure.kind) {
    case K::RateLimited: {
      pa::fault::Model limited{WorkModelFaultV1::RateLimited, std::nullopt};
      if (failure.retry_after_ms) {
        // The wait is capped before it is narrowed: 5,000,000,000 ms becomes 4,294,967,295, where
        // a bare cast would wrap to a much shorter wait.
        limited.retry_after_ms = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(*failure.retry_after_ms, std::numeric_limits<std::uint32_t>::max()));
      }
      return limited;
    }
    case K::MissingKey:
      return model(WorkModelFaultV1::MissingKey);
    case K::Unauthorized:
      return model(WorkModelFaultV1::KeyRefused);
    case K::Overloaded:
      return model(WorkModelFaultV1::ProviderDown);
    case K::ContextTooLong:
      return model(WorkModelFaultV1::TooLarge);
    case K::Network:
      return model(WorkModelFaultV1::Unreachable);
    case K::OverBudget:
      return model(WorkModelFaultV1::ProviderCredit);
    case K::PlanLimit:
      return model(WorkModelFaultV1::PlanLimit);
    case K::BadRequest:
    case K::Protocol:
    case K::Cancelled:
      break;
  }
  return pa::fault::Unavailable{};
}

// A call that ran out of time reads the same as an overloaded provider.
pa::PageAssistFaultV1 page_assist_deadline_fault() {
  return pa::fault::Model{WorkModelFaultV1::ProviderDown, std::nullopt};
}

// ---- The person's message -------------------------------------------------------------------------------------------

std::string page_assist_page_letter(std::size_t index) {
  // The range is checked before the cast to 16 bits. Otherwise an index of 65,536 would narrow to
  // 0 and come back with the letter of another page.
  if (index > kMaxPageLetterIndex) return "?";
  return page_letters(static_cast<std::uint16_t>(index)).value_or("?");
}

std::string page_assist_unread_page_text(std::string_view host) {
  return fmt::format("(The page {} could not be read just now.)", host);
}

// Writes the page's look as plain lines between two markers. Colours, fonts and sizes that are not
// known are left out instead of written as empty. A region with selector "header", count 1,
// background #000aff and a 16 px font gives its kind followed by "header x1 bg=#000aff 16px".
std::string outline_block_text(const PageOutline& outline) {
  std::string block = "<<<OUTLINE\nscheme: ";
  block += outline.dark ? "dark" : "light";
  const std::pair<std::string_view, const std::optional<HexColour>*> colours[] = {{"background", &outline.background},
                                                                                  {"text", &outline.text},
                                                                                  {"link", &outline.link},
                                                                                  {"accent", &outline.accent}};
  for (const auto& [name, colour] : colours) {
    if (*colour) block += fmt::format("\n{}: {}", name, hex_colour(**colour));
  }
  if (!outline.fonts.empty()) block += fmt::format("\nfonts: {}", fmt::join(outline.fonts, ", "));
  for (const OutlineRegion& region : outline.regions) {
    block += fmt::format("\n{} {} x{}", region_kind_name(region.kind), region.selector, region.count);
    if (region.background) block += " bg=" + hex_colour(*region.background);
    if (region.color) block += " fg=" + hex_colour(*region.color);
    if (region.font_px) block += fmt::format(" {}px", *region.font_px);
  }
  block += "\nOUTLINE>>>";
  return block;
}

// Turns attachments and text into the parts of one user message, in attachment order with the
// person's own words last. Ports and message are taken by value because this coroutine can run on
// after the reply has stopped waiting for it.
asio::awaitable<std::vector<std::string>> page_assist_person_parts(std::shared_ptr<PageAssistReplyPorts> ports,
                                                                   pa::message::Person message) {
  std::vector<std::string> parts;
  // The pages this message's attachments read, by tab: a tab read twice answers its latest page.
  std::vector<std::pair<std::string, std::size_t>> read;
  // Knows only the pages read so far in the loop below. A selection that comes before its page, or
  // whose page could not be read, gets "?".
  const auto letter_of = [&read](std::string_view tab) -> std::string {
    for (auto at = read.rbegin(); at != read.rend(); ++at) {
      if (at->first == tab) return page_assist_page_letter(at->second);
    }
    return "?";
  };
  // The first page that was read successfully. It becomes the working tab if none is set, and it
  // is the page whose outline is fetched; later pages do not replace it.
  std::optional<std::size_t> attached;
  for (const pa::PageAssistAttachmentV1& attachment : message.attachments) {
    if (const auto* page = std::get_if<pa::attachment::Page>(&attachment)) {
      const PageAssistPageIndex index = co_await ports->read_page_for_reply(page->tab);
      // A failed read does not end the reply. The model is told that the page is missing, and the
      // tab gets no letter.
      if (!index) {
        parts.push_back(page_assist_unread_page_text(page->host));
        continue;
      }
      if (!attached) {
        attached = *index;
        ports->set_working_tab_if_unset(page->tab);
      }
      read.emplace_back(page->tab, *index);
      parts.push_back(ports->page_block(*index));
    } else if (const auto* selection = std::get_if<pa::attachment::Selection>(&attachment)) {
      parts.push_back(selection_block_text(letter_of(selection->tab), selection->excerpt));
    } else if (const auto* element = std::get_if<pa::attachment::Element>(&attachment)) {
      parts.push_back(element_block_text(element->host, element->label, std::nullopt, ""));
    }
  }
  // Needs both a page that was read and a restyle suggestion. If no outline comes back, the
  // message goes out without one.
  if (attached && is_restyle_suggestion(message.suggestion)) {
    if (const auto outline = co_await ports->page_outline_for_page(*attached)) {
      parts.push_back(outline_block_text(*outline));
    }
  }
  parts.push_back(person_text_for_model(message.text, message.suggestion));
  co_return parts;
}

// Records which site each attachment came from, keyed by its tab. A host without a registrable
// site raises the reply flag instead, and an empty host is passed over.
void page_assist_note_attachment_sites(PageAssistReplyPorts& ports,
                                       std::span<const pa::PageAssistAttachmentV1> attachments) {
  for (const pa::PageAssistAttachmentV1& attachment : attachments) {
    // The lambda is generic, so each kind of attachment must have `tab` and `host`. The views
    // point into the attachment and are used only within this pass.
    const auto [tab, host] =
        std::visit([](const auto& held) { return std::pair<std::string_view, std::string_view>(held.tab, held.host); },
                   attachment);
    if (host.empty()) continue;
    // The lookup takes a URL while attachments hold a bare host, hence the scheme in front.
    if (const auto site = core::registrable_site_of_url("https://" + std::string(host))) {
      ports.note_address_pair(tab, *site);
    } else {
      ports.raise_reply_flag();
    }
  }
}

std::vector<PageAssistExchange> page_assist_history_for_model(const pa::PageAssistConversationV1& conversation,
                                                              std::uint32_t before) {
  const auto& messages = conversation.messages;
  // Cuts at the first message whose id is `before` or higher, which relies on ids rising through
  // the conversation. With ids 1, 2, 3, 4 and `before` 3, messages 1 and 2 are kept; if no id
  // reaches `before`, the whole conversation is.
  const auto end = std::ranges::find_if(messages, [before](const pa::PageAssistMessageV1& message) {
    return std::visit([](const auto& held) { return held.id; }, message) >= before;
  });
  return conversation_history_for_model(std::span(messages.data(), static_cast<std::size_t>(end - messages.begin())));
}

std::vector<pa::PageAssistAttachmentV1> page_assist_earlier_attachments(
    const pa::PageAssistConversationV1& conversation, std::uint32_t before) {
  std::vector<pa::PageAssistAttachmentV1> attachments;
  for (const pa::PageAssistMessageV1& message : conversation.messages) {
    const auto* person = std::get_if<pa::message::Person>(&message);
    // Tests each message by itself, so unlike the history cut above this does not depend on the
    // order of ids. Attachments are kept in message order, repeats included.
    if (!person || person->id >= before) continue;
    attachments.insert(attachments.end(), person->attachments.begin(), person->attachments.end());
  }
  return attachments;
}

// ---- Transcript -----------------------------------------------------------------------------------------------------

std::string page_assist_start_line(const PageAssistReplyModel& model, std::size_t attachments,
                                   std::optional<pa::PageAssistSuggestionV1> suggestion) {
  const auto effort = page_assist_lowered_effort(model.effort);
  const std::string effort_text = effort ? fmt::format("Some({})", effort_name(*effort)) : "None";
  const std::string suggestion_text =
      suggestion ? fmt::format("Some({})", kSuggestionNames.at(static_cast<std::size_t>(*suggestion))) : "None";
  return fmt::format("start model={} effort={} tools={} attachments={} suggestion={}", model.model, effort_text,
                     model.tools, attachments, suggestion_text);
}

// PauseTurn is logged as "EndTurn", which matches the loop: it goes on to another call for tool
// use alone.
std::string_view page_assist_stop_name(pt::LeadStopReason reason) {
  switch (reason) {
    case pt::LeadStopReason::ToolUse:
      return "ToolUse";
    case pt::LeadStopReason::OutputLimit:
      return "MaxTokens";
    case pt::LeadStopReason::Refused:
      return "Refused";
    case pt::LeadStopReason::EndTurn:
    case pt::LeadStopReason::PauseTurn:
      break;
  }
  return "EndTurn";
}

std::string page_assist_call_line(const pt::LeadTurnSuccess& answer, std::size_t blocks) {
  return fmt::format("call stop={} in={} cached={} out={} reasoning={} text_blocks={}",
                     page_assist_stop_name(answer.stop_reason), answer.usage.input_tokens,
                     answer.usage.cached_input_tokens, answer.usage.output_tokens, answer.usage.reasoning_tokens,
                     blocks);
}

// ---- Tools ----------------------------------------------------------------------------------------------------------

std::vector<pt::LeadToolDefinition> PageAssistCatalogueTools::catalogue() { return page_assist_tool_catalogue(); }

// A hand-off is accepted as the last call, which makes the loop finish after the current batch
// without asking the model again.
PageAssistReplyTools::Admit PageAssistCatalogueTools::read_tool_arguments(const pt::LeadToolCall& call) {
  const auto read = page_assist::read_tool_arguments(call.name, call.arguments);
  if (!read) return Admit::Refused;
  return std::holds_alternative<tool_call::HandOff>(*read) ? Admit::AcceptedLast : Admit::Accepted;
}

std::string_view PageAssistCatalogueTools::tool_name_for_log(std::string_view name) {
  // The namespace is needed: the bare name would find this method and call itself without end.
  return page_assist::tool_name_for_log(name);
}

// ---- Stop and text --------------------------------------------------------------------------------------------------

void PageAssistStopSignal::fire(PageAssistStopReason reason) {
  std::vector<std::shared_ptr<PageAssistWake>> woken;
  {
    const std::lock_guard lock(mutex_);
    // The first reason is kept. A second fire wakes the watchers again but does not change why the
    // reply stopped.
    if (!reason_) reason_ = reason;
    for (const auto& watching : wakes_) {
      if (auto wake = watching.lock()) woken.push_back(std::move(wake));
    }
  }
  // Sent after the lock is released, so a woken waiter that calls reason() does not have to wait
  // for this loop. The shared pointers keep the wakes alive until then.
  for (const auto& wake : woken) wake->try_send(asio::error_code{}, true);
}

std::optional<PageAssistStopReason> PageAssistStopSignal::reason() const {
  const std::lock_guard lock(mutex_);
  return reason_;
}

void PageAssistStopSignal::watch(std::shared_ptr<PageAssistWake> wake) {
  bool fired = false;
  {
    const std::lock_guard lock(mutex_);
    // The list holds weak pointers and gains an entry for each wait and model call, so dead ones
    // are cleared here to keep it from growing over a long reply.
    std::erase_if(wakes_, [](const std::weak_ptr<PageAssistWake>& watching) { return watching.expired(); });
    wakes_.push_back(wake);
    // Read under the same lock that added the wake. A fire therefore either finds the wake in the
    // list or has already set the reason seen here, and no stop slips between the two.
    fired = reason_.has_value();
  }
  if (fired && wake) wake->try_send(asio::error_code{}, true);
}

std::uint16_t PageAssistTextPacer::Reply::current_block_count() {
  // The event field is 16 bits wide, so larger counts stay at 65,535 instead of wrapping back to a
  // low block number.
  return static_cast<std::uint16_t>(std::min<std::size_t>(ports_.block_count(), 65'535));
}

bool PageAssistTextPacer::Reply::apply_text(std::uint16_t block, std::string delta) {
  return ports_.apply(pa::event::Text{block, std::move(delta)});
}

void PageAssistTextPacer::Reply::apply_cites(std::uint16_t block, std::vector<pa::PageAssistCiteV1> cites) {
  ports_.apply(pa::event::Cites{block, std::move(cites)});
}

std::optional<pa::PageAssistCiteV1> PageAssistTextPacer::Reply::cite_passage(PageRef ref) {
  return ports_.cite_passage(ref);
}

// ---- The loop -------------------------------------------------------------------------------------------------------

asio::awaitable<PageAssistAgentOutcome> run_page_assist_agent(PageAssistReplyInput input,
                                                              std::shared_ptr<PageAssistReplyPorts> shared_ports,
                                                              PageAssistStopSignal& stop,
                                                              std::shared_ptr<PageAssistReplyClock> clock) {
  PageAssistReplyPorts& ports = *shared_ports;
  const auto log = [&](std::string_view line) {
    ports.log_line(page_assist_log_line(input.conversation, input.reply, line));
  };
  const auto stopped = [&]() -> std::optional<PageAssistAgentOutcome> {
    if (const auto reason = stop.reason()) return out::Stopped{*reason};
    return std::nullopt;
  };
  // A wait that gave nothing: the stop fired, or the awaited task failed.
  const auto halted = [&]() -> PageAssistAgentOutcome {
    // The stop is asked first, so a wait that ended because of it is reported as Stopped and not
    // as a failure.
    if (auto s = stopped()) return *s;
    return out::Failed{pa::fault::Unavailable{}};
  };
  ports.apply(pa::event::Phase{pa::PageAssistPhaseV1(pa::phase::Thinking{})});
  if (auto s = stopped()) co_return *s;
  // The answer has two layers: an empty optional means a stop or a task that threw, and an error
  // inside it is a model failure with its own fault.
  auto resolved = co_await unless_stopped<PageAssistModelFor>([held = shared_ports] { return held->model_for_reply(); },
                                                              stop, *clock);
  if (!resolved) co_return halted();
  if (!*resolved) co_return out::Failed{page_assist_model_fault(resolved->error())};
  const PageAssistReplyModel model = std::move(**resolved);
  if (!model.stream) co_return out::Failed{pa::fault::Unavailable{}};
  log(page_assist_start_line(model, input.message.attachments.size(), input.message.suggestion));

  // Null when the model takes no tools. The catalogue is then empty, and a tool request in an
  // answer ends the loop instead of being run.
  std::shared_ptr<PageAssistReplyTools> tools = model.tools ? ports.tools() : nullptr;
  std::vector<pt::LeadToolDefinition> catalogue;
  if (tools) catalogue = tools->catalogue();
  std::vector<std::string> names;
  for (const auto& tool : catalogue) names.push_back(tool.name);
  const std::string cache_key = page_assist_cache_key(names);

  if (auto s = stopped()) co_return *s;
  auto parts = co_await unless_stopped<std::vector<std::string>>(
      [held = shared_ports, message = input.message] { return page_assist_person_parts(held, message); }, stop, *clock);
  if (!parts) co_return halted();
  std::vector<pt::LeadMessage> messages;
  // Earlier exchanges go in as user and assistant pairs ahead of the new message, so the model
  // reads them in the order they were said.
  for (const PageAssistExchange& exchange : input.history) {
    messages.emplace_back(pt::LeadUserMessage{{pt::LeadText{exchange.person}}});
    messages.emplace_back(pt::LeadAssistantMessage{{pt::LeadText{exchange.reply}}});
  }
  // Sites of earlier attachments are noted as well as this message's, and before the first model
  // call, so the ports know them by the time a tool runs.
  page_assist_note_attachment_sites(ports, input.earlier_attachments);
  page_assist_note_attachment_sites(ports, input.message.attachments);
  pt::LeadUserMessage person;
  for (std::string& part : *parts) person.items.emplace_back(pt::LeadText{std::move(part)});
  messages.emplace_back(std::move(person));

  PageAssistTextPacer pacer(ports);
  PageAssistUsage usage;
  std::uint32_t tool_calls = 0;
  // Counts model calls, not tools. It goes down only after a tool batch, since any other answer
  // leaves the loop.
  for (std::uint32_t budget = kPageAssistModelCalls; budget > 0;) {
    if (auto s = stopped()) co_return *s;
    // Thinking is shown again before a call unless the pacer still has text open.
    if (!pacer.open()) ports.apply(pa::event::Phase{pa::PageAssistPhaseV1(pa::phase::Thinking{})});
    auto ended = co_await stream_call(model.stream, page_assist_model_request(model, catalogue, cache_key, messages),
                                      pacer, stop, *clock);
    if (const auto* call_stopped = std::get_if<CallStopped>(&ended)) co_return out::Stopped{call_stopped->reason};
    if (std::holds_alternative<CallTimedOut>(ended)) {
      pacer.flush();
      co_return out::Failed{page_assist_deadline_fault()};
    }
    auto& result = std::get<pt::LeadTurnResult>(ended);
    if (!result) {
      // Text that had already streamed is pushed out before the fault ends the reply, so the
      // person keeps what was written.
      pacer.flush();
      co_return out::Failed{page_assist_model_fault(result.error())};
    }
    pt::LeadTurnSuccess& answer = *result;
    usage.add({answer.usage.input_tokens, answer.usage.cached_input_tokens, answer.usage.cache_write_tokens,
               answer.usage.output_tokens, answer.usage.reasoning_tokens, answer.cost});
    log(page_assist_call_line(answer, ports.block_count()));
    std::vector<pt::LeadToolCall> calls;
    pt::LeadAssistantMessage said;
    for (pt::LeadAnswerItem& item : answer.items) {
      // Copied, not moved, because the next line moves the same item into the transcript, where
      // the model must find its own call again.
      if (const auto* call = std::get_if<pt::LeadToolCall>(&item)) calls.push_back(*call);
      std::visit([&said](auto&& held) { said.items.emplace_back(std::move(held)); }, std::move(item));
    }
    // Has to precede the tool results, which refer by call id to the calls in this message.
    messages.emplace_back(std::move(said));
    if (answer.stop_reason == pt::LeadStopReason::ToolUse && !calls.empty() && tools) {
      // Brings out the text written before the tool calls first, so that it does not appear after
      // what the tools do.
      pacer.flush();
      bool last = false;
      pt::LeadToolResultsMessage results;
      for (pt::LeadToolCall& call : calls) {
        if (auto s = stopped()) co_return *s;
        // Starts as the answer for a call over the limit. Such a call is not run but still gets a
        // result, so no call id is left unanswered.
        PageAssistToolAnswer answered{std::string(kPageAssistTooManyToolsText), true};
        // The count runs over the whole reply and not per batch, and refused calls use it up too.
        if (++tool_calls <= kPageAssistToolCalls) {
          const auto admitted = tools->read_tool_arguments(call);
          if (admitted == PageAssistReplyTools::Admit::Refused) {
            // Goes back to the model as an error result, so it can try again with other arguments
            // while the reply continues.
            answered = {call.name + " was called with arguments it does not take.", true};
          } else {
            // Once set it stays set. Calls after a hand-off in the same batch are still carried
            // out.
            last = last || admitted == PageAssistReplyTools::Admit::AcceptedLast;
            auto turned = co_await unless_stopped<PageAssistTurnOutcome>(
                [tools, call] { return tools->page_assist_agent_turn(call); }, stop, *clock);
            if (!turned) co_return halted();
            // An error here ends the reply. A tool that merely failed comes back as an answer with
            // its error mark set, and the model gets to read it.
            if (!*turned) co_return out::Failed{turned->error()};
            answered = std::move(**turned);
          }
        }
        // Must stand before the results line, which moves the text away and would leave a wrong
        // size to log. It records the size and not the text.
        log("tool name=" + std::string(tools->tool_name_for_log(call.name)) +
            " ok=" + (answered.error ? "false" : "true") + " result_bytes=" + std::to_string(answered.text.size()));
        results.results.push_back({std::move(call.call_id), std::move(answered.text), answered.error});
      }
      messages.emplace_back(std::move(results));
      if (last) break;
      // Warns the model just before its last call. With a budget of 3, the first batch leaves 2
      // and the second leaves 1, so the text is added and the third call should answer. If that
      // call asks for tools again, they run, the budget reaches 0 and the loop ends.
      if (--budget == 1) {
        messages.emplace_back(pt::LeadUserMessage{{pt::LeadText{std::string(kPageAssistStopToolsText)}}});
      }
      continue;
    }
    // TooLong is meant for an answer that used up its output without showing anything. If there
    // are blocks or open text, the cut-off answer is kept and the reply finishes normally.
    if (answer.stop_reason == pt::LeadStopReason::OutputLimit && calls.empty() && ports.block_count() == 0 &&
        !pacer.open()) {
      pacer.flush();
      co_return out::Failed{pa::fault::TooLong{}};
    }
    break;
  }
  // Text still held back has to become a block before the count below, or a short answer could be
  // taken for none.
  pacer.flush();
  ports.apply(pa::event::Phase{std::nullopt});
  if (ports.block_count() == 0) co_return out::Failed{pa::fault::NoAnswer{}};
  // The cost covers the usage summed over the model calls of this reply, not just the last one.
  co_return out::Done{page_assist_reply_cost(model, usage)};
}

}  // namespace nomvel::page_assist
