/*
 * Checks which requests are accepted before they are acted on: time reports by their numeric and
 * length limits, download calls by their ids and counts. A download call is one of several
 * alternatives, each with its own fields, and the last test pins how these are read from and
 * written to JSON. Validity and JSON form are separate matters: one alternative passes the
 * validity check although JSON has no name for it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/time_report.hpp"
#include "refusal_of.hpp"

namespace call_checks_test {

using namespace nomvel::core;

TEST(TimeReport, Bounds) {
  // The start hour must lie strictly between -2^40 and 2^40, so both ends are tried along with
  // their inner neighbours.
  constexpr std::int64_t k40 = std::int64_t{1} << 40;  // 1,099,511,627,776
  struct Case {
    const char* name;
    // Filled in the order site, first hour, hours per span, number of spans.
    TimeReportRequest request;
    bool valid;
  };
  // A span of 1 or 24 hours passes, while 0, 2 and 12 do not; 31 spans is accepted and 32 is not.
  // The most negative hour is listed because its absolute value does not fit in 64 bits, which
  // would break a check based on magnitude. A missing site is fine but an empty one is not, and
  // only its length is limited, to 253 bytes.
  const Case cases[] = {
      {"hourly", {std::nullopt, 480'000, 1, 24}, true},
      {"31 daily spans", {std::nullopt, 480'000, 24, 31}, true},
      {"spans of 2 hours", {std::nullopt, 0, 2, 1}, false},
      {"spans of 12 hours", {std::nullopt, 0, 12, 1}, false},
      {"spans of 0 hours", {std::nullopt, 0, 0, 1}, false},
      {"no spans", {std::nullopt, 0, 1, 0}, false},
      {"32 spans", {std::nullopt, 0, 24, 32}, false},
      {"from 2^40 - 1", {std::nullopt, k40 - 1, 1, 1}, true},
      {"from -(2^40 - 1)", {std::nullopt, -(k40 - 1), 1, 1}, true},
      {"from 2^40", {std::nullopt, k40, 1, 1}, false},
      {"from -2^40", {std::nullopt, -k40, 1, 1}, false},
      {"from the most negative hour", {std::nullopt, std::numeric_limits<std::int64_t>::min(), 1, 1}, false},
      {"from the largest hour", {std::nullopt, std::numeric_limits<std::int64_t>::max(), 1, 1}, false},
      {"an empty site", {std::string(), 0, 1, 1}, false},
      {"a site of 253 bytes", {std::string(253, 'a'), 0, 1, 1}, true},
      {"a site of 254 bytes", {std::string(254, 'a'), 0, 1, 1}, false},
      {"a site's characters are not examined", {std::string("\x01 \xFF"), 0, 1, 1}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(time_report_is_valid(c.request), c.valid) << c.name;
}

using namespace nomvel::core::downloads;

// A well-formed id of 26 upper-case base-32 characters; the cases below derive malformed ones from
// it by changing its length, case or characters.
const std::string kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(DownloadCall, Bounds) {
  struct Case {
    const char* name;
    DownloadCall call;
    bool valid;
  };
  // An id may not contain I, L, O or U. Its 26 characters of 5 bits make 130 bits, two more than
  // the 128 allowed, so the first character can be at most 7 and a leading 8 is refused. A list
  // takes 1 to 100 entries and its id is checked only when present; ClearSince needs a value above
  // 0. Calls without an id or number have nothing to fail on.
  const Case cases[] = {
      {"list of 1", call::List{std::nullopt, 1}, true},
      {"list of 100", call::List{std::nullopt, 100}, true},
      {"list of 0", call::List{std::nullopt, 0}, false},
      {"list of 101", call::List{std::nullopt, 101}, false},
      {"list before an id", call::List{kId, 10}, true},
      {"list before a lower-case id", call::List{"01arz3ndektsv4rrffq69g5fav", 10}, false},
      {"cancel", call::Cancel{kId}, true},
      {"pause 25 characters", call::Pause{kId.substr(1)}, false},
      {"pause 27 characters", call::Pause{kId + "0"}, false},
      {"pause holding I", call::Pause{"01ARZ3NDEKTSV4RRFFQ69G5FAI"}, false},
      {"pause holding L", call::Pause{"01ARZ3NDEKTSV4RRFFQ69G5FAL"}, false},
      {"pause holding O", call::Pause{"01ARZ3NDEKTSV4RRFFQ69G5FAO"}, false},
      {"pause holding U", call::Pause{"01ARZ3NDEKTSV4RRFFQ69G5FAU"}, false},
      {"pause beyond 128 bits", call::Pause{"81ARZ3NDEKTSV4RRFFQ69G5FAV"}, false},
      {"resume", call::Resume{kId}, true},
      {"keep in lower case", call::Keep{"01arz3ndektsv4rrffq69g5fav"}, false},
      {"discard nothing", call::Discard{""}, false},
      {"open", call::Open{kId}, true},
      {"reveal with a bad id", call::Reveal{"x"}, false},
      {"forget", call::Forget{kId}, true},
      {"clear since 0", call::ClearSince{0}, false},
      {"clear since -1", call::ClearSince{-1}, false},
      {"clear since 1", call::ClearSince{1}, true},
      {"updates", call::Updates{}, true},
      {"retry cleanup", call::RetryCleanup{}, true},
      {"clear", call::Clear{}, true},
      {"preferences", call::Preferences{}, true},
      {"choose directory", call::ChooseDirectory{}, true},
      {"set ask destination", call::SetAskDestination{true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(download_call_is_valid(c.call), c.valid) << c.name;
}

TEST(DownloadCall, JsonForm) {
  using nomvel::json::read;
  using nomvel::json::write;
  // Leaving out "before" is allowed and reads as nullopt.
  const auto list = read<DownloadCall>(R"({"kind":"list","limit":5})", nomvel::json::work_conventions);
  // Must be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(*list, (DownloadCall{call::List{std::nullopt, 5}}));
  // The kind is written first, in snake case, and the fields follow beside it in the same object,
  // not nested.
  EXPECT_EQ(write(DownloadCall{call::List{kId, 5}}), R"({"kind":"list","before":")" + kId + R"(","limit":5})");
  EXPECT_EQ(write(DownloadCall{call::RetryCleanup{}}), R"({"kind":"retry_cleanup"})");
  EXPECT_EQ(read<DownloadCall>(R"({"kind":"choose_directory"})", nomvel::json::work_conventions),
            DownloadCall{call::ChooseDirectory{}});
  // The unknown member "extra" is ignored, so a sender may add fields without having its call
  // refused.
  EXPECT_EQ(
      read<DownloadCall>(R"({"kind":"set_ask_destination","enabled":true,"extra":0})", nomvel::json::work_conventions),
      DownloadCall{call::SetAskDestination{true}});
  EXPECT_EQ(read<DownloadCall>(R"({"kind":"pause","id":")" + kId + R"("})", nomvel::json::work_conventions),
            DownloadCall{call::Pause{kId}});
  // ClearSince is valid when built in C++, yet it cannot be requested through JSON. The message
  // lists the 15 readable kinds in order, so adding, renaming or moving one means changing this
  // text and the next.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(
                read<DownloadCall>(R"({"kind":"clear_since","since":1})", nomvel::json::work_conventions)),
            "unknown variant `clear_since`, expected one of `updates`, `retry_cleanup`, `list`, `cancel`, `pause`, "
            "`resume`, `keep`, `discard`, `open`, `reveal`, `forget`, `clear`, `preferences`, `choose_directory`, "
            "`set_ask_destination`");
  // The C++ type name is not accepted as a kind either, and it is echoed back exactly as sent.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(
                read<DownloadCall>(R"({"kind":"ClearSince","since":1})", nomvel::json::work_conventions)),
            "unknown variant `ClearSince`, expected one of `updates`, `retry_cleanup`, `list`, `cancel`, `pause`, "
            "`resume`, `keep`, `discard`, `open`, `reveal`, `forget`, `clear`, `preferences`, `choose_directory`, "
            "`set_ask_destination`");
  EXPECT_EQ(
      nomvel::core::json_refusals::refusal_of(read<DownloadCall>(R"({"kind":"cancel"})", nomvel::json::work_conventions)),
      "missing field `id`");
  // For input that is no object at all, only part of the message is compared, which leaves the
  // rest of its wording free to change.
  const auto not_object = read<DownloadCall>("3", nomvel::json::work_conventions);
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().message.find("internally tagged enum DownloadCall"), std::string::npos);
}

}  // namespace
