// How the origin of a record's picture is read: a name, or an object of one name holding null; anything else fails
// with the reader's own text and position.

#include <gtest/gtest.h>

#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/json/json.hpp"

namespace record_media_origin_test {

using nomvel::core::work::WorkRecordMediaOriginV1;
namespace json = nomvel::json;

TEST(RecordMediaOrigin, NamesAndObjectsOfOneName) {
  // The origin counts only when read is true and the error only when it is false; the other member
  // is a filler that is not compared.
  struct Case {
    const char* text;
    bool read;
    WorkRecordMediaOriginV1 origin;
    const char* error;
  };
  // Columns count from one and point at where reading stopped. In {"native_crop":1} the name ends
  // at column 14, the colon is 15 and the refused 1 is 16. After a complete null, the comma at
  // column 20 is already an error, because the object form allows one name. An unknown name is
  // reported at its closing quote, column 13.
  static constexpr Case kCases[] = {
      {R"("native_crop")", true, WorkRecordMediaOriginV1::NativeCrop, ""},
      {R"({"native_crop":null})", true, WorkRecordMediaOriginV1::NativeCrop, ""},
      {R"( { "public_fetch" : null } )", true, WorkRecordMediaOriginV1::PublicFetch, ""},
      {R"("Native_crop")", false, {},
       "unknown variant `Native_crop`, expected one of `public_fetch`, `native_fetch`, `native_crop` at line 1 column "
       "13"},
      {R"({"native_crop":1})", false, {}, "invalid type: integer `1`, expected unit at line 1 column 16"},
      {R"({"native_crop":null,"x":null})", false, {}, "expected value at line 1 column 20"},
      {R"({})", false, {}, "expected value at line 1 column 2"},
      {R"(null)", false, {}, "expected value at line 1 column 1"},
      {R"({"native_crop")", false, {}, "EOF while parsing an object at line 1 column 14"},
      {R"({"native_crop":)", false, {}, "EOF while parsing a value at line 1 column 15"},
      {R"({1:null})", false, {}, "key must be a string at line 1 column 2"},
      {R"({"native_crop" null})", false, {}, "expected `:` at line 1 column 16"},
  };
  for (const Case& c : kCases) {
    // Read under the stored rules, which accept the object form.
    auto origin = json::read<WorkRecordMediaOriginV1>(c.text, json::persisted);
    EXPECT_EQ(origin.has_value(), c.read) << c.text;
    // Branches on the actual result, so a wrong outcome is reported above without reading a value
    // or error that isn't there.
    if (origin) {
      EXPECT_EQ(*origin, c.origin) << c.text;
    } else {
      EXPECT_EQ(origin.error().to_string(), c.error) << c.text;
    }
  }
}

}  // namespace record_media_origin_test
