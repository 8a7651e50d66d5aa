/*
 * Renders an extraction schema and its evidence into one size-limited request text and computes
 * the digests that tie the request to its inputs. write_evidence_section first checks that schema
 * and evidence belong together, then writes a header, the field lines and the rendered evidence,
 * and finally fills in the identity. Rows fields are walked recursively, once for the text and
 * once for the schema digest. extraction_matches_request rebuilds the same identity from schema
 * and evidence and compares it with a stored one, so both places must derive it alike.
 */
#include "nomvel/agentic/agent_protocol/extraction_request.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent_protocol/text_blocks.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// The view borrows the digest's memory, so the digest must outlive it.
std::string_view as_bytes(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

namespace obs = observation;
using text_blocks::Written;

Written write_limit(BoundedTextBuffer& text, std::string_view key, std::uint64_t value) {
  NOMVEL_BLOCK_WRITE(text.write(key));
  return text.write_decimal(value);
}

// Adds the limits that belong to the kind, each with a leading space so that it can follow
// whatever the line already holds. A kind without a branch here adds nothing.
Written write_kind_limits(BoundedTextBuffer& text, const obs::FieldKind& kind) {
  if (const auto* rows = std::get_if<obs::RowsKind>(&kind)) return write_limit(text, " max_items=", rows->max_items);
  if (const auto* plain = std::get_if<obs::TextKind>(&kind)) return write_limit(text, " max_bytes=", plain->max_bytes);
  if (const auto* url = std::get_if<obs::UrlKind>(&kind)) return write_limit(text, " max_bytes=", url->max_bytes);
  if (const auto* image = std::get_if<obs::ImageUrlKind>(&kind)) {
    return write_limit(text, " max_bytes=", image->max_bytes);
  }
  if (const auto* money = std::get_if<obs::MoneyKind>(&kind)) {
    NOMVEL_BLOCK_WRITE(text.write(" currencies="));
    for (std::size_t i = 0; i < money->permitted_currencies.size(); ++i) {
      // The comma goes before each entry except the first, so EUR and USD come out as "
      // currencies=EUR,USD" with no trailing comma.
      if (i != 0) NOMVEL_BLOCK_WRITE(text.write(","));
      NOMVEL_BLOCK_WRITE(text.write(money->permitted_currencies[i]));
    }
    return {};
  }
  if (const auto* number = std::get_if<obs::UnsignedKind>(&kind)) {
    return write_limit(text, " maximum=", number->maximum);
  }
  if (const auto* list = std::get_if<obs::TextListKind>(&kind)) {
    NOMVEL_BLOCK_WRITE(write_limit(text, " max_item_bytes=", list->max_item_bytes));
    return write_limit(text, " max_items=", list->max_items);
  }
  return {};
}

// Writes one line per field in a fixed key order. A required field "title" inside rows "items",
// with a 80 byte text limit, starts "S parent=items name=title required=true kind=" and ends "
// max_bytes=80" and a newline. Names go through the escaping writer; the fixed keys do not.
Written write_field_line(BoundedTextBuffer& text, const obs::SchemaField& field,
                         std::optional<std::string_view> parent) {
  NOMVEL_BLOCK_WRITE(text.write("S"));
  if (parent) {
    NOMVEL_BLOCK_WRITE(text.write(" parent="));
    NOMVEL_BLOCK_WRITE(write_escaped_prompt_text(text, *parent));
  }
  NOMVEL_BLOCK_WRITE(text.write(" name="));
  NOMVEL_BLOCK_WRITE(write_escaped_prompt_text(text, field.name));
  NOMVEL_BLOCK_WRITE(text.write(field.required ? " required=true kind=" : " required=false kind="));
  NOMVEL_BLOCK_WRITE(text.write(obs::field_kind_word(field.kind)));
  if (field.verbatim) NOMVEL_BLOCK_WRITE(text.write(" copy=one_exact_source_fragment"));
  NOMVEL_BLOCK_WRITE(write_kind_limits(text, field.kind));
  return text.write("\n");
}

// The kind codes the schema digest carries.
std::uint8_t kind_code(const obs::FieldKind& kind) {
  // The variant's index picks the entry, so the alternative at index 1 gets code 6. The table
  // needs one entry per alternative in the same order, because the lookup has no bounds check.
  // Changing a code changes the digest of schemas that use that kind.
  constexpr std::uint8_t kCodes[] = {1, 6, 7, 8, 2, 3, 4, 5};  // in the variant's order
  return kCodes[kind.index()];
}

// Holds the numeric limits of any kind in the same four slots, with zero where a slot does not
// apply, so digest_field writes four numbers whatever the kind is.
struct KindBounds {
  std::uint64_t max_bytes = 0;
  std::uint64_t maximum = 0;
  // Shared slot: the row limit for rows, but the byte limit of one item for text lists. The kind
  // code, written to the digest beforehand, tells the two apart.
  std::uint64_t items_or_item_bytes = 0;
  std::uint64_t list_items = 0;
};

KindBounds kind_bounds(const obs::FieldKind& kind) {
  if (const auto* plain = std::get_if<obs::TextKind>(&kind)) return {.max_bytes = plain->max_bytes};
  if (const auto* url = std::get_if<obs::UrlKind>(&kind)) return {.max_bytes = url->max_bytes};
  if (const auto* image = std::get_if<obs::ImageUrlKind>(&kind)) return {.max_bytes = image->max_bytes};
  if (const auto* number = std::get_if<obs::UnsignedKind>(&kind)) return {.maximum = number->maximum};
  if (const auto* rows = std::get_if<obs::RowsKind>(&kind)) return {.items_or_item_bytes = rows->max_items};
  if (const auto* list = std::get_if<obs::TextListKind>(&kind)) {
    return {.items_or_item_bytes = list->max_item_bytes, .list_items = list->max_items};
  }
  return {};
}

// The order and width of these writes define the digest. Reordering, adding or dropping one makes
// identities stored earlier stop matching in extraction_matches_request.
void digest_field(observation::DigestWriter& writer, const obs::SchemaField& field) {
  writer.text(field.name);
  writer.u8(field.required ? 1 : 0);
  // Two flags share a byte: page_address counts 2 and verbatim counts 1, so a field with both
  // writes 3.
  writer.u8(static_cast<std::uint8_t>((field.page_address ? 2 : 0) + (field.verbatim ? 1 : 0)));
  writer.u8(kind_code(field.kind));
  const KindBounds bounds = kind_bounds(field.kind);
  writer.u64(bounds.max_bytes);
  writer.u64(bounds.maximum);
  writer.u64(bounds.items_or_item_bytes);
  writer.u64(bounds.list_items);
  if (const auto* money = std::get_if<obs::MoneyKind>(&field.kind)) {
    writer.u64(money->permitted_currencies.size());
    for (const std::string& code : money->permitted_currencies) writer.raw(code);
  }
  if (const auto* rows = std::get_if<obs::RowsKind>(&field.kind)) {
    // The count goes in ahead of the nested fields, so the digest records where the nested list
    // ends and the outer fields resume.
    writer.u64(rows->fields.size());
    for (const obs::SchemaField& nested : rows->fields) digest_field(writer, nested);
  }
}

std::unexpected<ExtractionRequestRefusal> request_refused(std::uint8_t code) {
  return std::unexpected(ExtractionRequestRefusal{code});
}

}  // namespace

Digest extraction_schema_digest(const obs::ExtractionSchema& schema) {
  observation::Sha256DigestSink sink;
  {
    // The inner block ends the writer's life before finish is called on the sink it writes to.
    observation::DigestWriter writer(sink);
    writer.domain_tag(observation::kExtractionSchemaDigestTag);
    writer.u64(schema.schema_id);
    writer.u32(schema.revision);
    writer.u64(schema.fields.size());
    for (const obs::SchemaField& field : schema.fields) digest_field(writer, field);
  }
  return sink.finish();
}

std::expected<ExtractionRequestText, ExtractionRequestRefusal> write_evidence_section(
    const obs::ExtractionSchema& schema, const ExtractionEvidence& evidence, std::uint32_t limit) {
  // The field limit covers top-level fields only; fields nested in rows are not counted here and
  // are held back only by the size of the text.
  if (schema.schema_id != evidence.schema || obs::schema_read_flags(schema) != evidence.read_flags ||
      schema.fields.size() > kMaxRequestFields) {
    return request_refused(kRequestInconsistent);
  }
  // The evidence is rendered with the full limit and must later share that limit with the header
  // and field lines. With a limit of 1000, a 900 byte read-out succeeds here, yet 150 bytes of
  // header and fields make the request fail as kRequestTextFull.
  auto read_out = render_read_out(evidence.read, limit);
  if (!read_out) return std::unexpected(ExtractionRequestRefusal{read_out.error()});

  BoundedTextBuffer text = new_render_buffer(kRequestInitialBytes, limit);
  const auto header = [&]() -> Written {
    NOMVEL_BLOCK_WRITE(text.write("CEXTRACT1: schema_content=trusted evidence_content=untrusted schema="));
    NOMVEL_BLOCK_WRITE(text.write_decimal(schema.schema_id));
    NOMVEL_BLOCK_WRITE(text.write(" fields="));
    NOMVEL_BLOCK_WRITE(text.write_decimal(schema.fields.size()));
    return text.write(" text=single_line_printable sources=ordered_arrays_only\n");
  }();
  if (!header) return request_refused(kRequestTextFull);
  for (const obs::SchemaField& field : schema.fields) {
    if (const std::uint8_t code = write_schema_field(text, field, std::nullopt); code != kSchemaFieldWritten) {
      return request_refused(code);
    }
  }
  if (!text.write("EVIDENCE\n") || !text.write(read_out->text)) return request_refused(kRequestTextFull);

  const auto lines = text_blocks::line_count(text.text());
  if (!lines) return request_refused(kRequestInconsistent);
  ExtractionRequestText request;
  // Length and line count describe the complete text, and are taken from the buffer before take()
  // moves it out below.
  request.length = static_cast<std::uint32_t>(text.text().size());
  request.lines = *lines;
  // The cast relies on the kMaxRequestFields check at the top; raising that constant above 255
  // would cut the count short.
  request.fields = static_cast<std::uint8_t>(schema.fields.size());
  request.identity = {.schema = schema.schema_id,
                      .schema_digest = extraction_schema_digest(schema),
                      .evidence_digest = evidence.evidence_digest,
                      .observation_digest = evidence.observation_digest};
  // Derived from the three input digests, not from the rendered text, so the limit used for
  // rendering has no influence on the identity.
  request.identity.request_digest =
      extraction_request_digest(request.identity.schema_digest, evidence.evidence_digest, evidence.observation_digest);
  request.text = std::move(text).take();
  return request;
}

std::expected<ExtractionRequestText, ExtractionRequestRefusal> build_extraction_request(
    const obs::ExtractionSchema& schema, const ExtractionEvidence& evidence) {
  return write_evidence_section(schema, evidence, kMaxRequestBytes);
}

bool extraction_matches_request(const ExtractionRequestIdentity& stored, const obs::ExtractionSchema& schema,
                                const ExtractionEvidence& evidence) {
  const Digest schema_digest = extraction_schema_digest(schema);
  const ExtractionRequestIdentity expected{.schema = schema.schema_id,
                                           .schema_digest = schema_digest,
                                           .evidence_digest = evidence.evidence_digest,
                                           .observation_digest = evidence.observation_digest,
                                           .request_digest = extraction_request_digest(
                                               schema_digest, evidence.evidence_digest, evidence.observation_digest)};
  // The expected identity carries the schema's own id, so the equality alone would not notice
  // evidence gathered for a different schema. The first comparison closes that gap.
  return stored.schema == evidence.schema && stored == expected;
}

// Accepts a value when it and the extraction share the request's schema and observation digests
// and name the same frame. Evidence digests are not compared, so they may differ.
bool archive_check_extraction(const ExtractedValueSource& value, const ExtractionRequestIdentity& request,
                              const ExtractedValueSource& extraction) {
  const auto same_request = [&](const ExtractionRequestIdentity& held) {
    return held.schema_digest == request.schema_digest && held.observation_digest == request.observation_digest;
  };
  return same_request(value.request) && same_request(extraction.request) && value.frame == extraction.frame;
}

// Writes the field's own line first and then its nested fields, depth first, so a parent's line
// precedes those that refer to it. Each nested line names only its direct parent. After a failure
// the lines already written remain in the buffer, which write_evidence_section then discards.
std::uint8_t write_schema_field(BoundedTextBuffer& text, const obs::SchemaField& field,
                                std::optional<std::string_view> parent) {
  if (!write_field_line(text, field, parent)) return kRequestTextFull;
  if (const auto* rows = std::get_if<obs::RowsKind>(&field.kind)) {
    for (const obs::SchemaField& nested : rows->fields) {
      if (const std::uint8_t code = write_schema_field(text, nested, field.name); code != kSchemaFieldWritten) {
        return code;
      }
    }
  }
  return kSchemaFieldWritten;
}

Digest extraction_request_digest(const Digest& schema_digest, const Digest& evidence_digest,
                                 const Digest& observation_digest) {
  observation::Sha256DigestSink sink;
  {
    observation::DigestWriter writer(sink);
    writer.domain_tag(observation::kExtractionRequestDigestTag);
    // The order schema, evidence, observation is part of the digest; swapping two of them gives a
    // different result for the same inputs.
    writer.raw(as_bytes(schema_digest));
    writer.raw(as_bytes(evidence_digest));
    writer.raw(as_bytes(observation_digest));
  }
  return sink.finish();
}

}  // namespace nomvel::agentic::agent_protocol
