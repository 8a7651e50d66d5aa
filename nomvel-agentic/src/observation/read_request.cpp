/*
 * Turns a semantic read request into a compact JSON command and turns the runtime's answer back
 * into a typed reply. encode_observation_request returns a PendingObservation, which
 * read_runtime_reply needs again for the byte limit and for the identity and numbers the wire
 * reader is given. pair_reply_with_request then joins request and reply if they belong together.
 * Refusals travel as values: small codes while encoding, a ReplyRefusal while reading.
 */
#include "nomvel/agentic/observation/read_request.hpp"

#include <array>
#include <utility>

#include "nomvel/agentic/observation/semantic_wire_reader.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::uint8_t kCommandNumberUnsafe = 0;
constexpr std::uint8_t kCommandOtherContext = 1;
constexpr std::uint8_t kCommandOverCaps = 2;
constexpr std::uint8_t kCommandAnchorElsewhere = 3;
constexpr std::uint8_t kCommandAnchorStale = 4;
// Besides an oversized command, this covers a writer failure and a search text that is not valid
// UTF-8.
constexpr std::uint8_t kCommandTooLong = 5;
constexpr std::size_t kCommandInitialBytes = 128;

constexpr std::string_view kRuntimeFaultPrefix = "E1:";
// The position of a word is its fault code, so the order must stay in step with RuntimeFault: busy
// at index 2 yields code 2.
constexpr std::array<std::string_view, 8> kRuntimeFaultWords = {
    "invalid_request",    "document_loading",  "busy",         "anchor_missing",
    "identity_exhausted", "unsupported_scope", "output_limit", "internal",
};

bool command_number_is_safe(std::uint64_t value) { return value <= kMaxPageSafeInteger; }

}  // namespace

std::expected<PendingObservation, std::uint8_t> encode_observation_request(const SemanticReadRequest& request,
                                                                           const PageContextIdentity& caller,
                                                                           std::uint64_t invocation,
                                                                           std::uint64_t generation,
                                                                           const RuntimeReadBudget& budget) {
  if (!command_number_is_safe(invocation) || !command_number_is_safe(generation)) {
    return std::unexpected(kCommandNumberUnsafe);
  }
  if (caller.key != request.context) return std::unexpected(kCommandOtherContext);
  if (budget.nodes > request.caps.nodes || budget.text_bytes > request.caps.text_bytes) {
    return std::unexpected(kCommandOverCaps);
  }
  // Every scope except Initial needs an anchor, and that anchor must have been taken in the
  // caller's own page context.
  const bool anchored = request.scope != ScopeKind::Initial;
  if (anchored) {
    if (!request.anchor || request.anchor->target.identity != caller) return std::unexpected(kCommandAnchorElsewhere);
    // The new read must directly follow the anchor's generation: an anchor from 6 fits generation
    // 7, not 8. The maximum is ruled out first, since adding one to it would wrap to 0.
    if (request.anchor->target.generation == UINT64_MAX || generation != request.anchor->target.generation + 1) {
      return std::unexpected(kCommandAnchorStale);
    }
    if (!command_number_is_safe(request.anchor->target.runtime_key)) return std::unexpected(kCommandNumberUnsafe);
  }
  // The writer would turn a broken sequence into U+FFFD and search for another text than the one asked for.
  if (request.scope == ScopeKind::TextSearch && !core::utf8::is_valid(request.query)) {
    return std::unexpected(kCommandTooLong);
  }

  std::string command;
  command.reserve(kCommandInitialBytes);
  json::Writer writer(command);
  writer.begin_object();
  writer.key("v");
  writer.unsigned_integer(1);
  writer.key("i");
  writer.unsigned_integer(invocation);
  writer.key("g");
  writer.unsigned_integer(generation);
  writer.key("s");
  writer.begin_object();
  writer.key("k");
  writer.string(scope_kind_name(request.scope));
  if (anchored) {
    writer.key("a");
    writer.unsigned_integer(request.anchor->target.runtime_key);
  }
  if (request.scope == ScopeKind::SurroundingText) {
    writer.key("p");
    writer.unsigned_integer(request.bytes_before);
    writer.key("n");
    writer.unsigned_integer(request.bytes_after);
  } else if (request.scope == ScopeKind::TextSearch) {
    writer.key("q");
    writer.string(request.query);
  }
  writer.end_object();
  writer.key("b");
  writer.begin_object();
  writer.key("n");
  writer.unsigned_integer(budget.nodes);
  writer.key("t");
  writer.unsigned_integer(budget.text_bytes);
  writer.key("w");
  writer.unsigned_integer(budget.wire_bytes);
  writer.key("x");
  writer.unsigned_integer(budget.visits);
  writer.key("geo");
  writer.boolean(budget.geometry);
  // The lu key is left out when link queries are off, whereas geo is written with either value.
  if (budget.link_queries) {
    writer.key("lu");
    writer.boolean(true);
  }
  writer.end_object();
  writer.end_object();
  // The length is known for certain once everything, including escaped query text, has been
  // written.
  if (writer.failure() || command.size() > kMaxObservationCommandBytes) return std::unexpected(kCommandTooLong);

  return PendingObservation{.budget = budget,
                            .identity = caller,
                            .invocation = invocation,
                            .generation = generation,
                            .command = std::move(command),
                            .scope = request.scope};
}

RuntimeReply read_runtime_reply(const PendingObservation& pending, std::string_view reply) {
  // A reply exactly as long as the budget is still read; with 4096 wire bytes, 4097 is refused
  // before any parsing.
  if (reply.size() > pending.budget.wire_bytes) return std::unexpected(ReplyRefusal{ReplyRefusalKind::TooLong, 0});
  // A reply with the prefix but broken UTF-8 is not taken as a fault and goes to the wire reader
  // instead.
  if (reply.size() >= kRuntimeFaultPrefix.size() && reply.starts_with(kRuntimeFaultPrefix) &&
      core::utf8::is_valid(reply)) {
    const std::string_view word = reply.substr(kRuntimeFaultPrefix.size());
    // Words must match exactly; an unknown one keeps Unrecognised.
    auto code = static_cast<std::uint8_t>(RuntimeFault::Unrecognised);
    for (std::size_t i = 0; i < kRuntimeFaultWords.size(); ++i) {
      if (kRuntimeFaultWords[i] == word) code = static_cast<std::uint8_t>(i);
    }
    return std::unexpected(ReplyRefusal{ReplyRefusalKind::Fault, code});
  }
  auto frame = read_semantic_wire(SemanticWireRequest{.identity = pending.identity,
                                                      .invocation = pending.invocation,
                                                      .generation = pending.generation,
                                                      .link_queries = pending.budget.link_queries},
                                  reply);
  if (!frame) {
    return std::unexpected(ReplyRefusal{ReplyRefusalKind::WireRefused, static_cast<std::uint8_t>(frame.error())});
  }
  return std::move(*frame);
}

// A refused reply carries no identity or numbers to compare, so it is paired as it stands;
// ReplyMismatch arises just for a frame from another observation.
std::expected<PairedReply, ReplyMismatch> pair_reply_with_request(PendingReplyIdentity request, RuntimeReply reply) {
  if (reply && (reply->identity != request.identity || reply->invocation != request.invocation ||
                reply->generation != request.generation)) {
    return std::unexpected(ReplyMismatch{});
  }
  return PairedReply{.request = std::move(request), .reply = std::move(reply)};
}

}  // namespace nomvel::agentic::observation
