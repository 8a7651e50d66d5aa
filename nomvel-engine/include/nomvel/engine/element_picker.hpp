#pragma once
// The engine side of the content blocker's element picker. The picker itself (hover box, label chip, the selector
// a pick yields) lives in the page, inside the content-style layer's page helper; the engine keeps one picker
// session per host, turns each request into one page call on the session's view, reads the page's answer and
// reports once to the caller. A session is born by a start, usable once its start answer stored the page's token,
// and ends when a newer start replaces it (its page picker is stopped) or an answer reports it inactive. At most one
// page call per session, and two picker page calls on the thread, run at a time. UI thread only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/engine/view_key.hpp"

namespace nomvel::core::blocker {
struct PickerSelection;
}
namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

class EngineHost;
class ViewCell;
struct ViewEventTarget;

inline constexpr std::uint8_t kPickerActionStart = 0;
inline constexpr std::uint8_t kPickerActionRead = 1;
inline constexpr std::uint8_t kPickerActionPreview = 2;
inline constexpr std::uint8_t kPickerActionStop = 3;

// A script result longer than this, or a decoded answer longer than the second, is refused unread.
inline constexpr std::size_t kPickerResultLimit = 81'920;
inline constexpr std::size_t kPickerAnswerLimit = 40'960;
inline constexpr std::size_t kPickerTokenChars = 32;
// A pick the page hands over: a selector of 1 to 2,048 bytes and a label of 1 to 256, neither with a control
// character, matching 1 to 100 elements.
inline constexpr std::size_t kPickerSelectorMaxBytes = 2'048;
inline constexpr std::size_t kPickerLabelMaxBytes = 256;
inline constexpr std::uint64_t kPickerMaxMatches = 100;
// Picker page calls that may run at once on the thread.
inline constexpr unsigned kPickerCallsAtOnce = 2;

// What the caller hears when the action was carried out: the selection the page holds (none when it holds none),
// the session's number and whether the page's picker is still active.
struct PickerReply {
  std::shared_ptr<const core::blocker::PickerSelection> selection;
  std::uint64_t session = 0;
  bool active = false;
};

// The caller's one answer: a reply, or none for a failure. Dropping it unanswered answers a failure, so a request
// whose completion is dropped unrun, or whose task is refused, still answers once.
class PickerCaller {
 public:
  using Answer = std::move_only_function<void(std::optional<PickerReply>)>;
  PickerCaller() = default;
  explicit PickerCaller(Answer answer) : answer_(std::move(answer)) {}
  PickerCaller(PickerCaller&& other) noexcept : answer_(std::exchange(other.answer_, nullptr)) {}
  PickerCaller& operator=(PickerCaller&& other) noexcept;
  PickerCaller(const PickerCaller&) = delete;
  PickerCaller& operator=(const PickerCaller&) = delete;
  ~PickerCaller() { fail(); }

  void answer(PickerReply reply);
  void fail();

 private:
  Answer answer_;
};

struct PickerRequest {
  std::uint8_t action = kPickerActionStart;
  bool preview = false;       // preview only: hide (true) or show again
  std::uint64_t session = 0;  // ignored by start
  ViewKey profile;
  ViewKey view;
  // The page the request was made for; it must name the committed document's host.
  std::string url;
  PickerCaller caller;
};

// One picker session. The host holds the current one and a running page call another.
struct PickerSession {
  ViewKey view;
  ViewKey profile;
  std::uint64_t number = 0;
  // The view's committed document when the session started, its URL as read.
  std::uint64_t document = 0;
  std::string url;
  std::shared_ptr<ViewEventTarget> target;
  std::shared_ptr<ViewCell> cell;
  std::atomic<bool> busy{false};  // one page call of the session is in flight
  bool ended = false;             // a newer session replaced this one

  std::optional<std::string> token() const;
  void store_token(std::string token);

 private:
  mutable std::mutex token_mutex_;
  std::optional<std::string> token_;
};
using SharedPickerSession = std::shared_ptr<PickerSession>;

// The host's picker state: the current session and the last number handed out.
struct ElementPickerState {
  SharedPickerSession current;
  std::uint64_t last_session = 0;
};

// The page's pick as JSON ({"selector","label","count","positional"}): none for anything outside the bounds above,
// a "positional" that is not a boolean or a text that is not JSON.
std::optional<core::blocker::PickerSelection> read_picker_candidate(std::string_view text);

// The picker page calls running on the thread (process-wide).
unsigned picker_calls_in_flight();

// The session number as the page helper takes it: 16 lower-case hexadecimal digits, zero-padded.
std::string picker_session_text(std::uint64_t session);

// The helper's picker calls, each the text in front of its argument: the start names its session as a JSON string,
// the others take a compact JSON array. The content-style world knows them by these heads.
inline constexpr std::string_view kPickerStartHead = "globalThis.__nomvel_content_style_v1__?.beginEncoded(";
inline constexpr std::string_view kPickerReadHead =
    "((p)=>globalThis.__nomvel_content_style_v1__?.pickerEncoded(...p))(";
inline constexpr std::string_view kPickerPreviewOnHead =
    "((p)=>{const a=globalThis.__nomvel_content_style_v1__;return a?.preview(...p,true)?a.pickerEncoded(...p):null;})(";
inline constexpr std::string_view kPickerPreviewOffHead =
    "((p)=>{const a=globalThis.__nomvel_content_style_v1__;return "
    "a?.preview(...p,false)?a.pickerEncoded(...p):null;})(";
inline constexpr std::string_view kPickerStopHead =
    "((p)=>{const a=globalThis.__nomvel_content_style_v1__;return "
    "a?.stopPicker(p[0],p[1])?a.pickerEncoded(...p):null;})(";
inline constexpr std::string_view kPickerEndHead = "((p)=>globalThis.__nomvel_content_style_v1__?.stopPicker(...p))(";

// The page scripts. `token` and `url` are the session's; each argument list is a compact JSON array.
std::string picker_start_script(std::uint64_t session);
std::string picker_read_script(std::string_view token, std::string_view url, std::uint64_t session);
std::string picker_preview_script(std::string_view token, std::string_view url, std::uint64_t session,
                                  bool enabled);
std::string picker_stop_script(std::string_view token, std::string_view url, std::uint64_t session);
// Stops the page picker of a replaced session; run without waiting for its answer.
std::string picker_end_script(std::string_view token, std::string_view url);

// Runs the request against the host: checks the view and its committed document, starts or matches the session,
// claims the session and an in-flight slot, and runs the page call. Every refusal fails the caller once.
void run_picker_request(EngineHost& host, PickerRequest request);

}  // namespace nomvel::engine
