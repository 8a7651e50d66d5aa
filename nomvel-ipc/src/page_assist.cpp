/*
 * Describes the page assistant's records as JSON and keeps a conversation up to date from a stream
 * of changes. fold_change is the entry point for a change: it checks the conversation and sequence
 * number, handles changes to the conversation itself, and hands the rest to the reply they name
 * through ReplyFold. The sequence number moves forward only when a change was applied. Other
 * functions prepare a stored conversation for loading, check a question before it is accepted, and
 * build cites and items within their limits.
 */
#include "nomvel/ipc/page_assist.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "module_paths.hpp"
#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::page_assist {

using json::required;
// A short name used for the fields that are written as null when they hold no value.
constexpr auto nullable = json::null_when_none;

// The two largest records are built, copied, moved, compared and destroyed here, out of every includer.
PageAssistConversationV1::PageAssistConversationV1() = default;
// These are memberwise defaults, so a member added to the class is copied, moved and compared
// without an edit here.
PageAssistConversationV1::PageAssistConversationV1(const PageAssistConversationV1&) = default;
// The noexcept matters for containers: std::vector moves its elements while growing only if the
// move cannot throw or no copy is possible, and a copy here would duplicate the messages.
PageAssistConversationV1::PageAssistConversationV1(PageAssistConversationV1&&) noexcept = default;
PageAssistConversationV1& PageAssistConversationV1::operator=(const PageAssistConversationV1&) = default;
PageAssistConversationV1& PageAssistConversationV1::operator=(PageAssistConversationV1&&) noexcept = default;
PageAssistConversationV1::~PageAssistConversationV1() = default;
// Compares memberwise, so two conversations with the same messages but different sequence numbers
// are not equal.
bool operator==(const PageAssistConversationV1&, const PageAssistConversationV1&) = default;

PageAssistStatusV1::PageAssistStatusV1() = default;
PageAssistStatusV1::PageAssistStatusV1(const PageAssistStatusV1&) = default;
PageAssistStatusV1::PageAssistStatusV1(PageAssistStatusV1&&) noexcept = default;
PageAssistStatusV1& PageAssistStatusV1::operator=(const PageAssistStatusV1&) = default;
PageAssistStatusV1& PageAssistStatusV1::operator=(PageAssistStatusV1&&) noexcept = default;
PageAssistStatusV1::~PageAssistStatusV1() = default;
bool operator==(const PageAssistStatusV1&, const PageAssistStatusV1&) = default;

// ---- Enumerations -------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(PageAssistAvailabilityV1) {
  using A = PageAssistAvailabilityV1;
  // The enumerators are renamed to snake case, so AiOff is written as ai_off. The `ready` in the
  // description is the JSON spelling.
  static const auto& decl =
      json::enumeration<A>(modules::kPageAssist, "PageAssistAvailabilityV1",
                           " Whether the page in front can be read now. Anything but `ready` means the\n page is not "
                           "attached; the conversation itself still works.")
          .rename_all(json::Rename::SnakeCase)
          .value(A::Ready, "Ready")
          .value(A::AiOff, "AiOff", " AI is switched off in Settings.")
          .value(A::Private, "Private", " Private windows never send pages to a model.")
          .value(A::NotWeb, "NotWeb", " Not a web page: internal pages, new tab, files, extension pages, PDFs.")
          .value(A::Sensitive, "Sensitive", " Banks, payments, health and government sites are never read.")
          .value(A::NoModel, "NoModel", " No model with provider credentials is set up.")
          .value(A::Loading, "Loading", " The page is still loading; ask again when it settles.")
          .value(A::Unsupported, "Unsupported", " This platform cannot read pages yet.")
          .value(A::Unavailable, "Unavailable", " The tab is gone or the service is not running.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistOpenStateV1) {
  using S = PageAssistOpenStateV1;
  static const auto& decl = json::enumeration<S>(modules::kPageAssist, "PageAssistOpenStateV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(S::Queued, "Queued")
                                .value(S::Opening, "Opening")
                                .value(S::Opened, "Opened")
                                .value(S::Failed, "Failed")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistReplyStateV1) {
  using S = PageAssistReplyStateV1;
  // The states fall into two groups that load_stored_conversation relies on: Working, Waiting and
  // Paused are unfinished, while Done, Failed and Cancelled are final. A new state has to be
  // placed in one of the groups there as well.
  static const auto& decl =
      json::enumeration<S>(modules::kPageAssist, "PageAssistReplyStateV1")
          .rename_all(json::Rename::SnakeCase)
          .value(S::Working, "Working")
          .value(S::Waiting, "Waiting", " A confirm, a style Apply or a handoff waits on the person.")
          .value(S::Paused, "Paused")
          .value(S::Done, "Done")
          .value(S::Failed, "Failed")
          .value(S::Cancelled, "Cancelled")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistStepStateV1) {
  using S = PageAssistStepStateV1;
  static const auto& decl =
      json::enumeration<S>(modules::kPageAssist, "PageAssistStepStateV1")
          .rename_all(json::Rename::SnakeCase)
          .value(S::Running, "Running")
          .value(S::Confirm, "Confirm", " Waits on the person: Approve or Decline through `page_assist_decide`.")
          .value(S::Done, "Done")
          .value(S::Declined, "Declined")
          .value(S::Failed, "Failed")
          .value(S::Skipped, "Skipped", " Not run because an earlier step stopped the reply.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistStepReasonV1) {
  using R = PageAssistStepReasonV1;
  // The step record carries this as a nullable field, since a step that went well has no reason to
  // give.
  static const auto& decl =
      json::enumeration<R>(modules::kPageAssist, "PageAssistStepReasonV1", " Why a step did not run or did not take.")
          .rename_all(json::Rename::SnakeCase)
          .value(R::Refused, "Refused", " A password, card or code field, or a link to another site.")
          .value(R::Unsuitable, "Unsuitable", " What it names is not a control this step can use.")
          .value(R::PageChanged, "PageChanged", " The page changed before it ran.")
          .value(R::NoEffect, "NoEffect", " It ran, but the page did not change as expected.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistSuggestionV1) {
  using S = PageAssistSuggestionV1;
  // A question may consist of a suggestion alone: ask_fault accepts an empty text when one of
  // these is set.
  static const auto& decl =
      json::enumeration<S>(modules::kPageAssist, "PageAssistSuggestionV1",
                           " One-click starts the native side offers for the page in front; the panel\n supplies "
                           "their labels.")
          .rename_all(json::Rename::SnakeCase)
          .value(S::Summarize, "Summarize")
          .value(S::KeyPoints, "KeyPoints")
          .value(S::KeyNumbers, "KeyNumbers")
          .value(S::Catch, "Catch", " \"What's the catch?\": fine print, conditions, costs.")
          .value(S::Explain, "Explain", " Plain-language explanation of a dense page.")
          .value(S::Steps, "Steps", " The steps a how-to or recipe asks for.")
          .value(S::Compare, "Compare", " Compare the options a product or pricing page lists.")
          .value(S::Picks, "Picks", " The few items on a list page worth opening.")
          .value(S::Redesign, "Redesign", " A fresh, coherent look for this site.")
          .value(S::Darker, "Darker", " A darker version of this site.")
          .value(S::Readable, "Readable", " Larger, easier-to-read text on this site.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistDecisionV1) {
  using D = PageAssistDecisionV1;
  static const auto& decl = json::enumeration<D>(modules::kPageAssist, "PageAssistDecisionV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(D::Approve, "Approve")
                                .value(D::Decline, "Decline")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistBringKindV1) {
  using K = PageAssistBringKindV1;
  static const auto& decl =
      json::enumeration<K>(modules::kPageAssist, "PageAssistBringKindV1", " What a Work handoff brings along.")
          .rename_all(json::Rename::SnakeCase)
          .value(K::Task, "Task")
          .value(K::Note, "Note")
          .value(K::Tab, "Tab")
          .value(K::Repository, "Repository")
          .value(K::Folder, "Folder")
          .value(K::Conversation, "Conversation", " The conversation so far.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistPauseV1) {
  static const auto& decl = json::enumeration<PageAssistPauseV1>(modules::kPageAssist, "PageAssistPauseV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(PageAssistPauseV1::TookOver, "TookOver")
                                .build();
  return decl;
}

// ---- Faults and phases --------------------------------------------------------------------------------------------

namespace fault {
NOMVEL_JSON_TYPE(PageAssistFaultV1) {
  // The `reason` key names the fault. Model is the one alternative with fields: it wraps a further
  // fault and may say how long to wait before a retry, with null when there is no such time.
  static const auto& decl = json::tagged_union<PageAssistFaultV1>(modules::kPageAssist, "PageAssistFaultV1", {},
                                                                  json::Tagging::internal("reason"))
                                .tag_positions_under(json::Rules::Persisted)
                                .rename_all(json::Rename::SnakeCase)
                                .unit<AiOff>("AiOff")
                                .unit<Private>("Private")
                                .unit<NotWeb>("NotWeb")
                                .unit<Sensitive>("Sensitive")
                                .unit<NoModel>("NoModel")
                                .unit<Loading>("Loading")
                                .unit<Unsupported>("Unsupported")
                                .unit<Busy>("Busy")
                                .unit<Invalid>("Invalid")
                                .unit<NoSelection>("NoSelection")
                                .unit<Unreadable>("Unreadable")
                                .unit<PageChanged>("PageChanged")
                                .unit<NoAnswer>("NoAnswer")
                                .unit<StepFailed>("StepFailed")
                                .unit<TooLong>("TooLong")
                                .variant<Model>("Model", {},
                                                json::fields<Model>()
                                                    .field("fault", &Model::fault, required)
                                                    .field("retry_after_ms", &Model::retry_after_ms, nullable)
                                                    .ignore_unknown_keys())
                                .unit<Unavailable>("Unavailable")
                                .build();
  return decl;
}
}  // namespace fault

namespace phase {
NOMVEL_JSON_TYPE(PageAssistPhaseV1) {
  // The tag has the same name as the field that holds this union in a reply. A thinking reply
  // therefore has an object under `phase` whose own `phase` key is thinking, not a bare string.
  static const auto& decl =
      json::tagged_union<PageAssistPhaseV1>(modules::kPageAssist, "PageAssistPhaseV1", {},
                                            json::Tagging::internal("phase"))
          .tag_positions_under(json::Rules::Persisted)
          .rename_all(json::Rename::SnakeCase)
          .variant<Reading>("Reading", {},
                            json::fields<Reading>().field("site", &Reading::site, required).ignore_unknown_keys())
          .unit<Thinking>("Thinking")
          .unit<Acting>("Acting")
          .unit<Opening>("Opening")
          .unit<Styling>("Styling")
          .unit<Preparing>("Preparing")
          .build();
  return decl;
}
}  // namespace phase

// ---- Attachments, picks and the question --------------------------------------------------------------------------

namespace attachment {
NOMVEL_JSON_TYPE(PageAssistAttachmentV1) {
  // This is the form kept in a message, so it carries the host and the title, label or excerpt
  // itself. It can still be shown when the tab it came from is gone.
  static const auto& decl =
      json::tagged_union<PageAssistAttachmentV1>(modules::kPageAssist, "PageAssistAttachmentV1",
                                                 " Something the person attached to a message, as stored and shown.",
                                                 json::Tagging::internal("kind"))
          .tag_positions_under(json::Rules::Persisted)
          .rename_all(json::Rename::SnakeCase)
          .variant<Page>("Page", " A page; `tab` may since have closed.",
                         json::fields<Page>()
                             .field("tab", &Page::tab, required)
                             .field("host", &Page::host, required)
                             .field("title", &Page::title, required)
                             .ignore_unknown_keys())
          .variant<Element>("Element", " An element the person picked on a page, such as \"Story list\".",
                            json::fields<Element>()
                                .field("tab", &Element::tab, required)
                                .field("pick", &Element::pick, required)
                                .field("label", &Element::label, required)
                                .field("host", &Element::host, required)
                                .ignore_unknown_keys())
          .variant<Selection>("Selection", " The start of the text the person selected.",
                              json::fields<Selection>()
                                  .field("tab", &Selection::tab, required)
                                  .field("excerpt", &Selection::excerpt, required)
                                  .field("host", &Selection::host, required)
                                  .ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace attachment

namespace attach {
NOMVEL_JSON_TYPE(PageAssistAttachV1) {
  // The form used in a question names things by tab and pick and has no titles, labels or
  // excerpts. Compare PageAssistAttachmentV1, which has the same three kinds with their display
  // texts.
  static const auto& decl =
      json::tagged_union<PageAssistAttachV1>(modules::kPageAssist, "PageAssistAttachV1", {},
                                             json::Tagging::internal("kind"))
          .tag_positions_under(json::Rules::Persisted)
          .rename_all(json::Rename::SnakeCase)
          // Open tables: the native side reads and admits each part again, so a key the panel adds is dropped.
          .variant<Page>("Page", {}, json::fields<Page>().field("tab", &Page::tab, required).ignore_unknown_keys())
          .variant<Element>("Element", {},
                            json::fields<Element>()
                                .field("tab", &Element::tab, required)
                                .field("pick", &Element::pick, required)
                                .ignore_unknown_keys())
          .variant<Selection>("Selection", {},
                              json::fields<Selection>().field("tab", &Selection::tab, required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace attach

NOMVEL_JSON_TYPE(PageAssistPickV1) {
  using P = PageAssistPickV1;
  // Carries the same four values as the Element attachment, so a picked element can be shown
  // before it is sent with a question.
  static const auto& decl = json::record<P>(modules::kPageAssist, "PageAssistPickV1")
                                .field("tab", &P::tab, required)
                                .field("pick", &P::pick, required)
                                .field("label", &P::label, required)
                                .field("host", &P::host, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistAskV1) {
  using A = PageAssistAskV1;
  // The conversation is part of the question so that ask_fault can refuse one written for a
  // conversation that is no longer current.
  static const auto& decl = json::record<A>(modules::kPageAssist, "PageAssistAskV1")
                                .field("space", &A::space, required)
                                .field("conversation", &A::conversation, required)
                                .field("text", &A::text, required)
                                .field("suggestion", &A::suggestion, nullable)
                                .field("attachments", &A::attachments, required)
                                .build();
  return decl;
}

// ---- Reply blocks -------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(PageAssistCiteV1) {
  using C = PageAssistCiteV1;
  static const auto& decl = json::record<C>(modules::kPageAssist, "PageAssistCiteV1")
                                .field("n", &C::n, required)
                                .field("excerpt", &C::excerpt, required)
                                .field("tab", &C::tab, required)
                                .field("host", &C::host, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistItemV1) {
  using I = PageAssistItemV1;
  static const auto& decl = json::record<I>(modules::kPageAssist, "PageAssistItemV1")
                                .field("n", &I::n, required)
                                .field("title", &I::title, required)
                                .field("meta", &I::meta, required)
                                .field("url", &I::url, nullable)
                                .field("marked", &I::marked, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistOpenedV1) {
  using O = PageAssistOpenedV1;
  // The tab is nullable while host and URL are required, so an entry can be shown before a tab
  // exists for it.
  static const auto& decl = json::record<O>(modules::kPageAssist, "PageAssistOpenedV1")
                                .field("index", &O::index, required)
                                .field("host", &O::host, required)
                                .field("url", &O::url, required)
                                .field("tab", &O::tab, nullable)
                                .field("state", &O::state, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistStepV1) {
  using S = PageAssistStepV1;
  // Category and reason are both nullable; the label and the state are what a reader can count on.
  static const auto& decl = json::record<S>(modules::kPageAssist, "PageAssistStepV1")
                                .field("index", &S::index, required)
                                .field("label", &S::label, required)
                                .field("category", &S::category, nullable)
                                .field("state", &S::state, required)
                                .field("reason", &S::reason, nullable)
                                .build();
  return decl;
}

namespace handoff_state {
NOMVEL_JSON_TYPE(PageAssistHandoffStateV1) {
  // The tag `state` sits inside the handoff's own `state` field, so a reader looks one level down
  // for the name. Started brings the id needed to open the work, and Failed brings the fault; the
  // other states have no data.
  static const auto& decl =
      json::tagged_union<PageAssistHandoffStateV1>(modules::kPageAssist, "PageAssistHandoffStateV1", {},
                                                   json::Tagging::internal("state"))
          .tag_positions_under(json::Rules::Persisted)
          .rename_all(json::Rename::SnakeCase)
          .unit<Offered>("Offered", " Waits for Continue in Work.")
          .unit<Starting>("Starting")
          .variant<Started>("Started", " Work is running; `work` opens it.",
                            json::fields<Started>().field("work", &Started::work, required).ignore_unknown_keys())
          .unit<Dismissed>("Dismissed")
          .variant<Failed>("Failed", {},
                           json::fields<Failed>().field("fault", &Failed::fault, required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace handoff_state

NOMVEL_JSON_TYPE(PageAssistBringV1) {
  using B = PageAssistBringV1;
  static const auto& decl = json::record<B>(modules::kPageAssist, "PageAssistBringV1")
                                .field("kind", &B::kind, required)
                                .field("label", &B::label, required)
                                .field("detail", &B::detail, nullable)
                                .field("tab", &B::tab, nullable)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistHandoffV1) {
  using H = PageAssistHandoffV1;
  // The state is a union and not a plain enumeration, because a started or failed handoff has to
  // carry a value with it.
  static const auto& decl = json::record<H>(modules::kPageAssist, "PageAssistHandoffV1")
                                .field("title", &H::title, required)
                                .field("summary", &H::summary, required)
                                .field("brings", &H::brings, required)
                                .field("state", &H::state, required)
                                .build();
  return decl;
}

namespace block {
NOMVEL_JSON_TYPE(PageAssistBlockV1) {
  // A block has no id of its own. Events address it by its index in the reply's list, so the order
  // of blocks is part of the contract, and removing or reordering one would send later events to
  // the wrong block.
  static const auto& decl =
      json::tagged_union<PageAssistBlockV1>(modules::kPageAssist, "PageAssistBlockV1", {},
                                            json::Tagging::internal("kind"))
          .tag_positions_under(json::Rules::Persisted)
          .rename_all(json::Rename::SnakeCase)
          .variant<Text>("Text", {},
                         json::fields<Text>()
                             .field("text", &Text::text, required)
                             .field("cites", &Text::cites, required)
                             .ignore_unknown_keys())
          .variant<Items>("Items", {},
                          json::fields<Items>()
                              .field("tab", &Items::tab, required)
                              .field("items", &Items::items, required)
                              .ignore_unknown_keys())
          .variant<Opened>("Opened", {},
                           json::fields<Opened>().field("tabs", &Opened::tabs, required).ignore_unknown_keys())
          .variant<Steps>("Steps", {},
                          json::fields<Steps>().field("steps", &Steps::steps, required).ignore_unknown_keys())
          .variant<Search>("Search", {},
                           json::fields<Search>()
                               .field("destination", &Search::destination, required)
                               .field("query", &Search::query, required)
                               .field("state", &Search::state, required)
                               .ignore_unknown_keys())
          .variant<Paused>("Paused", {},
                           json::fields<Paused>().field("reason", &Paused::reason, required).ignore_unknown_keys())
          .variant<Style>("Style", {},
                          json::fields<Style>().field("style", &Style::style, required).ignore_unknown_keys())
          .variant<Handoff>("Handoff", {},
                            json::fields<Handoff>().field("handoff", &Handoff::handoff, required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace block

namespace cost {
NOMVEL_JSON_TYPE(PageAssistCostV1) {
  // The two kinds differ in what can be said about the price: Byok has an amount that may be null,
  // while Local has no amount field.
  static const auto& decl =
      json::tagged_union<PageAssistCostV1>(modules::kPageAssist, "PageAssistCostV1", {},
                                           json::Tagging::internal("kind"))
          .tag_positions_under(json::Rules::Persisted)
          .rename_all(json::Rename::SnakeCase)
          .variant<Byok>("Byok", {},
                         json::fields<Byok>()
                             .field("model", &Byok::model, required)
                             .field("provider", &Byok::provider, required)
                             .field("usd", &Byok::usd, nullable)
                             .ignore_unknown_keys())
          .variant<Local>("Local", {},
                          json::fields<Local>().field("model", &Local::model, required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace cost

// ---- Messages and conversations -----------------------------------------------------------------------------------

namespace message {
NOMVEL_JSON_TYPE(PageAssistMessageV1) {
  // Both kinds have an id, but changes are matched against reply ids only. A reply's phase, cost
  // and fault are nullable because they depend on how far it has come: the final events clear the
  // phase, and a fault is set by a Failed event.
  static const auto& decl = json::tagged_union<PageAssistMessageV1>(modules::kPageAssist, "PageAssistMessageV1", {},
                                                                    json::Tagging::internal("kind"))
                                .tag_positions_under(json::Rules::Persisted)
                                .rename_all(json::Rename::SnakeCase)
                                .variant<Person>("Person", {},
                                                 json::fields<Person>()
                                                     .field("id", &Person::id, required)
                                                     .field("text", &Person::text, required)
                                                     .field("suggestion", &Person::suggestion, nullable)
                                                     .field("attachments", &Person::attachments, required)
                                                     .ignore_unknown_keys())
                                .variant<Reply>("Reply", {},
                                                json::fields<Reply>()
                                                    .field("id", &Reply::id, required)
                                                    .field("state", &Reply::state, required)
                                                    .field("phase", &Reply::phase, nullable)
                                                    .field("blocks", &Reply::blocks, required)
                                                    .field("cost", &Reply::cost, nullable)
                                                    .field("fault", &Reply::fault, nullable)
                                                    .field("inert", &Reply::inert, required)
                                                    .ignore_unknown_keys())
                                .build();
  return decl;
}
}  // namespace message

NOMVEL_JSON_TYPE(PageAssistConversationV1) {
  using C = PageAssistConversationV1;
  // The sequence number lets a reader join a snapshot with the event stream: a change whose number
  // is not above it is already contained in the snapshot and is skipped by fold_change.
  static const auto& decl =
      json::record<C>(modules::kPageAssist, "PageAssistConversationV1")
          .field("id", &C::id, required)
          .field("title", &C::title, nullable, " Named from its first message; null until then.")
          .field("messages", &C::messages, required)
          .field("seq", &C::seq, required, " The last event sequence folded into this snapshot.")
          .build();
  return decl;
}

// ---- Status, history and command answers --------------------------------------------------------------------------

NOMVEL_JSON_TYPE(PageAssistPageV1) {
  using P = PageAssistPageV1;
  static const auto& decl = json::record<P>(modules::kPageAssist, "PageAssistPageV1")
                                .field("tab", &P::tab, required)
                                .field("host", &P::host, required)
                                .field("title", &P::title, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistModelV1) {
  using M = PageAssistModelV1;
  static const auto& decl = json::record<M>(modules::kPageAssist, "PageAssistModelV1")
                                .field("id", &M::id, required)
                                .field("name", &M::name, required)
                                .field("effort", &M::effort, nullable)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistStatusV1) {
  using S = PageAssistStatusV1;
  // Page, model, selection and tab are nullable independently of the availability, while the
  // conversation is required, in line with the rule that it works without an attached page.
  static const auto& decl = json::record<S>(modules::kPageAssist, "PageAssistStatusV1")
                                .field("version", &S::version, required)
                                .field("space", &S::space, required)
                                .field("tab", &S::tab, nullable)
                                .field("availability", &S::availability, required)
                                .field("page", &S::page, nullable)
                                .field("model", &S::model, nullable)
                                .field("suggestions", &S::suggestions, required)
                                .field("selection", &S::selection, nullable)
                                .field("can_pick", &S::can_pick, required)
                                .field("styled", &S::styled, required)
                                .field("conversation", &S::conversation, required)
                                .build();
  return decl;
}

namespace {

// A time that is not a number has no JSON number: the panel gets null for it (and the history still goes out), and
// null reads back as such a time, so the written text reads back.
struct FiniteOrNullCodec {
  // Null is looked for before a number is read, and the literal is still parsed so that the reader
  // moves past it. A failure in either branch is passed on through the returned bool.
  static bool read(json::Reader& r, double& v) {
    if (r.peek_null()) {
      // The kind of non-finite value is not kept. Infinity is also written as null, so it comes
      // back as NaN; a finite time comes back through the number branch.
      v = std::numeric_limits<double>::quiet_NaN();
      return r.parse_literal("null");
    }
    return r.read_f64(v);
  }
  // The test covers NaN and both infinities, which JSON numbers cannot express.
  static void write(json::Writer& w, double v) {
    if (std::isfinite(v)) {
      w.real(v);
    } else {
      w.null();
    }
  }
  // Describes the field as an optional number although the C++ member is a plain double, so the
  // described type admits the null that write may produce.
  static json::TypeRef describe(json::Registry&) { return json::TypeRef::optional(json::TypeRef::primitive("f64")); }
};

}  // namespace

NOMVEL_JSON_TYPE(PageAssistPastV1) {
  using P = PageAssistPastV1;
  // The codec is attached to the time alone. Without it, one entry with a time that is not finite
  // could not be written as a number, and the list that contains it would be affected.
  static const auto& decl = json::record<P>(modules::kPageAssist, "PageAssistPastV1")
                                .field("id", &P::id, required)
                                .field("title", &P::title, required)
                                .field("space", &P::space, required)
                                .field_as<FiniteOrNullCodec>("updated_ms", &P::updated_ms, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistHistoryV1) {
  using H = PageAssistHistoryV1;
  static const auto& decl = json::record<H>(modules::kPageAssist, "PageAssistHistoryV1")
                                .field("version", &H::version, required)
                                .field("conversations", &H::conversations, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistAskResponseV1) {
  using R = PageAssistAskResponseV1;
  // Both fields are nullable, so a reader has to test them rather than expect a reply id. Text and
  // state of the reply come later through PageAssistEventV1.
  static const auto& decl = json::record<R>(modules::kPageAssist, "PageAssistAskResponseV1",
                                            " Admission only: the reply arrives as events.")
                                .field("reply", &R::reply, nullable)
                                .field("fault", &R::fault, nullable)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistPickResponseV1) {
  using R = PageAssistPickResponseV1;
  // When there is no pick, the fault tells the two cases apart: null means the person cancelled, a
  // value says why picking did not start.
  static const auto& decl =
      json::record<R>(modules::kPageAssist, "PageAssistPickResponseV1",
                      " `page_assist_pick` result: the picked element, or none when the person\n cancelled (`fault` "
                      "null) or picking could not start.")
          .field("pick", &R::pick, nullable)
          .field("fault", &R::fault, nullable)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageAssistContinueV1) {
  using C = PageAssistContinueV1;
  static const auto& decl =
      json::record<C>(modules::kPageAssist, "PageAssistContinueV1",
                      " \"Continue in Work\" result: the new Work's id, or why it did not start.")
          .field("work", &C::work, nullable)
          .field("fault", &C::fault, nullable)
          .build();
  return decl;
}

// ---- Changes ------------------------------------------------------------------------------------------------------

namespace event {
NOMVEL_JSON_TYPE(PageAssistEventV1) {
  // The alternatives have two destinations. Message, Titled, Inert and Invalidated concern the
  // conversation and are handled in fold_change; the others change one reply through ReplyFold.
  // Names such as Text and Block mean the event here, not the reply block of the same name. A new
  // alternative needs handling in one of the two places, or folding it reports NotApplied.
  static const auto& decl =
      json::tagged_union<PageAssistEventV1>(modules::kPageAssist, "PageAssistEventV1", {},
                                            json::Tagging::internal("type"))
          .tag_positions_under(json::Rules::Persisted)
          .rename_all(json::Rename::SnakeCase)
          .variant<Message>(
              "Message", {},
              json::fields<Message>().field("message", &Message::message, required).boxed().ignore_unknown_keys())
          .variant<Phase>("Phase", {},
                          json::fields<Phase>().field("phase", &Phase::phase, nullable).ignore_unknown_keys())
          .variant<Text>("Text", {},
                         json::fields<Text>()
                             .field("block", &Text::block, required)
                             .field("delta", &Text::delta, required)
                             .ignore_unknown_keys())
          .variant<Cites>("Cites", {},
                          json::fields<Cites>()
                              .field("block", &Cites::block, required)
                              .field("cites", &Cites::cites, required)
                              .ignore_unknown_keys())
          .variant<Block>("Block", {},
                          json::fields<Block>()
                              .field("block", &Block::block, required)
                              .field("value", &Block::value, required)
                              .ignore_unknown_keys())
          .variant<State>("State", {},
                          json::fields<State>().field("state", &State::state, required).ignore_unknown_keys())
          .variant<Done>("Done", {}, json::fields<Done>().field("cost", &Done::cost, nullable).ignore_unknown_keys())
          .variant<Cost>("Cost", {}, json::fields<Cost>().field("cost", &Cost::cost, required).ignore_unknown_keys())
          .variant<Failed>("Failed", {},
                           json::fields<Failed>().field("fault", &Failed::fault, required).ignore_unknown_keys())
          .unit<Cancelled>("Cancelled")
          .unit<Inert>("Inert")
          .variant<Titled>("Titled", {},
                           json::fields<Titled>().field("title", &Titled::title, required).ignore_unknown_keys())
          .unit<Invalidated>("Invalidated")
          .build();
  return decl;
}
}  // namespace event

NOMVEL_JSON_TYPE(PageAssistChangedV1) {
  using C = PageAssistChangedV1;
  // The `reply` number has two uses: for most changes it is the id of the reply to alter, but for
  // an Inert change it is the highest reply id to mark.
  static const auto& decl = json::record<C>(modules::kPageAssist, "PageAssistChangedV1")
                                .field("space", &C::space, required)
                                .field("conversation", &C::conversation, required)
                                .field("reply", &C::reply, required)
                                .field("seq", &C::seq, required)
                                .field("kind", &C::kind, required)
                                .build();
  return decl;
}

// The desktop's event record: it crosses, and is described, as the change itself.
NOMVEL_JSON_TYPE(PageAssistChanged) {
  // Wraps the change without adding a level to the JSON, so a reader of the event sees the fields
  // of PageAssistChangedV1 directly.
  static const auto& decl = json::newtype(modules::kDesktopPageAssist, "PageAssistChanged",
                                          " One change to an assistant conversation.", &PageAssistChanged::change);
  return decl;
}

// ---- Folding a change ---------------------------------------------------------------------------------------------

namespace {

// Searches from the front and returns the first reply with the id, or null. The pointer refers
// into the messages vector, so it must not be kept across an insertion there.
message::Reply* reply_with_id(PageAssistConversationV1& conversation, std::uint32_t id) {
  for (auto& m : conversation.messages) {
    // A person's message gives null here, so one that happens to have the same id is passed over.
    auto* reply = std::get_if<message::Reply>(&m);
    if (reply && reply->id == id) return reply;
  }
  return nullptr;
}

// Applies one change to its reply; false leaves the reply as it was.
struct ReplyFold {
  // Held by reference: the changes land in the caller's reply, and the visitor must not outlive
  // it.
  message::Reply& reply;

  // The event's phase is itself optional, so an event without one clears the phase and the reply
  // stays in its current state.
  bool operator()(const event::Phase& e) {
    reply.phase = e.phase;
    return true;
  }
  // Appends streamed text to an existing text block or starts the next one. With three blocks in
  // the reply, index 2 extends the last block if it is text, index 3 starts a fourth if the block
  // limit allows it, and index 4 is refused because it would leave a gap.
  bool operator()(const event::Text& e) {
    block::Text* text = nullptr;
    if (e.block < reply.blocks.size()) {
      text = std::get_if<block::Text>(&reply.blocks[e.block]);
      // A delta aimed at another kind of block is refused instead of replacing that block.
      if (!text) return false;
    } else if (e.block != reply.blocks.size() || e.block >= kMaxReplyBlocks) {
      return false;
    }
    // Checked before a new block is made, so a refused delta leaves no empty block behind.
    const std::size_t current = text ? text->text.size() : 0;
    // The first test guarantees that the subtraction cannot wrap below zero, and comparing with
    // the remaining room avoids a sum that could overflow. As an example with a limit of 100 and
    // 98 bytes held, a delta of 2 fits and one of 3 is refused whole, not cut.
    if (current > kMaxTextBlockBytes || e.delta.size() > kMaxTextBlockBytes - current) return false;
    // The pointer is taken from the element that emplace_back returns, after any reallocation of
    // the list. A pointer to a block obtained before this call could be left dangling.
    if (!text) text = &std::get<block::Text>(reply.blocks.emplace_back(block::Text{}));
    // Appended in place: a streamed reply grows without copying what it already holds.
    text->text += e.delta;
    return true;
  }
  // Cites need a text block that is already there; unlike a text event, this one cannot create it.
  // The event must therefore follow the first delta of its block.
  bool operator()(const event::Cites& e) {
    if (e.block >= reply.blocks.size()) return false;
    auto* text = std::get_if<block::Text>(&reply.blocks[e.block]);
    if (!text) return false;
    // The list is replaced, not extended, so an event has to carry the full set of cites for the
    // block. Applying the same list twice gives the same result.
    text->cites = e.cites;
    return true;
  }
  bool operator()(const event::Block& e) {
    // Text grows only through `text` events, which keep the block's size in check.
    if (std::holds_alternative<block::Text>(e.value)) return false;
    // An existing block is overwritten whole, whatever kind it was, so a block that changes, such
    // as a list of steps, is sent again in full.
    if (e.block < reply.blocks.size()) {
      reply.blocks[e.block] = e.value;
      return true;
    }
    // The same rule as for text: a new block may only take the next free index, and only below the
    // block limit. With two blocks, index 2 is added and index 3 is refused.
    if (e.block != reply.blocks.size() || e.block >= kMaxReplyBlocks) return false;
    reply.blocks.push_back(e.value);
    return true;
  }
  // Sets the state alone. The phase stays as it was, unlike in the final events below, which clear
  // it.
  bool operator()(const event::State& e) {
    reply.state = e.state;
    return true;
  }
  // The cost is taken from the event even when it is null, so it replaces a cost set earlier. A
  // cost that becomes known afterwards arrives as a Cost event, which touches neither state nor
  // phase.
  bool operator()(const event::Done& e) {
    reply.state = PageAssistReplyStateV1::Done;
    reply.phase.reset();
    reply.cost = e.cost;
    return true;
  }
  bool operator()(const event::Cost& e) {
    reply.cost = e.cost;
    return true;
  }
  // Blocks and cost stay as they are, so the part of the answer that had already arrived remains
  // readable beside the fault.
  bool operator()(const event::Failed& e) {
    reply.state = PageAssistReplyStateV1::Failed;
    reply.phase.reset();
    reply.fault = e.fault;
    return true;
  }
  // Keeps the blocks received so far and sets no fault, which distinguishes a cancelled reply from
  // a failed one.
  bool operator()(const event::Cancelled&) {
    reply.state = PageAssistReplyStateV1::Cancelled;
    reply.phase.reset();
    return true;
  }
  // The conversation's own changes never reach a reply.
  template <class E>
  bool operator()(const E&) {
    // Overload resolution prefers the exact non-template functions above, so this one receives the
    // remaining alternatives. It also means that a new event without an overload still compiles
    // and is answered with false.
    return false;
  }
};

}  // namespace

// Neither the reply's id nor a sequence number is checked here. fold_change does both before it
// calls this, and a direct caller has to make sure itself that the event belongs to this reply and
// has not been applied before.
bool apply_reply_change(message::Reply& reply, const PageAssistEventV1& event) {
  return std::visit(ReplyFold{reply}, event);
}

// Marks replies by id, not by position, and includes up_to itself. With replies 1, 2 and 3 and
// up_to 2, the first call marks 1 and 2 and returns true; the same call again finds nothing new
// and returns false.
bool mark_replies_inert(std::vector<PageAssistMessageV1>& messages, std::uint32_t up_to) {
  bool changed = false;
  for (auto& m : messages) {
    auto* reply = std::get_if<message::Reply>(&m);
    // Replies that are already inert are left out so that the result tells whether anything really
    // changed.
    if (reply && reply->id <= up_to && !reply->inert) {
      reply->inert = true;
      changed = true;
    }
  }
  return changed;
}

// The order of the tests decides the answer: a change for another conversation is NotApplied
// whatever its number, and an old one is Skipped even if it is an Invalidated. For any result
// other than Applied, the sequence number keeps its value.
FoldResult fold_change(PageAssistConversationV1& conversation, const PageAssistChangedV1& change) {
  if (change.conversation != conversation.id) return FoldResult::NotApplied;
  // With the conversation at 7, changes 6 and 7 are skipped, which makes a repeated delivery
  // harmless. Appending the same text delta twice would otherwise double the text. Any higher
  // number goes on, not just 8.
  if (change.seq <= conversation.seq) return FoldResult::Skipped;
  // Returned before anything is touched: the conversation keeps its content and its number, and
  // the caller has to react to the result.
  if (std::holds_alternative<event::Invalidated>(change.kind)) return FoldResult::Invalidated;
  bool applied = false;
  if (const auto* m = std::get_if<event::Message>(&change.kind)) {
    // The change is const, so the message is copied into the conversation. It goes to the end,
    // which makes the order of arrival the order of display.
    conversation.messages.push_back(m->message);
    applied = true;
  } else if (const auto* t = std::get_if<event::Titled>(&change.kind)) {
    conversation.title = t->title;
    applied = true;
  } else if (std::holds_alternative<event::Inert>(change.kind)) {
    // If no reply was newly marked, this is false and the change ends as NotApplied, although
    // nothing about it was malformed.
    applied = mark_replies_inert(conversation.messages, change.reply);
  } else if (auto* reply = reply_with_id(conversation, change.reply)) {
    // Reached only when a reply with the id exists. An unknown id leaves applied false, as does an
    // event that the reply refuses.
    applied = apply_reply_change(*reply, change.kind);
  }
  if (!applied) return FoldResult::NotApplied;
  // Moved forward last, after the change has taken effect. Setting it earlier would make a refused
  // change look as if it were already part of the snapshot.
  conversation.seq = change.seq;
  return FoldResult::Applied;
}

// Takes the conversation by value, edits that copy and returns it, so a caller that moves its
// argument in avoids copying the messages. Person messages, the title and the sequence number come
// back unchanged.
PageAssistConversationV1 load_stored_conversation(PageAssistConversationV1 stored) {
  for (auto& m : stored.messages) {
    auto* reply = std::get_if<message::Reply>(&m);
    if (!reply) continue;
    // Applies to finished replies as well as unfinished ones: after loading, no reply in the
    // conversation is live.
    reply->inert = true;
    // A phase describes work in progress, and a loaded reply has none, whatever its stored state
    // was.
    reply->phase.reset();
    // The six states are listed without a default, so a compiler that checks enumeration switches
    // can point out a new state that is not sorted here.
    switch (reply->state) {
      case PageAssistReplyStateV1::Working:
      case PageAssistReplyStateV1::Waiting:
      case PageAssistReplyStateV1::Paused:
        // Nothing continues an unfinished reply after loading. One stored as Waiting comes back as
        // Cancelled with its blocks intact, while one stored as Done or Failed keeps its state.
        reply->state = PageAssistReplyStateV1::Cancelled;
        break;
      case PageAssistReplyStateV1::Done:
      case PageAssistReplyStateV1::Failed:
      case PageAssistReplyStateV1::Cancelled:
        break;
    }
  }
  return stored;
}

// Returns the fault, so no value means that the question may go ahead. A question for another
// conversation is refused before its content is looked at.
std::optional<PageAssistFaultV1> ask_fault(const PageAssistAskV1& ask, std::string_view current_conversation) {
  if (ask.conversation != current_conversation) return fault::Invalid{};
  // Attachments alone do not make a question: there must be text or a suggestion. The text is
  // tested for emptiness only, so one made of spaces passes this line.
  if (ask.text.empty() && !ask.suggestion) return fault::Invalid{};
  return std::nullopt;
}

// ---- Cites and items ----------------------------------------------------------------------------------------------

namespace {
// Both marks are three bytes long in UTF-8. strip_cite_brackets uses the length of this one for
// either mark, so a replacement pair has to keep equal lengths.
constexpr std::string_view kCiteOpen = "\xE2\x9F\xA6";   // U+27E6
constexpr std::string_view kCiteClose = "\xE2\x9F\xA7";  // U+27E7

// The first `limit` scalar values of a valid text; an invalid one is made valid first.
std::string first_chars(std::string_view text, std::size_t limit) {
  // The text is made valid before it is counted, so the limit applies to the repaired text and
  // next can step through it one character at a time.
  std::string valid = core::utf8::to_valid_lossy(text);
  std::size_t pos = 0;
  // Counts characters while pos counts bytes. With a limit of 2 and a text of a one-byte, a
  // two-byte and another one-byte character, pos stops at 3, so the cut cannot fall inside a
  // character.
  for (std::size_t n = 0; n < limit && pos < valid.size(); ++n) core::utf8::next(valid, pos);
  // pos is at most the size of the text, so this only shortens it. A text within the limit is
  // returned whole, and a limit of 0 gives an empty one.
  valid.resize(pos);
  return valid;
}
}  // namespace

// Puts the number between the two brackets as decimal digits. std::to_string promotes the 8-bit
// value to an integer, whereas appending n directly would add a single character with that code.
std::string cite_mark(std::uint8_t n) {
  std::string mark(kCiteOpen);
  mark += std::to_string(n);
  mark += kCiteClose;
  return mark;
}

// Removes the bracket characters but keeps what stands between them, so a complete mark for 3
// leaves the digit 3 in the text. Unpaired brackets go as well, and the result contains no bracket
// that could be taken for a mark from cite_mark.
std::string strip_cite_brackets(std::string_view text) {
  std::string out;
  // Bytes are only ever left out, so the input's size is enough and the loop does not reallocate.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto rest = text.substr(i);
    if (rest.starts_with(kCiteOpen) || rest.starts_with(kCiteClose)) {
      // Skips the whole three-byte sequence. A smaller step would leave its last bytes behind and
      // make the text invalid.
      i += kCiteOpen.size();
      continue;
    }
    // Copies one byte at a time. This keeps other multi-byte characters whole, because a bracket's
    // first byte cannot occur inside another character of valid UTF-8.
    out.push_back(text[i++]);
  }
  return out;
}

// Shortens the excerpt by characters, not bytes, and repairs invalid text on the way. Tab and host
// are moved in as they are, so limits on them are the caller's concern.
PageAssistCiteV1 make_cite(std::uint8_t n, std::string_view excerpt, std::string tab, std::string host) {
  return PageAssistCiteV1{n, first_chars(excerpt, kMaxCiteExcerptChars), std::move(tab), std::move(host)};
}

PageAssistItemV1 make_item(std::uint8_t n, std::string title, std::vector<std::string> meta,
                           std::optional<std::string> url, bool marked) {
  // Keeps the first entries and drops the rest, so the caller should put the most important
  // details at the front. A shorter list is left alone. Title and URL are not limited here.
  if (meta.size() > kMaxItemMeta) meta.resize(kMaxItemMeta);
  return PageAssistItemV1{n, std::move(title), std::move(meta), std::move(url), marked};
}

}  // namespace nomvel::ipc::page_assist

// These explicit instantiations generate the members of the three variants in this translation
// unit. They stand outside page_assist because an explicit instantiation has to be in a namespace
// that encloses its template, and at this point the alternatives are fully defined.
template class nomvel::base::OutOfLineVariant<nomvel::ipc::page_assist::PageAssistBlockV1::Union>;
template class nomvel::base::OutOfLineVariant<nomvel::ipc::page_assist::PageAssistMessageV1::Union>;
template class nomvel::base::OutOfLineVariant<nomvel::ipc::page_assist::PageAssistEventV1::Union>;
