/*
 * Turns the raw replies of page scripts and DevTools calls into decisions the host can act on.
 * DevTools replies read here pass one size-limited JSON check before any field is looked at, and
 * one that fails it confirms nothing and starts no next call. Tagged text replies are sorted into
 * a reply kind plus page text, which is either passed on to on_page_read_answer or returned. The
 * picture-in-picture path takes the answer that made an isolated world and starts the evaluation
 * inside that world.
 */
#include "nomvel/engine/page_answers.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace {

// The answer as a JSON object, or nothing when it is too long, malformed or of another type.
std::optional<nlohmann::json> answer_object(std::string_view answer) {
  if (answer.size() > kMaxPageCallAnswerBytes) return std::nullopt;
  // The false argument makes a syntax error come back as a discarded value instead of an
  // exception.
  nlohmann::json value = nlohmann::json::parse(answer, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

bool exit_fullscreen_confirmed(wv2::Hr result, std::string_view answer) {
  if (result.failed()) return false;
  const auto value = answer_object(answer);
  if (!value || value->contains("exceptionDetails")) return false;
  // A missing path yields null, which fails the type tests below.
  // {"result":{"type":"boolean","value":true}} confirms the exit; a value of 1 or "true" does not.
  const auto type = value->value(nlohmann::json::json_pointer("/result/type"), nlohmann::json());
  const auto flag = value->value(nlohmann::json::json_pointer("/result/value"), nlohmann::json());
  return type.is_string() && type.get<std::string>() == "boolean" && flag.is_boolean() && flag.get<bool>();
}

// True means the fallback script was started, not that it worked. False covers both a confirmed
// exit and a fallback that could not be started.
bool check_exit_fullscreen_answer(wv2::WebView& view, wv2::Hr result, std::string_view answer) {
  if (exit_fullscreen_confirmed(result, answer)) return false;
  return view.ExecuteScript(std::string(kFullscreenExitFallbackScript), [](wv2::Hr, std::string) {}).succeeded();
}

std::optional<std::string> pip_evaluation_params(std::string_view expression, wv2::Hr result,
                                                 std::string_view answer, bool gesture) {
  if (result.failed()) return std::nullopt;
  const auto value = answer_object(answer);
  if (!value) return std::nullopt;
  const auto id = value->find("executionContextId");
  if (id == value->end()) return std::nullopt;
  std::int64_t context = 0;
  // Unsigned is tested first because is_number_integer accepts unsigned values too.
  // 9223372036854775808, one above the signed maximum, is refused here instead of wrapping; a
  // negative id takes the next branch and fails the positive test.
  if (id->is_number_unsigned()) {
    const auto got = id->get<std::uint64_t>();
    if (got > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    context = static_cast<std::int64_t>(got);
  } else if (id->is_number_integer()) {
    context = id->get<std::int64_t>();
  } else {
    return std::nullopt;  // a fractional number, or no number at all
  }
  if (context <= 0) return std::nullopt;
  nlohmann::json params{{"expression", std::string(expression)},
                        {"contextId", context},
                        {"userGesture", gesture},
                        {"awaitPromise", true},
                        {"returnByValue", true}};
  return params.dump();
}

bool run_pip_in_isolated_world(wv2::WebView& view, std::string_view expression,
                               const std::function<bool()>& still_wanted, wv2::Hr result, std::string_view answer,
                               std::move_only_function<void(wv2::Hr, std::string)> completed, bool gesture) {
  if (!still_wanted || !still_wanted()) return false;
  auto params = pip_evaluation_params(expression, result, answer, gesture);
  if (!params) return false;
  return view.CallDevToolsProtocolMethod("Runtime.evaluate", std::move(*params), std::move(completed)).succeeded();
}

PageReaderReply read_page_reader_reply(const std::optional<std::string>& answer) {
  if (!answer) return {};
  if (*answer == "W") return {PageScriptReply::NotReady, {}};
  if (*answer == "C") return {PageScriptReply::Empty, {}};
  if (*answer == "N") return {PageScriptReply::Nothing, {}};
  // P:{"a":1} gives the page text {"a":1}, kept as received; P:[1] is no object and falls through
  // to the default reply.
  if (answer->starts_with("P:") && answer_object(std::string_view(*answer).substr(2))) {
    return {PageScriptReply::Answer, answer->substr(2)};
  }
  return {};
}

void finish_page_reader_answer(ViewKey view, std::uint64_t request_id, const std::optional<std::string>& answer,
                               HostTaskFn rerun, EngineInstant now) {
  PageReaderReply reply = read_page_reader_reply(answer);
  on_page_read_answer(view, request_id, reply.reply, std::move(reply.page), std::move(rerun), now);
}

void finish_history_entry_call(BorrowCell<ViewHistoryCalls>& history, wv2::Hr result, std::string answer,
                               HistoryCallContinuation& continuation, const std::function<void()>& wake_owner) {
  // The borrow ends with this block, so the continuation and the wake below may borrow the history
  // again.
  if (auto calls = history.try_borrow_mut()) {
    if (calls->pending > 0) --calls->pending;
    if (result.failed()) calls->failed = true;
  }
  // The continuation is cleared before it is called, so a second failed call finds nothing to run.
  // Success leaves it in place.
  if (result.failed() && continuation) std::exchange(continuation, nullptr)(result, std::move(answer));
  if (wake_owner) wake_owner();
}

std::optional<std::string> finish_page_item_answer(const std::optional<std::string>& answer) {
  PageReaderReply reply = read_page_reader_reply(answer);
  if (reply.reply != PageScriptReply::Answer) return std::nullopt;
  return std::move(reply.page);
}

bool finish_yes_no_answer(const std::optional<std::string>& answer) {
  return answer && (*answer == "1" || *answer == "2");
}

}  // namespace nomvel::engine
