#include "nomvel/core/work/lead_args.hpp"

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::lead {

namespace {

bool read_block_json_value(json::Reader& reader, BlockJsonValue& out) {
  reader.skip_whitespace();
  const std::size_t begin = reader.offset();
  if (!reader.skip_value()) return false;
  out.json.assign(reader.text().substr(begin, reader.offset() - begin));
  return true;
}

void write_block_json_value(json::Writer& writer, const BlockJsonValue& value) { writer.raw(value.json); }

}  // namespace

NOMVEL_JSON_TYPE(BlockJsonValue) {
  static const auto& decl =
      json::custom<BlockJsonValue>(modules::kWorkLead, "BlockJsonValue", " Any JSON value, as it was sent.",
                                   &read_block_json_value, &write_block_json_value,
                                   json::TypeRef::primitive("json"));
  return decl;
}

NOMVEL_JSON_TYPE(ReadArgs) {
  static const auto& decl = json::record<ReadArgs>(modules::kWorkLead, "ReadArgs")
                                .field("id", &ReadArgs::id, json::required)
                                .field("kind", &ReadArgs::kind, json::required)
                                .field("offset", &ReadArgs::offset, json::default_when_missing)
                                .field("limit", &ReadArgs::limit, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(Change) {
  static const auto& decl = json::record<Change>(modules::kWorkLead, "Change")
                                .field("index", &Change::index, json::required)
                                .field("field", &Change::field, json::required)
                                .field("column", &Change::column, json::required)
                                .field("value", &Change::value, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ReviseArgs) {
  static const auto& decl = json::record<ReviseArgs>(modules::kWorkLead, "ReviseArgs")
                                .field("id", &ReviseArgs::id, json::required)
                                .field("revision", &ReviseArgs::revision, json::required)
                                .field("changes", &ReviseArgs::changes, json::default_when_missing)
                                .field("append", &ReviseArgs::append, json::default_when_missing)
                                .build();
  return decl;
}

}  // namespace nomvel::core::work::lead
