#pragma once
// The agent-work store: the durable journal of page runs kept in the Work database. One 96-byte record per run, an
// owner row naming the process incarnation that may write, and one immutable result artifact per completed run.
// A run interrupted by a restart is kept and flagged for review by the next owner's claim, never continued. Every
// operation answers one `AgentWorkCode`; every refusal leaves the tables as they were.
//
// The operations take the Work database's connection: the protected "work.sqlite" (inside its admission bracket)
// or the registry database, which carries the same tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::store {

inline constexpr std::size_t kAgentWorkRecordBytes = 96;
using AgentWorkRecord = std::array<std::uint8_t, kAgentWorkRecordBytes>;
using AgentRunKey = std::array<std::uint8_t, 32>;
using OwnerIncarnation = std::array<std::uint8_t, 16>;
using AgentArtifactId = std::array<std::uint8_t, 16>;
using AgentArtifactDigest = std::array<std::uint8_t, 32>;

enum class AgentWorkCode : std::uint8_t {
  unavailable = 0,
  stale = 1,
  conflict = 2,
  refused = 3,
  at_capacity = 4,
  storage_failed = 5,
  ok = 7,
};

// Limits the schema's triggers back.
inline constexpr std::int64_t kAgentWorkOpenRunLimit = 1'024;
inline constexpr std::int64_t kAgentWorkRunLimit = 4'096;
inline constexpr std::size_t kAgentArtifactBodyLimit = 262'144;
inline constexpr std::int64_t kAgentArtifactTotalLimit = 33'554'432;
// A claim loads every open or flagged run and this many of the newest settled ones, never more than the room.
inline constexpr std::size_t kAgentWorkClaimSettledRuns = 256;
inline constexpr std::size_t kAgentWorkClaimRoom = 1'280;
inline constexpr std::size_t kAgentWorkRecordValueLimit = 8'192;
// Pruning keeps this many of the newest settled clean runs, or this few while result bodies are over their budget.
inline constexpr std::size_t kAgentWorkKeptSettled = 256;
inline constexpr std::size_t kAgentWorkKeptSettledOverBudget = 16;
inline constexpr std::size_t kAgentWorkPruneListLimit = 4'096;

inline constexpr std::uint8_t kAgentWorkStatusCompleted = 6;
inline constexpr std::uint8_t kAgentWorkStatusRecovered = 5;
inline constexpr std::uint8_t kAgentWorkReviewRecovered = 63;  // "?"

// A run is open while its status is 1 to 5, and settled clean once terminal with a clear review flag.
inline constexpr std::string_view kSettledCleanCondition = "terminal = 1 AND substr(record, 3, 1) = X'00'";
inline constexpr std::string_view kOpenOrFlaggedCondition = "NOT (terminal = 1 AND substr(record, 3, 1) = X'00')";

// The fields the store reads of a record.
std::uint8_t agent_work_status(const AgentWorkRecord& record);
bool agent_work_status_is_open(std::uint8_t status);
std::uint64_t agent_work_sequence(const AgentWorkRecord& record);
OwnerIncarnation agent_work_owner_of(const AgentWorkRecord& record);
AgentRunKey agent_work_run_key(const AgentWorkRecord& record);

// A fresh owner incarnation: a time-ordered 128-bit identifier from the precise system time, big-endian.
OwnerIncarnation new_owner_incarnation();

// The page-agent journal's rules for its records.
class AgentWorkJournal {
 public:
  virtual ~AgentWorkJournal();
  // Whether 96 bytes decode as a record of the journal.
  virtual bool decode_run_record(const AgentWorkRecord& record) const = 0;
  // Whether the journal permits a run to go from one status to the next.
  virtual bool permits_status_step(std::uint8_t from, std::uint8_t to) const = 0;
};

// Same bytes 16 to 95, the previous sequence advanceable and the new one exactly one more, and a permitted step.
bool is_valid_run_successor(const AgentWorkJournal& journal, const AgentWorkRecord& next,
                            const AgentWorkRecord& previous);

// One record of a result artifact, as the artifact codec decodes it.
struct AgentArtifactRecord {
  std::uint16_t index = 0;
  std::string title;
  std::string detail;
  std::vector<std::string> list;
  std::uint8_t kind = 0;
  std::string value;  // the kind's own encoding; rendered as text by the codec
  friend bool operator==(const AgentArtifactRecord&, const AgentArtifactRecord&) = default;
};

struct DecodedAgentArtifact {
  AgentRunKey run_key{};
  AgentArtifactId artifact_id{};
  core::ids::ProfileId profile;
  std::vector<AgentArtifactRecord> records;
  // What a codec keeps of the artifact beyond its records, opaque to the store: the digest of the body it was
  // decoded from, and the whole artifact as the codec writes it again from what it read (which `encode` gives back).
  // A codec whose records carry everything leaves both empty.
  AgentArtifactDigest digest{};
  std::string canonical;
  friend bool operator==(const DecodedAgentArtifact&, const DecodedAgentArtifact&) = default;
};

// The row a body is kept in, as its reader has checked it: the identity the body must name and the digest it has.
struct AgentArtifactRow {
  AgentRunKey run_key{};
  AgentArtifactId artifact_id{};
  core::ids::ProfileId profile;
  AgentArtifactDigest digest{};
};

// The agent journal's artifact format: decoding with its own validation (a failure is its one-byte code), the
// encoding that a stored body must reproduce byte for byte, and the text of a record's value. A body is decoded
// together with its row, since a format may open its bodies only against the row they are kept in.
class AgentArtifactCodec {
 public:
  virtual ~AgentArtifactCodec();
  virtual std::expected<DecodedAgentArtifact, std::uint8_t> decode(const AgentArtifactRow& row,
                                                                   std::span<const std::uint8_t> body) const = 0;
  virtual Bytes encode(const DecodedAgentArtifact& artifact) const = 0;
  virtual std::string render_value(const AgentArtifactRecord& record) const = 0;
};

// A stored body checked and decoded: at most 262,144 bytes, its SHA-256 the digest, decoded and valid, naming the
// expected run, artifact and profile, and encoding back to exactly the stored bytes. A failure is code 5 or the
// decoder's own code.
std::expected<DecodedAgentArtifact, AgentWorkCode> read_agent_artifact(const AgentArtifactCodec& codec,
                                                                       const AgentRunKey& run_key,
                                                                       const AgentArtifactId& artifact_id,
                                                                       core::ids::ProfileId profile,
                                                                       const AgentArtifactDigest& digest,
                                                                       std::span<const std::uint8_t> body);

// What a caller asks to commit for one run.
struct AgentWorkTransition {
  std::optional<core::ids::ProfileId> result_profile;
  AgentWorkRecord record{};
  std::optional<AgentWorkRecord> previous;  // absent for a run's first record
};

// The result a completing transition carries.
struct AgentWorkResultArtifact {
  core::ids::ProfileId profile;
  AgentArtifactId artifact_id{};
  AgentArtifactDigest digest{};
  Bytes body;
  DecodedAgentArtifact decoded;
};

// A stored artifact as read back.
struct StoredAgentArtifact {
  AgentArtifactId artifact_id{};
  AgentArtifactDigest digest{};
  std::size_t body_length = 0;
  DecodedAgentArtifact decoded;
};

struct AgentWorkClaim {
  OwnerIncarnation incarnation{};
  std::vector<AgentWorkRecord> records;  // in run key order
};

struct AgentWorkRecordValue {
  AgentArtifactId artifact_id{};
  std::uint16_t index = 0;
  AgentRunKey run_key{};
  std::string title;
  std::string detail;
  std::vector<std::string> list;
  std::string value;  // at most 8,192 bytes, cut at a character boundary
  bool cut = false;
};

// What pruning asks of the store around the Work database: the session-recovery mode, the registered profiles and
// whether a profile's Work executions mention an artifact (nothing when the profile's database refused or failed).
class AgentWorkProfiles {
 public:
  virtual ~AgentWorkProfiles();
  virtual bool session_recovery() const = 0;
  virtual bool is_registered(core::ids::ProfileId profile) const = 0;
  virtual std::optional<bool> executions_mention(core::ids::ProfileId profile, std::string_view artifact_text) = 0;
};

// The Work database and the rules it is read with.
struct AgentWorkStore {
  Connection& connection;
  const AgentWorkJournal& journal;
  const AgentArtifactCodec& codec;
};

template <class T>
using AgentWorkResult = std::expected<T, AgentWorkCode>;

AgentWorkResult<std::int64_t> count_agent_work_runs(Connection& connection, std::string_view condition);
AgentWorkCode check_agent_work_owner(Connection& connection, const OwnerIncarnation& incarnation);
AgentWorkResult<std::optional<AgentWorkRecord>> read_agent_work_run(AgentWorkStore store, const AgentRunKey& key);
AgentWorkResult<std::optional<core::ids::ProfileId>> read_agent_work_result_profile(Connection& connection,
                                                                                    const AgentRunKey& key);
AgentWorkResult<std::optional<StoredAgentArtifact>> read_agent_work_artifacts(AgentWorkStore store,
                                                                              const AgentRunKey& key,
                                                                              core::ids::ProfileId profile);
AgentWorkCode commit_agent_work_transition(AgentWorkStore store, const AgentWorkTransition& transition,
                                           const AgentWorkResultArtifact* artifact);
AgentWorkResult<AgentWorkClaim> claim_agent_work_owner(AgentWorkStore store, const OwnerIncarnation& incarnation);
AgentWorkResult<std::optional<DecodedAgentArtifact>> read_agent_work_result(AgentWorkStore store,
                                                                            const OwnerIncarnation& owner,
                                                                            const AgentRunKey& key,
                                                                            const AgentWorkRecord& record,
                                                                            core::ids::ProfileId profile);
// `retired` answers whether the profile's agent work is retired; its failure is `storage_failed`.
AgentWorkResult<AgentWorkRecordValue> read_agent_work_record_value(
    AgentWorkStore store, core::ids::ProfileId profile, const AgentArtifactId& artifact_id, std::uint16_t index,
    const std::function<AgentWorkResult<bool>(core::ids::ProfileId)>& retired);
void prune_agent_work_history(Connection& connection, AgentWorkProfiles& profiles, std::int64_t extra_bytes,
                              std::size_t max_deletions);

// A value's text cut to at most `limit` bytes at a UTF-8 character boundary; the flag tells whether it was cut.
std::pair<std::string, bool> cut_record_value(std::string text, std::size_t limit = kAgentWorkRecordValueLimit);

}  // namespace nomvel::store
