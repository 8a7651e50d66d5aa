#pragma once
// Custom-protocol requests of the web views on one UI thread: admitted under a gate per (web view, protocol) that
// lets at most 32 be with their handlers, waiting otherwise in one queue of at most 512 in arrival order, and watched
// once admitted by a 30-second timer. Every request is answered exactly once: by its handler, or 504 when the timer
// fires first, 503 when it is dropped while waiting, 500 when it is dropped after admission, 400 when the answer
// cannot be converted.
//
// The queue, the pending table and the draining flag are the UI thread's own and are never locked; a reentrant use
// is refused at once, never waited for. Only the gates are shared records with a lock of their own, taken without
// waiting on admission (a busy gate refuses for this pass) and with waiting on release and close.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/borrow_cell.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::webview_host {

namespace wv = platform::webview2;
namespace w32 = platform::win32;

inline constexpr std::uint64_t kProtocolPermitLimit = 32;
inline constexpr std::size_t kAdmissionQueueLimit = 512;
inline constexpr w32::UINT kResponseWatchdogMs = 30'000;

// The watchdog's time for the requests armed from now on, process-wide: kResponseWatchdogMs unless set. A case that
// drives a real browser, whose loop runs on the monotonic clock alone, shortens it rather than sit out the half
// minute; the gate behaves the same at any time (at least 1 ms: 0 is taken as 1).
w32::UINT response_watchdog_ms();
void set_response_watchdog_ms(w32::UINT ms);

// ---------------------------------------------------------------------------------------------------------------
// Gates and permits.

struct ProtocolGateState {
  bool closed = false;  // never cleared
  std::set<std::uint64_t> outstanding;
  std::uint64_t next_id = 1;
  std::uint64_t limit = kProtocolPermitLimit;
};

// One per web view and protocol; shared by the web view's gate list, every waiting request and every permit.
struct ProtocolGate {
  base::PoisonableLock<ProtocolGateState> lock;
};
using SharedProtocolGate = std::shared_ptr<ProtocolGate>;

// One admitted request's slot of its gate; given back when the permit is destroyed.
class ProtocolPermit {
 public:
  ProtocolPermit(ProtocolPermit&& other) noexcept;
  ProtocolPermit& operator=(ProtocolPermit&& other) noexcept;
  ProtocolPermit(const ProtocolPermit&) = delete;
  ProtocolPermit& operator=(const ProtocolPermit&) = delete;
  ~ProtocolPermit();

  const SharedProtocolGate& gate() const { return gate_; }
  std::uint64_t id() const { return id_; }

 private:
  friend std::optional<ProtocolPermit> try_admit_protocol_request(const SharedProtocolGate& gate);
  ProtocolPermit(SharedProtocolGate gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
  void release();

  SharedProtocolGate gate_;
  std::uint64_t id_ = 0;
};

// A permit, or nothing when the gate is busy, closed, full or found inconsistent (which closes it for good).
std::optional<ProtocolPermit> try_admit_protocol_request(const SharedProtocolGate& gate);
// Gives the permit's id back; an id that was not outstanding closes the gate for good.
void release_protocol_permit(ProtocolPermit permit);
void close_protocol_gate(ProtocolGate& gate);

// The gates of one web view in protocol order: the position is the request's protocol index.
using ProtocolGateList = base::BorrowCell<std::vector<SharedProtocolGate>>;
// A new gate appended to the list; a list in use gets nothing and the gate comes back already closed.
SharedProtocolGate new_protocol_gate(ProtocolGateList& list);
// Closes every gate of the list; a list in use is left alone.
void close_webview_gates(ProtocolGateList& list);

// ---------------------------------------------------------------------------------------------------------------
// Requests and answers.

struct ProtocolHeader {
  std::string name;
  std::string value;
};

// A handler's answer.
struct ProtocolResponse {
  std::uint16_t status = 200;
  std::vector<ProtocolHeader> headers;
  std::string body;
};

class QueuedProtocolRequest;
// Runs an admitted request (the intake's reading of it): the record, still holding its deferral, and its permit.
using ProtocolAdmissionHandler = std::function<void(QueuedProtocolRequest request, ProtocolPermit permit)>;

// A request waiting for admission. Destroyed while it still holds its deferral, it answers 503.
class QueuedProtocolRequest {
 public:
  QueuedProtocolRequest(SharedProtocolGate gate, w32::HWND window, std::size_t protocol_index, std::string url,
                        std::shared_ptr<wv::WebResourceRequestedEventArgs> args,
                        std::shared_ptr<wv::Environment> environment,
                        std::shared_ptr<const ProtocolAdmissionHandler> handler,
                        std::shared_ptr<wv::Deferral> deferral);
  QueuedProtocolRequest(QueuedProtocolRequest&& other) noexcept;
  QueuedProtocolRequest& operator=(QueuedProtocolRequest&& other) noexcept;
  QueuedProtocolRequest(const QueuedProtocolRequest&) = delete;
  QueuedProtocolRequest& operator=(const QueuedProtocolRequest&) = delete;
  ~QueuedProtocolRequest();

  SharedProtocolGate gate;
  w32::HWND window = w32::kNoWindow;
  std::size_t protocol_index = 0;
  std::string url;
  std::shared_ptr<wv::WebResourceRequestedEventArgs> args;
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<const ProtocolAdmissionHandler> handler;
  std::shared_ptr<wv::Deferral> deferral;  // empty once completed or handed on

 private:
  void answer_unserved();
};

// An admitted request whose answer is outstanding. Destroyed unanswered, it answers 500; its permit goes back then.
class PendingProtocolResponse {
 public:
  PendingProtocolResponse(std::shared_ptr<wv::WebResourceRequestedEventArgs> args,
                          std::shared_ptr<wv::Environment> environment, std::shared_ptr<wv::Deferral> deferral,
                          w32::HWND window, std::optional<ProtocolPermit> permit);
  PendingProtocolResponse(PendingProtocolResponse&& other) noexcept;
  PendingProtocolResponse& operator=(PendingProtocolResponse&& other) noexcept;
  PendingProtocolResponse(const PendingProtocolResponse&) = delete;
  PendingProtocolResponse& operator=(const PendingProtocolResponse&) = delete;
  ~PendingProtocolResponse();

  std::shared_ptr<wv::WebResourceRequestedEventArgs> args;
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::Deferral> deferral;
  w32::HWND window = w32::kNoWindow;
  std::optional<ProtocolPermit> permit;
  bool answered = false;

 private:
  void answer_unserved();
};

// The standard reason phrase of a status code, or empty when it has none.
std::string_view standard_reason_phrase(std::uint16_t status);
// Whether a header name is a token (visible ASCII without separators): a name holding CR, LF, ":" or a space would
// add or break header lines, so such a header is left out like a header with a bad value.
bool is_header_token(std::string_view name);
// The response as WebView2 takes it: the status with its standard phrase ("OK" without one), one "Name: value" line
// per header whose name is a token and whose value holds only 0x20-0x7E or tab, and the body (no stream when empty).
wv::Result<wv::WebResourceResponse> convert_protocol_response(wv::Environment& environment,
                                                             const ProtocolResponse& response);
// Puts the converted response (400 "Bad Request" when it cannot be converted; 500 for a body too large for a memory
// stream) on the arguments, marks the record answered and completes its deferral.
void complete_pending_response(PendingProtocolResponse& record, const ProtocolResponse& response);

// ---------------------------------------------------------------------------------------------------------------
// The queue, the watchdog and the answers.

// Whether a request of that key waits in the queue (also when the queue is in use and cannot tell).
bool is_protocol_request_queued(w32::HWND window, std::size_t protocol_index);
// Appends the request; hands it back when the queue is full, in use or gone (its destruction answers it 503).
std::optional<QueuedProtocolRequest> enqueue_protocol_request(QueuedProtocolRequest request);
// Admits and runs waiting requests, one per pass, scanning from the head after each admission; requests of one key
// never overtake each other. A drain started inside a drain returns at once.
void drain_protocol_admissions();

enum class WatchdogArmFailure : std::uint8_t { TableInUse, TimerRefused };
// Registers the record under a fresh timer id and arms its 30-second timer on the record's window. On failure the
// record has been destroyed (answered 500, permit given back) and the handler must not be invoked.
std::expected<std::uint64_t, WatchdogArmFailure> arm_response_watchdog(PendingProtocolResponse record);
// The watchdog's timer procedure.
void response_watchdog_fired(w32::HWND window, w32::UINT message, w32::UINT_PTR timer_id, w32::DWORD time);
// A handler's answer, on the UI thread: answered and drained, or (already answered) drained and discarded.
void respond_to_protocol_request(std::uint64_t timer_id, ProtocolResponse response);
// For a handler that refuses a request that came through the queue: answers it and completes its deferral.
void answer_queued_request(QueuedProtocolRequest request, const ProtocolResponse& response);
// Forgets a window's protocol work: its queued requests answer 503, its admitted ones 500 with their timers killed.
void purge_window_protocol_requests(w32::HWND window);

// What a handler answers through. On the UI thread it answers at once; from another thread it posts the answer to
// the request's container window, and a refused post leaves the request to its watchdog.
struct ProtocolResponder {
  w32::WindowSystem* windows = nullptr;
  w32::HWND window = w32::kNoWindow;
  std::uint64_t timer_id = 0;
  void respond(ProtocolResponse response) const;
};

}  // namespace nomvel::webview_host
