// The agent-work tables as the storage actor uses them. Every statement is the schema's partner: the triggers back
// each limit checked here, so a check missed in code still ends in a refusal rather than in a broken journal.

#include "nomvel/store/hub/agent_work.hpp"

#include <algorithm>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/store/row_layouts.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

namespace agent_work_rows {

// Returning the bare std::unexpected lets one helper serve functions whose success types differ,
// since it converts to each of their results.
std::unexpected<AgentWorkCode> fail(AgentWorkCode code) { return std::unexpected(code); }

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const Bytes& bytes) {
  // The length must match exactly. A shorter or longer blob is reported as empty instead of being
  // padded or cut, so callers can treat it as a damaged row.
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The caller must guarantee eight readable bytes at p. Bytes 0, 0, 0, 0, 0, 0, 1, 2 give 1 * 256 +
// 2 = 258.
std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills from the last byte backwards, so read_be64 returns the same value. The claim relies on
// this when it raises a sequence inside a record.
void write_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// The 26-character text of a 16-byte big-endian identifier.
std::string identifier_text(const AgentArtifactId& id) {
  return core::format_ulid(core::Ulid{read_be64(id.data()), read_be64(id.data() + 8)});
}

AgentArtifactId identifier_bytes(core::Ulid value) {
  AgentArtifactId id{};
  // The high half goes first, in the order in which identifier_text reads it back. Swapping the
  // halves would change the text form and the byte order of identifiers.
  write_be64(id.data(), value.hi);
  write_be64(id.data() + 8, value.lo);
  return id;
}

// A stored run row: a whole record that the journal decodes, terminal exactly when its status is, filed under its
// own key.
AgentWorkResult<AgentWorkRecord> checked_run_row(const AgentWorkJournal& journal, const Row& row,
                                                 const AgentRunKey& key, std::size_t first_column = 0) {
  // first_column lets a query put the key ahead of the record: read_agent_work_run starts at 0,
  // while the claim selects the key first and passes 1.
  auto bytes = row.read_bytes(first_column);
  auto terminal = row.read_i64(first_column + 1);
  if (!bytes || !terminal) return fail(AgentWorkCode::storage_failed);
  auto record = fixed<kAgentWorkRecordBytes>(*bytes);
  // Size and decoding are checked before the status and key are taken from the bytes, so the fixed
  // offsets are used only on a whole record.
  if (!record || !journal.decode_run_record(*record)) return fail(AgentWorkCode::storage_failed);
  const bool open = agent_work_status_is_open(agent_work_status(*record));
  // The terminal column repeats what the status byte says, so the two must agree: status 3 needs 0
  // and status 6 needs 1. A record whose embedded key differs from the row's key is treated as
  // damage too.
  if (*terminal != (open ? 0 : 1) || agent_work_run_key(*record) != key) return fail(AgentWorkCode::storage_failed);
  return *record;
}

AgentWorkResult<std::int64_t> artifact_total(Connection& connection) {
  // The sum over an empty table is NULL in SQL, and coalesce turns it into 0 so that the first
  // artifact can be stored.
  auto statement = connection.prepare_cached("SELECT coalesce(sum(length(body)), 0) FROM agent_work_artifacts");
  if (!statement) return fail(AgentWorkCode::storage_failed);
  auto total = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
  if (!total || *total < 0) return fail(AgentWorkCode::storage_failed);
  return *total;
}

std::optional<ProfileId> canonical_profile(std::string_view text) {
  if (text.size() != 26) return std::nullopt;
  auto profile = ProfileId::parse_canonical(text);
  if (!profile) return std::nullopt;
  return *profile;
}

}  // namespace agent_work_rows

namespace rows = agent_work_rows;

// The accessors here share one record layout, counted from zero: status at byte 1, sequence in
// bytes 8 to 15, owner in 16 to 31, run key from 32. SQL counts from one, so substr(record, 3, 1)
// in the statements below is byte 2.
std::uint8_t agent_work_status(const AgentWorkRecord& record) { return record[1]; }
// Values 1 to 5 are open. Zero and everything from 6 up count as terminal, so a new open status
// needs this range changed together with the stored terminal flags.
bool agent_work_status_is_open(std::uint8_t status) { return status >= 1 && status <= 5; }
std::uint64_t agent_work_sequence(const AgentWorkRecord& record) { return rows::read_be64(record.data() + 8); }

OwnerIncarnation agent_work_owner_of(const AgentWorkRecord& record) {
  OwnerIncarnation owner{};
  std::copy_n(record.begin() + 16, owner.size(), owner.begin());
  return owner;
}

AgentRunKey agent_work_run_key(const AgentWorkRecord& record) {
  AgentRunKey key{};
  std::copy_n(record.begin() + 32, key.size(), key.begin());
  return key;
}

OwnerIncarnation new_owner_incarnation() { return rows::identifier_bytes(core::new_ulid()); }

AgentWorkJournal::~AgentWorkJournal() = default;
AgentArtifactCodec::~AgentArtifactCodec() = default;
AgentWorkProfiles::~AgentWorkProfiles() = default;

// Decides whether next may directly replace previous in the journal. The claim changes the owner
// bytes, which this rule forbids, and therefore writes its records without calling it.
bool is_valid_run_successor(const AgentWorkJournal& journal, const AgentWorkRecord& next,
                            const AgentWorkRecord& previous) {
  // Everything from byte 16 on must be unchanged, so an ordinary step cannot move a run to another
  // owner or key.
  if (!std::equal(next.begin() + 16, next.end(), previous.begin() + 16)) return false;
  const std::uint64_t sequence = agent_work_sequence(previous);
  // The largest value is refused before 1 is added, since the sum would wrap to 0 and let a record
  // with sequence 0 pass as the successor.
  if (sequence == UINT64_MAX || agent_work_sequence(next) != sequence + 1) return false;
  return journal.permits_status_step(agent_work_status(previous), agent_work_status(next));
}

// Accepts a body only if it passes every test in turn: size, digest, decoding, identity and
// re-encoding. The digest comes before the codec, so a body that changed in storage is not
// decoded.
std::expected<DecodedAgentArtifact, AgentWorkCode> read_agent_artifact(const AgentArtifactCodec& codec,
                                                                       const AgentRunKey& run_key,
                                                                       const AgentArtifactId& artifact_id,
                                                                       ProfileId profile,
                                                                       const AgentArtifactDigest& digest,
                                                                       std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() > kAgentArtifactBodyLimit) return rows::fail(AgentWorkCode::storage_failed);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (core::work::sha256_digest(text) != digest) return rows::fail(AgentWorkCode::storage_failed);
  auto decoded = codec.decode(AgentArtifactRow{run_key, artifact_id, profile, digest}, body);
  // The cast carries the codec's error over by its number, so its values have to mean the same in
  // AgentWorkCode.
  if (!decoded) return rows::fail(static_cast<AgentWorkCode>(decoded.error()));
  if (decoded->run_key != run_key || decoded->artifact_id != artifact_id || decoded->profile != profile) {
    return rows::fail(AgentWorkCode::storage_failed);
  }
  // Encoding the decoded value must give back the same bytes. A body that decodes but is not in
  // the codec's own form is rejected, so one artifact has one stored form and one digest.
  const Bytes again = codec.encode(*decoded);
  if (!std::equal(again.begin(), again.end(), body.begin(), body.end())) {
    return rows::fail(AgentWorkCode::storage_failed);
  }
  return std::move(*decoded);
}

// The condition becomes part of the SQL text and is not bound as a parameter, so it must be SQL
// written in the code. Passing 1 counts every run.
AgentWorkResult<std::int64_t> count_agent_work_runs(Connection& connection, std::string_view condition) {
  auto statement = connection.prepare("SELECT count(*) FROM agent_work_runs WHERE " + std::string(condition));
  if (!statement) return rows::fail(AgentWorkCode::storage_failed);
  auto count = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
  if (!count || *count < 0) return rows::fail(AgentWorkCode::storage_failed);
  return *count;
}

AgentWorkCode check_agent_work_owner(Connection& connection, const OwnerIncarnation& incarnation) {
  auto statement = connection.prepare_cached("SELECT incarnation FROM agent_work_owner WHERE id = 1");
  if (!statement) return AgentWorkCode::storage_failed;
  auto stored = query_one_row(*statement, {}, [](const Row& row) { return row.read_bytes(0); });
  // A missing owner row means that nobody has claimed the journal, so the caller's claim does not
  // hold. Only a failed read is a storage error.
  if (!stored) return stored.error().kind() == StoreError::Kind::NoRow ? AgentWorkCode::stale
                                                                      : AgentWorkCode::storage_failed;
  auto owner = rows::fixed<16>(*stored);
  return owner && *owner == incarnation ? AgentWorkCode::ok : AgentWorkCode::stale;
}

AgentWorkResult<std::optional<AgentWorkRecord>> read_agent_work_run(AgentWorkStore store, const AgentRunKey& key) {
  auto statement = store.connection.prepare_cached("SELECT record, terminal FROM agent_work_runs WHERE run_key = ?1");
  if (!statement) return rows::fail(AgentWorkCode::storage_failed);
  // Two results are nested: the outer one carries a failed query or a missing row, the inner one a
  // row that was found but is damaged. Flattening them would lose the difference between no such
  // run and a broken run.
  auto record = query_one_row(*statement, {Param(std::span<const std::uint8_t>(key))},
                              [&](const Row& row) -> StoreResult<AgentWorkResult<AgentWorkRecord>> {
                                return rows::checked_run_row(store.journal, row, key);
                              });
  if (!record) {
    if (record.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
    return rows::fail(AgentWorkCode::storage_failed);
  }
  if (!*record) return rows::fail(record->error());
  return std::optional(**record);
}

// Empty stands both for a run without a result profile and for a run that does not exist. A caller
// that needs the difference must read the run as well, as the commit below does.
AgentWorkResult<std::optional<ProfileId>> read_agent_work_result_profile(Connection& connection,
                                                                         const AgentRunKey& key) {
  // The first column tells a true NULL from a text of the wrong length, which the CASE also turns
  // into NULL. A 30-byte text gives false and no text, and is then reported as damage.
  auto statement = connection.prepare_cached(
      "SELECT result_profile IS NULL, CASE WHEN length(CAST(result_profile AS BLOB)) = 26 THEN result_profile END "
      "FROM agent_work_runs WHERE run_key = ?1");
  if (!statement) return rows::fail(AgentWorkCode::storage_failed);
  auto read = query_one_row(*statement, {Param(std::span<const std::uint8_t>(key))},
                            [](const Row& row) -> StoreResult<std::pair<bool, std::optional<std::string>>> {
                              auto is_null = row.read_flag(0);
                              if (!is_null) return std::unexpected(is_null.error());
                              auto text = row.read_optional_text(1);
                              if (!text) return std::unexpected(text.error());
                              return std::pair{*is_null, std::move(*text)};
                            });
  if (!read) {
    if (read.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
    return rows::fail(AgentWorkCode::storage_failed);
  }
  if (read->first) return std::nullopt;
  if (!read->second) return rows::fail(AgentWorkCode::storage_failed);
  auto profile = rows::canonical_profile(*read->second);
  if (!profile) return rows::fail(AgentWorkCode::storage_failed);
  return std::optional(*profile);
}

AgentWorkResult<std::optional<StoredAgentArtifact>> read_agent_work_artifacts(AgentWorkStore store,
                                                                              const AgentRunKey& key,
                                                                              ProfileId profile) {
  auto statement = store.connection.prepare_cached(kAgentArtifactOfRunSql);
  if (!statement) return rows::fail(AgentWorkCode::storage_failed);
  const std::string profile_text = profile.to_string();
  auto raw = query_one_row(*statement,
                           {Param(std::span<const std::uint8_t>(key)), Param(profile_text),
                            Param(static_cast<std::int64_t>(kAgentArtifactBodyLimit))},
                           read_agent_artifact_row);
  if (!raw) {
    if (raw.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
    return rows::fail(AgentWorkCode::storage_failed);
  }
  auto id = rows::fixed<16>(raw->artifact_id);
  auto digest = rows::fixed<32>(raw->digest);
  // An all-zero artifact identifier counts as damage, like a wrong length.
  if (!id || !digest || *id == AgentArtifactId{}) return rows::fail(AgentWorkCode::storage_failed);
  auto decoded = read_agent_artifact(store.codec, key, *id, profile, *digest, raw->body);
  if (!decoded) return rows::fail(decoded.error());
  return std::optional(StoredAgentArtifact{*id, *digest, raw->body.size(), std::move(*decoded)});
}

namespace agent_work_rows {

// The stored form keeps no raw body, so the length and the digest stand in for its bytes beside
// the decoded value.
bool same_artifact(const StoredAgentArtifact& stored, const AgentWorkResultArtifact& given) {
  return stored.artifact_id == given.artifact_id && stored.digest == given.digest &&
         stored.body_length == given.body.size() && stored.decoded == given.decoded;
}

// The writes guard themselves in their WHERE clause. A count of 0 therefore means that the row was
// no longer in the expected state, which is a conflict and not a storage failure.
AgentWorkCode changed_exactly_one(const StoreResult<std::int64_t>& changed) {
  if (!changed) return AgentWorkCode::storage_failed;
  return *changed == 1 ? AgentWorkCode::ok : AgentWorkCode::conflict;
}

}  // namespace agent_work_rows

// Moves one run forward by comparing the stored record with the expected previous one, and stores
// a result artifact in the same transaction. Sending the same transition again is answered ok
// without a second write, so a caller that lost the answer can repeat it.
AgentWorkCode commit_agent_work_transition(AgentWorkStore store, const AgentWorkTransition& transition,
                                           const AgentWorkResultArtifact* artifact) {
  const AgentWorkRecord& record = transition.record;
  const std::uint8_t status = agent_work_status(record);
  if (transition.previous) {
    if (!is_valid_run_successor(store.journal, record, *transition.previous)) return AgentWorkCode::refused;
  } else if (status != 1 || agent_work_sequence(record) != 1) {
    return AgentWorkCode::refused;
  }

  // The transaction starts before the reads, so the checks and the write belong together. Every
  // return ahead of the last line leaves without a commit, including the ok answers for repeats,
  // which have written nothing.
  auto transaction = begin_store_transaction(store.connection);
  if (!transaction) return AgentWorkCode::unavailable;
  Connection& connection = transaction->connection();
  const AgentRunKey key = agent_work_run_key(record);
  auto stored = read_agent_work_run(store, key);
  if (!stored) return stored.error();
  auto stored_profile = read_agent_work_result_profile(connection, key);
  if (!stored_profile) return stored_profile.error();
  // This must come before the record comparison further down, which would answer ok for an equal
  // first record even though the run was created for another result profile.
  if (!transition.previous && *stored && *stored_profile != transition.result_profile) return AgentWorkCode::conflict;
  // True when both are absent or both are present and equal. The first half guards the
  // dereference: if a stored record exists, a previous one exists too.
  const bool state_is_previous =
      stored->has_value() == transition.previous.has_value() && (!*stored || **stored == *transition.previous);

  if (artifact != nullptr) {
    // The profile is taken from the stored row and not from the transition, so an artifact is
    // accepted only for the profile fixed when the run was created.
    if (status != kAgentWorkStatusCompleted || !*stored_profile || **stored_profile != artifact->profile) {
      return AgentWorkCode::refused;
    }
    // The repeat is looked for before the state check, because after a successful first attempt
    // the stored record is the new one and no longer the previous one. A completed record without
    // its artifact is damage here.
    if (*stored && **stored == record) {
      auto kept = read_agent_work_artifacts(store, key, artifact->profile);
      if (!kept) return kept.error();
      if (!*kept) return AgentWorkCode::storage_failed;
      return rows::same_artifact(**kept, *artifact) ? AgentWorkCode::ok : AgentWorkCode::conflict;
    }
    if (!state_is_previous) return AgentWorkCode::conflict;
    auto total = rows::artifact_total(connection);
    if (!total) return total.error();
    // Reaching the limit exactly is allowed. prune_agent_work_history computes the same sum when
    // it is given this body's size as extra_bytes, so it can make room beforehand.
    if (*total + static_cast<std::int64_t>(artifact->body.size()) > kAgentArtifactTotalLimit) {
      return AgentWorkCode::at_capacity;
    }
    const std::string profile_text = artifact->profile.to_string();
    auto inserted = connection.execute(
        "INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) VALUES (?1, ?2, ?3, ?4, ?5)",
        {Param(std::span<const std::uint8_t>(key)), Param(profile_text),
         Param(std::span<const std::uint8_t>(artifact->artifact_id)),
         Param(std::span<const std::uint8_t>(artifact->digest)), Param(artifact->body)});
    if (!inserted) return AgentWorkCode::storage_failed;
  } else {
    // A run created with a result profile cannot be completed without its artifact, not even as a
    // repeat of a completion already stored.
    if (*stored_profile && status == kAgentWorkStatusCompleted) return AgentWorkCode::refused;
    if (*stored && **stored == record) return AgentWorkCode::ok;
    if (!state_is_previous) return AgentWorkCode::conflict;
  }

  AgentWorkCode changed = AgentWorkCode::storage_failed;
  if (transition.previous) {
    const bool terminal = !agent_work_status_is_open(status);
    // The WHERE clause lets the update through only while the row still holds the previous record
    // and is open. A run that ends gets the next settled number, 8 after a maximum of 7 and 1 if
    // there is none. A run that stays open gets NULL.
    auto statement = connection.prepare_cached(
        "UPDATE agent_work_runs SET record = ?1, terminal = ?2, settled = CASE WHEN ?2 THEN "
        "(SELECT coalesce(max(settled), 0) + 1 FROM agent_work_runs) END "
        "WHERE run_key = ?3 AND record = ?4 AND terminal = 0");
    if (!statement) return AgentWorkCode::storage_failed;
    changed = rows::changed_exactly_one(statement->execute(
        {Param(std::span<const std::uint8_t>(record)), Param(terminal ? 1 : 0),
         Param(std::span<const std::uint8_t>(key)), Param(std::span<const std::uint8_t>(*transition.previous))}));
  } else {
    auto open = count_agent_work_runs(connection, kOpenOrFlaggedCondition);
    if (!open) return open.error();
    auto all = count_agent_work_runs(connection, "1");
    if (!all) return all.error();
    // One place must remain for the new run: if a limit were 10, a count of 9 passes and 10 is
    // refused. The count of all runs includes settled ones, so old history can block new runs
    // until it is pruned.
    if (*open > kAgentWorkOpenRunLimit - 1 || *all > kAgentWorkRunLimit - 1) return AgentWorkCode::at_capacity;
    std::optional<std::string> profile_text;
    if (transition.result_profile) profile_text = transition.result_profile->to_string();
    auto statement = connection.prepare_cached(
        "INSERT INTO agent_work_runs(run_key, record, terminal, result_profile) VALUES (?1, ?2, 0, ?3)");
    if (!statement) return AgentWorkCode::storage_failed;
    changed = rows::changed_exactly_one(statement->execute(
        {Param(std::span<const std::uint8_t>(key)), Param(std::span<const std::uint8_t>(record)),
         Param(profile_text)}));
  }
  if (changed != AgentWorkCode::ok) return changed;
  return transaction->commit() ? AgentWorkCode::ok : AgentWorkCode::storage_failed;
}

// Makes the given incarnation the owner and returns the runs it has to know about. The takeover of
// open runs and the new owner row are committed together, so no reader finds one without the
// other.
AgentWorkResult<AgentWorkClaim> claim_agent_work_owner(AgentWorkStore store, const OwnerIncarnation& incarnation) {
  auto transaction = begin_store_transaction(store.connection);
  if (!transaction) return rows::fail(AgentWorkCode::unavailable);
  Connection& connection = transaction->connection();
  auto open = count_agent_work_runs(connection, kOpenOrFlaggedCondition);
  if (!open) return rows::fail(open.error());
  // Unlike the insert above, a count equal to the limit is accepted, because a claim adds no run.
  if (*open > kAgentWorkOpenRunLimit) return rows::fail(AgentWorkCode::at_capacity);

  std::vector<AgentWorkRecord> records;
  {
    // Selects every run that is open or has a nonzero byte 2, plus the most recently settled of
    // the others up to the bound. Sorting by settled IS NULL first puts runs without a settled
    // number last. The enclosing block ends the cursor before the updates below touch the table.
    auto statement = connection.prepare(
        "SELECT run_key, record, terminal FROM agent_work_runs WHERE NOT (terminal = 1 AND substr(record, 3, 1) = "
        "X'00') OR run_key IN (SELECT run_key FROM agent_work_runs WHERE terminal = 1 AND substr(record, 3, 1) = "
        "X'00' ORDER BY settled IS NULL, settled DESC, run_key DESC LIMIT ?1) ORDER BY run_key");
    if (!statement) return rows::fail(AgentWorkCode::storage_failed);
    auto cursor = RowCursor::bind(*statement, {Param(static_cast<std::int64_t>(kAgentWorkClaimSettledRuns))});
    if (!cursor) return rows::fail(AgentWorkCode::storage_failed);
    for (;;) {
      auto stepped = cursor->statement().step();
      if (!stepped) return rows::fail(AgentWorkCode::storage_failed);
      if (!*stepped) break;
      // Checked before the row is added, so exactly kAgentWorkClaimRoom records fit and one more
      // fails the whole claim instead of returning a shortened list.
      if (records.size() == kAgentWorkClaimRoom) return rows::fail(AgentWorkCode::storage_failed);
      const Row row = cursor->statement().row();
      auto key_bytes = row.read_bytes(0);
      if (!key_bytes) return rows::fail(AgentWorkCode::storage_failed);
      auto key = rows::fixed<32>(*key_bytes);
      if (!key) return rows::fail(AgentWorkCode::storage_failed);
      auto record = rows::checked_run_row(store.journal, row, *key, 1);
      if (!record) return rows::fail(record.error());
      records.push_back(*record);
    }
  }

  for (AgentWorkRecord& record : records) {
    // Terminal runs and runs already held by this incarnation are returned as they are, so
    // claiming again with the same incarnation does not raise their sequence.
    if (!agent_work_status_is_open(agent_work_status(record)) || agent_work_owner_of(record) == incarnation) continue;
    const std::uint64_t sequence = agent_work_sequence(record);
    if (sequence == UINT64_MAX) return rows::fail(AgentWorkCode::at_capacity);
    // The unedited copy is needed for the WHERE clause, which must match the bytes still stored.
    const AgentWorkRecord before = record;
    // Only the record is updated, not the terminal column. The recovered status must therefore be
    // one that agent_work_status_is_open accepts, or checked_run_row would reject the row on the
    // next read. The key bytes are not edited, so the key read from the changed record still finds
    // its row.
    record[1] = kAgentWorkStatusRecovered;
    record[2] = kAgentWorkReviewRecovered;
    rows::write_be64(record.data() + 8, sequence + 1);
    std::copy(incarnation.begin(), incarnation.end(), record.begin() + 16);
    const AgentRunKey key = agent_work_run_key(record);
    auto statement = connection.prepare_cached(
        "UPDATE agent_work_runs SET record = ?1 WHERE run_key = ?2 AND record = ?3 AND terminal = 0");
    if (!statement) return rows::fail(AgentWorkCode::storage_failed);
    const AgentWorkCode changed = rows::changed_exactly_one(statement->execute(
        {Param(std::span<const std::uint8_t>(record)), Param(std::span<const std::uint8_t>(key)),
         Param(std::span<const std::uint8_t>(before))}));
    if (changed != AgentWorkCode::ok) return rows::fail(changed);
  }

  // The table holds a single row with id 1, replaced on each claim. After the commit,
  // check_agent_work_owner answers stale to an earlier incarnation.
  auto owner = connection.execute(
      "INSERT INTO agent_work_owner(id, incarnation) VALUES (1, ?1) "
      "ON CONFLICT(id) DO UPDATE SET incarnation = excluded.incarnation",
      {Param(std::span<const std::uint8_t>(incarnation))});
  if (!owner) return rows::fail(AgentWorkCode::storage_failed);
  if (!transaction->commit()) return rows::fail(AgentWorkCode::storage_failed);
  return AgentWorkClaim{incarnation, std::move(records)};
}

// Returns the artifact of a completed run to the current owner. Empty is a valid answer and means
// that the run was completed without a result profile and has no artifact for the given one.
AgentWorkResult<std::optional<DecodedAgentArtifact>> read_agent_work_result(AgentWorkStore store,
                                                                            const OwnerIncarnation& owner,
                                                                            const AgentRunKey& key,
                                                                            const AgentWorkRecord& record,
                                                                            ProfileId profile) {
  if (auto checked = check_agent_work_owner(store.connection, owner); checked != AgentWorkCode::ok) {
    return rows::fail(checked);
  }
  auto stored = read_agent_work_run(store, key);
  if (!stored) return rows::fail(stored.error());
  // The caller must present the record exactly as stored, so a view of the run from before a later
  // transition gets a conflict instead of a result.
  if (!*stored || **stored != record || agent_work_status(record) != kAgentWorkStatusCompleted) {
    return rows::fail(AgentWorkCode::conflict);
  }
  auto stored_profile = read_agent_work_result_profile(store.connection, key);
  if (!stored_profile) return rows::fail(stored_profile.error());
  if (*stored_profile && **stored_profile != profile) return rows::fail(AgentWorkCode::stale);
  auto artifact = read_agent_work_artifacts(store, key, profile);
  if (!artifact) return rows::fail(artifact.error());
  if (!*artifact) {
    // A run with a result profile cannot be completed without an artifact, so its absence here is
    // damage and not an empty result.
    if (*stored_profile) return rows::fail(AgentWorkCode::storage_failed);
    return std::nullopt;
  }
  return std::optional(std::move((*artifact)->decoded));
}

std::pair<std::string, bool> cut_record_value(std::string text, std::size_t limit) {
  if (text.size() <= limit) return {std::move(text), false};
  // Cutting at the limit itself could split a character. With a limit of 5, four ASCII letters
  // followed by a two-byte letter are cut to 4 bytes, which keeps the text valid UTF-8.
  text.resize(core::utf8::floor_char_boundary(text, limit));
  return {std::move(text), true};
}

// Refused means that there is nothing to show, because the profile is retired or the artifact or
// record does not exist. Unavailable means that the artifact row was found but could not be read
// properly.
AgentWorkResult<AgentWorkRecordValue> read_agent_work_record_value(
    AgentWorkStore store, ProfileId profile, const AgentArtifactId& artifact_id, std::uint16_t index,
    const std::function<AgentWorkResult<bool>(ProfileId)>& retired) {
  auto is_retired = retired(profile);
  if (!is_retired) return rows::fail(AgentWorkCode::storage_failed);
  if (*is_retired) return rows::fail(AgentWorkCode::refused);
  // A run key of the wrong length comes back as NULL, so the row is still found and reported as
  // unavailable instead of looking like a missing artifact.
  auto statement = store.connection.prepare_cached(
      "SELECT CASE WHEN length(run_key) = 32 THEN run_key END FROM agent_work_artifacts "
      "WHERE profile_id = ?1 AND artifact_id = ?2");
  if (!statement) return rows::fail(AgentWorkCode::storage_failed);
  const std::string profile_text = profile.to_string();
  auto found = query_one_row(*statement, {Param(profile_text), Param(std::span<const std::uint8_t>(artifact_id))},
                             [](const Row& row) { return row.read_optional_bytes(0); });
  if (!found) {
    return rows::fail(found.error().kind() == StoreError::Kind::NoRow ? AgentWorkCode::refused
                                                                      : AgentWorkCode::storage_failed);
  }
  auto key = *found ? rows::fixed<32>(**found) : std::nullopt;
  if (!key) return rows::fail(AgentWorkCode::unavailable);
  auto artifact = read_agent_work_artifacts(store, *key, profile);
  if (!artifact) return rows::fail(AgentWorkCode::unavailable);
  if (!*artifact) return rows::fail(AgentWorkCode::refused);
  const auto& records = (*artifact)->decoded.records;
  // Looks for the record's own index field and not its position in the list, so the indexes need
  // not be contiguous.
  const auto record = std::ranges::find(records, index, &AgentArtifactRecord::index);
  if (record == records.end()) return rows::fail(AgentWorkCode::refused);
  auto [value, cut] = cut_record_value(store.codec.render_value(*record));
  return AgentWorkRecordValue{artifact_id,   index,        *key, record->title, record->detail, record->list,
                              std::move(value), cut};
}

// Deletes old settled runs with their artifacts, at most max_deletions of them. It reports
// nothing: a failed step or an unreadable row ends the pass without a commit, and the history
// stays as it was.
void prune_agent_work_history(Connection& connection, AgentWorkProfiles& profiles, std::int64_t extra_bytes,
                              std::size_t max_deletions) {
  if (profiles.session_recovery()) return;
  struct Entry {
    AgentRunKey key{};
    std::optional<ProfileId> profile;
    AgentArtifactId artifact{};
    std::int64_t body = 0;
  };
  std::vector<Entry> entries;
  {
    // Newest settled runs come first, so an entry's position in the list is its age rank. The left
    // join keeps runs without an artifact, which get a body size of 0. Runs with a nonzero byte 2
    // are not listed and so are not pruned.
    auto statement = connection.prepare(
        "SELECT r.run_key, a.profile_id, a.artifact_id, coalesce(length(a.body), 0) FROM agent_work_runs r "
        "LEFT JOIN agent_work_artifacts a ON a.run_key = r.run_key "
        "WHERE r.terminal = 1 AND substr(r.record, 3, 1) = X'00' "
        "ORDER BY r.settled IS NULL, r.settled DESC, r.run_key DESC LIMIT ?1");
    if (!statement) return;
    auto cursor = RowCursor::bind(*statement, {Param(static_cast<std::int64_t>(kAgentWorkPruneListLimit))});
    if (!cursor) return;
    for (;;) {
      auto stepped = cursor->statement().step();
      if (!stepped) return;
      if (!*stepped) break;
      const Row row = cursor->statement().row();
      auto key_bytes = row.read_bytes(0);
      auto profile_text = row.read_optional_text(1);
      auto artifact_bytes = row.read_optional_bytes(2);
      auto body = row.read_i64(3);
      if (!key_bytes || !profile_text || !artifact_bytes || !body || *body < 0) return;
      auto key = rows::fixed<32>(*key_bytes);
      // Profile and artifact come from the same joined row, so they are present together or absent
      // together. Anything else stops the pass, since deleting on the strength of a damaged list
      // could remove the wrong history.
      if (!key || profile_text->has_value() != artifact_bytes->has_value()) return;
      Entry entry{*key, std::nullopt, {}, *body};
      if (*profile_text) {
        entry.profile = rows::canonical_profile(**profile_text);
        auto artifact = rows::fixed<16>(**artifact_bytes);
        if (!entry.profile || !artifact) return;
        entry.artifact = *artifact;
      }
      entries.push_back(entry);
    }
  }
  auto total = rows::artifact_total(connection);
  if (!total) return;
  // The bytes that must go so that extra_bytes more would fit. If the limit were 100, 90 stored
  // and 20 extra give 10, while 50 stored gives 0.
  std::int64_t excess = std::max<std::int64_t>(0, extra_bytes + *total - kAgentArtifactTotalLimit);

  std::vector<AgentRunKey> taken;
  // Walks from the oldest entry to the newest. The decrement happens inside the test, so the body
  // sees size - 1 down to 0, and an empty list ends at once.
  for (std::size_t p = entries.size(); p-- > 0 && taken.size() < max_deletions;) {
    const Entry& entry = entries[p];
    // Age alone makes an entry a candidate from kAgentWorkKeptSettled on. Excess bytes extend this
    // to newer entries that have a body, but not to the newest ones: if the two bounds were 10 and
    // 3, position 5 qualifies only while there is excess, and position 2 not at all.
    const bool candidate =
        p >= kAgentWorkKeptSettled || (excess > 0 && entry.body > 0 && p >= kAgentWorkKeptSettledOverBudget);
    if (!candidate) continue;
    // Without an artifact, or with a profile that is no longer registered, no mention has to be
    // looked up.
    bool take = !entry.profile || !profiles.is_registered(*entry.profile);
    if (!take) {
      auto mentioned = profiles.executions_mention(*entry.profile, rows::identifier_text(entry.artifact));
      // Only a definite no allows the deletion. A failed lookup keeps the run, because its
      // artifact may still be referred to.
      take = mentioned && !*mentioned;
    }
    if (!take) continue;
    taken.push_back(entry.key);
    // Each choice lowers the excess, so newer entries are spared as soon as the older ones free
    // enough bytes.
    excess = std::max<std::int64_t>(0, excess - entry.body);
  }
  if (taken.empty()) return;

  auto transaction = begin_store_transaction(connection);
  if (!transaction) return;
  for (const AgentRunKey& key : taken) {
    const Param param{std::span<const std::uint8_t>(key)};
    // The artifact goes first because this condition needs the run row to be present. With the
    // order reversed the run would be gone, the condition false and the artifact left behind. The
    // state is tested again since the list was read before the transaction began.
    if (!transaction->connection().execute(
            "DELETE FROM agent_work_artifacts WHERE run_key = ?1 AND EXISTS(SELECT 1 FROM agent_work_runs "
            "WHERE run_key = ?1 AND terminal = 1 AND substr(record, 3, 1) = X'00')",
            {param}))
      return;
    // Carries the same condition as the artifact delete, so either both rows of a run go or
    // neither does. A run that no longer qualifies matches no row, which is not an error and lets
    // the loop go on.
    if (!transaction->connection().execute(
            "DELETE FROM agent_work_runs WHERE run_key = ?1 AND terminal = 1 AND substr(record, 3, 1) = X'00'",
            {param}))
      return;
  }
  (void)transaction->commit();
}

}  // namespace nomvel::store
