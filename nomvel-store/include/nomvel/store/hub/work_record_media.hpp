#pragma once
// The small page pictures of Work extractions, one per extracted record, kept immutable in "work_record_media" of
// the protected Work database (of the registry database when the store has no storage identity). A picture is
// admitted only with proof that it belongs to a settled extraction of the profile, read back only after it is
// verified again, and deleted with its Work. Every answer is one `WorkStoreRefusal` class or the value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/agent_work.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

struct StoreHubState;

inline constexpr std::size_t kWorkRecordPngMaxBytes = 65'536;
inline constexpr std::size_t kWorkRecordMetadataMaxBytes = 2'048;
inline constexpr std::size_t kWorkRecordPngDecoderMemory = 2'097'152;
inline constexpr std::uint64_t kWorkRecordMediaPerStep = 12;
inline constexpr std::uint64_t kWorkRecordMediaPerProfile = 256;
inline constexpr std::uint64_t kWorkRecordMediaPngTotal = 67'108'864;

// The agent journal's sealed identity of an archived source record.
class ArchivedSourceSealer {
 public:
  virtual ~ArchivedSourceSealer();
  // The 32-byte identity of record `index` of the artifact; none when the artifact holds no record of that index.
  virtual std::optional<std::array<std::uint8_t, 32>> seal_archived_source(const DecodedAgentArtifact& artifact,
                                                                           std::uint16_t index) const = 0;
};

// What proves that a picture belongs to a settled extraction: the journal's record rules and artifact codec, by
// which the extraction is read back, and the sealer of its records.
struct RecordMediaProvenance {
  const AgentWorkJournal& journal;
  const AgentArtifactCodec& codec;
  const ArchivedSourceSealer& sealer;
};

// The picture against its reference: a valid reference, 1 to 65,536 bytes (else Capacity), a PNG whose SHA-256 is
// the reference's digest and which decodes within 320 × 240 pixels and 2,097,152 bytes to exactly its size.
WorkStoreResult<void> check_work_record_png(const core::work::WorkRecordMediaRefV1& ref, std::string_view png);

// Whether the profile's agent work is retired; always false without a storage identity.
StoreResult<bool> test_profile_agent_work_deleted(StoreHubState& hub, core::ids::ProfileId profile);

// With `png`: stores it (an identical replay is accepted writing nothing) and gives no bytes; `provenance` is then
// required. Without: the stored picture, verified again. `profile` is the command's profile.
WorkStoreResult<std::optional<Bytes>> access_work_record_media(StoreHubState& hub,
                                                               const RecordMediaProvenance* provenance,
                                                               core::ids::ProfileId profile,
                                                               const core::work::WorkRecordMediaRefV1& ref,
                                                               std::optional<std::string_view> png);
WorkStoreResult<void> store_work_record_media(StoreHubState& hub, const RecordMediaProvenance& provenance,
                                              core::ids::ProfileId profile,
                                              const core::work::WorkRecordMediaRefV1& ref, std::string_view png);
WorkStoreResult<Bytes> read_work_record_media(StoreHubState& hub, core::ids::ProfileId profile,
                                              const core::work::WorkRecordMediaRefV1& ref);

// Removes the pictures of a deleted Work; StorageFailure when that failed (the storage actor goes on regardless).
WorkStoreResult<void> delete_work_record_media(StoreHubState& hub, core::ids::ProfileId profile,
                                               core::work::ids::WorkId work);

}  // namespace nomvel::store
