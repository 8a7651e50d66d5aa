#pragma once
// Archived extraction documents as the agent-work store keeps them: the body of a completed extraction run is the
// archive's JSON, and the store reads it through this codec and proves record pictures with this sealer.
//
// The store's records of an archive are its rows, counted from 0 across every Rows field in field order, so that a
// record's index is the row index its picture and its seal name:
//   - `title`: the name of the Rows field the row belongs to;
//   - `detail`: the origin of the first source the row cites (empty when no field of it cites one);
//   - `list`: the names of the row's fields, in order;
//   - `kind`: 3, the place of Rows among the archived value kinds;
//   - `value`: the row's JSON as the field writer writes it, the bytes its seal covers;
// and a record's value reads as one "name: value" line per field.
//
// Every failure to open a body is code 5 (a stored body that fails its checks): the store's reader answers it as
// its own storage failure.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "nomvel/agentic/agent_work_artifact/archived_document.hpp"
#include "nomvel/store/hub/agent_work.hpp"
#include "nomvel/store/hub/work_record_media.hpp"

namespace nomvel::agentic::agent_work_artifact {

inline constexpr std::uint8_t kArchivedRowRecordKind = 3;
inline constexpr std::uint8_t kArchiveBodyRefused = 5;

// The store's view of an opened archive: its identity, digest, canonical text and rows as records.
std::expected<store::DecodedAgentArtifact, std::uint8_t> decoded_archive(const OpenedArchive& archive);

// What a completed extraction run commits as its result: the archive's JSON as the body with its digest, id and
// decoded form, opened against the archive's own record first; code 5 when it does not open.
std::expected<store::AgentWorkResultArtifact, std::uint8_t> archive_result_artifact(const ArchiveRecord& archive,
                                                                                    core::ids::ProfileId profile);

// The text of a row record; empty for a record that is not an archived row.
std::string render_archived_row(const store::AgentArtifactRecord& record);

class ArchivedArtifactCodec final : public store::AgentArtifactCodec {
 public:
  // Opens the body against its row (`open_stored_archive`): bounded, of the row's length and digest, checked,
  // naming the row's key, id and profile, and written again to exactly the body.
  std::expected<store::DecodedAgentArtifact, std::uint8_t> decode(const store::AgentArtifactRow& row,
                                                                  std::span<const std::uint8_t> body) const override;
  store::Bytes encode(const store::DecodedAgentArtifact& artifact) const override;
  std::string render_value(const store::AgentArtifactRecord& record) const override;
};

class ArchivedRowSealer final : public store::ArchivedSourceSealer {
 public:
  // The seal of row `index` (`seal_archived_source`) over the artifact's id, digest and the row's written JSON;
  // none when the artifact holds no row of that index.
  std::optional<std::array<std::uint8_t, 32>> seal_archived_source(const store::DecodedAgentArtifact& artifact,
                                                                   std::uint16_t index) const override;
};

}  // namespace nomvel::agentic::agent_work_artifact
