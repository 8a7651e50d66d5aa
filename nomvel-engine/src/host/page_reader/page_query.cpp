/*
 * Puts questions and requests to the reader of one view's page, each through the same gate.
 * query_target_document first checks that the view exists, that its committed document has the
 * epoch the caller expects and that the installed authorizer does not refuse its address. Then
 * channel_of finds the view's reader, and the item is answered at once or queued there. Queries
 * that fail the gate hear an empty answer, while requests hear an error code. The typed query
 * functions build the text and kind and go through run_page_query.
 */
#include "nomvel/engine/page_query.hpp"

#include <shared_mutex>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_answers.hpp"
#include "nomvel/engine/page_glow.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::engine {

namespace page_query {

// The installed callback and its lock. The callback returns true to turn an address down; an empty
// one turns every address down, see query_target_document.
struct Authorizer {
  std::shared_mutex lock;
  PageQueryAuthorizer refuses;
};
Authorizer& authorizer() {
  static Authorizer* installed = new Authorizer;  // lives for the whole process
  return *installed;
}

void answer_now(PageQueryAnswer& answer, std::optional<std::string> text) {
  if (answer) answer(std::move(text));
}

// Null when the view is unknown, has no page reader or has one without a reader in it, so callers
// may dereference the reader of a non-null result. The pointer leads into the host's view table
// and is good only while that entry stays.
PageQueryChannel* channel_of(EngineHost& host, ViewKey view) {
  const auto it = host.views().find(view);
  if (it == host.views().end() || !it->second.page_reader || !it->second.page_reader->reader) return nullptr;
  return it->second.page_reader.get();
}

// The answer of a query that needs the pick binding, when its document holds none.
std::optional<std::string_view> unbound_answer(const PageQuery& query) {
  // With nothing bound there is nothing to ask the page: a focus query gets "0", the other pick
  // queries that come here get "1" and a pick read gets "N". Kinds without a fixed answer give
  // none and must be queued.
  switch (query.kind) {
    case kQueryMarksStepless: return "M:";
    case kQueryPick: return query.text.starts_with(kMarkFocusQueryPrefix) ? "0" : "1";
    case kQueryPickRead: return "N";
    default: return std::nullopt;
  }
}

// Expects a name already trimmed. The limit counts characters, not bytes, and text that cannot be
// decoded is turned away. Tab and newline may stand inside a name; other control characters may
// not.
bool mark_name_allowed(std::string_view name) {
  if (name.empty()) return false;
  const auto chars = core::utf8::count_chars(name);
  if (!chars || *chars > kMaxMarkNameChars) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto c = core::utf8::next(name, pos);
    if (!c) return false;
    if (*c != U'\t' && *c != U'\n' && core::utf8::is_control(*c)) return false;
  }
  return true;
}

}  // namespace page_query

// Queries without an argument must match exactly, those with one match by prefix, and unknown text
// has no kind. The kind matters in run_page_query: {"m":[],"x":1} after the prefix is stepless and
// may be answered without the page, while {"m":[{ is stepped and binds the document.
std::optional<std::uint8_t> page_query_kind_of(std::string_view text) {
  if (text.starts_with(kMarksQueryPrefix)) {
    // The recipe encoder writes its keys sorted and compact: a recipe without steps begins with an empty "m".
    return text.substr(kMarksQueryPrefix.size()).starts_with(R"({"m":[])") ? kQueryMarksStepless
                                                                           : kQueryMarksStepped;
  }
  if (text == kSelectionQuery) return kQuerySelection;
  if (text == kOutlineQuery) return kQueryOutline;
  if (text == kTouchedQuery) return kQueryTouched;
  if (text == kPageElementsQuery) return kQueryElements;
  if (text.starts_with(kMarkFocusQueryPrefix) || text.starts_with(kPickQueryPrefix) || text == "Q1:pickcancel" ||
      text.starts_with("Q1:pickclear:"))
    return kQueryPick;
  if (text.starts_with(kPickReadQueryPrefix) || text == "Q1:picked") return kQueryPickRead;
  if (text.starts_with(kMarkQueryPrefix)) return kQueryMark;
  return std::nullopt;
}

void set_page_query_authorizer(PageQueryAuthorizer authorizer) {
  {
    // The inner scope lets the lock go before the glows are ended below, so code reached from
    // there can consult the authorizer without blocking on this non-recursive lock.
    auto& slot = page_query::authorizer();
    std::unique_lock lock(slot.lock);
    slot.refuses = std::move(authorizer);
  }
  // A glow shows Work driving a page under the authorizer it was asked under; with another one (or none) every glow
  // ends, each writing its closing line, and is asked for again by whoever still drives a page.
  static_cast<void>(take_all_page_glows());
}

bool page_query_authorizer_installed() {
  auto& slot = page_query::authorizer();
  std::shared_lock lock(slot.lock);
  return static_cast<bool>(slot.refuses);
}

// Gives the address of the committed document, or the reason there is none to ask. A changed epoch
// and a refusing authorizer share kTargetRefused, so a caller cannot tell them apart.
std::expected<std::string, std::uint8_t> query_target_document(EngineHost& host, ViewKey view,
                                                               std::uint64_t expected_epoch) {
  const auto it = host.views().find(view);
  if (it == host.views().end()) return std::unexpected(kTargetViewNotFound);
  const auto committed = it->second.cell ? committed_document_url(*it->second.cell) : std::nullopt;
  if (!committed) return std::unexpected(kTargetNoDocument);
  // The caller formed its question for one document; after a navigation the epoch differs and the
  // question must not reach the new page.
  if (committed->epoch != expected_epoch) return std::unexpected(kTargetRefused);
  // Copied under the shared lock and called outside it, so a slow authorizer holds up no one and
  // one that installs another does not deadlock.
  PageQueryAuthorizer refuses;
  {
    auto& slot = page_query::authorizer();
    std::shared_lock lock(slot.lock);
    refuses = slot.refuses;
  }
  // Without an authorizer the answer is a refusal: nothing is asked of a page until one is
  // installed.
  if (!refuses || refuses(committed->url)) return std::unexpected(kTargetRefused);
  return committed->url;
}

// The answer is called with none for every failure, without the reason. It may run before this
// function returns, so callers must be ready for that.
void run_page_query(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, PageQuery query,
                    PageQueryAnswer answer) {
  if (!query_target_document(host, view, expected_epoch)) return page_query::answer_now(answer, std::nullopt);
  auto* channel = page_query::channel_of(host, view);
  if (channel == nullptr) return page_query::answer_now(answer, std::nullopt);
  // A channel already being examined further up on this thread is left as it is: the query only queues.
  if (!channel->busy) {
    channel->busy = true;
    // A recipe with steps and a new pick bind the channel to this document's epoch and go on to
    // the queue in any case.
    if (query.kind == kQueryMarksStepped || query.text.starts_with(kPickQueryPrefix)) {
      channel->bound_epoch = expected_epoch;
      channel->busy = false;
    } else {
      const auto immediate = page_query::unbound_answer(query);
      channel->busy = false;
      // The fixed answer holds only while the binding belongs to another document. With
      // bound_epoch 7 and a page at epoch 8, a pick read hears "N" at once; after a stepped recipe
      // at epoch 8 the same read is queued for the page.
      if (immediate && channel->bound_epoch != expected_epoch) {
        return page_query::answer_now(answer, std::string(*immediate));
      }
    }
  }
  const auto reader = channel->reader;
  // The result can be ignored: when the queue is full or the reader closed, queue_page_query has
  // already answered with none.
  queue_page_query(*reader, QueuedPageQuery{std::move(query), expected_epoch, std::move(answer)});
}

void query_page_outline(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, PageQueryAnswer answer) {
  run_page_query(host, view, expected_epoch, PageQuery{std::string(kOutlineQuery), kQueryOutline}, std::move(answer));
}

void query_page_selection(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, PageQueryAnswer answer) {
  run_page_query(host, view, expected_epoch, PageQuery{std::string(kSelectionQuery), kQuerySelection},
                 std::move(answer));
}

void query_page_item(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, std::uint64_t item,
                     PageQueryAnswer answer) {
  // Numbers outside 1 to kMaxPageItemNumber are answered here and do not reach the page.
  if (item == 0 || item > kMaxPageItemNumber) return page_query::answer_now(answer, std::nullopt);
  // Every answer, the one given at once without a pick included, reaches the caller as the item or none.
  auto item_answer = [answer = std::move(answer)](std::optional<std::string> text) mutable {
    if (answer) answer(finish_page_item_answer(text));
  };
  run_page_query(host, view, expected_epoch,
                 PageQuery{std::string(kPickReadQueryPrefix) + std::to_string(item), kQueryPickRead},
                 std::move(item_answer));
}

void query_page_mark(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, std::string_view name,
                     PageQueryAnswer answer) {
  // Trimming comes before the check, so a name of white space alone counts as empty and is
  // refused. The name may hold quotes or newlines, hence the JSON escaping when it is added to the
  // query text.
  const auto trimmed = core::utf8::trim_white_space(name);
  if (!page_query::mark_name_allowed(trimmed)) return page_query::answer_now(answer, std::nullopt);
  std::string text(kMarkQueryPrefix);
  json::append_escaped(text, trimmed);
  run_page_query(host, view, expected_epoch, PageQuery{std::move(text), kQueryMark}, std::move(answer));
}

void submit_page_request(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, PageRequest request,
                         PageReadCallback reply) {
  QueuedPageRequest queued{std::move(request), expected_epoch, std::move(reply)};
  // A reader form's caller waits on the form's own reply, which the request's never reaches.
  const auto refuse = [&queued](std::uint8_t code) {
    if (!end_page_reader_form(queued, code) && queued.reply) queued.reply(std::unexpected(code));
  };
  if (const auto target = query_target_document(host, view, expected_epoch); !target) {
    // A missing view is reported as kPageReadNone; a missing document, a changed epoch and a
    // refusal all become kTargetRefused.
    return refuse(target.error() == kTargetViewNotFound ? kPageReadNone : kTargetRefused);
  }
  auto* channel = page_query::channel_of(host, view);
  if (channel == nullptr) return refuse(kTargetNoReader);
  const auto reader = channel->reader;
  // While the channel is busy the request only queues: the deadline is left alone and the reader
  // is not stepped.
  if (channel->busy) {
    queue_page_request(*reader, std::move(queued));
    return;
  }
  // A deadline already set means a run of requests is under way. The first request sets it, queues
  // the start marker and then itself, and steps the reader; a second one in the same run only
  // moves the deadline on and queues.
  const bool idle = !channel->deadline;
  channel->deadline = std::chrono::steady_clock::now() + kPageRequestDeadline;
  if (!idle) {
    queue_page_request(*reader, std::move(queued));
    return;
  }
  // The start marker's answer is of no interest: it only tells the page that a run of requests begins.
  queue_page_query(*reader, QueuedPageQuery{PageQuery{std::string(kTouchedQuery), kQueryTouched}, expected_epoch, {}});
  queue_page_request(*reader, std::move(queued));
  step_page_reader(*reader);
}

void cancel_page_request(EngineHost& host, ViewKey view, std::uint64_t request_id) {
  auto* channel = page_query::channel_of(host, view);
  if (channel == nullptr || channel->busy) return;
  const auto reader = channel->reader;
  // Ends the request only if it is the open one; a request still waiting in the queue is not
  // searched for. The reader is stepped either way, so that a waiting item can start.
  static_cast<void>(finish_open_page_request(*reader, request_id, kPageReadFailed));
  step_page_reader(*reader);
}

}  // namespace nomvel::engine
