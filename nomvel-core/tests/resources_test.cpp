/*
 * Checks the rules that tasks, media, stored objects, calls and task updates must meet before they
 * are accepted, and the JSON they are read from and written to. Much of it is table driven: a
 * helper builds a valid value, a row changes it, and the verdict is compared with the one in the
 * row. The same base task feeds the record, call and update tests, so a change to it shifts what
 * several of them prove. The update tests rely on its exact title, schedule and unset fields. The
 * last test reads JSON texts with a stray key under three reading rules and expects the same
 * refusal from each.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/ulid.hpp"
#include "work/repeat.hpp"
#include "refusal_of.hpp"

namespace resources_test {

using namespace nomvel::core;
using namespace nomvel::core::resources;
using nomvel::core::work::testing_util::repeat;
namespace tf = nomvel::core::resources::task_field;

// A well-formed id in upper case. The tables also use the same letters in lower case, and those
// rows are expected to fail, so ids are matched by exact spelling and not folded.
const std::string kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
// Twenty characters of letters, digits and a hyphen, which lies inside the accepted length of 16
// to 128. Calls built with it can therefore fail only for some other reason.
const std::string kRequestId = "req-0123456789abcdef";

// Different numbers give different ids, which the tests on long lists need because a repeated id
// is refused by itself.
std::string id_text(std::uint64_t n) { return format_ulid(Ulid{0, n}); }

TEST(CallTexts, Dates) {
  // Leap years follow the Gregorian rule: 2000 divides by 400 and has a 29 February, while 1900
  // divides by 100 only and has none. Year 0 is refused and year 1 accepted. "+024-01-01" has the
  // right length and would pass a number parser that takes a sign, so digits have to be checked
  // one by one. The row with a full-width 2 shows that only ASCII digits count.
  const std::pair<const char*, bool> cases[] = {
      {"2024-02-29", true},  {"2000-02-29", true},  {"1900-02-29", false}, {"2023-02-29", false},
      {"2023-02-28", true},  {"0000-01-01", false}, {"0001-01-01", true},  {"9999-12-31", true},
      {"2024-13-01", false}, {"2024-00-10", false}, {"2024-04-31", false}, {"2024-04-30", true},
      {"2024-01-00", false}, {"2024-1-01", false},  {"2024/01/01", false}, {"2024-01-011", false},
      {"+024-01-01", false}, {"２024-01-01", false}, {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_date_text(text), valid) << text;
}

TEST(CallTexts, TimesRevisionsAndRequestIds) {
  // Both parts need two digits, the hour ends at 23 and the minute at 59. The trailing space in
  // the last row shows that the whole text has to match, not just its start.
  const std::pair<const char*, bool> times[] = {{"00:00", true}, {"23:59", true}, {"24:00", false},
                                                {"12:60", false}, {"1:00", false}, {"12-00", false},
                                                {"12:00 ", false}};
  for (const auto& [text, valid] : times) EXPECT_EQ(is_time_text(text), valid) << text;

  // A revision is a plain decimal from 1 to 9223372036854775807, the largest signed 64-bit value;
  // one more is refused instead of wrapping. Signs, leading zeros, spaces and exponents are
  // refused too, so a number has one accepted spelling.
  const std::pair<const char*, bool> revisions[] = {
      {"1", true},     {"42", true},  {"9223372036854775807", true}, {"9223372036854775808", false},
      {"0", false},    {"-1", false}, {"+1", false},                 {"01", false},
      {"", false},     {"1 ", false}, {"1e3", false}};
  for (const auto& [text, valid] : revisions) EXPECT_EQ(is_revision_text(text), valid) << text;

  // The lengths 15, 16, 128 and 129 sit on both sides of the two limits. The last three rows are
  // all 19 characters long, so what decides them is the separator: a hyphen passes, an underscore
  // or a space does not.
  const std::pair<std::string, bool> request_ids[] = {
      {std::string(15, 'a'), false}, {std::string(16, 'a'), true}, {std::string(128, 'Z'), true},
      {std::string(129, 'a'), false}, {"0123-4567-89ab-cdef", true}, {"0123_4567_89ab_cdef", false},
      {"0123 4567 89ab cdef", false}};
  for (const auto& [text, valid] : request_ids) EXPECT_EQ(is_request_id_text(text), valid) << text;
}

// The task is valid as it stands and has a step, a day, a time and a context filled in. That lets
// a table row break one rule by one edit, and lets rows reach into steps[0] or the context without
// creating them first.
content::Task base_task() {
  content::Task t;
  t.description = "Pick up the parcel";
  t.details.steps = {{"step-000000000001", "Find the slip", false}};
  t.due_date = "2024-05-01";
  t.due_time = "09:30";
  t.context = TaskContext{"https://shop.example/order/1", "Order 1"};
  return t;
}

// The default argument is evaluated anew at each call, so no edit made by one case leaks into the
// next. The update tests depend on the title "Parcel" and on the draft being unpinned.
ResourceDraft task_draft(content::Task task = base_task()) { return {"Parcel", false, std::move(task), {}}; }

// Steps with distinct ids of 16 characters and more.
std::vector<TaskStep> numbered_steps(int n) {
  std::vector<TaskStep> steps;
  // The number at the end keeps the ids distinct, and the fixed prefix keeps them long enough.
  // With 101 steps the count is then the one rule broken, not a repeated or short id.
  for (int i = 0; i < n; ++i) steps.push_back({"step-00000000000" + std::to_string(i), "s", false});
  return steps;
}

TEST(ResourceRecord, Tasks) {
  struct Case {
    const char* name;
    // The edit gets the draft and the task held inside it. The second reference points into the
    // first, so an edit must not replace the draft's content as a whole and then go on using the
    // task.
    std::function<void(ResourceDraft&, content::Task&)> edit;
    bool valid;
  };
  // Limits come in pairs, one value on the limit and one past it, such as a duration of 10,080 and
  // 10,081. Other rows tie fields together: a time needs a day, but a day needs no time. Zero
  // bytes are built with std::string("a\0", 2), because without the length the text would end at
  // the zero and the row would test a plain "a". The step id with an underscore is 16 long, so its
  // character is what fails, not its length.
  const Case cases[] = {
      {"base", [](auto&, auto&) {}, true},
      {"time without a day", [](auto&, auto& t) { t.due_date.reset(); }, false},
      {"day without a time", [](auto&, auto& t) { t.due_time.reset(); }, true},
      {"a bad time", [](auto&, auto& t) { t.due_time = "9:30"; }, false},
      {"a bad day", [](auto&, auto& t) { t.due_date = "2024-02-30"; }, false},
      {"done but not completed", [](auto&, auto& t) { t.status = TaskStatus::Done; }, false},
      {"done and completed",
       [](auto&, auto& t) {
         // Status and completion flag are stored separately and must agree. Done without the flag
         // is refused by the row before, and the flag with Blocked by the row after.
         t.status = TaskStatus::Done;
         t.completed = true;
       },
       true},
      {"completed while blocked",
       [](auto&, auto& t) {
         t.status = TaskStatus::Blocked;
         t.completed = true;
       },
       false},
      {"duration 10,080", [](auto&, auto& t) { t.details.duration = 10080; }, true},
      {"duration 10,081", [](auto&, auto& t) { t.details.duration = 10081; }, false},
      {"duration 0", [](auto&, auto& t) { t.details.duration = 0; }, false},
      {"deadline a real day", [](auto&, auto& t) { t.details.deadline = "2024-02-29"; }, true},
      {"deadline not a day", [](auto&, auto& t) { t.details.deadline = "soon"; }, false},
      {"sort key with a space", [](auto&, auto& t) { t.sort_key = "a b"; }, false},
      {"sort key of printable ASCII", [](auto&, auto& t) { t.sort_key = "!0~Az"; }, true},
      {"sort key of 64", [](auto&, auto& t) { t.sort_key = repeat("k", 64); }, true},
      {"sort key of 65", [](auto&, auto& t) { t.sort_key = repeat("k", 65); }, false},
      {"empty sort key", [](auto&, auto& t) { t.sort_key = ""; }, false},
      {"sort key beyond ASCII", [](auto&, auto& t) { t.sort_key = "\xC3\xA9"; }, false},
      {"in a list", [](auto&, auto& t) { t.details.list = kId; }, true},
      {"in a list and the inbox",
       [](auto&, auto& t) {
         // A task is either in a list or in the inbox. Each of the two is fine alone in this
         // respect, so it is the pair that is refused.
         t.details.list = kId;
         t.details.inbox = true;
       },
       false},
      {"a list in lower case", [](auto&, auto& t) { t.details.list = "01arz3ndektsv4rrffq69g5fav"; }, false},
      {"100 steps", [](auto&, auto& t) { t.details.steps = numbered_steps(100); }, true},
      {"101 steps", [](auto&, auto& t) { t.details.steps = numbered_steps(101); }, false},
      {"two steps of one id", [](auto&, auto& t) { t.details.steps.push_back(t.details.steps[0]); }, false},
      {"a step id of 15", [](auto&, auto& t) { t.details.steps[0].id = std::string(15, 's'); }, false},
      {"a blank step", [](auto&, auto& t) { t.details.steps[0].title = "\n"; }, false},
      {"a step id with an underscore", [](auto&, auto& t) { t.details.steps[0].id = std::string(15, 's') + "_"; }, false},
      {"a step text with a zero byte", [](auto&, auto& t) { t.details.steps[0].title = std::string("a\0", 2); }, false},
      {"description of 16,384 bytes", [](auto&, auto& t) { t.description = repeat("d", 16384); }, true},
      {"description of 16,385 bytes", [](auto&, auto& t) { t.description = repeat("d", 16385); }, false},
      {"empty description", [](auto&, auto& t) { t.description.clear(); }, true},
      {"description with a zero byte", [](auto&, auto& t) { t.description = std::string("a\0", 2); }, false},
      {"context on a script URL", [](auto&, auto& t) { t.context->url = "javascript:void(0)"; }, false},
      {"context with an empty title", [](auto&, auto& t) { t.context->title = ""; }, true},
      {"context title of 1,025 bytes", [](auto&, auto& t) { t.context->title = repeat("t", 1025); }, false},
      {"bound to a Work", [](auto&, auto& t) { t.work = kId; }, true},
      {"bound to a Work in lower case", [](auto&, auto& t) { t.work = "01arz3ndektsv4rrffq69g5fav"; }, false},
      {"blank title", [](auto& d, auto&) { d.title = " \t "; }, false},
      {"title of 1,024 bytes", [](auto& d, auto&) { d.title = repeat("t", 1024); }, true},
      {"title of 1,025 bytes", [](auto& d, auto&) { d.title = repeat("t", 1025); }, false},
      {"title with a zero byte", [](auto& d, auto&) { d.title = std::string("a\0", 2); }, false},
      {"64 related",
       [](auto& d, auto&) {
         // The ids 1 to 64 are all different, so the row measures the count alone. The next row
         // goes to 65 and crosses the limit.
         for (std::uint64_t i = 1; i <= 64; ++i) d.related.push_back(id_text(i));
       },
       true},
      {"65 related",
       [](auto& d, auto&) {
         for (std::uint64_t i = 1; i <= 65; ++i) d.related.push_back(id_text(i));
       },
       false},
      {"related twice", [](auto& d, auto&) { d.related = {kId, kId}; }, false},
      {"related in lower case", [](auto& d, auto&) { d.related = {"01arz3ndektsv4rrffq69g5fav"}; }, false},
  };
  for (const auto& c : cases) {
    // A new draft for each row keeps the rows independent and their order free.
    ResourceDraft d = task_draft();
    // std::get returns a reference into the draft, so the edit changes d itself. It throws if the
    // draft holds another kind of content, which task_draft rules out.
    c.edit(d, std::get<content::Task>(d.content));
    // EXPECT lets the loop go on after a mismatch, and the row's name in the message tells which
    // rule broke.
    EXPECT_EQ(resource_record_is_valid(d), c.valid) << c.name;
  }
}

// An imported image with a 64-digit digest and both dimensions set. The size is left to the caller
// because the allowed size depends on where the asset came from.
MediaAssetV1 png(std::uint32_t bytes) {
  return {1, MediaKind::Image, "image/png", bytes, std::string(64, 'a'), "photo.png", origin::Imported{}, 640, 480};
}

TEST(ResourceRecord, Media) {
  // The lambdas below capture this by reference, so it has to be declared before the table and
  // outlive the loop that runs them.
  const origin::Fetched fetched{"https://img.example/a.png", "2024-05-01"};
  struct Case {
    const char* name;
    std::function<void(MediaAssetV1&)> edit;
    bool valid;
  };
  // An image needs a width and a height between 1 and 8,192, while a PDF must have no width. The
  // type must fit the kind, so an image marked as a PDF fails. In the C1 control row the literal
  // is split after \x85 because the b that follows is a hex digit and would otherwise be read as
  // part of the escape.
  const Case cases[] = {
      {"imported PNG of 8 MiB", [](auto&) {}, true},
      {"imported PNG of 8 MiB and a byte", [](auto& a) { a.bytes += 1; }, false},
      {"fetched PNG of 8 MiB", [&](auto& a) { a.origin = fetched; }, false},
      {"fetched PNG of 2 MiB",
       [&](auto& a) {
         a.origin = fetched;
         // 2 x 1,048,576 bytes. The base size of 8 MiB is fine for an imported image but refused
         // for a fetched one, as the row before shows, so the size has to be lowered along with
         // the change of origin.
         a.bytes = 2'097'152;
       },
       true},
      {"fetched over http",
       [&](auto& a) {
         a.origin = origin::Fetched{"http://img.example/a.png", "2024-05-01"};
         // Ten bytes is far below the limit for fetched images. Without this the base size would
         // already fail the row and the http scheme would go untested.
         a.bytes = 10;
       },
       false},
      {"fetched on no real day",
       [&](auto& a) {
         a.origin = origin::Fetched{fetched.url, "2024-02-30"};
         // The size is lowered here as well, so that the impossible day, 30 February, is what
         // decides the row.
         a.bytes = 10;
       },
       false},
      {"fetched URL with a control character",
       [&](auto& a) {
         a.origin = origin::Fetched{"https://img.example/\x7F", "2024-05-01"};
         a.bytes = 10;
       },
       false},
      {"fetched PDF",
       [&](auto& a) {
         // Small and well formed, with a valid fetched origin, so the row shows that a PDF may not
         // be fetched. The next row accepts an imported one.
         a = {1, MediaKind::Pdf, "application/pdf", 10, std::string(64, 'f'), "a.pdf", fetched, {}, {}};
       },
       false},
      {"imported PDF of 32 MiB",
       [](auto& a) {
         // 32 x 1,048,576 bytes, four times the size accepted for an imported image. The limit
         // therefore depends on the kind as well as on the origin.
         a = {1, MediaKind::Pdf, "application/pdf", 33'554'432, std::string(64, 'f'), "a.pdf", origin::Imported{}, {},
              {}};
       },
       true},
      {"PDF with a width",
       [](auto& a) { a = {1, MediaKind::Pdf, "application/pdf", 10, std::string(64, 'f'), "a.pdf", {}, 10, {}}; },
       false},
      {"file of another type",
       [](auto& a) { a = {1, MediaKind::File, "application/pdf", 10, std::string(64, 'f'), "a.bin", {}, {}, {}}; },
       false},
      {"image without a height", [](auto& a) { a.height.reset(); }, false},
      {"image 8,192 wide", [](auto& a) { a.width = 8192; }, true},
      {"image 8,193 wide", [](auto& a) { a.width = 8193; }, false},
      {"image 0 high", [](auto& a) { a.height = 0; }, false},
      {"empty file", [](auto& a) { a.bytes = 0; }, false},
      {"image as a PDF type", [](auto& a) { a.mime = "application/pdf"; }, false},
      {"SVG image", [](auto& a) { a.mime = "image/svg+xml"; }, false},
      {"digest of 63 digits", [](auto& a) { a.digest.pop_back(); }, false},
      {"digest with a non-digit", [](auto& a) { a.digest[0] = 'g'; }, false},
      {"name with a slash", [](auto& a) { a.name = "a/b.png"; }, false},
      {"name with a backslash", [](auto& a) { a.name = "a\\b.png"; }, false},
      {"name with a C1 control", [](auto& a) { a.name = "a\xC2\x85" "b.png"; }, false},
      {"name of 255 bytes", [](auto& a) { a.name = repeat("n", 255); }, true},
      {"name of 256 bytes", [](auto& a) { a.name = repeat("n", 256); }, false},
      {"empty name", [](auto& a) { a.name.clear(); }, false},
      {"version 2", [](auto& a) { a.version = 2; }, false},
  };
  for (const auto& c : cases) {
    // 8 x 1,048,576 bytes, the largest size accepted for an imported image. Starting on the limit
    // lets the second row cross it by adding a single byte.
    MediaAssetV1 a = png(8'388'608);
    c.edit(a);
    EXPECT_EQ(media_asset_is_valid(a), c.valid) << c.name;
    // The same asset wrapped in a record must get the same verdict, which shows that the record
    // check passes on the rules for assets. Title and related list are fine here, so they cannot
    // change the result.
    EXPECT_EQ(resource_record_is_valid({"Photo", false, content::Media{a}, {}}), c.valid) << c.name;
  }
}

// The single point of the chart cites source 0, an index into the object's evidence list. The
// chart is therefore valid only inside an object with at least one evidence link.
work::WorkChartData cited_chart() {
  return {"x", "y", {{"s", {{"a", "1", {0}}}}}, std::nullopt, false};
}

// The pair of extraction and source number is what counts as one link: (1, 0) twice is a repeat,
// while (1, 0) and (1, 1) are two links. An extraction of 0 yields an id that the object check
// refuses.
work::WorkEvidenceLink evidence(std::uint64_t extraction, std::uint16_t source) {
  return {work::ids::WorkArtifactId(Ulid{0, extraction}), source};
}

TEST(ResourceRecord, Objects) {
  struct Case {
    const char* name;
    WorkObjectV1 object;
    bool valid;
  };
  // The object check covers its own version, the data inside it and how the two fit together. An
  // empty checklist fails by its own rule, and a chart fails when it cites a source that the
  // object does not list.
  const Case cases[] = {
      {"checklist without evidence", {1, work::WorkChecklistData{{{"a", false}}}, {}, {}}, true},
      {"chart citing its one source", {1, cited_chart(), {evidence(1, 0)}, {}}, true},
      {"chart citing a source it does not list", {1, cited_chart(), {}, {}}, false},
      {"checklist breaking its own rule", {1, work::WorkChecklistData{}, {}, {}}, false},
      {"version 2", {2, work::WorkChecklistData{{{"a", false}}}, {}, {}}, false},
      {"evidence repeated", {1, cited_chart(), {evidence(1, 0), evidence(1, 0)}, {}}, false},
      {"same extraction, two sources", {1, cited_chart(), {evidence(1, 0), evidence(1, 1)}, {}}, true},
      {"evidence without an extraction", {1, cited_chart(), {evidence(0, 0)}, {}}, false},
      {"kept from a Work",
       {1,
        work::WorkChecklistData{{{"a", false}}},
        {},
        WorkObjectProvenance{work::ids::WorkId(Ulid{0, 1}), work::ids::WorkExecutionId(Ulid{0, 2}),
                             work::ids::WorkArtifactId(Ulid{0, 3}), basis::Original{},
                             work::WorkOutputReview::UserAcceptance}},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(work_object_is_valid(c.object), c.valid) << c.name;

  std::vector<work::WorkEvidenceLink> links;
  // The source number changes with each link, so the 64 links are distinct and fill the list up to
  // its limit.
  for (std::uint16_t i = 0; i < 64; ++i) links.push_back(evidence(1, i));
  EXPECT_TRUE(work_object_is_valid({1, cited_chart(), links, {}}));
  // Source 64 is new as well, so the refusal that follows comes from having 65 links and not from
  // a repeat.
  links.push_back(evidence(1, 64));
  EXPECT_FALSE(work_object_is_valid({1, cited_chart(), links, {}}));
}

// The request id and version have valid defaults, so a row names them only when it tests them.
// Otherwise the verdict rests on the intent.
ResourceCall mutate(ResourceIntent intent, std::string request_id = kRequestId, std::uint8_t version = 1) {
  return call::Mutate{{version, std::move(request_id), std::move(intent)}};
}

// Everything but the limit and the cursor is fixed to accepted values. The limit must be 1 to 100
// and the cursor may have up to 64 bytes.
ResourceCall list_call(std::uint16_t limit, std::optional<std::string> after = std::nullopt) {
  return call::List{{std::nullopt, ResourceKind::Note, "", false, std::move(after), limit}};
}

// The day, the list id and the cursor can be varied one at a time. The cursor may be much longer
// here than in a plain list call: 2,048 bytes pass and 2,049 do not.
ResourceCall list_tasks(std::uint16_t limit, std::string today = "2024-05-01",
                        std::optional<std::string> list = std::nullopt,
                        std::optional<std::string> after = std::nullopt) {
  return call::ListTasks{{std::move(list), TaskView::Today, std::move(today), "", std::move(after), limit}};
}

TEST(ResourceCall, Bounds) {
  const ResourceDraft media{"Photo", false, content::Media{png(100)}, {}};
  // The media draft must be valid as a record first. Only then do the rows that refuse to create
  // or replace with it prove a rule of the call and not a fault in the draft.
  ASSERT_TRUE(resource_record_is_valid(media));
  ResourceDraft provenance{"Kept", false,
                           content::Object{{1, work::WorkChecklistData{{{"a", false}}}, {},
                                            WorkObjectProvenance{{}, {}, {}, basis::Original{},
                                                                 work::WorkOutputReview::Mechanical}}},
                           {}};
  // For the same reason: an object with provenance is a valid record, yet a caller may not create
  // one.
  ASSERT_TRUE(resource_record_is_valid(provenance));
  ResourceDraft object = provenance;
  // The copy differs from the draft above in this one field, so the accepted and the refused
  // create row together show that provenance alone makes the difference.
  std::get<content::Object>(object.content).object.provenance.reset();

  const intent::PreserveArtifact preserve{{}, {}, {}, basis::UserRevision{}, std::nullopt};
  // Each call changes a copy, so the shared intent keeps its missing title. Leaving the title out
  // is accepted, while giving a blank one is refused.
  const auto preserve_titled = [&](std::string title) {
    auto p = preserve;
    p.title = std::move(title);
    return p;
  };
  struct Case {
    const char* name;
    ResourceCall call;
    bool valid;
  };
  // Rows that carry a revision use the same spelling rules as the revision texts, so 0, 012, +1
  // and -3 are refused. An update needs at least one property to set but may expect nothing, and
  // neither list may name a property twice. The two lists are judged apart: the title may appear
  // once in each. A task list name may have 256 bytes, much less than the 1,024 of a record title.
  const Case cases[] = {
      {"acknowledge", call::Acknowledge{kRequestId}, true},
      {"acknowledge a short id", call::Acknowledge{"short"}, false},
      {"list of 100", list_call(100), true},
      {"list of 0", list_call(0), false},
      {"list of 101", list_call(101), false},
      {"list after 64 bytes", list_call(1, repeat("c", 64)), true},
      {"list after 65 bytes", list_call(1, repeat("c", 65)), false},
      {"list tasks", list_tasks(50, "2024-05-01", kId, repeat("c", 2048)), true},
      {"list tasks after 2,049 bytes", list_tasks(50, "2024-05-01", std::nullopt, repeat("c", 2049)), false},
      {"list tasks on no real day", list_tasks(50, "2024-02-30"), false},
      {"list tasks of a lower-case list", list_tasks(50, "2024-05-01", "01arz3ndektsv4rrffq69g5fav"), false},
      {"list tasks of 101", list_tasks(101), false},
      {"task overview", call::TaskOverview{"2024-02-29"}, true},
      {"task overview on no real day", call::TaskOverview{"2023-02-29"}, false},
      {"get", call::Get{kId}, true},
      {"get in lower case", call::Get{"01arz3ndektsv4rrffq69g5fav"}, false},

      {"create a task", mutate(intent::Create{task_draft()}), true},
      {"create with a bad request id", mutate(intent::Create{task_draft()}, "short"), false},
      {"create in version 2", mutate(intent::Create{task_draft()}, kRequestId, 2), false},
      {"create an invalid task",
       mutate(intent::Create{[] {
         // The lambda runs on the spot and gives the row a task with a time but no day. The call
         // itself is well formed, so the row shows that the draft inside it is checked too.
         auto t = base_task();
         t.due_date.reset();
         return task_draft(t);
       }()}),
       false},
      {"create media", mutate(intent::Create{media}), false},
      {"create an object", mutate(intent::Create{object}), true},
      {"create an object with provenance", mutate(intent::Create{provenance}), false},
      {"replace", mutate(intent::Replace{kId, "7", task_draft()}), true},
      {"replace with media", mutate(intent::Replace{kId, "7", media}), false},
      {"replace at revision 0", mutate(intent::Replace{kId, "0", task_draft()}), false},
      {"create a task list", mutate(intent::CreateTaskList{repeat("l", 256)}), true},
      {"create a task list of 257 bytes", mutate(intent::CreateTaskList{repeat("l", 257)}), false},
      {"create a blank task list", mutate(intent::CreateTaskList{" "}), false},
      {"rename a task list", mutate(intent::RenameTaskList{kId, "12", "Home"}), true},
      {"rename at revision 012", mutate(intent::RenameTaskList{kId, "012", "Home"}), false},
      {"delete a task list", mutate(intent::DeleteTaskList{kId, "1"}), true},
      {"delete at revision +1", mutate(intent::DeleteTaskList{kId, "+1"}), false},
      {"trash", mutate(intent::Trash{kId, "3"}), true},
      {"trash a lower-case id", mutate(intent::Trash{"01arz3ndektsv4rrffq69g5fav", "3"}), false},
      {"restore at revision -3", mutate(intent::Restore{kId, "-3"}), false},
      {"preserve without a title", mutate(preserve), true},
      {"preserve with a title", mutate(preserve_titled("Kept chart")), true},
      {"preserve with a blank title", mutate(preserve_titled("  ")), false},
      {"preserve with a title of 1,025 bytes", mutate(preserve_titled(repeat("t", 1025))), false},

      {"update a task", mutate(intent::UpdateTask{kId, {tf::Title{"New"}}, {tf::Title{"Old"}}}), true},
      {"update with an empty set", mutate(intent::UpdateTask{kId, {}, {tf::Title{"Old"}}}), false},
      {"update the title twice", mutate(intent::UpdateTask{kId, {tf::Title{"A"}, tf::Title{"B"}}, {}}), false},
      {"expect the title twice",
       mutate(intent::UpdateTask{kId, {tf::Pinned{true}}, {tf::Title{"A"}, tf::Title{"B"}}}), false},
      {"update a lower-case id",
       mutate(intent::UpdateTask{"01arz3ndektsv4rrffq69g5fav", {tf::Pinned{true}}, {}}), false},
      {"update every property",
       mutate(intent::UpdateTask{kId,
                                 {tf::Title{}, tf::Description{}, tf::Status{}, tf::Schedule{}, tf::Deadline{},
                                  tf::Duration{}, tf::Organization{}, tf::Priority{}, tf::Steps{}, tf::Pinned{},
                                  tf::Position{}},
                                 {}}),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_call_is_valid(c.call), c.valid) << c.name;
}

TEST(TaskUpdate, PreconditionsAndWrites) {
  const ResourceDraft record = task_draft();
  const ResourceDraft before = record;

  // The record's title is "Parcel", so expecting "Old" does not hold. The update has to report a
  // conflict and write nothing, which is how a caller working from old data is kept from
  // overwriting newer values.
  const auto stale =
      update_task(record, std::vector<TaskField>{tf::Title{"New"}}, std::vector<TaskField>{tf::Title{"Old"}});
  // ASSERT stops the test here, because the next line reads the error, which is there only when
  // the update failed.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), ResourceError::Conflict);
  EXPECT_EQ(record, before);

  // One value for each kind of property. A schedule is written as a whole, so a day with no time
  // clears the old time, and an empty step list removes the steps.
  const std::vector<TaskField> set = {tf::Title{"Collect parcel"}, tf::Status{TaskStatus::Done},
                                      tf::Schedule{"2024-05-02", std::nullopt}, tf::Deadline{"2024-05-03"},
                                      tf::Duration{30}, tf::Organization{kId, false}, tf::Priority{TaskPriority::High},
                                      tf::Steps{}, tf::Pinned{true}, tf::Position{"m"}, tf::Description{"At the desk"}};
  // Preconditions describe the record before the write, so they name the old values even of
  // properties that are being set. An unset deadline or position is expected by giving no value.
  // Properties left out, such as the description, are not compared.
  const std::vector<TaskField> expect = {tf::Title{"Parcel"}, tf::Schedule{"2024-05-01", "09:30"},
                                         tf::Pinned{false}, tf::Status{TaskStatus::Open}, tf::Deadline{},
                                         tf::Organization{std::nullopt, false}, tf::Position{}};
  const auto updated = update_task(record, set, expect);
  ASSERT_TRUE(updated);
  // The result is a new draft and the input stays as it was, so a caller can still use the old
  // record.
  EXPECT_EQ(record, before);

  // The expected draft starts from the old one, so whatever is not assigned below, such as the
  // context, has to come through the update unchanged.
  ResourceDraft wanted = before;
  wanted.title = "Collect parcel";
  wanted.pinned = true;
  auto& t = std::get<content::Task>(wanted.content);
  t.status = TaskStatus::Done;
  // No field in the set list names this flag. Writing the status Done has to raise it, or the
  // result would fail the record check, which refuses Done without completion.
  t.completed = true;
  t.due_date = "2024-05-02";
  t.due_time.reset();
  t.details.deadline = "2024-05-03";
  t.details.duration = 30;
  t.details.list = kId;
  t.details.priority = TaskPriority::High;
  t.details.steps.clear();
  t.sort_key = "m";
  t.description = "At the desk";
  EXPECT_EQ(*updated, wanted);
  EXPECT_TRUE(resource_record_is_valid(*updated));

  // Reopening clears the completion flag with the status.
  const auto reopened = update_task(*updated, std::vector<TaskField>{tf::Status{TaskStatus::Active}}, {});
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(std::get<content::Task>(reopened->content).completed);
  EXPECT_EQ(std::get<content::Task>(reopened->content).status, TaskStatus::Active);
}

TEST(TaskUpdate, EachPreconditionComparesItsOwnProperty) {
  const ResourceDraft record = task_draft();
  // A reference into the record, used to build a matching precondition. The copy made next can
  // then differ in a single completion flag.
  const auto& steps = std::get<content::Task>(record.content).details.steps;
  auto other_steps = steps;
  other_steps[0].completed = true;
  // Equal has to mean exactly equal. "parcel" does not match "Parcel", a schedule with the right
  // day but no time does not match, and an unset value differs from an empty or zero one:
  // Duration{0} and Position{""} both fail against a task that has neither.
  const std::pair<TaskField, bool> cases[] = {
      {tf::Title{"Parcel"}, true},
      {tf::Title{"parcel"}, false},
      {tf::Description{"Pick up the parcel"}, true},
      {tf::Status{TaskStatus::Active}, false},
      {tf::Schedule{"2024-05-01", "09:30"}, true},
      {tf::Schedule{"2024-05-01", std::nullopt}, false},
      {tf::Deadline{std::nullopt}, true},
      {tf::Deadline{"2024-05-01"}, false},
      {tf::Duration{std::nullopt}, true},
      {tf::Duration{0}, false},
      {tf::Organization{std::nullopt, false}, true},
      {tf::Organization{std::nullopt, true}, false},
      {tf::Priority{TaskPriority::None}, true},
      {tf::Steps{steps}, true},
      {tf::Steps{other_steps}, false},
      {tf::Steps{}, false},
      {tf::Pinned{true}, false},
      {tf::Position{std::nullopt}, true},
      {tf::Position{""}, false},
  };
  for (const auto& [field, holds] : cases) {
    EXPECT_EQ(task_holds(record, field), holds) << field.index();
    // Pinning is a harmless write, so success depends on the precondition alone and must agree
    // with task_holds. In the row that expects Pinned{true} the update must fail, because the
    // record is still unpinned when it is compared; a check made after the write would wrongly
    // hold.
    const auto result = update_task(record, std::vector<TaskField>{tf::Pinned{true}}, std::vector<TaskField>{field});
    EXPECT_EQ(result.has_value(), holds) << field.index();
  }
}

TEST(TaskUpdate, OnlyTasksAreUpdated) {
  const ResourceDraft note{"Note", false, content::Note{}, {}};
  const auto result = update_task(note, std::vector<TaskField>{tf::Title{"x"}}, {});
  ASSERT_FALSE(result);
  // The wrong kind of content is reported as Invalid and not as Conflict, since reading the record
  // again and retrying could not help.
  EXPECT_EQ(result.error(), ResourceError::Invalid);
  // The title does match the note's, but a precondition on a record that is not a task never
  // holds.
  EXPECT_FALSE(task_holds(note, tf::Title{"Note"}));
}

TEST(TaskUpdate, FieldListCheck) {
  const std::vector<TaskField> all = {tf::Title{}, tf::Description{}, tf::Status{}, tf::Schedule{},
                                      tf::Deadline{}, tf::Duration{}, tf::Organization{}, tf::Priority{},
                                      tf::Steps{}, tf::Pinned{}, tf::Position{}};
  EXPECT_TRUE(task_fields_are_valid(all));
  // An empty list passes here, as an update may have no preconditions. That the set list must not
  // be empty is enforced by the check on the whole call.
  EXPECT_TRUE(task_fields_are_valid({}));
  // The two step entries are not next to each other, so comparing neighbours alone would miss the
  // repeat.
  EXPECT_FALSE(task_fields_are_valid(std::vector<TaskField>{tf::Steps{}, tf::Pinned{}, tf::Steps{}}));
  EXPECT_FALSE(task_fields_are_valid(std::vector<TaskField>(17, tf::Title{})));
}

TEST(ResourceJson, TaskRecords) {
  using nomvel::json::read;
  using nomvel::json::write;
  // A missing date reads as no deadline, the same as the default value. The tag "field" is
  // different: the next check leaves it out and is refused.
  const auto deadline = read<TaskField>(R"({"field":"deadline"})", nomvel::json::work_conventions);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, TaskField{tf::Deadline{}});
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(
                read<TaskField>(R"({"kind":"deadline","date":null})", nomvel::json::work_conventions)),
            "missing field `field`");
  // The message lists the accepted names in a fixed order, so adding, renaming or moving a
  // property changes this text.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<TaskField>(R"({"field":"due"})", nomvel::json::work_conventions)),
            "unknown variant `due`, expected one of `title`, `description`, `status`, `schedule`, `deadline`, "
            "`duration`, `organization`, `priority`, `steps`, `pinned`, `position`");

  const TaskField organization = tf::Organization{std::nullopt, true};
  // An unset list is written as null and not left out, although the reader accepts its absence.
  EXPECT_EQ(write(organization), R"({"field":"organization","list":null,"inbox":true})");
  const TaskField status = tf::Status{TaskStatus::Blocked};
  EXPECT_EQ(write(status), R"({"field":"status","value":"blocked"})");
  // Reading back what was written must give the same value, so the names used by the writer and
  // the reader cannot drift apart.
  EXPECT_EQ(read<TaskField>(write(status), nomvel::json::work_conventions), status);
  const TaskField steps = tf::Steps{{{"step-000000000001", "A", true}}};
  EXPECT_EQ(write(steps), R"({"field":"steps","value":[{"id":"step-000000000001","title":"A","completed":true}]})");

  // An empty object is enough to read the details, as missing keys take their defaults. Writing
  // goes the other way and spells out every key, as the next check shows.
  const auto details = read<TaskDetails>("{}", nomvel::json::work_conventions);
  ASSERT_TRUE(details);
  EXPECT_EQ(*details, TaskDetails{});
  EXPECT_EQ(write(TaskDetails{}),
            R"({"list":null,"inbox":false,"priority":"none","steps":[],"completed_at":null,"deadline":null,)"
            R"("duration":null})");

  // The text has no "list" key, and the query still reads, with no list chosen.
  const auto query = read<TaskQuery>(R"({"view":"upcoming","today":"2024-05-01","search":"","after":null,"limit":20})",
                                     nomvel::json::work_conventions);
  ASSERT_TRUE(query) << query.error().to_string();
  EXPECT_EQ(query->list, std::nullopt);
  EXPECT_EQ(query->view, TaskView::Upcoming);
  EXPECT_EQ(write(ResourceError::OutcomeUnknown), R"("outcome_unknown")");
  EXPECT_EQ(write(TaskActor::Agent), R"("agent")");
  EXPECT_EQ(write(TaskContext{"https://a.example/", "A"}), R"({"url":"https://a.example/","title":"A"})");
  EXPECT_EQ(write(ResourceQuery{true, ResourceKind::Media, "s", false, std::nullopt, 5}),
            R"({"completed":true,"kind":"media","search":"s","trashed":false,"after":null,"limit":5})");
}

}  // namespace

namespace resources_test {

// The read of one text as T, under one reading rule: "(read)" or the refusal's message.
template <class T>
std::string unknown_key_refusal(const char* text, nomvel::json::ReadOptions options) {
  return nomvel::core::json_refusals::refusal_of(nomvel::json::read<T>(text, options));
}

// A misspelt key beside a task property or inside a note or task record is refused wherever the text comes from:
// passed over, an "expect" whose key is misspelt would hold as another precondition, and a call would run as
// another call.
TEST(UnknownKeys, TaskAndNoteRecordsRefuseThemUnderEveryReadingRule) {
  using Read = std::string (*)(const char*, nomvel::json::ReadOptions);
  // The reader is stored as a plain function pointer. Its signature does not mention the type
  // being read, so the instances for different types fit in one table.
  struct Row {
    Read read;
    const char* text;
    const char* refusal;
  };
  // The wording depends on how many keys are accepted: one is named alone, two are joined by "or",
  // and three or more follow "one of". The tag that picks the variant is not among them. Note
  // calls use "kind" as that tag, so their stray key is "title" instead.
  const Row rows[] = {
      {&unknown_key_refusal<TaskField>, R"({"field":"title","value":"x","kind":"t"})",
       "unknown field `kind`, expected `value`"},
      {&unknown_key_refusal<TaskField>, R"({"field":"status","value":"open","kind":"t"})",
       "unknown field `kind`, expected `value`"},
      {&unknown_key_refusal<TaskField>, R"({"field":"schedule","date":null,"time":null,"kind":"t"})",
       "unknown field `kind`, expected `date` or `time`"},
      {&unknown_key_refusal<TaskField>, R"({"field":"deadline","date":null,"kind":"t"})",
       "unknown field `kind`, expected `date`"},
      {&unknown_key_refusal<TaskField>, R"({"field":"duration","minutes":5,"kind":"t"})",
       "unknown field `kind`, expected `minutes`"},
      {&unknown_key_refusal<TaskField>, R"({"field":"organization","list":null,"inbox":true,"kind":"t"})",
       "unknown field `kind`, expected `list` or `inbox`"},
      {&unknown_key_refusal<TaskField>, R"({"field":"position","sort_key":null,"kind":"t"})",
       "unknown field `kind`, expected `sort_key`"},
      {&unknown_key_refusal<TaskStep>, R"({"id":"s","title":"t","completed":false,"kind":"t"})",
       "unknown field `kind`, expected one of `id`, `title`, `completed`"},
      {&unknown_key_refusal<TaskDetails>, R"({"inbox":true,"kind":"t"})",
       "unknown field `kind`, expected one of `list`, `inbox`, `priority`, `steps`, `completed_at`, `deadline`, "
       "`duration`"},
      {&unknown_key_refusal<TaskQuery>, R"({"view":"all","today":"2024-05-01","search":"","limit":5,"kind":"t"})",
       "unknown field `kind`, expected one of `list`, `view`, `today`, `search`, `after`, `limit`"},
      {&unknown_key_refusal<TaskContext>, R"({"url":"https://a.example/","title":"A","kind":"t"})",
       "unknown field `kind`, expected `url` or `title`"},
      {&unknown_key_refusal<notes::NoteQuery>, R"({"search":"","trashed":false,"limit":5,"kind":"t"})",
       "unknown field `kind`, expected one of `search`, `trashed`, `after`, `limit`"},
      {&unknown_key_refusal<notes::NoteCall>, R"({"kind":"get","id":"x","title":"t"})",
       "unknown field `title`, expected `id`"},
      {&unknown_key_refusal<notes::NoteCall>,
       R"({"kind":"write","request_id":"r","id":"x","base_revision":"b","markdown":"m","title":"t"})",
       "unknown field `title`, expected one of `request_id`, `id`, `base_revision`, `markdown`, `settle`"},
      {&unknown_key_refusal<notes::NoteCall>, R"({"kind":"reveal","title":"t"})",
       "unknown field `title`, expected `id`"},
  };
  // The reading rules may differ elsewhere, but here they must not: the same text has to give the
  // same refusal, word for word, under all three.
  for (const auto options : {nomvel::json::front_end, nomvel::json::work_conventions, nomvel::json::persisted}) {
    for (const auto& row : rows) {
      // The message names both the text and the rule, since the same row runs once under each
      // rule. The cast gives the rule as a number that can be printed.
      EXPECT_EQ(row.read(row.text, options), row.refusal) << row.text << " under rule "
                                                          << static_cast<int>(options.rules);
    }
  }
}

}  // namespace resources_test
