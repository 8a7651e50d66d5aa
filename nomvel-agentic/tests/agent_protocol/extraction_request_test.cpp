/*
 * Checks the digests, the text and the matching of extraction requests. The digest tests rebuild
 * the hashed bytes by hand and compare the result with a helper's SHA-256 and with a fixed hex
 * value. The next ones render a schema's field lines, then a whole evidence section, from small
 * schemas and evidence made to agree with them. The last two take the identity of a built request
 * and alter one part at a time, expecting the match to fail. Helpers and expected strings share
 * their numbers, so changing one helper reaches several tests.
 */
#include "nomvel/agentic/agent_protocol/extraction_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// The bytes run 0, 1, 2 up to 31. Unlike a uniform digest, this one also exposes bytes that are
// reversed, shifted or cut short on their way into the hash.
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
  // The zero byte is pushed on its own because a std::string built from a literal stops before the
  // literal's terminator. The size check above therefore counts the 38 visible characters alone;
  // the hashed input ends up 38 + 1 + 3 * 32 = 135 bytes long.
  laid_out.push_back('\0');
  laid_out.append(32, '\x01');
  laid_out.append(32, '\x02');
  for (int i = 0; i < 32; ++i) laid_out.push_back(static_cast<char>(i));
  EXPECT_EQ(digest, agent_protocol_testing::sha256(laid_out));

  EXPECT_NE(extraction_request_digest(filled(2), filled(1), counting()), digest) << "schema and evidence swapped";
}

namespace obs = nomvel::agentic::observation;

// Unwraps a field factory's result. The ASSERT macros cannot stand in a function that returns a
// value, so a failure is recorded with EXPECT_TRUE and the test goes on with an empty field.
obs::SchemaField made(obs::FieldResult field) {
  EXPECT_TRUE(field.has_value());
  return field ? std::move(*field) : obs::SchemaField{};
}

// Folds both outcomes into one string so that tests can compare text and refusals alike. The same
// limit goes to both buffer arguments; 4,096 leaves ample room for the lines tested here.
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
  // The written order of limits is not the order of the factory arguments: text_list_field("tags",
  // false, 5, 40) takes the item count first, yet the line puts max_item_bytes=40 before
  // max_items=5. A rows field is followed by one line for each nested field, which names it as
  // parent.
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
  // The line is 42 bytes long, newline included. A limit of 42 must still write it and 41 must
  // refuse, which catches an off-by-one in the buffer's bound.
  const std::string line = field_lines(field);
  EXPECT_EQ(field_lines(field, static_cast<std::uint32_t>(line.size())), line);
  EXPECT_EQ(field_lines(field, static_cast<std::uint32_t>(line.size() - 1)), "refused 4");
}

// The schema digest's bytes laid out by hand: a money field with its two codes, then a rows field with one nested
// text field copied from one fragment.
TEST(ExtractionSchemaDigest, EncodesEveryFieldWithItsKindBoundsCodesAndNestedFields) {
  obs::ExtractionSchema schema{
      .fields = {made(obs::money_field("price", true, {"EUR", "USD"})),
                 made(obs::rows_field("offers", false,
                                      {made(obs::mark_verbatim(made(obs::text_field("seller", true, 64))))}, 10))},
      .schema_id = 42,
      .revision = 3};
  // Appends the low bytes of value, most significant first: 42 in 8 bytes becomes seven zero bytes
  // and 0x2A.
  const auto be = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  // Lays out the part common to all kinds: an 8-byte name length, the name, three single bytes,
  // then four 8-byte limits. That is 43 bytes plus the name, so "price" takes 48. Codes and nested
  // fields are appended by the caller.
  const auto field = [&](std::string& out, std::string_view name, std::uint8_t required, std::uint8_t flags,
                         std::uint8_t kind, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    be(out, name.size(), 8);
    out += name;
    out.push_back(static_cast<char>(required));
    out.push_back(static_cast<char>(flags));
    out.push_back(static_cast<char>(kind));
    for (const std::uint64_t v : {a, b, c, d}) be(out, v, 8);
  };
  std::string laid_out = "nomvel.semantic-extraction-schema.v01";
  ASSERT_EQ(laid_out.size(), 37U);
  laid_out.push_back('\0');
  be(laid_out, 42, 8);
  be(laid_out, 3, 4);
  be(laid_out, 2, 8);
  // Kind 8 is money and leaves the four limits at zero. Its codes follow as a count of 2 and then
  // three bytes each, with no separator.
  field(laid_out, "price", 1, 0, 8, 0, 0, 0, 0);
  be(laid_out, 2, 8);
  laid_out += "EURUSD";
  // Kind 5 is rows, with max_items in the third limit. After the count of nested fields, the
  // nested one is laid out like a top-level field: flags 1 for the verbatim copy, kind 1 for text
  // and 64 in the first limit.
  field(laid_out, "offers", 0, 0, 5, 0, 0, 10, 0);
  be(laid_out, 1, 8);
  field(laid_out, "seller", 1, 1, 1, 64, 0, 0, 0);

  const Digest digest = extraction_schema_digest(schema);
  EXPECT_EQ(digest, agent_protocol_testing::sha256(laid_out));
  EXPECT_EQ(hex(digest), "7980cbf63d09bc84271cc4930cd7a85729c8fc25aec5342592b71620df3e85a9");

  // Each of these is another schema.
  std::vector<obs::ExtractionSchema> others(5, schema);
  others[0].revision = 4;
  others[1].schema_id = 43;
  // The same two currencies in another order give another digest, since codes are hashed in the
  // order they are listed.
  std::get<obs::MoneyKind>(others[2].fields[0].kind).permitted_currencies = {"USD", "EUR"};
  // This edit sits one level down, so it would go unnoticed if nested fields were left out of the
  // hash.
  std::get<obs::RowsKind>(others[3].fields[1].kind).fields[0].verbatim = false;
  std::get<obs::RowsKind>(others[4].fields[1].kind).max_items = 11;
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_NE(extraction_schema_digest(others[i]), digest) << i;
}

namespace wires = nomvel::agentic::wires;

// The read-out expected for evidence_for: generation 7, capture time 1000 and no items. These
// numbers must stay equal to the ones set there.
constexpr std::string_view kReadOut =
    "CREAD3 content=untrusted observation_generation=7 captured_at_ms=1000 items=0 omitted=0 omissions=none\n"
    "C columns=id,ref,field,role,value default_f=none default_fields_complete=unproven default_source=page "
    "default_sensitivity=public\n";

// Number and read flags are taken from the schema, because a mismatch in either is refused. The
// digests are fill patterns, distinct so that a mix-up of evidence and observation would show.
ExtractionEvidence evidence_for(const obs::ExtractionSchema& schema) {
  ExtractionEvidence evidence{.schema = schema.schema_id,
                              .read_flags = obs::schema_read_flags(schema),
                              .evidence_digest = filled(7),
                              .observation_digest = filled(8)};
  evidence.read.observation_generation = 7;
  evidence.read.captured_at_ms = 1000;
  return evidence;
}

obs::ExtractionSchema two_fields() {
  return obs::ExtractionSchema{.fields = {made(obs::money_field("price", true, {"EUR", "USD"})),
                                          made(obs::text_list_field("tags", false, 5, 40))},
                               .schema_id = 42};
}

// The error holds either a one-byte code from the section itself or an ObservationTextError from
// the read-out. The prefixes keep them apart, as both can carry the number 4.
std::string refusal_of(const std::expected<ExtractionRequestText, ExtractionRequestRefusal>& request) {
  if (request) return "written";
  if (const auto* code = std::get_if<std::uint8_t>(&request.error())) return "refused " + std::to_string(*code);
  return "read-out refused " + std::to_string(static_cast<int>(std::get<ObservationTextError>(request.error())));
}

TEST(EvidenceSection, HeaderFieldLinesThenTheEvidence) {
  const obs::ExtractionSchema schema = two_fields();
  const auto request = write_evidence_section(schema, evidence_for(schema));
  ASSERT_TRUE(request.has_value()) << refusal_of(request);
  const std::string expected =
      "CEXTRACT1: schema_content=trusted evidence_content=untrusted schema=42 fields=2 "
      "text=single_line_printable sources=ordered_arrays_only\n"
      "S name=\"price\" required=true kind=money currencies=EUR,USD\n"
      "S name=\"tags\" required=false kind=text_list max_item_bytes=40 max_items=5\n"
      "EVIDENCE\n" +
      std::string(kReadOut);
  EXPECT_EQ(request->text, expected);
  EXPECT_EQ(request->length, expected.size());
  // The six lines are the header, two field lines, EVIDENCE and the two lines of the read-out.
  EXPECT_EQ(request->lines, 6);
  EXPECT_EQ(request->fields, 2);
  EXPECT_EQ(request->identity.schema, 42U);
  EXPECT_EQ(request->identity.schema_digest, extraction_schema_digest(schema));
  EXPECT_EQ(request->identity.request_digest,
            extraction_request_digest(extraction_schema_digest(schema), filled(7), filled(8)));

  const auto built = build_extraction_request(schema, evidence_for(schema));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->text, request->text);
  EXPECT_EQ(built->identity, request->identity);
}

TEST(EvidenceSection, NestedFieldsFollowTheirRowsField) {
  obs::ExtractionSchema schema{
      .fields = {made(
          obs::rows_field("offers", true, {made(obs::mark_verbatim(made(obs::text_field("seller", true, 64))))}, 10))},
      .schema_id = 5};
  const auto request = write_evidence_section(schema, evidence_for(schema));
  ASSERT_TRUE(request.has_value()) << refusal_of(request);
  EXPECT_NE(request->text.find(" fields=1 text=single_line_printable sources=ordered_arrays_only\n"
                               "S name=\"offers\" required=true kind=rows max_items=10\n"
                               "S parent=\"offers\" name=\"seller\" required=true kind=text "
                               "copy=one_exact_source_fragment max_bytes=64\nEVIDENCE\n"),
            std::string::npos)
      << request->text;
  // Nested fields get lines of their own but are not counted: two S lines are written, while
  // header and result both say 1.
  EXPECT_EQ(request->fields, 1);
}

TEST(EvidenceSection, Refusals) {
  const obs::ExtractionSchema schema = two_fields();
  const std::string written = write_evidence_section(schema, evidence_for(schema))->text;

  obs::ExtractionSchema wide{.fields = {}, .schema_id = 42};
  // The names f0 to f255 are distinct, so the count alone decides the outcome; dropping the last
  // one leaves 255, which is still accepted.
  for (int i = 0; i < 256; ++i) wide.fields.push_back(made(obs::boolean_field("f" + std::to_string(i), false)));
  obs::ExtractionSchema widest_accepted = wide;
  widest_accepted.fields.pop_back();

  ExtractionEvidence other_schema = evidence_for(schema);
  other_schema.schema = 43;
  ExtractionEvidence other_flags = evidence_for(schema);
  // Flipping the bit makes the flags differ from the schema's whether or not the schema asks for
  // it; setting it might change nothing.
  other_flags.read_flags ^= obs::kReadFlagImageSources;
  ExtractionEvidence contradictory = evidence_for(schema);
  contradictory.read.declared_items = 3;

  struct Case {
    std::string name;
    // Held by reference, so each schema must be a named local that outlives the table.
    const obs::ExtractionSchema& schema;
    ExtractionEvidence evidence;
    std::uint32_t limit;
    std::string outcome;
  };
  // The header takes 135 bytes. A limit 150 above the read-out's size thus leaves 15 bytes for
  // field lines, too few for the 59-byte price line, while a limit one byte below the read-out's
  // size is reported as the read-out's refusal.
  const std::vector<Case> cases{
      {"255 top-level fields", widest_accepted, evidence_for(widest_accepted), kMaxRequestBytes, "written"},
      {"256 top-level fields", wide, evidence_for(wide), kMaxRequestBytes, "refused 5"},
      {"another schema number", schema, other_schema, kMaxRequestBytes, "refused 5"},
      {"other read flags", schema, other_flags, kMaxRequestBytes, "refused 5"},
      {"exactly the limit", schema, evidence_for(schema), static_cast<std::uint32_t>(written.size()), "written"},
      {"a full buffer", schema, evidence_for(schema), static_cast<std::uint32_t>(written.size() - 1), "refused 4"},
      {"a full buffer in a field line", schema, evidence_for(schema), static_cast<std::uint32_t>(kReadOut.size() + 150),
       "refused 4"},
      {"a read-out past the limit", schema, evidence_for(schema), static_cast<std::uint32_t>(kReadOut.size() - 1),
       "read-out refused 4"},
      {"the read-out's own refusal", schema, contradictory, kMaxRequestBytes, "read-out refused 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of(write_evidence_section(c.schema, c.evidence, c.limit)), c.outcome) << c.name;
  }
}

TEST(ExtractionMatchesRequest, OnlyTheRequestItAnswers) {
  const obs::ExtractionSchema schema = two_fields();
  const ExtractionRequestIdentity stored = build_extraction_request(schema, evidence_for(schema))->identity;
  EXPECT_TRUE(extraction_matches_request(stored, schema, evidence_for(schema)));

  obs::ExtractionSchema revised = schema;
  // The revision is part of the schema digest, so a bump alone makes the stored identity another
  // schema's, even with the same number and fields.
  revised.revision = 1;
  ExtractionEvidence other_read = evidence_for(schema);
  other_read.evidence_digest = filled(9);
  ExtractionEvidence other_observation = evidence_for(schema);
  other_observation.observation_digest = filled(9);
  ExtractionEvidence other_number = evidence_for(schema);
  other_number.schema = 41;
  ExtractionRequestIdentity forged_request = stored;
  // A replaced digest must fail although schema and evidence are the right ones: each stored
  // digest has to be compared, not one accepted on the strength of the other.
  forged_request.request_digest = filled(0);
  ExtractionRequestIdentity forged_schema = stored;
  forged_schema.schema_digest = filled(0);

  EXPECT_FALSE(extraction_matches_request(stored, revised, evidence_for(revised))) << "revised schema";
  EXPECT_FALSE(extraction_matches_request(stored, schema, other_read)) << "another read";
  EXPECT_FALSE(extraction_matches_request(stored, schema, other_observation)) << "another observation";
  EXPECT_FALSE(extraction_matches_request(stored, schema, other_number)) << "evidence of another schema";
  EXPECT_FALSE(extraction_matches_request(forged_request, schema, evidence_for(schema))) << "request digest";
  EXPECT_FALSE(extraction_matches_request(forged_schema, schema, evidence_for(schema))) << "schema digest";
}

TEST(ArchiveCheckExtraction, SameSchemaDigestObservationAndFrame) {
  const obs::ExtractionSchema schema = two_fields();
  const ExtractionRequestIdentity request = build_extraction_request(schema, evidence_for(schema))->identity;
  ExtractedValueSource extraction{.request = request};
  extraction.frame.counters[0] = 4;
  EXPECT_TRUE(archive_check_extraction(extraction, request, extraction));

  struct Case {
    std::string what;
    std::function<void(ExtractedValueSource& value, ExtractionRequestIdentity& asked, ExtractedValueSource& whole)>
        edit;
  };
  // XOR with 1 always alters the byte. The edited positions 0, 5 and 31 include the first and the
  // last byte of a digest.
  const std::vector<Case> cases{
      {"a value of another schema", [](auto& value, auto&, auto&) { value.request.schema_digest[0] ^= 1; }},
      {"a value of another observation", [](auto& value, auto&, auto&) { value.request.observation_digest[0] ^= 1; }},
      {"a value of another frame", [](auto& value, auto&, auto&) { value.frame.counters[0] += 1; }},
      {"a request of another schema", [](auto&, auto& asked, auto&) { asked.schema_digest[5] ^= 1; }},
      {"an extraction of another observation",
       [](auto&, auto&, auto& whole) { whole.request.observation_digest[31] ^= 1; }},
  };
  for (const Case& c : cases) {
    ExtractedValueSource value = extraction;
    ExtractionRequestIdentity asked = request;
    ExtractedValueSource whole = extraction;
    c.edit(value, asked, whole);
    EXPECT_FALSE(archive_check_extraction(value, asked, whole)) << c.what;
  }
}

}  // namespace extraction_request_test
