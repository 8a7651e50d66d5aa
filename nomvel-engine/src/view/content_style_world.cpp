/*
 * Runs the content-style calls in the document's isolated world instead of as plain script text. A
 * call text is split into its function and its argument list, these become the parameters of a
 * protocol function call for one execution context, and the answer is turned back into JSON text.
 * Only texts with a known head are accepted, so the heads here and the builders in
 * content_styles.cpp must stay in step. ContentStyleWorld leaves the install and the queue of
 * calls to the DocumentWorld it shares.
 */
#include "nomvel/engine/content_style_world.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/routines.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/element_picker.hpp"
#include "view/protocol_answers.hpp"

namespace nomvel::engine {

namespace content_style_world {

namespace wv = platform::webview2;
using Json = nlohmann::json;

// The layer's call texts with an argument list: each is "(" + function + ")(" + arguments + ")".
struct CallHeads {
  // Joined from the same three parts, in the same order, as in apply_sheets_call. If one side
  // changes alone, split_style_call no longer knows the text and run answers E_INVALIDARG.
  std::string sheets = std::string(kApplySheetsHead) + std::string(kSubscriptionSheet) + std::string(kApplySheetsTail);
  std::string reused =
      std::string(kApplySheetsHead) + std::string(kReusedSubscriptionSheet) + std::string(kApplySheetsTail);
  // Holds views into the two strings above, so those must be declared first: members are
  // initialised in the order of declaration. A copied CallHeads would still point into the strings
  // of the one it was copied from.
  std::array<std::string_view, 9> all{
      kPullGenericHead,     kApplyGenericHead,     sheets,          reused,        kPickerReadHead,
      kPickerPreviewOnHead, kPickerPreviewOffHead, kPickerStopHead, kPickerEndHead};
};
// Hands out one object that is built on first use and stays where it is, which keeps the views in
// its list valid for the rest of the program.
const CallHeads& call_heads() {
  static const CallHeads heads;
  return heads;
}

using protocol_answers::member;

// The picker's start names its session alone, as a JSON string of 16 lower-case hexadecimal digits; the world hands
// that string to the same start as its one argument.
constexpr std::string_view kPickerStartFunction = "(s)=>globalThis.__nomvel_content_style_v1__?.beginEncoded(s)";
// Accepts the start head, a quoted session and a closing parenthesis, and nothing else. The
// function in the result is the constant above rather than a piece of the script, while the
// session still points into the caller's text.
std::optional<StyleCallParts> split_picker_start(std::string_view script) {
  if (!script.starts_with(kPickerStartHead) || !script.ends_with(')')) return std::nullopt;
  const std::string_view session = script.substr(kPickerStartHead.size(), script.size() - kPickerStartHead.size() - 1);
  // 18 is 16 digits and two quotes. The size is tested first, so front and back are not read on an
  // empty text. The quotes stay in the returned argument, which makes it a JSON value as it
  // stands.
  const bool quoted = session.size() == 18 && session.front() == '"' && session.back() == '"';
  if (!quoted || !std::ranges::all_of(session.substr(1, 16), core::is_lower_hex_digit)) return std::nullopt;
  return StyleCallParts{kPickerStartFunction, session};
}

}  // namespace content_style_world

using content_style_world::Json;

// Gives the function and the arguments as views, some of them into the script, so the script must
// outlive the result. A text without a known head gives no value.
std::optional<StyleCallParts> split_style_call(std::string_view script) {
  // Drops the opening parenthesis and the last three characters: a text of the form (f)() has 5
  // characters, and substr(1, 1) leaves f. The empty arguments tell style_call_params to pass
  // none.
  if (script == kInspectStylesCall) return StyleCallParts{script.substr(1, script.size() - 4), {}};
  if (script.starts_with(kPickerStartHead)) return content_style_world::split_picker_start(script);
  for (const std::string_view head : content_style_world::call_heads().all) {
    if (!script.starts_with(head) || !script.ends_with(')')) continue;
    const std::string_view arguments = script.substr(head.size(), script.size() - head.size() - 1);
    // Once a head matches, a text whose arguments are not in square brackets is refused at once,
    // without trying the other heads.
    if (arguments.size() < 2 || arguments.front() != '[' || arguments.back() != ']') return std::nullopt;
    // A head of the form (f)( has 4 characters, and substr(1, 1) leaves f, without the parentheses
    // around it.
    return StyleCallParts{head.substr(1, head.size() - 3), arguments};
  }
  return std::nullopt;
}

// Writes the parameters by hand so that the arguments go in unparsed. Context 7, function f and
// arguments ["a"] give
// {"arguments":[{"value":["a"]}],"executionContextId":7,"functionDeclaration":"f","returnByValue":true}.
// The function therefore gets the whole array as its one argument.
std::string style_call_params(std::int64_t context, const StyleCallParts& call) {
  // The arguments are the layer's own JSON array, written by its JSON writer; the protocol reads it as a value.
  std::string params = R"({"arguments":[)";
  if (!call.arguments_json.empty()) params.append(R"({"value":)").append(call.arguments_json).append("}");
  params.append(R"(],"executionContextId":)").append(std::to_string(context));
  // The function is source text, not JSON, so it goes through the JSON writer, which escapes its
  // quotes and line breaks.
  params.append(R"(,"functionDeclaration":)").append(Json(std::string(call.function)).dump());
  // Without returnByValue the protocol would answer an object with a handle to it, not with its
  // contents.
  params.append(R"(,"returnByValue":true})");
  return params;
}

// Keeps two outcomes apart: no value means the call itself failed or its answer cannot be read,
// while the text null means the function ran and gave nothing or threw. ExecuteScript also answers
// null for a script that throws, so callers see the same on both ways.
std::optional<std::string> read_style_call_answer(bool succeeded, std::string_view answer) {
  const auto parsed = protocol_answers::answer_object(succeeded, answer, kContentStyleAnswerLimit);
  if (!parsed) return std::nullopt;
  if (parsed->contains("exceptionDetails")) return std::string("null");
  const Json* value = content_style_world::member(*parsed, "/result/value");
  if (content_style_world::member(*parsed, "/result") == nullptr) return std::nullopt;
  // An undefined result has a result object without a value, and reads as null. The replace
  // handler puts a substitute for invalid UTF-8, where the default one would throw.
  return value == nullptr ? std::string("null") : value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The expected answer I1 is the one the check in content_style_script.cpp gives for a good
// install; the two must stay equal.
ContentStyleWorld::ContentStyleWorld(std::weak_ptr<platform::webview2::WebView> web_view, SharedViewCell cell)
    : world_(std::make_shared<DocumentWorld>(
          std::move(web_view), std::move(cell),
          DocumentWorldSpec{kContentStyleWorldPrefix, content_style_install_declaration(), "I1",
                            kContentStyleAnswerLimit, kContentStyleQueuedCalls})) {}

platform::webview2::Hr ContentStyleWorld::run(std::string script,
                                              platform::webview2::ExecuteScriptCompleted completed) {
  namespace wv = platform::webview2;
  if (!completed) return wv::E_POINTER;
  // Tested before anything is queued, so a text that is not a style call fails at once and
  // completed is not called. The parts are thrown away here because they would point into a string
  // that is moved next.
  if (!split_style_call(script)) return wv::E_INVALIDARG;
  return world_->call(
      [script = std::move(script)](std::int64_t context) {
        // Taken apart again here: the parts point into the script this call owns.
        return style_call_params(context, *split_style_call(script));
      },
      [completed = std::move(completed)](wv::Hr hr, std::string text) mutable {
        // An unreadable answer reaches the caller as E_FAIL with empty text, even when the
        // protocol call reported success.
        auto read = read_style_call_answer(hr.succeeded(), text);
        if (!read) return completed(wv::E_FAIL, {});
        completed(wv::S_OK, std::move(*read));
      });
}

std::shared_ptr<ContentStyleWorld> make_content_style_world(std::weak_ptr<platform::webview2::WebView> web_view,
                                                            SharedViewCell cell) {
  return std::make_shared<ContentStyleWorld>(std::move(web_view), std::move(cell));
}

}  // namespace nomvel::engine
