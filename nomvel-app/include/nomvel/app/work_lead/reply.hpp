#pragma once
// What a Work run leaves behind besides its objects: the one reply, published at most once and only repeated after;
// the records `finish` places, with picks and sheet rows turned into native records; the skills the lead loads; the
// person's words for a model turn that failed; and the conclusion of a run whose lead stopped without finishing.
// Every refusal is a text for the model and leaves the canvas untouched.
//
// The timer type is a parameter so that tests can run the store's conflict waits on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/app/work_lead/canvas.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kReplySourcesMax = 16;
inline constexpr std::uint8_t kRunStatusConcluded = 13;
inline constexpr std::uint8_t kLeadStopOutputLimit = 17;
// The input kind of a loaded skill: none of the person's private context.
inline constexpr std::uint8_t kSkillInputKind = 1;
inline constexpr std::string_view kFinishRecordsKey = "finish records";
inline constexpr std::string_view kUnfinishedReplyTitle = "Where this stands";

inline constexpr std::string_view kReplyAlreadyPublished = "Reply already published";
inline constexpr std::string_view kDifferentReplyPublished =
    "A different reply is already published; revise it explicitly, then finish without reply.";
inline constexpr std::string_view kNoCompleteReply = "no complete reply";

// Nothing when the `finish` arguments may go on; else the refusal with its code.
std::optional<LeadObjectRefusal> check_finish_arguments(seams::LeadCanvas& canvas, const nlohmann::json& arguments);

// Same JSON type and an equal value: integers exactly, floating values by ordered equality, texts, arrays element by
// element, objects member by member.
bool same_reply_value(const nlohmann::json& a, const nlohmann::json& b);

// The reply object a `finish` carries: kind "reply", its "title" when that is a text (an empty one too) else
// "Answer", a copy of its "reply" object as "data" and of "reply_sources" as "sources" ([] when absent). Nothing
// unless the arguments are an object whose "reply" is an object.
std::optional<nlohmann::json> reply_from_finish_args(const nlohmann::json& arguments);

// The create arguments of the reply a call publishes: a `finish` with an object "reply", or a `create` of kind
// reply without a part. False for any other call.
bool reply_from_lead_call(std::string_view name, const nlohmann::json& arguments, nlohmann::json& reply);

// A `finish` repeating the published reply, or differing from it; nothing while no reply is published.
std::optional<ToolCallResult> compare_published_reply(LeadRun& lead, const nlohmann::json& arguments);

// A `finish`, or a `create` that carries a reply: the publication's result or a refusal.
template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> finish_lead_call(LeadCanvasCall call, std::string name,
                                                 std::shared_ptr<const nlohmann::json> arguments) {
  if (name == "finish") {
    if (auto refused = check_finish_arguments(*call.canvas, *arguments)) {
      co_return note_lead_call_fault(*call.lead, kFinishRecordsKey, refused->code, refused->message);
    }
    if (auto repeated = compare_published_reply(*call.lead, *arguments)) co_return std::move(*repeated);
  }
  auto reply = std::make_shared<nlohmann::json>();
  if (!reply_from_lead_call(name, *arguments, *reply)) co_return tool_error_result(kNoCompleteReply);
  co_return co_await create_lead_object<Timer>(std::move(call), LeadCreateRequest{std::move(reply), std::nullopt, false});
}

// A call recognised early in the model's stream: the first reply of the turn is sent to `publish` (true); any
// other call, or a later reply, is passed on (false). The flag is swapped, so two calls publish one reply.
bool publish_reply_once(std::atomic<bool>& turn_published, std::string_view name, const nlohmann::json& arguments,
                        const std::function<void(LeadCreateRequest)>& publish);

// {"records": …} from the "items" of picks or the "rows" of a sheet whose keys the run holds; false when the object
// already has records, for another layout, when any row fails, or when no row is left.
bool records_from_layout_rows(WorkRunHandle& run, std::string_view layout, const nlohmann::json& object,
                              nlohmann::json& records);
// One row as a native record; false when the row fails the conversion.
bool record_from_row(WorkRunHandle& run, std::string_view layout, const nlohmann::json& row, nlohmann::json& record);
// The list at "/data/records", else at "/data/items", else an empty list.
nlohmann::json records_from_data_pointer(const nlohmann::json& value);
// The "name" of an item, when the item is an object whose "name" is a string; nothing otherwise.
std::optional<std::string_view> item_name_of_value(const nlohmann::json& value);
// The item names of a picks object's arguments, in order: none while "/data/records" is a list or "/data/items" is
// not; items without a name are skipped.
std::vector<std::string> picks_item_names(const nlohmann::json& arguments);

// The lead's `load_skill`: the skill's text, registered once as the run's input; or the refusal listing the skills.
asio::awaitable<ToolCallResult> load_skill_for_run(std::shared_ptr<LeadRun> lead,
                                                   std::shared_ptr<const nlohmann::json> arguments);

// The person's words and category for a failed model turn; category 8 has no fault of its own in the step.
struct ModelFailureWording {
  std::uint8_t category = 0;
  std::string_view text;
};
ModelFailureWording model_failure_wording(std::uint8_t kind);
// The failed turn's step, begun with the run's turn and the turn's usage, if any.
WorkRunStep model_failure_step(WorkRunHandle& run, std::uint8_t kind, std::optional<cw::runtime::WorkUsage> usage);

template <class Timer = asio::steady_timer>
asio::awaitable<bool> record_model_failure(std::shared_ptr<WorkRunHandle> run, std::uint8_t kind,
                                           std::optional<cw::runtime::WorkUsage> usage) {
  WorkRunStep step = model_failure_step(*run, kind, std::move(usage));
  co_return (co_await store_step_begin<Timer>(std::move(step), {}, std::move(run))).has_value();
}

// The conclusion step's words.
std::string_view conclusion_text(std::uint8_t stop_code, bool reply_published, bool canvas_has_objects);
// Whether the run's records object is due: every object the run published is a reply, and the run read sources.
bool records_object_due(WorkRunHandle& run, const seams::LeadCanvasView& view);
std::vector<std::string> placed_titles(const seams::LeadCanvasView& view);
// The reply of an unfinished run, as a publication; nothing when the object code refuses it.
std::optional<LeadPublication> unfinished_reply_publication(const LeadCanvasCall& call, const seams::LeadCanvasView& view,
                                                            std::uint8_t stop_code);
std::optional<LeadPublication> records_publication(const LeadCanvasCall& call);
WorkRunStep conclusion_step(WorkRunHandle& run, std::string_view text);

template <class Timer = asio::steady_timer>
asio::awaitable<bool> conclude_unfinished_run(LeadCanvasCall call, seams::LeadLoopEnd end) {
  WorkRunHandle& run = *call.lead->handle;
  emit_run_event(run, run_event::Closed{end.code});
  platform::Clock& clock = run.clock ? *run.clock : platform::real_clock();
  const std::optional<seams::LeadCanvasView> view = co_await call.canvas->read_canvas_view();
  // A failed publication is passed over: the conclusion step is registered all the same.
  if (view && records_object_due(run, *view)) {
    if (auto records = records_publication(call)) {
      co_await work::place_canvas_object<Timer>(std::move(records->placement), clock);
    }
  }
  bool reply = call.lead->state.with([](LeadStateData& data) { return data.reply_object.has_value(); });
  if (!reply && view) {
    if (auto fallback = unfinished_reply_publication(call, *view, end.code)) {
      const auto placed = co_await work::place_canvas_object<Timer>(std::move(fallback->placement), clock);
      if (placed) {
        call.lead->state.with([&](LeadStateData& data) { data.reply_object = *placed; });
      }
    }
  }
  call.lead->store->set_run_status(kRunStatusConcluded);
  const bool has_objects = view && !view->objects.empty();
  const std::string_view text = conclusion_text(end.code, reply, has_objects);
  co_return (co_await store_step_begin<Timer>(conclusion_step(run, text), {}, call.lead->handle)).has_value();
}

}  // namespace nomvel::app::work_lead
