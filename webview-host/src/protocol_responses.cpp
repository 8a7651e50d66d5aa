// Answers of custom-protocol requests: conversion into a WebView2 response, the pending table with its watchdog,
// and the answers a request gets when it is dropped.

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <thread>

#include "host_cells.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/native_admission.hpp"
#include "nomvel/webview_host/posted_closures.hpp"

namespace nomvel::webview_host {

namespace {

// Entries must stay in rising order of status, because `standard_reason_phrase` searches them by
// halving: one out of place can make codes that are present look absent. A new code goes between
// its neighbours, as 425 stands between 424 and 426.
struct ReasonPhrase {
  std::uint16_t status;
  std::string_view phrase;
};

// The standard phrases (RFC 9110 and the registry's other common codes), by status.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The statuses given here without a handler's say: 400 replaces a response that could not be
// created, 500 answers an oversized body or a dropped record, 503 a request that never left the
// queue, 504 one whose watchdog ran out.
constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kInternalError = 500;
constexpr std::uint16_t kUnavailable = 503;
constexpr std::uint16_t kTimedOut = 504;

// Tab and the bytes 0x20 to 0x7E pass. A line break must not, because the header text separates
// headers by newlines and the rest of the value would be read as a further header. An empty value
// passes.
bool header_value_allowed(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// A memory stream over the body takes a 32-bit size: a larger body cannot be sent, and is never cut.
bool body_fits_stream(const ProtocolResponse& response) {
  // The limit itself still fits: 4294967295 bytes pass, one more does not.
  return response.body.size() <= std::numeric_limits<std::uint32_t>::max();
}

// The answer of a request: the converted response put on the arguments (`fallback` when it cannot be converted),
// then the deferral completed, also when nothing could be put.
void answer_request(wv::WebResourceRequestedEventArgs* args, wv::Environment* environment, wv::Deferral* deferral,
                    const ProtocolResponse& response, bool bad_request_fallback) {
  if (args != nullptr && environment != nullptr) {
    // An oversized body replaces the whole answer by an empty 500. The handler's status and
    // headers go too, as they would describe a body that is not sent.
    const ProtocolResponse lost{kInternalError, {}, {}};
    auto converted = convert_protocol_response(*environment, body_fits_stream(response) ? response : lost);
    // This second attempt uses nothing from the handler's response, neither headers nor body, so
    // whatever made the first conversion fail is not repeated. Without the fallback the request
    // ends with no response of its own.
    if (!converted && bad_request_fallback) {
      converted = environment->CreateWebResourceResponse(std::nullopt, kBadRequest,
                                                         std::string(standard_reason_phrase(kBadRequest)), "");
    }
    if (converted) (void)args->put_Response(std::move(*converted));
  }
  // This has to come after `put_Response`: completing the deferral tells WebView2 that the
  // arguments are final.
  if (deferral != nullptr) (void)deferral->Complete();
}

// A fresh watchdog timer id: never 0, never one this thread's table holds.
std::uint64_t fresh_timer_id(const std::map<std::uint64_t, PendingProtocolResponse>& table) {
  for (;;) {
    // The atomic increment gives threads different numbers until the counter wraps, so the table
    // check below matters only after that. Relaxed order is enough because no other data is
    // published through the id.
    const std::uint64_t id = host_cells::timer_id_counter().fetch_add(1, std::memory_order_relaxed);
    if (id != 0 && !table.contains(id)) return id;
  }
}

// Takes the record of `id` out of the table (of one window when given); nothing when absent or the table is in use.
std::optional<PendingProtocolResponse> take_pending(std::uint64_t id, std::optional<w32::HWND> window,
                                                    bool* table_in_use = nullptr) {
  if (host_cells::torn_down) return std::nullopt;
  auto table = host_cells::pending_table().try_borrow_mut();
  if (!table) {
    // A caller that passes no flag sees the same empty result as for an unknown id. The watchdog
    // passes one because it must then keep its timer.
    if (table_in_use != nullptr) *table_in_use = true;
    return std::nullopt;
  }
  const auto found = table->find(id);
  // The timer callback knows its window and must match it as well; an answer from a handler comes
  // with the id alone.
  if (found == table->end() || (window && found->second.window != *window)) return std::nullopt;
  // Moving marks the record left in the table as answered, so the erase completes nothing. The
  // caller gives the real answer after the borrow has ended with this function.
  PendingProtocolResponse record = std::move(found->second);
  table->erase(found);
  return record;
}

}  // namespace

std::string_view standard_reason_phrase(std::uint16_t status) {
  // The search stops at the first entry not below the status, so equality still has to be checked:
  // 418 finds its own entry, while 419 lands on 421 and yields an empty phrase.
  const auto found = std::lower_bound(std::begin(kReasonPhrases), std::end(kReasonPhrases), status,
                                      [](const ReasonPhrase& entry, std::uint16_t s) { return entry.status < s; });
  return found != std::end(kReasonPhrases) && found->status == status ? found->phrase : std::string_view();
}

bool is_header_token(std::string_view name) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  // The explicit check for empty is needed because `all_of` is true for no characters. `X-Id`
  // passes; `X Id` and `X:Id` do not, as space and colon would break the header line apart.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

wv::Result<wv::WebResourceResponse> convert_protocol_response(wv::Environment& environment,
                                                             const ProtocolResponse& response) {
  std::string headers;
  for (const auto& header : response.headers) {
    // A header that fails is left out by itself; the rest of the response is still sent. Repeated
    // names are kept as separate lines.
    if (!is_header_token(header.name) || !header_value_allowed(header.value)) continue;
    headers.append(header.name).append(": ").append(header.value).push_back('\n');
  }
  std::string_view phrase = standard_reason_phrase(response.status);
  // A status outside the table keeps its number and only borrows this phrase: 299 goes out as 299
  // with "OK".
  if (phrase.empty()) phrase = "OK";
  std::optional<std::string> content;
  if (!response.body.empty()) content = response.body;
  return environment.CreateWebResourceResponse(std::move(content), response.status, std::string(phrase),
                                               std::move(headers));
}

// ---------------------------------------------------------------------------------------------------------------
// Records and their answers on destruction.

void QueuedProtocolRequest::answer_unserved() {
  if (!deferral) return;
  // Taking the deferral out first makes a second call return at the check above, so the request
  // cannot be completed twice.
  const auto held = std::move(deferral);
  answer_request(args.get(), environment.get(), held.get(), ProtocolResponse{kUnavailable, {}, {}}, false);
}

PendingProtocolResponse::PendingProtocolResponse(std::shared_ptr<wv::WebResourceRequestedEventArgs> args_in,
                                                 std::shared_ptr<wv::Environment> environment_in,
                                                 std::shared_ptr<wv::Deferral> deferral_in, w32::HWND window_in,
                                                 std::optional<ProtocolPermit> permit_in)
    : args(std::move(args_in)),
      environment(std::move(environment_in)),
      deferral(std::move(deferral_in)),
      window(window_in),
      permit(std::move(permit_in)) {}

// The source is marked as answered while its old state moves here, so one object at a time owes
// the answer and the emptied source completes nothing when destroyed.
PendingProtocolResponse::PendingProtocolResponse(PendingProtocolResponse&& other) noexcept
    : args(std::move(other.args)),
      environment(std::move(other.environment)),
      deferral(std::move(other.deferral)),
      window(other.window),
      permit(std::move(other.permit)),
      answered(std::exchange(other.answered, true)) {
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  other.permit.reset();
}

PendingProtocolResponse& PendingProtocolResponse::operator=(PendingProtocolResponse&& other) noexcept {
  if (this != &other) {
    // The record being overwritten may still owe an answer, which needs its old members; it is
    // settled before they are replaced.
    answer_unserved();
    args = std::move(other.args);
    environment = std::move(other.environment);
    deferral = std::move(other.deferral);
    window = other.window;
    permit = std::move(other.permit);
    other.permit.reset();
    answered = std::exchange(other.answered, true);
  }
  return *this;
}

// Letting a record go is itself an answer. The failure paths of `arm_response_watchdog` and the
// purge of a window rely on this and simply drop theirs.
PendingProtocolResponse::~PendingProtocolResponse() { answer_unserved(); }

void PendingProtocolResponse::answer_unserved() {
  if (!answered && deferral) complete_pending_response(*this, ProtocolResponse{kInternalError, {}, {}});
  // Set even where there was no deferral to complete. The permit is released last, after the
  // request has ended.
  answered = true;
  args.reset();
  environment.reset();
  deferral.reset();
  permit.reset();
}

void complete_pending_response(PendingProtocolResponse& record, const ProtocolResponse& response) {
  if (record.answered) return;
  // Set before the answer goes out, so a call that leads back here finds the record settled. The
  // permit stays held until the caller resets the record.
  record.answered = true;
  answer_request(record.args.get(), record.environment.get(), record.deferral.get(), response, true);
}

void answer_queued_request(QueuedProtocolRequest request, const ProtocolResponse& response) {
  if (!request.deferral) return;
  // With the deferral taken out, the destruction of `request` does not add its own 503 to this
  // answer.
  const auto held = std::move(request.deferral);
  answer_request(request.args.get(), request.environment.get(), held.get(), response, true);
}

// ---------------------------------------------------------------------------------------------------------------
// The watchdog.

namespace {
// The time is read when a timer is armed, so a change applies to later requests and leaves running
// timers as they are.
std::atomic<w32::UINT> watchdog_ms{kResponseWatchdogMs};
}  // namespace

w32::UINT response_watchdog_ms() { return watchdog_ms.load(std::memory_order_relaxed); }

void set_response_watchdog_ms(w32::UINT ms) {
  watchdog_ms.store(std::max<w32::UINT>(ms, 1), std::memory_order_relaxed);
}

std::expected<std::uint64_t, WatchdogArmFailure> arm_response_watchdog(PendingProtocolResponse record) {
  if (host_cells::torn_down) return std::unexpected(WatchdogArmFailure::TableInUse);
  // Read before the move below, which hands the record to the table.
  const w32::HWND window = record.window;
  std::uint64_t id = 0;
  {
    auto table = host_cells::pending_table().try_borrow_mut();
    // The record answers 500 as it goes, outside the table.
    if (!table) return std::unexpected(WatchdogArmFailure::TableInUse);
    id = fresh_timer_id(*table);
    table->emplace(id, std::move(record));
  }
  // The record is stored and the borrow ended before the timer exists, so the callback can find
  // it. The id names both the timer and the record, and `respond_to_protocol_request` takes it
  // back.
  if (host_win32::SetTimer(window, id, response_watchdog_ms(), response_watchdog_fired) != 0) return id;
  // Not armed: out of the table again and answered 500 (the handler never sees it).
  (void)take_pending(id, std::nullopt);
  return std::unexpected(WatchdogArmFailure::TimerRefused);
}

void response_watchdog_fired(w32::HWND window, w32::UINT, w32::UINT_PTR timer_id, w32::DWORD) {
  bool table_in_use = false;
  auto record = take_pending(timer_id, window, &table_in_use);
  // In use: the timer stays armed and comes back after the watchdog's time again.
  if (table_in_use) return;
  (void)host_win32::KillTimer(window, timer_id);
  // A timer message can arrive after the request was answered; then stopping the timer is all
  // there is to do.
  if (!record) return;
  complete_pending_response(*record, ProtocolResponse{kTimedOut, {}, {}});
  // Destroying the record gives its permit back, so it must come before the drain, which can then
  // use the freed room.
  record.reset();
  drain_protocol_admissions();
}

void respond_to_protocol_request(std::uint64_t timer_id, ProtocolResponse response) {
  // Removing the record decides between handler and watchdog: whichever takes it out answers, and
  // the other finds nothing.
  auto record = take_pending(timer_id, std::nullopt);
  if (!record) {
    // Answered already (by the watchdog or a purge), or the table in use: the late answer is discarded.
    drain_protocol_admissions();
    return;
  }
  (void)host_win32::KillTimer(record->window, timer_id);
  complete_pending_response(*record, response);
  record.reset();
  drain_protocol_admissions();
}

void purge_window_protocol_requests(w32::HWND window) {
  if (host_cells::torn_down) return;
  std::vector<QueuedProtocolRequest> queued;
  if (auto queue = host_cells::admission_queue().try_borrow_mut()) {
    for (auto it = queue->begin(); it != queue->end();) {
      if (it->window == window) {
        queued.push_back(std::move(*it));
        it = queue->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each answers 503 as it goes, with the queue released.
  queued.clear();
  // Admitted requests come after the queued ones, so permits returned at the end do not meet this
  // window's own requests still waiting for room.
  std::vector<std::pair<std::uint64_t, PendingProtocolResponse>> admitted;
  if (auto table = host_cells::pending_table().try_borrow_mut()) {
    for (auto it = table->begin(); it != table->end();) {
      if (it->second.window == window) {
        admitted.emplace_back(it->first, std::move(it->second));
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, record] : admitted) (void)host_win32::KillTimer(window, id);
  // Each answers 500 unless already answered, and gives its permit back.
  admitted.clear();
}

void ProtocolResponder::respond(ProtocolResponse response) const {
  // Without its window system the answer cannot reach the UI thread: the watchdog answers the request.
  if (windows == nullptr) return;
  // The pending table belongs to the loop's thread, so from elsewhere the response travels there
  // in a closure. If it cannot be posted, the record stays in the table and the watchdog answers
  // 504.
  if (!windows->loop().is_loop_thread()) {
    (void)post_closure_to_window(*windows, window, [id = timer_id, response = std::move(response)]() mutable {
      respond_to_protocol_request(id, std::move(response));
    });
    return;
  }
  respond_to_protocol_request(timer_id, std::move(response));
}

}  // namespace nomvel::webview_host
