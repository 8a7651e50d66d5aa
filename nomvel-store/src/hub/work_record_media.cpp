// Record pictures are admitted in a fixed order: the reference, the profile, its retirement, then on one connection
// the proof of provenance (the extraction's run is settled clean, its artifact reads back whole, and the record's
// sealed source is the one the reference names), the picture itself, and the idempotent insert under the
// capacities. The schema's triggers hold the same capacities and immutability, so a check missed here still ends
// in a refusal.
#include "nomvel/store/hub/work_record_media.hpp"

#include <algorithm>

#include "nomvel/image/decoding.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

using core::ids::ProfileId;
using core::work::WorkRecordMediaRefV1;

ArchivedSourceSealer::~ArchivedSourceSealer() = default;

namespace work_record_media_rows {

// The join ties the artifact to its run and requires `terminal` = 1. `substr` counts from 1, so
// the byte that must be zero is the third of the record. A run key of another length comes back as
// NULL.
constexpr std::string_view kExtractionRunSql =
    "SELECT CASE WHEN length(a.run_key) = 32 THEN a.run_key END FROM agent_work_artifacts a "
    "JOIN agent_work_runs r ON r.run_key = a.run_key "
    "WHERE a.profile_id = ?1 AND a.artifact_id = ?2 AND r.terminal = 1 AND substr(r.record, 3, 1) = X'00'";
// The `CASE` limits make SQLite return NULL for an oversized value, so such a blob is not handed
// to the reader.
constexpr std::string_view kStoredSql =
    "SELECT CASE WHEN length(metadata) <= 2048 THEN metadata END, CASE WHEN length(png) <= 65536 THEN png END "
    "FROM work_record_media WHERE profile_id = ?1 AND attempt_id = ?2 AND step_id = ?3 AND record_index = ?4";
// There is no conflict clause: `write_picture` looks for an existing row first, in the same
// transaction, and decides there between replay and Conflict.
constexpr std::string_view kInsertSql =
    "INSERT INTO work_record_media(profile_id, work_id, execution_id, attempt_id, step_id, record_index, "
    "extraction_id, metadata, png) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kDeleteSql = "DELETE FROM work_record_media WHERE profile_id=?1 AND work_id=?2";

// The query text of `kStoredSql` repeats both limits as literals. Changing a constant without the
// query stops the build here.
static_assert(kWorkRecordPngMaxBytes == 65'536 && kWorkRecordMetadataMaxBytes == 2'048);

using Refused = std::unexpected<WorkStoreRefusal>;

// The 16 bytes of a 128-bit identifier, most significant first.
Bytes id_bytes(core::Ulid value) {
  // The shift runs from 56 down to 0, so i = 0 takes the top byte and i = 7 the lowest. A `hi` of
  // 0x0102030405060708 fills bytes 0 to 7 with 01 to 08, and `lo` fills bytes 8 to 15 the same
  // way.
  Bytes out(16);
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value.hi >> (56 - 8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(value.lo >> (56 - 8 * i));
  }
  return out;
}

// The view borrows the bytes, so they must outlive it and stay unmodified.
std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// `metadata` is the reference as JSON, written by `write_picture`; it covers fields that are not
// part of the row's key.
struct StoredPicture {
  Bytes metadata;
  Bytes png;
};

// The row of the reference's key; none when there is none.
WorkStoreResult<std::optional<StoredPicture>> read_stored(Connection& connection, const WorkRecordMediaRefV1& ref) {
  // The key is profile, attempt, step and record index. Work, execution, extraction and digest are
  // not matched here, so callers must compare the metadata before treating the row as the same
  // picture.
  auto statement = connection.prepare_cached(kStoredSql);
  if (!statement) return Refused(WorkStoreRefusal::StorageFailure);
  const std::string profile = ref.profile.to_string();
  const std::string attempt = ref.attempt.to_string();
  const std::string step = ref.step.to_string();
  auto row = query_one_row(*statement, {Param(profile), Param(attempt), Param(step), Param(std::int64_t{ref.record})},
                           [](const Row& r) -> StoreResult<StoredPicture> {
                             auto metadata = r.read_bytes(0);
                             if (!metadata) return std::unexpected(std::move(metadata.error()));
                             auto png = r.read_bytes(1);
                             if (!png) return std::unexpected(std::move(png.error()));
                             return StoredPicture{std::move(*metadata), std::move(*png)};
                           });
  if (!row) {
    // A missing row is an ordinary answer and must stay apart from a failed query, or a first
    // write could never get past the lookup.
    if (row.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
    return Refused(WorkStoreRefusal::StorageFailure);
  }
  return std::optional(std::move(*row));
}

// The picture belongs to a settled extraction of the profile: any failure of the proof is one refusal.
bool proves_provenance(Connection& connection, const RecordMediaProvenance& provenance,
                       const WorkRecordMediaRefV1& ref) {
  // Goes from the extraction id to its run key, from the key to the artifact, and from the
  // artifact to a recomputed seal. The reference's own claim about its source is thus compared
  // with stored data.
  auto statement = connection.prepare_cached(kExtractionRunSql);
  if (!statement) return false;
  const std::string profile = ref.profile.to_string();
  const Bytes extraction = id_bytes(ref.extraction.value());
  auto run_key =
      query_one_row(*statement, {Param(profile), Param(extraction)}, [](const Row& row) { return row.read_bytes(0); });
  // The size test has to come before the copy, which writes as many bytes into `key` as the query
  // returned.
  if (!run_key || run_key->size() != 32) return false;
  AgentRunKey key{};
  std::copy(run_key->begin(), run_key->end(), key.begin());
  auto artifact = read_agent_work_artifacts({connection, provenance.journal, provenance.codec}, key, ref.profile);
  // Two cases are covered: the read failed, or it succeeded and found no artifact.
  if (!artifact || !*artifact) return false;
  const auto sealed = provenance.sealer.seal_archived_source((*artifact)->decoded, ref.record);
  // The comparison is textual against lowercase hex, so a reference carrying the same digest in
  // uppercase does not match.
  return sealed && core::hex_lower(*sealed) == ref.source;
}

WorkStoreResult<void> write_picture(Connection& connection, const RecordMediaProvenance& provenance,
                                    const WorkRecordMediaRefV1& ref, std::string_view png) {
  // A picture that cannot be tied to its extraction is a fault of the store's records, not of the request.
  if (!proves_provenance(connection, provenance, ref)) return Refused(WorkStoreRefusal::StorageFailure);
  // Like the provenance proof, this runs before the transaction begins, so decoding the picture
  // does not lengthen it.
  if (auto checked = check_work_record_png(ref, png); !checked) return checked;
  // This text is stored and later compared byte for byte on a replay. If `json::write` came to
  // format the same reference differently, replays of rows already stored would end in Conflict.
  const std::string metadata = json::write(ref);
  if (metadata.size() > kWorkRecordMetadataMaxBytes) return Refused(WorkStoreRefusal::Capacity);

  // The lookup, the counts and the insert share one transaction, so the capacity decision and the
  // write it permits belong together.
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return Refused(WorkStoreRefusal::StorageFailure);
  Connection& db = transaction->connection();
  auto existing = read_stored(db, ref);
  if (!existing) return Refused(existing.error());
  if (*existing) {
    // A replay of the same picture is accepted; nothing is written and the transaction rolls back.
    const bool same = as_text((*existing)->metadata) == metadata && as_text((*existing)->png) == png;
    if (same) return {};
    return Refused(WorkStoreRefusal::Conflict);
  }
  const std::string profile = ref.profile.to_string();
  const std::string attempt = ref.attempt.to_string();
  const std::string step = ref.step.to_string();
  auto counts = count_record_media(db, profile, attempt, step);
  if (!counts) return Refused(WorkStoreRefusal::StorageFailure);
  // Replays returned earlier, so repeating a stored picture succeeds even at full capacity. The
  // counts use >= because a row is about to be added, while the byte total already includes the
  // new picture and uses >. With 10 bytes left, a 10-byte picture fits and an 11-byte one is
  // refused.
  if (counts->in_step >= kWorkRecordMediaPerStep || counts->in_profile >= kWorkRecordMediaPerProfile ||
      counts->total_png_bytes + png.size() > kWorkRecordMediaPngTotal) {
    return Refused(WorkStoreRefusal::Capacity);
  }
  auto statement = db.prepare_cached(kInsertSql);
  if (!statement) return Refused(WorkStoreRefusal::StorageFailure);
  const std::string work = ref.work.to_string();
  const std::string execution = ref.execution.to_string();
  const Bytes extraction = id_bytes(ref.extraction.value());
  // Both values are copied into byte vectors because `read_stored` reads them back as bytes.
  const Bytes metadata_bytes(metadata.begin(), metadata.end());
  const Bytes png_bytes(png.begin(), png.end());
  auto inserted =
      statement->execute({Param(profile), Param(work), Param(execution), Param(attempt), Param(step),
                          Param(std::int64_t{ref.record}), Param(extraction), Param(metadata_bytes), Param(png_bytes)});
  if (!inserted || *inserted != 1) return Refused(WorkStoreRefusal::StorageFailure);
  // Has its own refusal, so a caller can tell a failed commit from a statement that failed
  // earlier.
  if (!transaction->commit()) return Refused(WorkStoreRefusal::CommitFailed);
  return {};
}

// Does not rely on the checks made at writing: the row is parsed, compared with the reference and
// verified again on every read.
WorkStoreResult<Bytes> read_picture(Connection& connection, const WorkRecordMediaRefV1& ref) {
  auto stored = read_stored(connection, ref);
  if (!stored) return Refused(stored.error());
  if (!*stored) return Refused(WorkStoreRefusal::NotFound);
  auto kept = json::read<WorkRecordMediaRefV1>(as_text((*stored)->metadata), json::persisted);
  if (!kept) return Refused(WorkStoreRefusal::Invalid);
  // The row's key matched but another field differs, for example the digest. The caller asked for
  // a picture that is not stored, so the answer is NotFound and not the other picture.
  if (!(*kept == ref)) return Refused(WorkStoreRefusal::NotFound);
  // Recomputes the digest and decodes again, so altered bytes give a refusal instead of a picture.
  if (auto checked = check_work_record_png(*kept, as_text((*stored)->png)); !checked) return Refused(checked.error());
  return std::move((*stored)->png);
}

// Runs `op` on the agent-work database: the registry without a storage identity, else the protected database inside
// its admission bracket, whose failure is a storage failure.
template <class Op>
auto on_work_database(StoreHubState& hub, Op&& op) -> std::invoke_result_t<Op, Connection&> {
  // `op` must return a type that can be built from `Refused`, as the failure path below needs it.
  if (!hub.protected_work) return std::forward<Op>(op)(hub.registry);
  auto answer = guard_protected_work_operation(hub, std::forward<Op>(op));
  // The result has two layers. An outer error means the bracket failed; the inner value is the
  // answer of `op`, passed on with its own refusal intact.
  if (!answer) return Refused(WorkStoreRefusal::StorageFailure);
  return std::move(*answer);
}

}  // namespace work_record_media_rows

// The tests run from cheap to costly: reference, size, signature, digest, then a full decode. Both
// writing and reading go through it, so tightening a rule here also affects pictures already
// stored.
WorkStoreResult<void> check_work_record_png(const WorkRecordMediaRefV1& ref, std::string_view png) {
  using work_record_media_rows::Refused;
  if (!core::work::record_media_ref_is_valid(ref)) return Refused(WorkStoreRefusal::Invalid);
  // Empty input gets the same refusal as oversized input. 65,536 bytes pass and 65,537 do not.
  if (png.empty() || png.size() > kWorkRecordPngMaxBytes) return Refused(WorkStoreRefusal::Capacity);
  if (image::sniff_image(png) != image::Sniffed::Png) return Refused(WorkStoreRefusal::Invalid);
  if (core::work::sha256_hex(png) != ref.digest) return Refused(WorkStoreRefusal::Invalid);
  // The decoder is bounded by the general maximums in width, height and memory; the exact size is
  // compared afterwards.
  const image::DecodeLimits limits{core::work::kRecordMediaMaxWidth, core::work::kRecordMediaMaxHeight,
                                   kWorkRecordPngDecoderMemory};
  const auto size = image::decode_image(image::ImageFormat::Png, png, limits);
  // The decoded dimensions must equal the declared ones, so a reference cannot announce a size its
  // picture does not have.
  if (!size || size->width != ref.width || size->height != ref.height) return Refused(WorkStoreRefusal::Invalid);
  return {};
}

// Without a protected database the answer is false and no query is made. A failed check is
// returned as an error, so callers do not mistake it for "not deleted".
StoreResult<bool> test_profile_agent_work_deleted(StoreHubState& hub, ProfileId profile) {
  if (!hub.protected_work) return false;
  auto answer = guard_protected_work_operation(
      hub, [&](Connection& connection) { return is_profile_agent_work_deleted(connection, profile); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return *answer;
}

// `png` selects the operation: absent means read and the result holds bytes, present means write
// and the result is an empty optional. Validation, the profile match and the deletion check are
// shared by both.
WorkStoreResult<std::optional<Bytes>> access_work_record_media(StoreHubState& hub,
                                                               const RecordMediaProvenance* provenance,
                                                               ProfileId profile, const WorkRecordMediaRefV1& ref,
                                                               std::optional<std::string_view> png) {
  using work_record_media_rows::Refused;
  if (!core::work::record_media_ref_is_valid(ref)) return Refused(WorkStoreRefusal::Invalid);
  // Another profile's reference gets the same answer as a missing picture.
  if (ref.profile != profile) return Refused(WorkStoreRefusal::NotFound);
  auto deleted = test_profile_agent_work_deleted(hub, profile);
  if (!deleted) return Refused(WorkStoreRefusal::StorageFailure);
  // Applies to both directions, so a deleted profile neither yields pictures nor accepts new ones.
  if (*deleted) return Refused(WorkStoreRefusal::NotFound);
  if (!png) {
    auto read = work_record_media_rows::on_work_database(
        hub, [&](Connection& connection) { return work_record_media_rows::read_picture(connection, ref); });
    if (!read) return Refused(read.error());
    return std::optional(std::move(*read));
  }
  // Reads have returned by now, so a null pointer matters only for a write, which dereferences it
  // below.
  if (provenance == nullptr) return Refused(WorkStoreRefusal::StorageFailure);
  auto written = work_record_media_rows::on_work_database(hub, [&](Connection& connection) {
    return work_record_media_rows::write_picture(connection, *provenance, ref, *png);
  });
  if (!written) return Refused(written.error());
  return std::optional<Bytes>();
}

WorkStoreResult<void> store_work_record_media(StoreHubState& hub, const RecordMediaProvenance& provenance,
                                              ProfileId profile, const WorkRecordMediaRefV1& ref,
                                              std::string_view png) {
  auto stored = access_work_record_media(hub, &provenance, profile, ref, png);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

WorkStoreResult<Bytes> read_work_record_media(StoreHubState& hub, ProfileId profile, const WorkRecordMediaRefV1& ref) {
  // Passing no provenance is allowed because the missing `png` selects the read branch, which does
  // not use it.
  auto read = access_work_record_media(hub, nullptr, profile, ref, std::nullopt);
  if (!read) return std::unexpected(read.error());
  // The read branch always fills the optional; this test keeps the double dereference below valid
  // if that ever changes.
  if (!*read) return std::unexpected(WorkStoreRefusal::StorageFailure);
  return std::move(**read);
}

// Removes the pictures of one Work in a single statement, without validating references or
// consulting the profile's deletion state.
WorkStoreResult<void> delete_work_record_media(StoreHubState& hub, ProfileId profile, core::work::ids::WorkId work) {
  using work_record_media_rows::Refused;
  return work_record_media_rows::on_work_database(hub, [&](Connection& connection) -> WorkStoreResult<void> {
    auto statement = connection.prepare_cached(work_record_media_rows::kDeleteSql);
    if (!statement) return Refused(WorkStoreRefusal::StorageFailure);
    const std::string profile_text = profile.to_string();
    const std::string work_text = work.to_string();
    // The number of deleted rows is not examined, so a Work without pictures succeeds and the call
    // can be repeated.
    if (!statement->execute({Param(profile_text), Param(work_text)})) return Refused(WorkStoreRefusal::StorageFailure);
    return {};
  });
}

}  // namespace nomvel::store
