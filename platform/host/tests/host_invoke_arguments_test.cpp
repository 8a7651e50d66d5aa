/*
 * Checks how one argument is taken out of a command's payload, which is either text or raw bytes.
 * invoke_argument yields the value as JSON text, or an error naming the key and the command.
 * optional_invoke_argument turns a missing or null key into an empty optional instead, yet still
 * refuses bytes.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/host/invoke_arguments.hpp"

namespace nomvel::platform::host {
namespace host_invoke_arguments_test {

TEST(HostInvokeArguments, ArgumentsAreReadByKeyOrRefusedWithTheHostsText) {
  struct ArgumentCase {
    const char* payload;
    const char* key;
    const char* value;  // null: refused with `error`
    const char* error;
  };
  // Values keep their JSON form, so the string comes back with its quotes and null as the text
  // "null". An array and unparsable text give the same error as an object without the key.
  static constexpr ArgumentCase kCases[] = {
      {R"({"id":"01J","n":5})", "id", R"("01J")", nullptr},
      {R"({"id":"01J","n":5})", "n", "5", nullptr},
      {R"({"id":null})", "id", "null", nullptr},
      {R"({"other":1})", "id", nullptr,
       "invalid args `id` for command `tabs_close`: command tabs_close missing required key id"},
      {"[1,2]", "id", nullptr,
       "invalid args `id` for command `tabs_close`: command tabs_close missing required key id"},
      {"not json", "id", nullptr,
       "invalid args `id` for command `tabs_close`: command tabs_close missing required key id"},
  };
  for (const ArgumentCase& c : kCases) {
    SCOPED_TRACE(std::string(c.payload) + " " + c.key);
    const auto read = invoke_argument(InvokeBody{std::string(c.payload)}, "tabs_close", c.key);
    if (c.value != nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.value);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(HostInvokeArguments, OptionalArgumentsAreAbsentWhenMissingOrNullAndBytesAreRefused) {
  const InvokeBody body{std::string(R"({"before":null,"input":"x"})")};
  // The dereference opens the expected, so what is compared is the optional inside: null and
  // missing both succeed with nothing, whereas invoke_argument accepts the first and refuses the
  // second.
  EXPECT_EQ(*optional_invoke_argument(body, "tabs_set_essential", "before"), std::nullopt);
  EXPECT_EQ(*optional_invoke_argument(body, "tabs_set_essential", "after"), std::nullopt);
  EXPECT_EQ(*optional_invoke_argument(body, "tabs_set_essential", "input"), std::optional<std::string>(R"("x")"));

  const InvokeBody bytes{std::vector<std::byte>{std::byte{1}}};
  const std::string refused = "invalid args `id` for command `tabs_close`: command tabs_close expected a value for key "
                              "id but the IPC call used a bytes payload";
  EXPECT_EQ(invoke_argument(bytes, "tabs_close", "id").error(), refused);
  EXPECT_EQ(optional_invoke_argument(bytes, "tabs_close", "id").error(), refused);
}

}  // namespace host_invoke_arguments_test
}  // namespace nomvel::platform::host
