#pragma once
// The lead's `create` and `revise` calls, for the lead itself, for the finish call that publishes the reply, and for
// a part placing its one object. Each reads the canvas fresh, refuses what the canvas rules forbid with a sentence
// that says what to change, turns a repeated create into a revision of the object already there, and publishes
// through the one placement step. A refusal is booked under the attempt's key, so that the next attempt at the same
// object is parsed leniently; a publication clears it.
//
// Creates and revisions of one turn run side by side and each reads the Work for itself: the store's revision check
// settles their races. The lead state's lock is taken only for short bookings, never across the store's calls.
//
// The timer type is a parameter so that tests can run the placement's conflict waits on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_lead/seams/lead_canvas.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::uint8_t kRunStatusPlaced = 9;
inline constexpr std::uint8_t kFaultPartAlreadyPlaced = 142;
inline constexpr std::uint8_t kFaultPartSheetTooLarge = 87;
inline constexpr std::uint8_t kFaultReplyHeadline = 140;
inline constexpr std::size_t kPartSheetRowsMax = 12;
inline constexpr std::size_t kPartSheetColumnsMax = 6;
inline constexpr std::size_t kStringListArgumentMax = 64;

// The lead a canvas call works for, and the object code it uses.
struct LeadCanvasCall {
  std::shared_ptr<LeadRun> lead;
  std::shared_ptr<seams::LeadCanvas> canvas;
};

struct LeadCreateRequest {
  std::shared_ptr<const nlohmann::json> arguments;
  std::optional<cw::ids::WorkPartId> part;
  // A part placing its own object, as opposed to the lead.
  bool part_places_own = false;
};

struct LeadReviseRequest {
  std::shared_ptr<const nlohmann::json> arguments;
};

// An object ready to publish, and what its publication books.
struct LeadPublication {
  work::CanvasPlacement placement;
  std::string key;
  std::string kind;
  std::vector<std::string> notes;
  bool reply = false;
  // The reply's data as JSON text and its source keys, for the lead state.
  std::string reply_argument;
  std::vector<std::string> reply_sources;
  // For a revision: the identifier asked for and the newest version that was revised.
  std::optional<cw::ids::WorkArtifactId> asked;
  std::optional<cw::ids::WorkArtifactId> newest;
};

// What the part of a call before an await decided: the answer, a revision to carry on with, or a publication.
struct LeadCanvasDecision {
  std::optional<ToolCallResult> answer;
  std::optional<LeadReviseRequest> revise;
  std::optional<LeadPublication> publish;
};

// The texts of a JSON list, other elements skipped, at most the first 64; empty for any other value.
std::vector<std::string> text_list_argument(const nlohmann::json* value);

// The arguments of a create or revise call tidied: a "data" text holding an object becomes that object, and when
// "data" is then missing or no object, the object kinds' top-level keys written beside it move into a new "data".
nlohmann::json normalise_object_arguments(const nlohmann::json& arguments);

// The field path a refusal names: the first word after its first ": " that holds a lower-case letter, when that word
// is all lower-case letters, digits, "_", ".", "[" and "]" and at most 48 bytes; else nothing.
std::optional<std::string> field_path_of_refusal(std::string_view message);

// How the placement cites an object's sources.
std::vector<cw::WorkEvidenceLink> evidence_of_sources(const std::vector<SourceRef>& sources);

// Fault records, under the lead state's lock.
bool lead_object_faulted_before(LeadRun& lead, std::string_view key);
void clear_lead_object_fault(LeadRun& lead, std::string_view key);
// Books the refusal, tells the run's observer, and answers the refusal, with the retry hint for the codes a second
// try can mend.
ToolCallResult note_lead_call_fault(LeadRun& lead, std::string_view key, std::uint8_t code, std::string_view text);

LeadCanvasDecision begin_lead_create(const LeadCanvasCall& call, LeadCreateRequest& request);
LeadCanvasDecision decide_lead_create(const LeadCanvasCall& call, const LeadCreateRequest& request,
                                      const std::optional<seams::LeadCanvasView>& view);
// Nothing when the "id" argument is a canonical identifier, else the refusal.
std::optional<ToolCallResult> check_revise_id(const LeadReviseRequest& request);
LeadCanvasDecision decide_lead_revise(const LeadCanvasCall& call, const LeadReviseRequest& request,
                                      const std::optional<seams::LeadCanvasView>& view);
ToolCallResult book_lead_publication(const LeadCanvasCall& call, const LeadPublication& publication,
                                     const std::expected<cw::ids::WorkArtifactId, cw::WorkRefusal>& placed);

template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> publish_lead_decision(LeadCanvasCall call, LeadCanvasDecision decision) {
  if (decision.answer || !decision.publish) co_return decision.answer.value_or(ToolCallResult{});
  platform::Clock& clock = call.lead->handle->clock ? *call.lead->handle->clock : platform::real_clock();
  LeadPublication publication = std::move(*decision.publish);
  const auto placed = co_await work::place_canvas_object<Timer>(std::move(publication.placement), clock);
  co_return book_lead_publication(call, publication, placed);
}

template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> revise_lead_object(LeadCanvasCall call, LeadReviseRequest request) {
  if (auto refused = check_revise_id(request)) co_return std::move(*refused);
  const std::optional<seams::LeadCanvasView> view = co_await call.canvas->read_canvas_view();
  LeadCanvasDecision decision = decide_lead_revise(call, request, view);
  co_return co_await publish_lead_decision<Timer>(std::move(call), std::move(decision));
}

template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> create_lead_object(LeadCanvasCall call, LeadCreateRequest request) {
  LeadCanvasDecision first = begin_lead_create(call, request);
  if (first.answer) co_return std::move(*first.answer);
  if (first.revise) co_return co_await revise_lead_object<Timer>(std::move(call), std::move(*first.revise));
  const std::optional<seams::LeadCanvasView> view = co_await call.canvas->read_canvas_view();
  LeadCanvasDecision decision = decide_lead_create(call, request, view);
  if (decision.revise) co_return co_await revise_lead_object<Timer>(std::move(call), std::move(*decision.revise));
  co_return co_await publish_lead_decision<Timer>(std::move(call), std::move(decision));
}

}  // namespace nomvel::app::work_lead
