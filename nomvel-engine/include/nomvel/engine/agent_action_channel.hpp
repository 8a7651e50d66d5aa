#pragma once
// The admission side of an agent page's action channel: which semantic request may run on the page now, the page's
// semantic document (a fresh identity per document, which names its private world), and the channel's ends. One
// request at a time; every request is answered exactly once through its sink, either at once with a refusal code
// or later with its outcome; a rotation, a suspension, a failure or the retirement answers the request in flight.
// The DevTools calls themselves go over the agent's CdpChannel (cdp_channel.hpp). UI thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nomvel/engine/borrow_cell.hpp"

namespace nomvel::engine {

// Phases.
inline constexpr std::uint8_t kActionChannelFresh = 0;  // a new document, not ready yet
inline constexpr std::uint8_t kActionChannelReady = 1;
inline constexpr std::uint8_t kActionChannelSuspended = 2;
inline constexpr std::uint8_t kActionChannelFailed = 3;
inline constexpr std::uint8_t kActionChannelRetired = 4;

// Sink codes.
inline constexpr std::uint8_t kActionBusy = 5;
inline constexpr std::uint8_t kActionInactive = 6;
inline constexpr std::uint8_t kActionDocumentLimit = 7;
inline constexpr std::uint8_t kActionDocumentRotated = 10;
inline constexpr std::uint8_t kActionSuspended = 11;
inline constexpr std::uint8_t kActionRetired = 12;
inline constexpr std::uint8_t kActionFailed = 13;

// Requests one document admits; the survey does not count.
inline constexpr std::uint16_t kMaxDocumentActions = 4'096;

enum class SemanticVariant : std::uint8_t { Survey = 0, Invocation = 1, PixelProbe = 2, Recipe = 3 };

struct SemanticActionRequest {
  std::uint64_t action = 0;
  SemanticVariant variant = SemanticVariant::Invocation;
};
// Hears the request's one answer: a refusal or end code above, or the outcome code its reader gave.
using SemanticActionSink = std::move_only_function<void(std::uint8_t code)>;

struct SemanticActionInFlight {
  SemanticActionRequest request;
  std::uint64_t generation = 0;  // the document it was admitted in
  SemanticActionSink sink;
};

struct SemanticDocument {
  std::string identity;  // "nomvel-semantic-runtime-v1-…", the private world's name
  std::uint64_t generation = 0;
};

struct SemanticRuntimeState {
  bool active = false;
  std::uint8_t phase = kActionChannelFresh;
  std::optional<SemanticActionInFlight> in_flight;
  SemanticDocument document;
  std::uint16_t document_actions = 0;
  bool runtime_enabled = false;
  // The Runtime domain must be released before the next document's preparation.
  bool needs_release = false;
};

struct AgentCdpChannel {
  BorrowCell<SemanticRuntimeState> cell;
  // How a document identity is made; none when it cannot be (the counter ran out, no randomness).
  std::function<std::optional<std::string>()> make_identity;
};

// A channel for an agent page: active, in a fresh document with its first identity; none when no identity can be
// made.
std::optional<SemanticDocument> activate_agent_cdp_channel(AgentCdpChannel& channel);

// Admits one request, or answers it at once through its sink and returns that code: 13 the channel is in use, 12
// retired, 6 inactive or not ready, 11 suspended, 13 failed, 5 a request already running, 7 the document already had
// 4,096 counted requests (the survey is admitted regardless).
std::optional<std::uint8_t> begin_semantic_action(AgentCdpChannel& channel, SemanticActionRequest request,
                                                  SemanticActionSink sink);
// Delivers the running request's outcome (its reader's code); an answer of the document it was admitted in raises
// the document's count. `keeps_ready` false fails the channel (phase 3). False when nothing was in flight.
bool deliver_semantic_action(AgentCdpChannel& channel, std::uint8_t code, bool keeps_ready);

// The agent context's signal that the document is ready: phase 0 of an active channel becomes ready; any other
// phase but retired fails the channel.
void signal_agent_cdp_channel_ready(AgentCdpChannel& channel);
// The engine's own hold: phase 2, the request in flight answered 11.
void suspend_agent_cdp_channel(AgentCdpChannel& channel);
// Phase 3, the request in flight answered 13.
void fail_agent_cdp_channel(AgentCdpChannel& channel);
// A new semantic document after a navigation or a recovery: a new identity and generation, phase 0, the count
// reset, the request in flight answered 10. False (and the document unchanged) for a retired or inactive channel,
// or when no identity can be made.
bool rotate_semantic_document(AgentCdpChannel& channel);
// Phase 4, inactive; the request in flight answered 12.
void retire_agent_cdp_channel(AgentCdpChannel& channel);

}  // namespace nomvel::engine
