#include "nomvel/agentic/agent_protocol/extraction_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "digest_testing.hpp"

namespace extraction_request_test {

using namespace nomvel::agentic::agent_protocol;
using agent_protocol_testing::hex;

Digest filled(std::uint8_t value) {
  Digest digest;
  digest.fill(value);
  return digest;
}

Digest counting() {
  Digest digest;
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
  return digest;
}

TEST(ExtractionRequestDigest, IsTheTaggedHashOfTheThreeDigestsInOrder) {
  const Digest digest = extraction_request_digest(filled(1), filled(2), counting());
  EXPECT_EQ(hex(digest), "995edbda1d1b804a7b0c76caff21f6ed6dfd87910ba2097bfa999740ee149cd0");

  // The 38-byte tag, its zero byte, then the schema, evidence and observation digests as they are.
  std::string laid_out = "nomvel.semantic-extraction-request.v01";
  ASSERT_EQ(laid_out.size(), 38U);
  laid_out.push_back('\0');
  laid_out.append(32, '\x01');
  laid_out.append(32, '\x02');
  for (int i = 0; i < 32; ++i) laid_out.push_back(static_cast<char>(i));
  EXPECT_EQ(digest, agent_protocol_testing::sha256(laid_out));

  EXPECT_NE(extraction_request_digest(filled(2), filled(1), counting()), digest) << "schema and evidence swapped";
}

namespace obs = nomvel::agentic::observation;

obs::SchemaField made(obs::FieldResult field) {
  EXPECT_TRUE(field.has_value());
  return field ? std::move(*field) : obs::SchemaField{};
}

std::string field_lines(const obs::SchemaField& field, std::uint32_t limit = 4'096) {
  BoundedTextBuffer text = new_render_buffer(limit, limit);
  const std::uint8_t code = write_schema_field(text, field, std::nullopt);
  return code == kSchemaFieldWritten ? std::string(text.text()) : "refused " + std::to_string(code);
}

TEST(SchemaFieldLines, EachKindWritesItsLimits) {
  struct Case {
    std::string name;
    obs::SchemaField field;
    std::string lines;
  };
  const std::vector<Case> cases{
      {"money", made(obs::money_field("price", true, {"EUR", "USD"})),
       "S name=\"price\" required=true kind=money currencies=EUR,USD\n"},
      {"text list", made(obs::text_list_field("tags", false, 5, 40)),
       "S name=\"tags\" required=false kind=text_list max_item_bytes=40 max_items=5\n"},
      {"copied text", made(obs::mark_verbatim(made(obs::text_field("title", true, 200)))),
       "S name=\"title\" required=true kind=text copy=one_exact_source_fragment max_bytes=200\n"},
      {"url", made(obs::url_field("home", false, 2048)), "S name=\"home\" required=false kind=url max_bytes=2048\n"},
      {"image url", made(obs::image_url_field("logo", false, 300)),
       "S name=\"logo\" required=false kind=image_url max_bytes=300\n"},
      {"boolean", made(obs::boolean_field("open", false)), "S name=\"open\" required=false kind=boolean\n"},
      {"unsigned", obs::SchemaField{.name = "count", .kind = obs::UnsignedKind{9}},
       "S name=\"count\" required=false kind=unsigned maximum=9\n"},
      {"rows with nested fields",
       made(obs::rows_field("offers", true,
                            {made(obs::text_field("seller", true, 64)), made(obs::boolean_field("used", false))}, 10)),
       "S name=\"offers\" required=true kind=rows max_items=10\n"
       "S parent=\"offers\" name=\"seller\" required=true kind=text max_bytes=64\n"
       "S parent=\"offers\" name=\"used\" required=false kind=boolean\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(field_lines(c.field), c.lines) << c.name;
}

TEST(SchemaFieldLines, AFullBufferRefusesWithFour) {
  const obs::SchemaField field = made(obs::boolean_field("open", false));
  const std::string line = field_lines(field);
  EXPECT_EQ(field_lines(field, static_cast<std::uint32_t>(line.size())), line);
  EXPECT_EQ(field_lines(field, static_cast<std::uint32_t>(line.size() - 1)), "refused 4");
}

}  // namespace extraction_request_test
