// The bounded reader of web-view texts, the navigation records, and the small operations on one view.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "nomvel/webview_host/bounded_text.hpp"
#include "nomvel/webview_host/webview_operations.hpp"

namespace bounded_reads_test {

using namespace nomvel::webview_host;
namespace wv = nomvel::platform::webview2;

// Texts, navigation ids and view operations are taken to a limit and one step past it, and the
// results on both sides are compared. The first two tests read texts held as UTF-16 and as UTF-8
// and need no web view. The navigation test works on a bare table, and its steps build on each
// other: an id taken, marked or finished earlier changes what later calls return. The
// ViewOperations tests use a view of the fake world, where they make calls fail, withhold
// interfaces and read the trace.
std::u16string repeat(std::u16string_view unit, std::size_t times) {
  std::u16string out;
  for (std::size_t at = 0; at < times; ++at) out.append(unit);
  return out;
}

struct ReadCase {
  const char* name;
  std::u16string text;
  // Two limits, UTF-16 units first and UTF-8 bytes second. With {4, 8}, two lone surrogates and
  // "aa" are 4 units and 3+3+1+1 = 8 bytes, which just fits.
  TextBound bound;
  bool accepted;
  // Compared only for accepted texts, so refused rows carry 0.
  std::size_t bytes;  // of the text read
};

TEST(BoundedText, EveryTextIsReadWholeWithinBothBoundsOrRefusedAndAlwaysFreed) {
  const std::u16string pair = u"\U0001F600";  // two units, four bytes
  // Either limit alone can refuse. 1,025 euro signs fail on units, while 2,731 of them fail on
  // bytes, at 3 x 2,731 = 8,193. A lone surrogate is measured as the three bytes of its
  // replacement U+FFFD: "a", the surrogate and "b" give 1+3+1 = 5, and three lone ones give 9,
  // over a limit of 8.
  const std::vector<ReadCase> cases = {
      {"url at the bound", repeat(u"a", 8'192), kWebViewUrlBound, true, 8'192},
      {"url one over", repeat(u"a", 8'193), kWebViewUrlBound, false, 0},
      {"title of surrogate pairs", repeat(pair, 512), kDocumentTitleBound, true, 2'048},
      {"title of three-byte units", repeat(u"\u20AC", 1'024), kDocumentTitleBound, true, 3'072},
      {"title one unit over", repeat(u"\u20AC", 1'025), kDocumentTitleBound, false, 0},
      {"bytes over, units within", repeat(u"\u20AC", 2'731), kBridgeSourceBound, false, 0},
      {"unpaired surrogate", u"a\xD800" "b", kDocumentTitleBound, true, 5},
      {"lone low surrogate at the byte bound", repeat(u"\xDC00", 2) + u"aa", TextBound{4, 8}, true, 8},
      {"lone surrogate one byte over", repeat(u"\xDC00", 3), TextBound{4, 8}, false, 0},
      {"version at its bound", repeat(u"9", 256), kRuntimeVersionBound, true, 256},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across cases, so it is read before each one. A difference of exactly one
    // rules out both a leak and a second free.
    const auto frees = co_task_mem_frees();
    const auto read = read_bounded_webview_text(co_task_mem_wide_string(c.text), c.bound);
    EXPECT_EQ(co_task_mem_frees(), frees + 1) << "the string is freed on every path";
    ASSERT_EQ(read.has_value(), c.accepted);
    if (read) {
      EXPECT_EQ(read->size(), c.bytes);
    }
  }
  // The literal is split because "b" is a hex digit and would otherwise be taken into the escape.
  EXPECT_EQ(*read_bounded_webview_text(co_task_mem_wide_string(u"a\xD800" "b"), kDocumentTitleBound), "a\uFFFDb");
  EXPECT_EQ(*read_bounded_webview_text(co_task_mem_wide_string(pair), kDocumentTitleBound), "\U0001F600");
  // A wrapper that holds no string reads as an empty text and is not refused.
  EXPECT_EQ(read_bounded_webview_text(TaskMemWideString(), kDocumentTitleBound), std::string());
}

TEST(BoundedText, TextsHandedAsUtf8AreMeasuredInTheUnitsTheyHadAsUtf16) {
  struct Case {
    std::string text;
    TextBound bound;
    bool accepted;
  };
  // Each of these characters is four bytes here but two units in UTF-16, so 512 of them count as
  // 1,024 units and 2,048 bytes.
  std::string pairs;
  for (int at = 0; at < 512; ++at) pairs += "\U0001F600";
  std::string euros;
  for (int at = 0; at < 1'024; ++at) euros += "\u20AC";
  // Refusals follow the converted text, not the size handed in. 513 pairs are only 2,052 of 4,096
  // bytes but one unit too many. "a" with a bad byte is two bytes long yet counts as 1+3 = 4, so a
  // limit of 3 refuses it.
  const Case cases[] = {
      {std::string(8'192, 'a'), kWebViewUrlBound, true},
      {std::string(8'193, 'a'), kWebViewUrlBound, false},
      {pairs, kDocumentTitleBound, true},
      {pairs + "\U0001F600", TextBound{1'025, 4'096}, false},  // 1,026 units
      {euros, kDocumentTitleBound, true},
      {euros + "\u20AC", kDocumentTitleBound, false},
      {"a\xFF", TextBound{2, 4}, true},   // the bad byte reads as U+FFFD: 3 bytes
      {"a\xFF", TextBound{2, 3}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_bounded_webview_text(std::string_view(c.text), c.bound).has_value(), c.accepted)
        << c.text.size() << " bytes";
  }
  EXPECT_EQ(*read_bounded_webview_text(std::string_view("a\xFF"), TextBound{2, 4}), "a\uFFFD");
}

TEST(NavigationRecords, SixtyFourAreTrackedAndEachIsReportedOnce) {
  NavigationRecordTable table;
  // Ids 1 to 64 fill the table, so 65 is the first with no place.
  for (std::uint64_t id = 1; id <= kTrackedNavigationLimit; ++id) {
    ASSERT_TRUE(table.record_navigation_start(id, "https://a.test/" + std::to_string(id)));
  }
  EXPECT_FALSE(table.record_navigation_start(65, "https://a.test/65"));
  // A known id is accepted even when the table is full: its URL is replaced and the size stays the
  // same.
  EXPECT_TRUE(table.record_navigation_start(7, "https://a.test/redirected"));
  EXPECT_EQ(table.size(), kTrackedNavigationLimit);

  // Taking the URL does not remove the record: id 7 can still be finished below, with the
  // redirected URL.
  EXPECT_EQ(table.take_started_navigation(7), "https://a.test/redirected");
  EXPECT_EQ(table.take_started_navigation(7), std::nullopt) << "a second ContentLoading yields no URL";
  EXPECT_EQ(table.take_started_navigation(65), std::nullopt);

  EXPECT_TRUE(table.mark_error_page_navigation(9));
  // An id that was refused a place cannot be marked either.
  EXPECT_FALSE(table.mark_error_page_navigation(65));
  // The pair is the URL and the error-page mark. Finishing removes the record, so a second call
  // finds nothing.
  EXPECT_EQ(table.finish_navigation_record(9), (std::pair<std::string, bool>{"https://a.test/9", true}));
  EXPECT_EQ(table.finish_navigation_record(9), std::nullopt) << "the error-page note is reported once";
  EXPECT_EQ(table.finish_navigation_record(7), (std::pair<std::string, bool>{"https://a.test/redirected", false}));
  EXPECT_TRUE(table.record_navigation_start(65, "https://a.test/65")) << "a finished navigation frees its place";
}

class ViewOperations : public host_fixture::HostTest {};

TEST_F(ViewOperations, TheUrlIsReadWithinItsBoundAndTheTitleIsAbsentOverIts) {
  auto view = make_view();
  const std::string base = "https://long.test/";
  // The base is 18 characters, so 8,174 letters bring the whole URL to exactly 8,192.
  ASSERT_EQ(view.webview->Navigate(base + std::string(8'192 - base.size(), 'a')), wv::S_OK);
  world.run_until_idle();
  EXPECT_EQ(bounded_webview_url(*view.webview)->size(), 8'192u);
  ASSERT_EQ(view.webview->Navigate(base + std::string(8'193 - base.size(), 'a')), wv::S_OK);
  world.run_until_idle();
  // One character more gives an error with its own text, not a shortened URL.
  const auto refused = bounded_webview_url(*view.webview);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().hr, wv::E_INVALIDARG);
  EXPECT_EQ(refused.error().text(), kWebViewUrlTooLargeText);

  std::string euros;
  for (int at = 0; at < 1'025; ++at) euros += "\u20AC";
  world.web().add(wv::fake::Route::page("https://title.test/", "<title>" + euros + "</title>"));
  ASSERT_EQ(view.webview->Navigate("https://title.test/"), wv::S_OK);
  world.run_until_idle();
  // The outer result is a success and the inner optional is empty: a title over its bound counts
  // as no title, whereas a URL over its bound is an error.
  EXPECT_EQ(*bounded_document_title(*view.webview), std::nullopt);
  EXPECT_EQ(*bounded_runtime_version(world), wv::fake::FakeWorld::kBrowserVersion);
}

TEST_F(ViewOperations, SaveAsOpensOnlyWithTheFlagWhichEveryCompletionClears) {
  auto view = make_view();
  // Without a flag the call is refused before any dialog is asked for, as the empty list shows
  // once the world has run.
  EXPECT_EQ(show_save_as_dialog(*view.webview, nullptr).error(), wv::E_ACCESSDENIED);
  world.run_until_idle();
  EXPECT_TRUE(world.save_dialog().asked.empty());

  const SaveAsPermissionFlag flag = std::make_shared<bool>(false);
  // Copies the flag at the moment of the event. Checking it after the run would be too late,
  // because the completion has cleared it by then.
  auto shown_with_flag = std::make_shared<bool>(false);
  ASSERT_TRUE(view.webview->as_WebView_25().value()->add_SaveAsUIShowing(
      [flag, shown_with_flag](wv::WebView&, wv::SaveAsUIShowingEventArgs& args) {
        *shown_with_flag = *flag;
        (void)args.put_SuppressDefaultDialog(false);
        return wv::S_OK;
      }));
  ASSERT_TRUE(show_save_as_dialog(*view.webview, flag).has_value());
  // Already set when the call returns, before the event and the completion run.
  EXPECT_TRUE(*flag);
  world.run_until_idle();  // the dialog is cancelled (no answer)
  EXPECT_TRUE(*shown_with_flag);
  EXPECT_EQ(world.save_dialog().asked.size(), 1u);
  EXPECT_FALSE(*flag);

  // The failure is set for the second ShowSaveAsUI: the successful call above was the first, and
  // the refused one never got that far. The call itself fails, so the flag has to be cleared
  // without waiting for a completion.
  world.fail_call("ShowSaveAsUI", 2, wv::E_FAIL, wv::fake::FailAt::call);
  EXPECT_EQ(show_save_as_dialog(*view.webview, flag).error(), wv::E_FAIL);
  EXPECT_FALSE(*flag);
  world.withhold(wv::fake::Interface::WebView_25);
  EXPECT_EQ(show_save_as_dialog(*view.webview, flag).error(), wv::E_NOINTERFACE);
}

TEST_F(ViewOperations, TheMemoryTargetIsSetThroughItsInterface) {
  auto view = make_view();
  ASSERT_TRUE(set_memory_target_level(*view.webview, 1).has_value());
  EXPECT_EQ(*view.webview->as_WebView_19().value()->get_MemoryUsageTargetLevel(), wv::MemoryUsageTargetLevel::LOW);
  // The interface is still available here, so it is the number 2 that is refused.
  EXPECT_EQ(set_memory_target_level(*view.webview, 2).error(), wv::E_INVALIDARG);
  world.withhold(wv::fake::Interface::WebView_19);
  EXPECT_EQ(set_memory_target_level(*view.webview, 0).error(), wv::E_NOINTERFACE);
}

TEST_F(ViewOperations, ADeferredNewWindowRequestOpensNothingUnlessAnsweredDefault) {
  auto view = make_view();
  std::vector<DeferredNewWindowRequest> held;
  ASSERT_TRUE(view.webview->add_NewWindowRequested([&](wv::WebView&, wv::NewWindowRequestedEventArgs& args) {
    // The shared pointer keeps the arguments alive after the handler returns, and the deferral
    // keeps the request open until it is resolved.
    held.emplace_back(args.shared_from_this(), args.GetDeferral().value());
    return wv::S_OK;
  }));
  world.open_window(*view.webview, "https://dropped.test/", true);
  world.open_window(*view.webview, "https://default.test/", true);
  world.open_window(*view.webview, "https://reported.test/", true);
  world.run_until_idle();
  ASSERT_EQ(held.size(), 3u);
  auto reported = std::move(held[2]);
  auto defaulted = std::move(held[1]);
  // The other two were moved out first, so this destroys only the request for dropped.test while
  // it is still unanswered.
  held.clear();
  resolve_new_window_request(std::move(defaulted), NewWindowDefault{});
  // Empty until the callback runs, so a report that never came differs from a report of false.
  std::optional<bool> handed_over;
  auto target = make_view();
  resolve_new_window_request(std::move(reported),
                             NewWindowUseViewAndReport{target.webview, [&](bool ok) { handed_over = ok; }});
  world.run_until_idle();
  const auto& trace = world.trace();
  auto saw = [&](const std::string& line) {
    // Only the end of a trace line is compared, whatever stands before it.
    return std::ranges::any_of(trace, [&](const std::string& seen) { return seen.ends_with(line); });
  };
  EXPECT_TRUE(saw("NewWindowRequested uri=https://dropped.test/ opens=nothing"));
  EXPECT_TRUE(saw("NewWindowRequested uri=https://default.test/ opens=browser-popup"));
  EXPECT_TRUE(saw("NewWindowRequested uri=https://reported.test/ opens=new-window"));
  EXPECT_EQ(handed_over, true);
}

}  // namespace bounded_reads_test
