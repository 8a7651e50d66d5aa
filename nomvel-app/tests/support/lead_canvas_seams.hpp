/*
 * Runs the lead's create and revise coroutines to their end without real time passing. The fixture
 * joins one run handle, the scripted store and tools and a scripted canvas into a call, and its
 * helpers hand the coroutine to the manual clock with a budget of 1,000 ms. The canvas answers
 * from public fields the test sets and appends what it was asked to others, so a test writes the
 * script, makes the call, then reads the record. Steps the run sends are found in tools->steps,
 * its events in tools->events.
 */
#pragma once
// A scripted stand-in for the lead's object code and a fixture that runs the lead's canvas calls on the manual
// clock against the recording step store: the canvas view is the test's, the parser builds a reply or a one-row
// sheet and refuses on the test's word, and every call it gets is recorded.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/canvas.hpp"
#include "nomvel/app/work_lead/reply.hpp"
#include "support/lead_run_seams.hpp"

namespace lead_canvas_seams {

namespace wl = nomvel::app::work_lead;
namespace seams = nomvel::app::work_lead::seams;
namespace ids = nomvel::core::work::ids;
namespace cw = nomvel::core::work;

class ScriptedCanvas final : public seams::LeadCanvas {
 public:
  asio::awaitable<std::optional<seams::LeadCanvasView>> read_canvas_view() override {
    ++reads;
    // Answers a copy, so objects put on the canvas later show from the next read on. An empty
    // `view` makes the read answer nothing.
    co_return view;
  }
  std::expected<wl::ParsedLeadObject, wl::LeadObjectRefusal> parse_lead_object(
      const seams::LeadObjectInput& input) override {
    // Recorded before the refusal is looked at, so a refused parse leaves its entry too. Absent
    // data is kept as JSON null.
    parsed.push_back({input.kind, input.title, input.data ? *input.data : nlohmann::json(), input.sources,
                      input.previous ? std::optional(input.previous->id) : std::nullopt, input.lenient});
    // Stays set after use: it refuses further parses until the test clears it.
    if (refusal) return std::unexpected(*refusal);
    wl::ParsedLeadObject object;
    object.title = input.title;
    object.notes = notes;
    if (input.kind == "reply") {
      // Data that is absent or no object becomes {}, because value() throws on other JSON types.
      // {"headline": "Hi"} gives the headline "Hi" and the default text.
      const nlohmann::json data =
          input.data && input.data->is_object() ? *input.data : nlohmann::json::object();
      object.data = cw::WorkReplyData{data.value("headline", std::string("Answer")),
                                      data.value("text", std::string("The answer.")), {}, {}};
    } else {
      // Kinds other than "reply" get this fixed sheet whatever data they carry; its single cell
      // matches its single column.
      cw::WorkSheetData sheet;
      sheet.columns = {{.label = "Name", .kind = cw::WorkSheetColumnKindV1::Text, .unit = std::nullopt,
                        .currency = std::nullopt, .best = std::nullopt}};
      sheet.rows = {{{"Alpha"}, std::nullopt, std::nullopt}};
      object.data = std::move(sheet);
    }
    return object;
  }
  std::optional<std::string> check_reply_headline(const wl::ParsedLeadObject&) override { return headline_refusal; }
  // Reports two dropped entries but leaves the object as it is, so a test can look for that count.
  std::size_t drop_unfound_entries(wl::ParsedLeadObject&) override { return 2; }
  std::optional<seams::LeadCanvasObject> same_title_object(const seams::LeadCanvasView& v, std::string_view kind,
                                                           std::string_view title,
                                                           const std::optional<ids::WorkPartId>&) override {
    // The first match in canvas order wins, and the part is not compared. An object of an earlier
    // request is passed over even when its kind and title match.
    for (const auto& object : v.objects) {
      if (object.this_request && object.kind == kind && object.title == title) return object;
    }
    return std::nullopt;
  }
  std::optional<seams::LeadCanvasObject> matching_picks(const seams::LeadCanvasView&, const nlohmann::json&) override {
    return std::nullopt;
  }
  void complete_records_from_sources(wl::ParsedLeadObject&) override { ++completed; }
  std::optional<wl::ParsedLeadObject> build_records_object() override {
    // Counted before the switch is read, so this is the number of times it was asked, not of
    // objects built.
    ++records_built;
    if (!records_object) return std::nullopt;
    wl::ParsedLeadObject object;
    object.title = "Found";
    cw::WorkSheetData sheet;
    sheet.columns = {{.label = "Name", .kind = cw::WorkSheetColumnKindV1::Text, .unit = std::nullopt,
                      .currency = std::nullopt, .best = std::nullopt}};
    sheet.rows = {{{"Alpha"}, std::nullopt, std::nullopt}};
    object.data = std::move(sheet);
    return object;
  }
  seams::UnfinishedReply unfinished_reply_text(std::span<const std::string> titles,
                                               std::span<const cw::parts::WorkPartFactV1>, std::uint8_t code) override {
    unfinished_codes.push_back(code);
    return {"Here is what I found so far", "I placed " + std::to_string(titles.size()) + " objects."};
  }

  struct Parsed {
    std::string kind;
    std::string title;
    nlohmann::json data;
    std::vector<std::string> sources;
    std::optional<ids::WorkArtifactId> previous;
    bool lenient = false;
  };
  // Holds an empty view from the start, because object_on_canvas pushes through it without a
  // check.
  std::optional<seams::LeadCanvasView> view = seams::LeadCanvasView{};
  std::optional<wl::LeadObjectRefusal> refusal;
  std::optional<std::string> headline_refusal;
  std::vector<std::string> notes;
  bool records_object = false;
  std::vector<Parsed> parsed;
  std::vector<std::uint8_t> unfinished_codes;
  int reads = 0;
  int completed = 0;
  int records_built = 0;
};

struct LeadCanvasFixture : ::testing::Test {
  LeadCanvasFixture() {
    // The source is static and outlives the fixture, so the destructor sets it back to null before
    // the clock member goes.
    manual_asio_timer::ManualAsioClock::source = &clock;
    // The handle is opened here, before the test body runs. Changing tools->limits, the granted
    // folders or the opening hook in the body no longer reaches it.
    auto run = tools->open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                      {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                       ids::WorkPlanNodeId::generate()},
                                      {}, clock.now() + std::chrono::hours(1));
    lead = wl::build_lead_context({run, store, tools, "request", "work", "", {}, tools->skills});
  }
  ~LeadCanvasFixture() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  wl::LeadCanvasCall call() { return {lead, canvas}; }
  static std::shared_ptr<const nlohmann::json> args(nlohmann::json value) {
    return std::make_shared<const nlohmann::json>(std::move(value));
  }
  template <class T>
  T finish(asio::awaitable<T> task) {
    return lead_run_seams::finish_on_manual_clock(io, clock, std::move(task), 1'000);
  }
  wl::ToolCallResult create(nlohmann::json arguments, std::optional<ids::WorkPartId> part = std::nullopt,
                            bool own = false) {
    return finish(wl::create_lead_object<manual_asio_timer::ManualTimer>(call(), {args(std::move(arguments)), part, own}));
  }
  wl::ToolCallResult revise(nlohmann::json arguments) {
    return finish(wl::revise_lead_object<manual_asio_timer::ManualTimer>(call(), {args(std::move(arguments))}));
  }
  // The identifier a placement answered, from "Placed <kind> <id>" or "Updated <kind>: <id> now …".
  static std::string placed_id(const wl::ToolCallResult& result) {
    const std::string& text = result.text;
    // In "Placed reply X" the search starts at index 7, just after "Placed ", finds the space at
    // 12 and so the identifier at 13. In "Updated reply: X now" the ": " stands at 13 and the
    // identifier at 15. The kind has to be one word.
    const std::size_t at = text.starts_with("Updated ") ? text.find(": ") + 2 : text.find(' ', 7) + 1;
    // Identifiers are taken as 26 characters. Pass a successful placement: without the mark find
    // gives npos, the sum wraps round, and text from the start of the message comes back.
    return text.substr(at, 26);
  }
  seams::LeadCanvasObject object_on_canvas(std::string kind, std::string title,
                                           std::optional<ids::WorkPartId> part = std::nullopt,
                                           bool this_request = true) {
    // The test gets a copy; later changes to it do not reach the canvas. With this_request false,
    // same_title_object skips the object.
    seams::LeadCanvasObject object;
    object.id = ids::WorkArtifactId::generate();
    object.kind = std::move(kind);
    object.title = std::move(title);
    object.part = part;
    object.by_this_run = true;
    object.this_request = this_request;
    canvas->view->objects.push_back(object);
    return object;
  }
  std::size_t events_of_kind(std::size_t index) const {
    std::size_t n = 0;
    // Counts by the position of the event's alternative in its variant; the comparison adds 0 or
    // 1.
    for (const auto& event : tools->events) n += event.index() == index;
    return n;
  }

  // Declared first because the store and tools below are built with a reference to it, and so that
  // it is destroyed after them.
  lead_run_seams::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<lead_run_seams::ScriptedLeadStore> store = std::make_shared<lead_run_seams::ScriptedLeadStore>(clock);
  std::shared_ptr<lead_run_seams::ScriptedLeadTools> tools = std::make_shared<lead_run_seams::ScriptedLeadTools>(clock);
  std::shared_ptr<ScriptedCanvas> canvas = std::make_shared<ScriptedCanvas>();
  std::shared_ptr<wl::LeadRun> lead;
};

}  // namespace lead_canvas_seams
