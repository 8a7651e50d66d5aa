/*
 * Checks what a page reports about its styles and turns accepted reports into work for the worker.
 * Answers enter at handle_style_answer: an inspection leads to a subscription job, a pulled batch
 * to a job that looks up selectors and posts an apply step back to the host. Page text is held to
 * size limits, exact key sets and the expected document before it is used. The in-flight marks in
 * SharedStyleState must be cleared on the paths that send nothing further, which
 * finish_inspection_unsent and GenericPullHold do. That state is read and written under its mutex.
 */
#include "nomvel/engine/generic_styles.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/routines.hpp"
#include "nomvel/engine/generic_style_cycle.hpp"

namespace nomvel::engine {

namespace generic_styles {

bool is_hex_text(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::ranges::all_of(text, core::is_hex_digit);
}

bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The decoded text of a result that must be a JSON string; none for anything else or a text over `decoded_limit`.
std::optional<std::string> decoded_string(std::string_view result_json, std::size_t decoded_limit) {
  // With exceptions turned off, malformed text parses to a discarded value, which is not a string
  // and so yields none.
  const nlohmann::json value = nlohmann::json::parse(result_json, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (text.size() > decoded_limit) return std::nullopt;
  return text;
}

// Equal size plus the presence of each name rules out extra keys, provided the names passed in are
// distinct.
bool has_exactly(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  return std::ranges::all_of(names, [&](std::string_view name) { return object.contains(name); });
}

// The fingerprint the view holds now, as the pull wrote it.
std::optional<std::string> current_subscription(SharedStyleState& style) {
  std::lock_guard lock(style.mutex);
  const ContentStyleState& state = style.state;
  // A view without a page or subscription yields none, which equals no fingerprint text, so
  // callers comparing the two see a mismatch.
  if (!state.page || !state.page->subscription) return std::nullopt;
  return core::hex_lower(*state.page->subscription);
}

// Answers whether the view's request changed while this inspection was out: its own inspection is then due.
bool finish_inspection(SharedStyleState& style) {
  std::lock_guard lock(style.mutex);
  style.state.inspection_requested = false;
  return std::exchange(style.state.stale, false);
}

// An inspection that ends unsent while a newer request waited (a document committed meanwhile) gives way to it.
void finish_inspection_unsent(ContentStyleHost& host, ViewKey view, SharedStyleState& style) {
  // finish_inspection stands first in the condition because it must clear the flags even where
  // host.post is empty.
  if (finish_inspection(style) && host.post) {
    static_cast<void>(host.post([view](ContentStyleHost& at) { inspect_content_styles(at, view); }));
  }
}

// A pull is current only while the view still has the same cell, web view, committed document and
// subscription that the request was made for, and generic styles are neither off nor unsubscribed.
bool generic_pull_is_current(const ContentStyleHost& host, const StyleAnswerContext& context) {
  const auto entry = host.views.find(context.view);
  if (entry == host.views.end()) return false;
  const StyleView& view = entry->second;
  if (!view.cell || view.cell != context.cell || view.web_view != context.web_view) return false;
  if (committed_document_state(*view.cell) != CommittedDocumentState{true, context.document_epoch}) return false;
  if (!is_committed_document(*view.cell, context.document_epoch, context.document_url)) return false;
  {
    // The inner block ends the lock before current_subscription takes the same mutex again. One
    // thread locking a plain mutex twice would hang.
    std::lock_guard lock(view.style->mutex);
    const ContentStyleState& state = view.style->state;
    if (!state.generic_subscription_live || !state.page || state.page->generic_off) return false;
  }
  return current_subscription(*view.style) == context.subscription;
}

// The largest JSON text a reply of the largest decoded size can take: every byte written as an escape.
constexpr std::size_t kMaxGenericResultBytes = kMaxGenericReplyBytes * 6 + 2;

}  // namespace generic_styles

// The result is JSON inside a JSON string, so it is decoded twice, with a size limit before each
// parse. A report for another address than request_url is refused like a malformed one.
std::optional<StyleInspection> read_style_inspection(std::string_view result_json, std::string_view request_url) {
  if (result_json.size() > kMaxInspectionResultBytes) return std::nullopt;
  const auto text = generic_styles::decoded_string(result_json, kMaxInspectionTextBytes);
  if (!text) return std::nullopt;
  const nlohmann::json report = nlohmann::json::parse(*text, nullptr, false);
  if (!generic_styles::has_exactly(report, {"token", "url", "subscription"})) return std::nullopt;
  const auto& token = report["token"];
  const auto& url = report["url"];
  const auto& subscription = report["subscription"];
  if (!token.is_string() || !url.is_string() || !(subscription.is_null() || subscription.is_string())) {
    return std::nullopt;
  }
  StyleInspection read{token.get<std::string>(), url.get<std::string>(), std::nullopt};
  if (subscription.is_string()) {
    read.subscription = subscription.get<std::string>();
    if (!generic_styles::is_hex_text(*read.subscription, kStyleSubscriptionDigits)) return std::nullopt;
  }
  if (read.url != request_url || !generic_styles::is_hex_text(read.token, kPageStyleTokenDigits)) return std::nullopt;
  return read;
}

// A token is '.' or '#' followed by one to kMaxGenericTokenNameLength characters: ".a" passes,
// while "." is too short and ".a:b" holds a character outside the set.
bool is_generic_style_token(std::string_view token) {
  if (token.size() < 2 || token.size() > kMaxGenericTokenNameLength + 1) return false;
  if (token.front() != '.' && token.front() != '#') return false;
  return std::ranges::all_of(token.substr(1), generic_styles::is_token_character);
}

// One bad field or token refuses the whole batch, so a caller gets either a complete batch for the
// expected document or nothing.
std::optional<GenericBatch> read_generic_batch(std::string_view reply, const GenericBatchExpectation& expected) {
  if (reply.size() > kMaxGenericReplyBytes) return std::nullopt;
  const nlohmann::json batch = nlohmann::json::parse(reply, nullptr, false);
  if (!generic_styles::has_exactly(batch, {"tokens", "token", "url", "subscription", "serial"})) return std::nullopt;
  const auto& tokens = batch["tokens"];
  const auto& token = batch["token"];
  const auto& url = batch["url"];
  const auto& subscription = batch["subscription"];
  const auto& serial = batch["serial"];
  // The unsigned test refuses negative and fractional serials before the conversion, and zero is
  // refused after it.
  if (!tokens.is_array() || tokens.empty() || tokens.size() > kMaxGenericTokens || !token.is_string() ||
      !url.is_string() || !subscription.is_string() || !serial.is_number_unsigned()) {
    return std::nullopt;
  }
  GenericBatch read;
  read.serial = serial.get<std::uint64_t>();
  if (read.serial == 0 || read.serial > kMaxGenericSerial) return std::nullopt;
  read.token = token.get<std::string>();
  read.url = url.get<std::string>();
  read.subscription = subscription.get<std::string>();
  if (!generic_styles::is_hex_text(read.token, kPageStyleTokenDigits) || read.url.size() > kMaxGenericUrlBytes ||
      !generic_styles::is_hex_text(read.subscription, kStyleSubscriptionDigits)) {
    return std::nullopt;
  }
  std::size_t token_bytes = 0;
  read.tokens.reserve(tokens.size());
  for (const auto& entry : tokens) {
    if (!entry.is_string()) return std::nullopt;
    std::string text = entry.get<std::string>();
    // The sum counts the leading '.' or '#' too: ".a" and "#bc" together make 5 bytes.
    token_bytes += text.size();
    if (token_bytes > kMaxGenericTokenBytes || !is_generic_style_token(text)) return std::nullopt;
    read.tokens.push_back(std::move(text));
  }
  if (read.url != expected.url || read.token != expected.token || read.subscription != expected.subscription) {
    return std::nullopt;
  }
  return read;
}

std::optional<GenericApply> build_generic_apply(const GenericBatch& batch, std::span<const std::string> selectors) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& selector : selectors) list.push_back(selector);
  const nlohmann::json arguments =
      nlohmann::json::array({batch.token, batch.url, batch.subscription, batch.serial, std::move(list)});
  // The replace handler substitutes invalid UTF-8 in a selector, where the default handler would
  // throw.
  std::string arguments_json = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The script is built here to measure and charge it. The apply step builds it again from
  // arguments_json, so both must come from the same arguments.
  std::string script = apply_generic_call(arguments_json);
  if (script.size() > kMaxStyleScriptBytes) return std::nullopt;
  auto charge = StyleScriptCharge::take(script.size());
  if (!charge) return std::nullopt;
  return GenericApply{std::move(script), std::move(arguments_json), std::move(*charge)};
}

GenericPullHold::~GenericPullHold() {
  if (style_) clear_generic_pull(*style_);
}

// The document and subscription are checked again here because either may have changed while the
// job waited in the queue. None means that there is nothing to apply.
std::optional<GenericApply> run_generic_batch_job(const GenericStyleJob& job) {
  const StyleAnswerContext& context = job.context;
  if (!context.cell || !job.style || !job.index) return std::nullopt;
  if (!is_committed_document(*context.cell, context.document_epoch, context.document_url)) return std::nullopt;
  if (generic_styles::current_subscription(*job.style) != context.subscription) return std::nullopt;
  const auto batch = read_generic_batch(job.reply, {context.document_url, context.page_token, context.subscription});
  if (!batch) return std::nullopt;
  const auto selectors = job.index->selectors_for(batch->tokens, batch->url);
  if (!selectors) return std::nullopt;
  return build_generic_apply(*batch, *selectors);
}

bool send_style_job(ContentStyleHost& host, StyleJob job) {
  if (!host.worker) return false;
  // A refused send hands the job back inside the refusal, which is dropped here with all it holds.
  return host.worker->jobs.try_send(std::move(job)).has_value();
}

void handle_style_answer(ContentStyleHost& host, StyleAnswer answer) {
  if (answer.kind == StyleAnswerKind::Inspection) {
    take_inspection_answer(host, std::move(answer));
  } else {
    take_generic_pull_answer(host, std::move(answer));
  }
}

void take_inspection_answer(ContentStyleHost& host, StyleAnswer answer) {
  const auto entry = host.views.find(answer.context.view);
  if (entry == host.views.end()) return;
  // The shared pointer is copied out of the table, so the state outlives any change to the table's
  // entry during the calls below.
  const std::shared_ptr<SharedStyleState> style = entry->second.style;
  {
    std::lock_guard lock(style->mutex);
    // A newer inspection took the slot: this answer is no one's.
    if (!style->state.inspection_requested || style->state.requested_serial != answer.context.serial) return;
  }
  std::optional<StyleInspection> inspection;
  if (answer.succeeded && style_result_is_current(answer.context, host)) {
    inspection = read_style_inspection(answer.result_json, answer.context.document_url);
  }
  // An outdated or unreadable answer also ends here, so that a waiting newer request still gets
  // its inspection.
  if (!inspection || !host.worker || !host.subscription_job) {
    generic_styles::finish_inspection_unsent(host, answer.context.view, *style);
    return;
  }
  // Once the job is sent, inspection_requested stays set. subscription_script_answered clears it
  // when the page replies.
  StyleJob job = host.subscription_job(host, answer.context, *inspection);
  if (!job || !send_style_job(host, std::move(job))) {
    generic_styles::finish_inspection_unsent(host, answer.context.view, *style);
  }
}

void take_generic_pull_answer(ContentStyleHost& host, StyleAnswer answer) {
  const ViewKey view = answer.context.view;
  const auto entry = host.views.find(view);
  if (entry == host.views.end()) return;
  const std::shared_ptr<SharedStyleState> style = entry->second.style;
  const ViewKey profile = entry->second.profile;
  // The hold clears the pull when its last owner goes, so the early returns below need no clearing
  // of their own. The worker job and then the posted task share it in turn.
  auto hold = std::make_shared<GenericPullHold>(style);
  if (!generic_styles::generic_pull_is_current(host, answer.context)) {
    // The old pull must be released before the new one starts. Left to the end of the function,
    // the hold would clear the mark of the new pull.
    hold.reset();
    pull_generic_styles(host, view);
    return;
  }
  if (!host.presented || !host.presented(view) || !answer.succeeded ||
      answer.result_json.size() > generic_styles::kMaxGenericResultBytes) {
    return;
  }
  const nlohmann::json result = nlohmann::json::parse(answer.result_json, nullptr, false);
  if (result.is_null()) {
    // A null result carries no batch. If the epoch returned differs from the one the request
    // carried, something changed during the pull and another starts at once.
    const std::uint64_t epoch = set_generic_wanted(*style, true);
    hold.reset();
    if (epoch != answer.context.generic_epoch) pull_generic_styles(host, view);
    return;
  }
  // Text that failed to parse is neither null nor a string, so it ends here and the hold finishes
  // the pull.
  if (!result.is_string() || !host.worker) return;
  // A profile without an index gives the job a null pointer, which run_generic_batch_job answers
  // with none.
  const auto index = host.generic_indexes.find(profile);
  GenericStyleJob job{std::move(answer.context), style,
                      index == host.generic_indexes.end() ? nullptr : index->second, result.get<std::string>()};
  static_cast<void>(send_style_job(
      host, [job = std::move(job), hold = std::move(hold), post = host.post]() mutable -> std::optional<std::string> {
        auto apply = run_generic_batch_job(job);
        if (!apply || !post) return std::nullopt;
        // A refused post drops the task, which gives the charge back and finishes the pull. The charge lasts until
        // the apply step has run its script.
        static_cast<void>(post([context = std::move(job.context), apply = std::move(*apply),
                                hold = std::move(hold)](ContentStyleHost& host) mutable {
          // From here the apply step finishes the pull, so the hold must let go first or it would
          // clear it while the script is still running.
          hold->hand_over();
          apply_generic_styles_task(host, GenericApplyRequest{std::move(context), std::move(apply.arguments_json)});
        }));
        return std::nullopt;
      }));
}

}  // namespace nomvel::engine
