/*
 * Turns the stored JSON of an archived document into artifact records, one for each row of its
 * row-list fields, and turns such a record back into readable text or a seal. Bytes enter through
 * the codec's decode or through archive_result_artifact; both pass them to open_stored_archive for
 * verification and then to decoded_archive, which numbers the rows and keeps the canonical text.
 * Rendering and sealing work from the JSON held in a record's value, so they do not need the
 * document again. Failures while decoding come back as the single code kArchiveBodyRefused.
 */
#include "nomvel/agentic/agent_work_artifact/archive_store.hpp"

#include <algorithm>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::agent_work_artifact {

namespace {

constexpr std::string_view kArchiveStore = "nomvel_agentic::agent_work_artifact::store";

// A row's JSON read back for its text, wrapped as the one member of a record.
struct RowText {
  std::vector<ArchivedField> fields;
};

NOMVEL_JSON_TYPE(RowText) {
  static const auto& decl =
      json::record<RowText>(kArchiveStore, "ArchivedRowText").field("fields", &RowText::fields, json::required).build();
  return decl;
}

std::unexpected<std::uint8_t> refused() { return std::unexpected(kArchiveBodyRefused); }

// The source ids a value cites itself; none for Rows, whose rows cite theirs.
const std::vector<std::uint16_t>* cited_by(const ArchivedValue& value) {
  return std::visit(
      [](const auto& v) -> const std::vector<std::uint16_t>* {
        // The test goes by shape, so a new kind of value with a sources member is covered without
        // a change here. The pointer looks into the value and lasts no longer than it does.
        if constexpr (requires { v.sources; }) return &v.sources;
        return nullptr;
      },
      value);
}

// Only the first id of each value is tried. A value without ids, or whose first id names no
// source, passes the turn to the next field; an empty result means that no field gave an origin.
std::string first_cited_origin(const ArchivedDocument& document, const std::vector<ArchivedField>& row) {
  for (const auto& field : row) {
    const auto* ids = cited_by(field.value);
    if (!ids || ids->empty()) continue;
    // Sources are strictly ascending by id, as the checker holds them.
    const auto found = std::ranges::lower_bound(document.sources, ids->front(), {}, &ArchivedSource::id);
    if (found != document.sources.end() && found->id == ids->front()) return found->origin;
  }
  return {};
}

std::string value_text(const ArchivedValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, wires::ArchivedMoney>) {
          return v.amount + " " + v.currency;
        } else if constexpr (std::is_same_v<V, wires::ArchivedBoolean>) {
          return v.value ? "true" : "false";
        } else if constexpr (std::is_same_v<V, wires::ArchivedUnsigned>) {
          return std::to_string(v.value);
        } else if constexpr (std::is_same_v<V, wires::ArchivedTextList>) {
          // Items "a" and "b" come out as "a; b".
          std::string out;
          for (const auto& item : v.items) {
            if (!out.empty()) out += "; ";
            out += item.value;
          }
          return out;
        } else if constexpr (std::is_same_v<V, wires::ArchivedRows>) {
          // A row of a checked document cannot hold rows of its own, so this branch only completes
          // the visit.
          return {};
        } else {
          return v.value;
        }
      },
      value);
}

}  // namespace

// One counter runs through all row-list fields in document order, the same numbering archived_row
// uses. With two rows in one field and three in a later one, the later field's first row gets
// index 2; other kinds of field take no number.
std::expected<store::DecodedAgentArtifact, std::uint8_t> decoded_archive(const OpenedArchive& archive) {
  const ArchivedDocument& document = archive.document;
  auto profile = core::ids::ProfileId::parse_canonical(document.profile);
  auto canonical = write_archived_document(document);
  if (!profile || !canonical) return refused();
  store::DecodedAgentArtifact out;
  out.run_key = document.key;
  out.artifact_id = document.id;
  out.profile = *profile;
  out.digest = archive.row.digest;
  out.canonical = std::move(*canonical);
  std::size_t index = 0;
  for (const auto& field : document.fields) {
    const auto* rows = std::get_if<wires::ArchivedRows>(&field.value);
    if (!rows) continue;
    for (const auto& row : rows->items) {
      // The checker's bounds (64 rows of 64 fields) keep every index far below 65,536.
      if (index > 0xFFFF) return refused();
      store::AgentArtifactRecord record;
      record.index = static_cast<std::uint16_t>(index++);
      record.title = field.name;
      record.detail = first_cited_origin(document, row);
      for (const auto& f : row) record.list.push_back(f.name);
      record.kind = kArchivedRowRecordKind;
      // These are the same bytes that seal_archived_source in the document code seals, so the
      // record can be sealed later from its value alone.
      record.value = write_archived_row(row);
      out.records.push_back(std::move(record));
    }
  }
  return out;
}

std::expected<store::AgentWorkResultArtifact, std::uint8_t> archive_result_artifact(const ArchiveRecord& archive,
                                                                                    core::ids::ProfileId profile) {
  if (!archive.json) return refused();
  // The caller's profile goes in as text, and the opener refuses a document that names a different
  // one.
  const StoredArchiveRow row{.key = archive.key,
                             .id = archive.id,
                             .profile = profile.to_string(),
                             .digest = archive.digest,
                             .length = archive.length};
  const auto opened = open_stored_archive(row, *archive.json);
  if (!opened.archive) return refused();
  auto decoded = decoded_archive(*opened.archive);
  if (!decoded) return std::unexpected(decoded.error());
  store::AgentWorkResultArtifact out;
  out.profile = profile;
  out.artifact_id = archive.id;
  out.digest = archive.digest;
  out.body.assign(archive.json->begin(), archive.json->end());
  out.decoded = std::move(*decoded);
  return out;
}

std::string render_archived_row(const store::AgentArtifactRecord& record) {
  if (record.kind != kArchivedRowRecordKind) return {};
  // The record's value is a bare JSON array, so it is wrapped as {"fields":[...]} to be read as a
  // RowText. A value that does not read back gives an empty text, as does a record of another
  // kind.
  auto row = json::read<RowText>(R"({"fields":)" + record.value + "}", json::persisted);
  if (!row) return {};
  std::string out;
  for (const auto& field : row->fields) {
    if (!out.empty()) out.push_back('\n');
    out += field.name;
    out += ": ";
    out += value_text(field.value);
  }
  return out;
}

std::expected<store::DecodedAgentArtifact, std::uint8_t> ArchivedArtifactCodec::decode(
    const store::AgentArtifactRow& row, std::span<const std::uint8_t> body) const {
  // The length is the body's own size, so the opener's length comparison holds by construction
  // here and the digest is what ties the bytes to the row.
  const StoredArchiveRow stored{.key = row.run_key,
                                .id = row.artifact_id,
                                .profile = row.profile.to_string(),
                                .digest = row.digest,
                                .length = body.size()};
  const auto opened =
      open_stored_archive(stored, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!opened.archive) return refused();
  return decoded_archive(*opened.archive);
}

store::Bytes ArchivedArtifactCodec::encode(const store::DecodedAgentArtifact& artifact) const {
  // The opener has already found the rewritten text equal to the stored text, so encoding a
  // decoded artifact gives back the bytes it was decoded from.
  return store::Bytes(artifact.canonical.begin(), artifact.canonical.end());
}

std::string ArchivedArtifactCodec::render_value(const store::AgentArtifactRecord& record) const {
  return render_archived_row(record);
}

std::optional<std::array<std::uint8_t, 32>> ArchivedRowSealer::seal_archived_source(
    const store::DecodedAgentArtifact& artifact, std::uint16_t index) const {
  // The search goes by the record's index member, not its position, so reordering or filtering the
  // records does not change which row is sealed.
  const auto record = std::ranges::find(artifact.records, index, &store::AgentArtifactRecord::index);
  if (record == artifact.records.end() || record->kind != kArchivedRowRecordKind) return std::nullopt;
  return seal_archived_row(artifact.artifact_id, artifact.digest, index, record->value);
}

}  // namespace nomvel::agentic::agent_work_artifact
