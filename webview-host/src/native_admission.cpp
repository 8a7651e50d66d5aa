// Gates, permits and the admission queue of custom-protocol requests.

#include "nomvel/webview_host/native_admission.hpp"

#include <algorithm>
#include <limits>

#include "host_cells.hpp"

namespace nomvel::webview_host {

namespace {

// Closes the gate for good after a fault of its own bookkeeping.
void close_state(ProtocolGateState& state) {
  state.closed = true;
  state.outstanding.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Gates and permits.

std::optional<ProtocolPermit> try_admit_protocol_request(const SharedProtocolGate& gate) {
  if (!gate) return std::nullopt;
  const auto admitted = gate->lock.try_recover([](ProtocolGateState& state, bool poisoned) -> std::optional<std::uint64_t> {
    if (poisoned) {
      close_state(state);
      return std::nullopt;
    }
    if (state.closed || state.outstanding.size() >= state.limit) return std::nullopt;
    const std::uint64_t id = state.next_id;
    if (id == std::numeric_limits<std::uint64_t>::max()) {
      close_state(state);
      return std::nullopt;
    }
    state.next_id = id + 1;
    if (id == 0 || !state.outstanding.insert(id).second) {
      close_state(state);
      return std::nullopt;
    }
    return id;
  });
  // Busy: refused for this pass, the request stays where it is.
  if (!admitted || !*admitted) return std::nullopt;
  return ProtocolPermit(gate, **admitted);
}

ProtocolPermit::ProtocolPermit(ProtocolPermit&& other) noexcept
    : gate_(std::move(other.gate_)), id_(std::exchange(other.id_, 0)) {}

ProtocolPermit& ProtocolPermit::operator=(ProtocolPermit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ProtocolPermit::~ProtocolPermit() { release(); }

void ProtocolPermit::release() {
  if (!gate_) return;
  const std::uint64_t id = std::exchange(id_, 0);
  gate_->lock.recover([id](ProtocolGateState& state, bool poisoned) {
    if (poisoned) {
      close_state(state);
      return;
    }
    if (state.outstanding.erase(id) == 0 && !state.closed) close_state(state);
  });
  gate_.reset();
}

void release_protocol_permit(ProtocolPermit permit) { (void)permit; }

void close_protocol_gate(ProtocolGate& gate) {
  gate.lock.recover([](ProtocolGateState& state, bool) { close_state(state); });
}

SharedProtocolGate new_protocol_gate(ProtocolGateList& list) {
  auto gate = std::make_shared<ProtocolGate>();
  auto gates = list.try_borrow_mut();
  if (!gates) {
    close_protocol_gate(*gate);
    return gate;
  }
  gates->push_back(gate);
  return gate;
}

void close_webview_gates(ProtocolGateList& list) {
  auto gates = list.try_borrow();
  if (!gates) return;
  for (const auto& gate : *gates) close_protocol_gate(*gate);
}

// ---------------------------------------------------------------------------------------------------------------
// Queued requests.

QueuedProtocolRequest::QueuedProtocolRequest(SharedProtocolGate gate_in, w32::HWND window_in,
                                             std::size_t protocol_index_in, std::string url_in,
                                             std::shared_ptr<wv::WebResourceRequestedEventArgs> args_in,
                                             std::shared_ptr<wv::Environment> environment_in,
                                             std::shared_ptr<const ProtocolAdmissionHandler> handler_in,
                                             std::shared_ptr<wv::Deferral> deferral_in)
    : gate(std::move(gate_in)),
      window(window_in),
      protocol_index(protocol_index_in),
      url(std::move(url_in)),
      args(std::move(args_in)),
      environment(std::move(environment_in)),
      handler(std::move(handler_in)),
      deferral(std::move(deferral_in)) {}

QueuedProtocolRequest::QueuedProtocolRequest(QueuedProtocolRequest&& other) noexcept
    : gate(std::move(other.gate)),
      window(other.window),
      protocol_index(other.protocol_index),
      url(std::move(other.url)),
      args(std::move(other.args)),
      environment(std::move(other.environment)),
      handler(std::move(other.handler)),
      deferral(std::move(other.deferral)) {}

QueuedProtocolRequest& QueuedProtocolRequest::operator=(QueuedProtocolRequest&& other) noexcept {
  if (this != &other) {
    answer_unserved();
    gate = std::move(other.gate);
    window = other.window;
    protocol_index = other.protocol_index;
    url = std::move(other.url);
    args = std::move(other.args);
    environment = std::move(other.environment);
    handler = std::move(other.handler);
    deferral = std::move(other.deferral);
  }
  return *this;
}

QueuedProtocolRequest::~QueuedProtocolRequest() { answer_unserved(); }

// ---------------------------------------------------------------------------------------------------------------
// The queue.

bool is_protocol_request_queued(w32::HWND window, std::size_t protocol_index) {
  if (host_cells::torn_down) return true;
  auto queue = host_cells::admission_queue().try_borrow();
  if (!queue) return true;
  return std::any_of(queue->begin(), queue->end(), [&](const QueuedProtocolRequest& request) {
    return request.window == window && request.protocol_index == protocol_index;
  });
}

std::optional<QueuedProtocolRequest> enqueue_protocol_request(QueuedProtocolRequest request) {
  if (host_cells::torn_down) return request;
  auto queue = host_cells::admission_queue().try_borrow_mut();
  if (!queue || queue->size() >= kAdmissionQueueLimit) return request;
  queue->push_back(std::move(request));
  return std::nullopt;
}

namespace {

struct AdmittedRequest {
  QueuedProtocolRequest request;
  ProtocolPermit permit;
};

// One pass from the head: the first request whose gate admits it, never one behind a refused request of its key.
std::optional<AdmittedRequest> admit_one_queued() {
  auto queue = host_cells::admission_queue().try_borrow_mut();
  if (!queue || queue->empty()) return std::nullopt;
  std::vector<std::pair<w32::HWND, std::size_t>> refused;
  for (auto it = queue->begin(); it != queue->end(); ++it) {
    const std::pair key{it->window, it->protocol_index};
    if (std::find(refused.begin(), refused.end(), key) != refused.end()) continue;
    auto permit = try_admit_protocol_request(it->gate);
    if (!permit) {
      refused.push_back(key);
      continue;
    }
    AdmittedRequest admitted{std::move(*it), std::move(*permit)};
    queue->erase(it);
    // The permit holds the gate from here on.
    admitted.request.gate.reset();
    return admitted;
  }
  return std::nullopt;
}

}  // namespace

void drain_protocol_admissions() {
  if (host_cells::torn_down || host_cells::draining) return;
  host_cells::draining = true;
  while (!host_cells::torn_down) {
    auto admitted = admit_one_queued();
    if (!admitted) break;
    const auto handler = admitted->request.handler;
    if (handler && *handler) {
      (*handler)(std::move(admitted->request), std::move(admitted->permit));
    }
  }
  host_cells::draining = false;
}

}  // namespace nomvel::webview_host
