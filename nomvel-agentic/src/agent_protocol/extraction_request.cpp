#include "nomvel/agentic/agent_protocol/extraction_request.hpp"

#include <string_view>
#include <variant>

#include "agent_protocol/text_blocks.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

std::string_view as_bytes(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

namespace obs = observation;
using text_blocks::Written;

Written write_limit(BoundedTextBuffer& text, std::string_view key, std::uint64_t value) {
  NOMVEL_BLOCK_WRITE(text.write(key));
  return text.write_decimal(value);
}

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

}  // namespace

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
    writer.raw(as_bytes(schema_digest));
    writer.raw(as_bytes(evidence_digest));
    writer.raw(as_bytes(observation_digest));
  }
  return sink.finish();
}

}  // namespace nomvel::agentic::agent_protocol
