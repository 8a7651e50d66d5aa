#pragma once
// What the native side asks of the page runtime for one observation, and what it keeps while the answer is on its
// way: the read it wants (its scope, its anchor, its caps and the chain of reads it belongs to), the budget the
// runtime must stay within, and the pending record a reply is later checked against.
//
// Every number that crosses to the page is a safe integer of the page's number type (at most 2^53 - 1); the
// encoder refuses larger ones rather than letting the page round them into another node or another read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::uint64_t kMaxPageSafeInteger = (std::uint64_t{1} << 53) - 1;

// The node a scoped read starts from, as an earlier observation showed it: its target (identity, the frame
// generation that showed it, its runtime key, ref and operations) and the observation it was taken from.
struct AnchorRef {
  NodeTarget target;
  std::uint64_t observation_invocation = 0;
  std::uint64_t observation_generation = 0;
  friend bool operator==(const AnchorRef&, const AnchorRef&) = default;
};

// The invocation and generation of one observation command.
struct ObservationNumbers {
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const ObservationNumbers&, const ObservationNumbers&) = default;
};

// What an observation may hold at most.
struct ReadCaps {
  std::uint32_t text_bytes = 0;
  std::uint16_t nodes = 0;
  std::uint8_t flags = 0;
  friend bool operator==(const ReadCaps&, const ReadCaps&) = default;
};

// A follow-up chain holds the first read and at most eight reads derived from it.
inline constexpr std::size_t kReadChainSlots = 9;
inline constexpr std::uint8_t kMaxFollowUpDepth = 8;

// One wanted read, and the header the observation that answers it keeps.
struct SemanticReadRequest {
  ScopeKind scope = ScopeKind::Initial;
  std::uint16_t bytes_before = 0;  // surrounding_text only
  std::uint16_t bytes_after = 0;   // surrounding_text only
  std::string query{};             // text_search only
  std::optional<AnchorRef> anchor{};  // every scope but initial
  PageContextKey context{};
  ObservationNumbers follows{};  // invocation 0: a first read
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::array<std::uint64_t, kReadChainSlots> chain{};  // slot k: the k-th follow-up's invocation; 0 when empty
  ReadCaps caps{};
  std::uint8_t depth = 0;  // 0 for a first read, at most 8
  friend bool operator==(const SemanticReadRequest&, const SemanticReadRequest&) = default;
};

// The budget one observation command gives the runtime.
struct RuntimeReadBudget {
  std::uint16_t nodes = 0;       // "n": 1..512
  std::uint32_t text_bytes = 0;  // "t": 1..131,072
  std::uint32_t wire_bytes = 0;  // "w": 1,024..262,144, the whole reply
  std::uint32_t visits = 0;      // "x": nodes .. 32,768 page nodes walked
  bool geometry = false;         // "geo": carry each node's rectangle
  bool link_queries = false;     // "lu": keep link destinations that hold a query or a fragment
  friend bool operator==(const RuntimeReadBudget&, const RuntimeReadBudget&) = default;
};

// An encoded command waiting for its reply.
struct PendingObservation {
  RuntimeReadBudget budget{};
  PageContextIdentity identity;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::string command{};  // one line of compact JSON, at most 2,048 bytes
  ScopeKind scope = ScopeKind::Initial;
  friend bool operator==(const PendingObservation&, const PendingObservation&) = default;
};
inline constexpr std::size_t kMaxObservationCommandBytes = 2048;

// The fault words a runtime answers with instead of a wire ("E1:busy"); any other word is `Unrecognised`.
enum class RuntimeFault : std::uint8_t {
  InvalidRequest,
  DocumentLoading,
  Busy,
  AnchorMissing,
  IdentityExhausted,
  UnsupportedScope,
  OutputLimit,
  Internal,
  Unrecognised,
};

// Why a reply gave no frame: longer than the budget's "w" (nothing parsed), a fault word of the runtime (its
// `RuntimeFault` as the code), or a wire the reader refused (the reader's code).
enum class ReplyRefusalKind : std::uint8_t { TooLong, Fault, WireRefused };
struct ReplyRefusal {
  ReplyRefusalKind kind = ReplyRefusalKind::TooLong;
  std::uint8_t code = 0;
  friend bool operator==(const ReplyRefusal&, const ReplyRefusal&) = default;
};

// The command for one read, checked before anything is sent: refusal 0 for a number above 2^53 - 1, 1 when the
// caller's page context is not the request's, 2 when the budget asks for more than the request's caps, 3 for an
// anchor observed under another identity (or none where the scope needs one), 4 for an anchor that does not come
// from the observation right before, 5 when the command cannot be written in 2,048 bytes.
std::expected<PendingObservation, std::uint8_t> encode_observation_request(const SemanticReadRequest& request,
                                                                           const PageContextIdentity& caller,
                                                                           std::uint64_t invocation,
                                                                           std::uint64_t generation,
                                                                           const RuntimeReadBudget& budget);

// The fault of a reply that begins with "E1:", or the frame the wire reader makes of any other reply.
using RuntimeReply = std::expected<SemanticFrame, ReplyRefusal>;
RuntimeReply read_runtime_reply(const PendingObservation& pending, std::string_view reply);

// What a reply must answer to be paired with its request.
struct PendingReplyIdentity {
  PageContextIdentity identity;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const PendingReplyIdentity&, const PendingReplyIdentity&) = default;
};
struct PairedReply {
  PendingReplyIdentity request;
  RuntimeReply reply;
};
// A frame of another identity, invocation or generation than the request's; the caller drops both.
struct ReplyMismatch {};
// A refused reply passes unchanged; a frame only when it answers exactly this request.
std::expected<PairedReply, ReplyMismatch> pair_reply_with_request(PendingReplyIdentity request, RuntimeReply reply);

}  // namespace nomvel::agentic::observation
