#pragma once
// The fixed-size approval record a Work run keeps with its store: its byte layout, which states may follow which and
// on what evidence, how a stored record is validated when read back, and how the store decides that a record it is
// asked to write legally follows the one it holds. Also the reader of the page runtime's approval nonce text.
// A record is a plain 96-byte value, copied and never shared.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace nomvel::agentic::observation {

inline constexpr std::size_t kRunRecordBytes = 96;
inline constexpr std::uint8_t kRunRecordVersion = 1;
inline constexpr std::uint8_t kRunRecordFullMask = 63;
inline constexpr std::uint8_t kRunRecordStepRefused = 3;
inline constexpr std::uint8_t kRunRecordExhausted = 4;
inline constexpr std::uint8_t kRunEvidenceKindFirst = 1;
inline constexpr std::uint8_t kRunEvidenceKindSecond = 20;

using RunRecordId = std::array<std::uint8_t, 16>;

// 0 version, 1 state, 2 mask, 3 outcome code, 4-7 outcome number, 8-15 sequence, 16-31 record id, 32-47 and 48-63
// the owner ids (big-endian), 64-79 and 80-95 the bound ids (raw); every integer big-endian.
struct RunApprovalRecord {
  std::array<std::uint8_t, kRunRecordBytes> bytes{};

  std::uint8_t version() const { return bytes[0]; }
  std::uint8_t state() const { return bytes[1]; }
  std::uint8_t mask() const { return bytes[2]; }
  std::uint8_t outcome_code() const { return bytes[3]; }
  std::uint32_t outcome_number() const;
  std::uint64_t sequence() const;
  RunRecordId record_id() const;
  RunRecordId first_owner() const;
  RunRecordId second_owner() const;
  RunRecordId first_bound() const;
  RunRecordId second_bound() const;
  friend bool operator==(const RunApprovalRecord&, const RunApprovalRecord&) = default;
};

// A 128-bit key as its two 64-bit halves.
struct RunKeyPair {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const RunKeyPair&, const RunKeyPair&) = default;
};

struct RunFacts {
  RunRecordId first_owner{};  // big-endian 128-bit numbers
  RunRecordId second_owner{};
  RunRecordId first_bound{};
  RunRecordId second_bound{};
  // Absent lists mean a run that names no keys; present but empty lists admit none.
  std::optional<std::vector<std::vector<RunKeyPair>>> allowed_keys;
};

// What a settling step is shown: whose and for which bound ids, how it ended and of which kinds.
struct RunEvidence {
  RunRecordId owner{};
  RunRecordId first_bound{};
  RunRecordId second_bound{};
  std::uint8_t outcome = 0;
  std::uint8_t first_kind = 0;
  std::uint8_t second_kind = 0;
};

std::expected<RunApprovalRecord, std::uint8_t> create_run_record(const RunFacts& facts, const RunRecordId& record_id,
                                                                 const RunKeyPair& key);
std::expected<RunApprovalRecord, std::uint8_t> advance_run_record(const RunApprovalRecord& record,
                                                                  std::uint8_t new_state);
std::expected<RunApprovalRecord, std::uint8_t> settle_run_record_to_outcome(const RunApprovalRecord& record,
                                                                            const RunEvidence& evidence);
std::expected<RunApprovalRecord, std::uint8_t> settle_run_record_refused(const RunApprovalRecord& record,
                                                                         const RunEvidence& evidence);
// `other` is the run's second record: it must share this record's second owner and name the evidence's owner and
// bound ids as its own first owner and bound ids.
std::expected<RunApprovalRecord, std::uint8_t> settle_run_record_confirmed(const RunApprovalRecord& record,
                                                                           const RunEvidence& evidence,
                                                                           const RunApprovalRecord& other);
std::expected<RunApprovalRecord, std::uint8_t> settle_run_record_with_number(const RunApprovalRecord& record,
                                                                             const RunEvidence& evidence,
                                                                             std::uint8_t code, std::uint32_t number);
// The wrappers check the second owner too and answer the new record with the previous one.
using RunRecordStep = std::pair<RunApprovalRecord, RunApprovalRecord>;
std::expected<RunRecordStep, std::uint8_t> settle_run_record_by_outcome(const RunApprovalRecord& record,
                                                                        const RunEvidence& evidence,
                                                                        const RunRecordId& second_owner);
std::expected<RunRecordStep, std::uint8_t> settle_run_record_numbered(const RunApprovalRecord& record,
                                                                      const RunEvidence& evidence,
                                                                      const RunRecordId& second_owner,
                                                                      std::uint8_t code, std::uint32_t number);

bool is_run_record_successor(const RunApprovalRecord& next, const RunApprovalRecord& stored);
std::optional<RunApprovalRecord> validate_run_record(std::span<const std::uint8_t> bytes);
// A fresh identifier from the precise system time, its 16 bytes big-endian.
RunRecordId new_run_record_id();
// 32 lower-case hexadecimal digits, not all zero.
std::optional<std::array<std::uint8_t, 16>> parse_approval_nonce(std::string_view text);

}  // namespace nomvel::agentic::observation
