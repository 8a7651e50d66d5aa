#pragma once
// The page assistant's records (module "nomvel_ipc::page_assist"): the panel's status, the question it sends, the
// stored conversations and their messages, the blocks of a reply, the changes that grow a conversation while a reply
// streams, the working phases and the closed list of faults. A fault never carries provider or page text.
//
// Every change is applied by `fold_change`, the one rule the native side and the panel share: the native side
// numbers only the changes that applied to its own copy, so each change reaching the panel applies to a snapshot
// that is up to date.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "nomvel/ipc/typed_event.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::page_assist {

using ::nomvel::core::work::runtime::WorkConfirmCategoryV1;
using ::nomvel::core::work::runtime::WorkModelFaultV1;

// The version the panel's status and history records are written with.
inline constexpr std::uint16_t kPageAssistVersion = 2;
// A reply holds at most 24 blocks (positions 0 to 23), and a text block at most 24,576 bytes of text.
inline constexpr std::size_t kMaxReplyBlocks = 24;
inline constexpr std::size_t kMaxTextBlockBytes = 24'576;
// A cite quotes at most 80 characters of the page; an item shows at most 4 short facts.
inline constexpr std::size_t kMaxCiteExcerptChars = 80;
inline constexpr std::size_t kMaxItemMeta = 4;

// ---- Enumerations -------------------------------------------------------------------------------------------------

// Anything but `Ready` means the page is not attached; the conversation itself still works.
enum class PageAssistAvailabilityV1 : std::uint8_t {
  Ready,
  AiOff,
  Private,
  NotWeb,
  Sensitive,
  NoModel,
  Loading,
  Unsupported,
  Unavailable,
};
enum class PageAssistOpenStateV1 : std::uint8_t { Queued, Opening, Opened, Failed };
enum class PageAssistReplyStateV1 : std::uint8_t { Working, Waiting, Paused, Done, Failed, Cancelled };
enum class PageAssistStepStateV1 : std::uint8_t { Running, Confirm, Done, Declined, Failed, Skipped };
enum class PageAssistStepReasonV1 : std::uint8_t { Refused, Unsuitable, PageChanged, NoEffect };
// The first eight read the page; the last three restyle the site.
enum class PageAssistSuggestionV1 : std::uint8_t {
  Summarize,
  KeyPoints,
  KeyNumbers,
  Catch,
  Explain,
  Steps,
  Compare,
  Picks,
  Redesign,
  Darker,
  Readable,
};
// The `decision` of `page_assist_decide`, answering a step in the `Confirm` state, a proposed style or a hand-over.
enum class PageAssistDecisionV1 : std::uint8_t { Approve, Decline };
enum class PageAssistBringKindV1 : std::uint8_t { Task, Note, Tab, Repository, Folder, Conversation };
// A plain string: the person used the page, and resuming reads it again.
enum class PageAssistPauseV1 : std::uint8_t { TookOver };

NOMVEL_JSON_TYPE(PageAssistAvailabilityV1);
NOMVEL_JSON_TYPE(PageAssistOpenStateV1);
NOMVEL_JSON_TYPE(PageAssistReplyStateV1);
NOMVEL_JSON_TYPE(PageAssistStepStateV1);
NOMVEL_JSON_TYPE(PageAssistStepReasonV1);
NOMVEL_JSON_TYPE(PageAssistSuggestionV1);
NOMVEL_JSON_TYPE(PageAssistDecisionV1);
NOMVEL_JSON_TYPE(PageAssistBringKindV1);
NOMVEL_JSON_TYPE(PageAssistPauseV1);

// ---- Faults and phases --------------------------------------------------------------------------------------------

// Tagged by "reason". The first seven and `Unavailable` share the names and meanings of the availability values.
namespace fault {
struct AiOff { friend bool operator==(const AiOff&, const AiOff&) = default; };
struct Private { friend bool operator==(const Private&, const Private&) = default; };
struct NotWeb { friend bool operator==(const NotWeb&, const NotWeb&) = default; };
struct Sensitive { friend bool operator==(const Sensitive&, const Sensitive&) = default; };
struct NoModel { friend bool operator==(const NoModel&, const NoModel&) = default; };
struct Loading { friend bool operator==(const Loading&, const Loading&) = default; };
struct Unsupported { friend bool operator==(const Unsupported&, const Unsupported&) = default; };
struct Busy { friend bool operator==(const Busy&, const Busy&) = default; };
struct Invalid { friend bool operator==(const Invalid&, const Invalid&) = default; };
struct NoSelection { friend bool operator==(const NoSelection&, const NoSelection&) = default; };
struct Unreadable { friend bool operator==(const Unreadable&, const Unreadable&) = default; };
struct PageChanged { friend bool operator==(const PageChanged&, const PageChanged&) = default; };
struct NoAnswer { friend bool operator==(const NoAnswer&, const NoAnswer&) = default; };
struct StepFailed { friend bool operator==(const StepFailed&, const StepFailed&) = default; };
struct TooLong { friend bool operator==(const TooLong&, const TooLong&) = default; };
// The model call failed, as the person can fix it; `retry_after_ms` when the provider said when to retry.
struct Model {
  WorkModelFaultV1 fault = WorkModelFaultV1::MissingKey;
  std::optional<std::uint32_t> retry_after_ms;
  friend bool operator==(const Model&, const Model&) = default;
};
struct Unavailable { friend bool operator==(const Unavailable&, const Unavailable&) = default; };
using PageAssistFaultV1 = std::variant<AiOff, Private, NotWeb, Sensitive, NoModel, Loading, Unsupported, Busy, Invalid,
                                       NoSelection, Unreadable, PageChanged, NoAnswer, StepFailed, TooLong, Model,
                                       Unavailable>;
NOMVEL_JSON_TYPE(PageAssistFaultV1);
}  // namespace fault
using fault::PageAssistFaultV1;

// What the reply is doing now, for its working line. Tagged by "phase".
namespace phase {
// `site` is the host name of the page being read.
struct Reading {
  std::string site;
  friend bool operator==(const Reading&, const Reading&) = default;
};
struct Thinking { friend bool operator==(const Thinking&, const Thinking&) = default; };
struct Acting { friend bool operator==(const Acting&, const Acting&) = default; };
struct Opening { friend bool operator==(const Opening&, const Opening&) = default; };
struct Styling { friend bool operator==(const Styling&, const Styling&) = default; };
struct Preparing { friend bool operator==(const Preparing&, const Preparing&) = default; };
using PageAssistPhaseV1 = std::variant<Reading, Thinking, Acting, Opening, Styling, Preparing>;
NOMVEL_JSON_TYPE(PageAssistPhaseV1);
}  // namespace phase
using phase::PageAssistPhaseV1;

// ---- Attachments, picks and the question --------------------------------------------------------------------------

// What the person attached to a message, as stored and shown. Tagged by "kind"; `tab` may since have closed.
namespace attachment {
struct Page {
  std::string tab;
  std::string host;
  std::string title;
  friend bool operator==(const Page&, const Page&) = default;
};
// Repeats the fields of the pick the person made.
struct Element {
  std::string tab;
  std::string pick;
  std::string label;
  std::string host;
  friend bool operator==(const Element&, const Element&) = default;
};
// `excerpt` is the start of the selected text.
struct Selection {
  std::string tab;
  std::string excerpt;
  std::string host;
  friend bool operator==(const Selection&, const Selection&) = default;
};
using PageAssistAttachmentV1 = std::variant<Page, Element, Selection>;
NOMVEL_JSON_TYPE(PageAssistAttachmentV1);
}  // namespace attachment
using attachment::PageAssistAttachmentV1;

// What the panel asks to attach. The native side reads and admits each one again when the message arrives: nothing
// the panel sends is taken as the page's content.
namespace attach {
struct Page {
  std::string tab;
  friend bool operator==(const Page&, const Page&) = default;
};
struct Element {
  std::string tab;
  std::string pick;
  friend bool operator==(const Element&, const Element&) = default;
};
struct Selection {
  std::string tab;
  friend bool operator==(const Selection&, const Selection&) = default;
};
using PageAssistAttachV1 = std::variant<Page, Element, Selection>;
NOMVEL_JSON_TYPE(PageAssistAttachV1);
}  // namespace attach
using attach::PageAssistAttachV1;

// A picked element, outlined on the page until it is sent, detached or the page navigates.
struct PageAssistPickV1 {
  std::string tab;
  std::string pick;
  std::string label;
  std::string host;
  friend bool operator==(const PageAssistPickV1&, const PageAssistPickV1&) = default;
};
NOMVEL_JSON_TYPE(PageAssistPickV1);

// One message the panel sends. `text` may be empty when a suggestion is set.
struct PageAssistAskV1 {
  std::string space;
  std::string conversation;
  std::string text;
  std::optional<PageAssistSuggestionV1> suggestion;
  std::vector<PageAssistAttachV1> attachments;
  friend bool operator==(const PageAssistAskV1&, const PageAssistAskV1&) = default;
};
NOMVEL_JSON_TYPE(PageAssistAskV1);

// ---- Reply blocks -------------------------------------------------------------------------------------------------

// One numbered source: the page's own words, never the model's.
struct PageAssistCiteV1 {
  std::uint8_t n = 0;
  std::string excerpt;
  std::string tab;
  std::string host;
  friend bool operator==(const PageAssistCiteV1&, const PageAssistCiteV1&) = default;
};

struct PageAssistItemV1 {
  std::uint8_t n = 0;
  std::string title;
  std::vector<std::string> meta;
  std::optional<std::string> url;
  bool marked = false;
  friend bool operator==(const PageAssistItemV1&, const PageAssistItemV1&) = default;
};

struct PageAssistOpenedV1 {
  std::uint8_t index = 0;
  std::string host;
  std::string url;
  std::optional<std::string> tab;
  PageAssistOpenStateV1 state = PageAssistOpenStateV1::Queued;
  friend bool operator==(const PageAssistOpenedV1&, const PageAssistOpenedV1&) = default;
};

// One step of a light page action; `category` when it commits something and waits for the person's confirm.
struct PageAssistStepV1 {
  std::uint8_t index = 0;
  std::string label;
  std::optional<WorkConfirmCategoryV1> category;
  PageAssistStepStateV1 state = PageAssistStepStateV1::Running;
  std::optional<PageAssistStepReasonV1> reason;
  friend bool operator==(const PageAssistStepV1&, const PageAssistStepV1&) = default;
};

// Tagged by "state".
namespace handoff_state {
struct Offered { friend bool operator==(const Offered&, const Offered&) = default; };
struct Starting { friend bool operator==(const Starting&, const Starting&) = default; };
struct Started {
  std::string work;
  friend bool operator==(const Started&, const Started&) = default;
};
struct Dismissed { friend bool operator==(const Dismissed&, const Dismissed&) = default; };
struct Failed {
  PageAssistFaultV1 fault;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using PageAssistHandoffStateV1 = std::variant<Offered, Starting, Started, Dismissed, Failed>;
NOMVEL_JSON_TYPE(PageAssistHandoffStateV1);
}  // namespace handoff_state
using handoff_state::PageAssistHandoffStateV1;

struct PageAssistBringV1 {
  PageAssistBringKindV1 kind = PageAssistBringKindV1::Task;
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> tab;
  friend bool operator==(const PageAssistBringV1&, const PageAssistBringV1&) = default;
};

// A task better done in Work; nothing runs before the person continues.
struct PageAssistHandoffV1 {
  std::string title;
  std::string summary;
  std::vector<PageAssistBringV1> brings;
  PageAssistHandoffStateV1 state;
  friend bool operator==(const PageAssistHandoffV1&, const PageAssistHandoffV1&) = default;
};

NOMVEL_JSON_TYPE(PageAssistCiteV1);
NOMVEL_JSON_TYPE(PageAssistItemV1);
NOMVEL_JSON_TYPE(PageAssistOpenedV1);
NOMVEL_JSON_TYPE(PageAssistStepV1);
NOMVEL_JSON_TYPE(PageAssistBringV1);
NOMVEL_JSON_TYPE(PageAssistHandoffV1);

// Tagged by "kind".
namespace block {
// Markdown with cite marks, growing through `text` changes.
struct Text {
  std::string text;
  std::vector<PageAssistCiteV1> cites;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Items {
  std::string tab;
  std::vector<PageAssistItemV1> items;
  friend bool operator==(const Items&, const Items&) = default;
};
struct Opened {
  std::vector<PageAssistOpenedV1> tabs;
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct Steps {
  std::vector<PageAssistStepV1> steps;
  friend bool operator==(const Steps&, const Steps&) = default;
};
struct Search {
  std::string destination;
  std::string query;
  PageAssistStepStateV1 state = PageAssistStepStateV1::Running;
  friend bool operator==(const Search&, const Search&) = default;
};
struct Paused {
  PageAssistPauseV1 reason = PageAssistPauseV1::TookOver;
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Style {
  PageStyleProposalV1 style;
  friend bool operator==(const Style&, const Style&) = default;
};
struct Handoff {
  PageAssistHandoffV1 handoff;
  friend bool operator==(const Handoff&, const Handoff&) = default;
};
// The blocks, the messages and the events are copied, moved, compared and destroyed out of line (page_assist.cpp):
// the desktop and its tests pass replies and changes through many files.
using PageAssistBlockV1 =
    base::OutOfLineVariant<std::variant<Text, Items, Opened, Steps, Search, Paused, Style, Handoff>>;
NOMVEL_JSON_TYPE(PageAssistBlockV1);
}  // namespace block
using block::PageAssistBlockV1;

// What a reply cost. Tagged by "kind".
namespace cost {
// The person's own provider key; `usd` an estimate as decimal text ("0.004"), none when no price is known.
struct Byok {
  std::string model;
  std::string provider;
  std::optional<std::string> usd;
  friend bool operator==(const Byok&, const Byok&) = default;
};
// A model on this device or network: no charge.
struct Local {
  std::string model;
  friend bool operator==(const Local&, const Local&) = default;
};
using PageAssistCostV1 = std::variant<Byok, Local>;
NOMVEL_JSON_TYPE(PageAssistCostV1);
}  // namespace cost
using cost::PageAssistCostV1;

// ---- Messages and conversations -----------------------------------------------------------------------------------

// Tagged by "kind". Ids count from 1, the person's messages and the replies sharing one counter.
namespace message {
struct Person {
  std::uint32_t id = 0;
  std::string text;
  std::optional<PageAssistSuggestionV1> suggestion;
  std::vector<PageAssistAttachmentV1> attachments;
  friend bool operator==(const Person&, const Person&) = default;
};
struct Reply {
  std::uint32_t id = 0;
  PageAssistReplyStateV1 state = PageAssistReplyStateV1::Working;
  std::optional<PageAssistPhaseV1> phase;
  std::vector<PageAssistBlockV1> blocks;
  std::optional<PageAssistCostV1> cost;
  std::optional<PageAssistFaultV1> fault;
  // The pages it read changed since: its cites no longer jump.
  bool inert = false;
  friend bool operator==(const Reply&, const Reply&) = default;
};
using PageAssistMessageV1 = base::OutOfLineVariant<std::variant<Person, Reply>>;
NOMVEL_JSON_TYPE(PageAssistMessageV1);
}  // namespace message
using message::PageAssistMessageV1;

struct PageAssistConversationV1 {
  std::string id;
  // Named from its first message; none until then.
  std::optional<std::string> title;
  std::vector<PageAssistMessageV1> messages;
  // The last change sequence folded into this snapshot.
  std::uint32_t seq = 0;
  PageAssistConversationV1();
  PageAssistConversationV1(const PageAssistConversationV1&);
  PageAssistConversationV1(PageAssistConversationV1&&) noexcept;
  PageAssistConversationV1& operator=(const PageAssistConversationV1&);
  PageAssistConversationV1& operator=(PageAssistConversationV1&&) noexcept;
  ~PageAssistConversationV1();
  friend bool operator==(const PageAssistConversationV1&, const PageAssistConversationV1&);
};
NOMVEL_JSON_TYPE(PageAssistConversationV1);

// ---- Status, history and command answers --------------------------------------------------------------------------

// The tab in front as the composer's chip shows it; `title` is the page's own, untrusted text.
struct PageAssistPageV1 {
  std::string tab;
  std::string host;
  std::string title;
  friend bool operator==(const PageAssistPageV1&, const PageAssistPageV1&) = default;
};

struct PageAssistModelV1 {
  std::string id;
  std::string name;
  std::optional<std::string> effort;
  friend bool operator==(const PageAssistModelV1&, const PageAssistModelV1&) = default;
};

struct PageAssistStatusV1 {
  std::uint16_t version = kPageAssistVersion;
  std::string space;
  std::optional<std::string> tab;
  PageAssistAvailabilityV1 availability = PageAssistAvailabilityV1::Unavailable;
  std::optional<PageAssistPageV1> page;
  std::optional<PageAssistModelV1> model;
  std::vector<PageAssistSuggestionV1> suggestions;
  std::optional<std::string> selection;
  bool can_pick = false;
  bool styled = false;
  PageAssistConversationV1 conversation;
  PageAssistStatusV1();
  PageAssistStatusV1(const PageAssistStatusV1&);
  PageAssistStatusV1(PageAssistStatusV1&&) noexcept;
  PageAssistStatusV1& operator=(const PageAssistStatusV1&);
  PageAssistStatusV1& operator=(PageAssistStatusV1&&) noexcept;
  ~PageAssistStatusV1();
  friend bool operator==(const PageAssistStatusV1&, const PageAssistStatusV1&);
};

struct PageAssistPastV1 {
  std::string id;
  std::string title;
  std::string space;
  // Milliseconds since the Unix epoch as a JSON double: past 2^32, and still exact.
  double updated_ms = 0.0;
  friend bool operator==(const PageAssistPastV1&, const PageAssistPastV1&) = default;
};

struct PageAssistHistoryV1 {
  std::uint16_t version = kPageAssistVersion;
  std::vector<PageAssistPastV1> conversations;
  friend bool operator==(const PageAssistHistoryV1&, const PageAssistHistoryV1&) = default;
};

// Admission only: the reply's id, whose progress arrives as changes, or why it was not admitted.
struct PageAssistAskResponseV1 {
  std::optional<std::uint32_t> reply;
  std::optional<PageAssistFaultV1> fault;
  friend bool operator==(const PageAssistAskResponseV1&, const PageAssistAskResponseV1&) = default;
};

// A cancelled pick has neither; a pick that could not start has the fault.
struct PageAssistPickResponseV1 {
  std::optional<PageAssistPickV1> pick;
  std::optional<PageAssistFaultV1> fault;
  friend bool operator==(const PageAssistPickResponseV1&, const PageAssistPickResponseV1&) = default;
};

struct PageAssistContinueV1 {
  std::optional<std::string> work;
  std::optional<PageAssistFaultV1> fault;
  friend bool operator==(const PageAssistContinueV1&, const PageAssistContinueV1&) = default;
};

NOMVEL_JSON_TYPE(PageAssistPageV1);
NOMVEL_JSON_TYPE(PageAssistModelV1);
NOMVEL_JSON_TYPE(PageAssistStatusV1);
NOMVEL_JSON_TYPE(PageAssistPastV1);
NOMVEL_JSON_HOLDS_REALS(PageAssistPastV1);
NOMVEL_JSON_TYPE(PageAssistHistoryV1);
NOMVEL_JSON_HOLDS_REALS(PageAssistHistoryV1);
NOMVEL_JSON_TYPE(PageAssistAskResponseV1);
NOMVEL_JSON_TYPE(PageAssistPickResponseV1);
NOMVEL_JSON_TYPE(PageAssistContinueV1);

// ---- Changes ------------------------------------------------------------------------------------------------------

// Tagged by "type"; applied in `seq` order by `fold_change`.
namespace event {
struct Message {
  PageAssistMessageV1 message;
  friend bool operator==(const Message&, const Message&) = default;
};
// None clears the working line.
struct Phase {
  std::optional<PageAssistPhaseV1> phase;
  friend bool operator==(const Phase&, const Phase&) = default;
};
// Appends to the text block at `block`, creating it when `block` is the next position.
struct Text {
  std::uint16_t block = 0;
  std::string delta;
  friend bool operator==(const Text&, const Text&) = default;
};
// The text block's cites so far: they replace its list.
struct Cites {
  std::uint16_t block = 0;
  std::vector<PageAssistCiteV1> cites;
  friend bool operator==(const Cites&, const Cites&) = default;
};
// Replaces the block at `block`, or appends it at the next position.
struct Block {
  std::uint16_t block = 0;
  PageAssistBlockV1 value;
  friend bool operator==(const Block&, const Block&) = default;
};
struct State {
  PageAssistReplyStateV1 state = PageAssistReplyStateV1::Working;
  friend bool operator==(const State&, const State&) = default;
};
// The reply finished; a later `Cost` may still replace its cost.
struct Done {
  std::optional<PageAssistCostV1> cost;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Cost {
  PageAssistCostV1 cost;
  friend bool operator==(const Cost&, const Cost&) = default;
};
struct Failed {
  PageAssistFaultV1 fault;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Cancelled { friend bool operator==(const Cancelled&, const Cancelled&) = default; };
// The replies up to and including the change's `reply` no longer jump to their pages.
struct Inert { friend bool operator==(const Inert&, const Inert&) = default; };
struct Titled {
  std::string title;
  friend bool operator==(const Titled&, const Titled&) = default;
};
// The conversation changed shape: the panel reads the status again.
struct Invalidated { friend bool operator==(const Invalidated&, const Invalidated&) = default; };
using PageAssistEventV1 = base::OutOfLineVariant<
    std::variant<Message, Phase, Text, Cites, Block, State, Done, Cost, Failed, Cancelled, Inert, Titled, Invalidated>>;
NOMVEL_JSON_TYPE(PageAssistEventV1);
}  // namespace event
using event::PageAssistEventV1;

// One change to a conversation. `reply` names the message it belongs to, 0 a change of the whole conversation;
// `seq` is one more than the change before it.
struct PageAssistChangedV1 {
  std::string space;
  std::string conversation;
  std::uint32_t reply = 0;
  std::uint32_t seq = 0;
  PageAssistEventV1 kind;
  friend bool operator==(const PageAssistChangedV1&, const PageAssistChangedV1&) = default;
};
NOMVEL_JSON_TYPE(PageAssistChangedV1);

// The desktop's payload of the change event: one unnamed field, crossing as the change itself.
struct PageAssistChanged {
  PageAssistChangedV1 change;
  friend bool operator==(const PageAssistChanged&, const PageAssistChanged&) = default;
};
NOMVEL_JSON_TYPE(PageAssistChanged);

namespace events {
inline constexpr TypedEvent<PageAssistChanged> kPageAssistChanged{"nomvel:page-assist-changed"};
}  // namespace events

// ---- Rules --------------------------------------------------------------------------------------------------------

enum class FoldResult : std::uint8_t {
  Applied,      // the conversation took the change and its `seq`
  Skipped,      // the snapshot already holds it
  NotApplied,   // it cannot apply: the conversation is as it was
  Invalidated,  // the snapshot is stale as a whole: read the status again
};

// Applies one change to the conversation in place; anything but `Applied` leaves it exactly as it was. A change
// of another conversation, or for a reply the conversation does not hold, is not applied.
FoldResult fold_change(PageAssistConversationV1& conversation, const PageAssistChangedV1& change);

// The per-event rule of one reply, shared by `fold_change` and the native conversation: false when the event does not
// apply (the conversation's own events, a block index out of reach, a `text` delta the block cannot hold, a `block`
// event carrying a text block), and the reply is then as it was. `done`, `failed` and `cancelled` clear the phase.
bool apply_reply_change(message::Reply& reply, const PageAssistEventV1& event);
// Every reply with an id at most `up_to` that is not inert yet becomes inert; false when none changed.
bool mark_replies_inert(std::vector<PageAssistMessageV1>& messages, std::uint32_t up_to);

// A stored conversation as it is shown again: every reply inert and without a working line, and a reply that was
// still working, waiting or paused is cancelled.
PageAssistConversationV1 load_stored_conversation(PageAssistConversationV1 stored);

// `invalid` for an empty text without a suggestion, and for a conversation that is not the one shown now.
std::optional<PageAssistFaultV1> ask_fault(const PageAssistAskV1& ask, std::string_view current_conversation);

// The cite mark the text shows for cite `n`: U+27E6, the decimal digits, U+27E7 ("⟦2⟧").
std::string cite_mark(std::uint8_t n);
// Model text without U+27E6 and U+27E7, so that only the native side writes cite marks.
std::string strip_cite_brackets(std::string_view text);

// The builders of cites and items keep their bounds: the excerpt to its first 80 characters, the facts to the
// first 4.
PageAssistCiteV1 make_cite(std::uint8_t n, std::string_view excerpt, std::string tab, std::string host);
PageAssistItemV1 make_item(std::uint8_t n, std::string title, std::vector<std::string> meta,
                           std::optional<std::string> url, bool marked);

}  // namespace nomvel::ipc::page_assist

// Compiled once, in page_assist.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::ipc::page_assist::PageAssistBlockV1::Union>;
extern template class nomvel::base::OutOfLineVariant<nomvel::ipc::page_assist::PageAssistMessageV1::Union>;
extern template class nomvel::base::OutOfLineVariant<nomvel::ipc::page_assist::PageAssistEventV1::Union>;
