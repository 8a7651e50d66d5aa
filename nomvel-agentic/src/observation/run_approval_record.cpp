/*
 * Builds, steps and checks a fixed-size binary approval record for a run, and makes its ids and
 * nonces. Byte 0 holds the version, 1 the state, 2 the mask, 3 the outcome code, 4 to 7 the
 * outcome number and 8 to 15 the sequence, followed by five 16-byte ids. Steps never change a
 * record in place; they return a copy with the sequence one higher. create_run_record starts at
 * state 1, advance_run_record and the settle functions lead on from there, and
 * is_run_record_successor decides whether a copy may follow the stored one.
 */
#include "nomvel/agentic/observation/run_approval_record.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/core/ulid.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::uint64_t kRunRecordExhaustedSequence = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kRunRecordSequenceAt = 8;
constexpr std::size_t kRunRecordIdAt = 16;
constexpr std::size_t kRunRecordFirstOwnerAt = 32;
constexpr std::size_t kRunRecordSecondOwnerAt = 48;
constexpr std::size_t kRunRecordFirstBoundAt = 64;
constexpr std::size_t kRunRecordSecondBoundAt = 80;

// Reads big-endian: the bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300. The width may be 8 at most, or
// the leading bytes are shifted out.
std::uint64_t run_record_read(const std::array<std::uint8_t, kRunRecordBytes>& bytes, std::size_t at,
                              std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

// Fills from the last byte backwards, so 300 in four bytes becomes 0, 0, 1, 44 and run_record_read
// gets it back.
void run_record_write(std::array<std::uint8_t, kRunRecordBytes>& bytes, std::size_t at, std::size_t width,
                      std::uint64_t value) {
  for (std::size_t i = width; i-- > 0;) {
    bytes[at + i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

RunRecordId run_record_id_at(const std::array<std::uint8_t, kRunRecordBytes>& bytes, std::size_t at) {
  RunRecordId id{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), id.size(), id.begin());
  return id;
}

void run_record_put_id(std::array<std::uint8_t, kRunRecordBytes>& bytes, std::size_t at, const RunRecordId& id) {
  std::ranges::copy(id, bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

bool run_record_all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// Covers the plain steps alone; moves from 2 to 6, 10, 11 or 12 need evidence and go through the
// settle functions.
bool run_record_advance_allowed(std::uint8_t from, std::uint8_t to) {
  switch (from) {
    case 1:
      return to == 2 || to == 4 || to == 9;
    case 2:
      return to == 3 || to == 4 || to == 9;
    case 3:
    case 4:
    case 5:
      return to == 7 || to == 8 || to == 9;
    default:
      return false;
  }
}

// The step's record: the same ids, the new state and the sequence one higher; mask and outcome bytes as given.
std::expected<RunApprovalRecord, std::uint8_t> run_record_stepped(const RunApprovalRecord& record, std::uint8_t state,
                                                                  std::uint8_t mask, std::uint8_t code,
                                                                  std::uint32_t number) {
  // Refused at the maximum, because one more would wrap the sequence to 0, which
  // validate_run_record rejects.
  if (record.sequence() == kRunRecordExhaustedSequence) return std::unexpected(kRunRecordExhausted);
  RunApprovalRecord next = record;
  next.bytes[1] = state;
  next.bytes[2] = mask;
  next.bytes[3] = code;
  run_record_write(next.bytes, 4, 4, number);
  run_record_write(next.bytes, kRunRecordSequenceAt, 8, record.sequence() + 1);
  return next;
}

// A settling step starts from state 2 and is shown evidence of this record's first owner and bound ids.
bool run_evidence_matches(const RunApprovalRecord& record, const RunEvidence& evidence) {
  return record.state() == 2 && record.first_owner() == evidence.owner &&
         record.first_bound() == evidence.first_bound && record.second_bound() == evidence.second_bound;
}

bool run_evidence_kinds_hold(const RunEvidence& evidence) {
  return evidence.first_kind == kRunEvidenceKindFirst && evidence.second_kind == kRunEvidenceKindSecond;
}

// States 3, 7, 8 and 9 take either kind of mask: 3 is reached by a plain advance that keeps the
// mask or by a confirmed settlement that clears it, and later steps carry on what they find.
bool run_record_mask_fits(std::uint8_t state, std::uint8_t mask) {
  switch (state) {
    case 1:
    case 2:
    case 4:
    case 5:
      return mask != 0;
    case 6:
    case 10:
    case 11:
    case 12:
      return mask == 0;
    default:
      return true;
  }
}

// Capitals are not accepted. 0xFF can mark failure because a digit is 15 at most.
std::uint8_t nonce_hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return 0xFF;
}

}  // namespace

std::uint32_t RunApprovalRecord::outcome_number() const {
  return static_cast<std::uint32_t>(run_record_read(bytes, 4, 4));
}
std::uint64_t RunApprovalRecord::sequence() const { return run_record_read(bytes, kRunRecordSequenceAt, 8); }
RunRecordId RunApprovalRecord::record_id() const { return run_record_id_at(bytes, kRunRecordIdAt); }
RunRecordId RunApprovalRecord::first_owner() const { return run_record_id_at(bytes, kRunRecordFirstOwnerAt); }
RunRecordId RunApprovalRecord::second_owner() const { return run_record_id_at(bytes, kRunRecordSecondOwnerAt); }
RunRecordId RunApprovalRecord::first_bound() const { return run_record_id_at(bytes, kRunRecordFirstBoundAt); }
RunRecordId RunApprovalRecord::second_bound() const { return run_record_id_at(bytes, kRunRecordSecondBoundAt); }

std::expected<RunApprovalRecord, std::uint8_t> create_run_record(const RunFacts& facts, const RunRecordId& record_id,
                                                                 const RunKeyPair& key) {
  // Only a run whose facts carry no key lists at all skips the check: present but empty lists admit no key.
  if (facts.allowed_keys) {
    // One list holding the key is enough.
    const bool allowed = std::ranges::any_of(*facts.allowed_keys, [&](const std::vector<RunKeyPair>& list) {
      return std::ranges::find(list, key) != list.end();
    });
    if (!allowed) return std::unexpected(kRunRecordStepRefused);
  }
  RunApprovalRecord record;
  record.bytes[0] = kRunRecordVersion;
  record.bytes[1] = 1;
  record.bytes[2] = kRunRecordFullMask;
  // The sequence starts at 1, as validate_run_record rejects 0.
  run_record_write(record.bytes, kRunRecordSequenceAt, 8, 1);
  run_record_put_id(record.bytes, kRunRecordIdAt, record_id);
  run_record_put_id(record.bytes, kRunRecordFirstOwnerAt, facts.first_owner);
  run_record_put_id(record.bytes, kRunRecordSecondOwnerAt, facts.second_owner);
  run_record_put_id(record.bytes, kRunRecordFirstBoundAt, facts.first_bound);
  run_record_put_id(record.bytes, kRunRecordSecondBoundAt, facts.second_bound);
  return record;
}

// Mask and outcome bytes carry over unchanged, which is_run_record_successor relies on when it
// repeats the step and compares whole records.
std::expected<RunApprovalRecord, std::uint8_t> advance_run_record(const RunApprovalRecord& record,
                                                                  std::uint8_t new_state) {
  if (!run_record_advance_allowed(record.state(), new_state)) return std::unexpected(kRunRecordStepRefused);
  return run_record_stepped(record, new_state, record.mask(), record.outcome_code(), record.outcome_number());
}

std::expected<RunApprovalRecord, std::uint8_t> settle_run_record_to_outcome(const RunApprovalRecord& record,
                                                                            const RunEvidence& evidence) {
  if (!run_evidence_matches(record, evidence) || evidence.outcome == 0) return std::unexpected(kRunRecordStepRefused);
  // Outcome 1 leads to state 10, any other non-zero value to 11; settle_run_record_by_outcome lets
  // nothing above 2 through.
  return run_record_stepped(record, evidence.outcome == 1 ? 10 : 11, 0, 0, 0);
}

std::expected<RunApprovalRecord, std::uint8_t> settle_run_record_refused(const RunApprovalRecord& record,
                                                                         const RunEvidence& evidence) {
  if (!run_evidence_matches(record, evidence) || evidence.outcome != 0) return std::unexpected(kRunRecordStepRefused);
  return run_record_stepped(record, 6, 0, 0, 0);
}

// The confirming record must name the same second owner as this one, and its first owner and bound
// ids must equal the evidence. Record ids are not compared. The cleared mask later tells this way
// into state 3 from a plain advance.
std::expected<RunApprovalRecord, std::uint8_t> settle_run_record_confirmed(const RunApprovalRecord& record,
                                                                           const RunEvidence& evidence,
                                                                           const RunApprovalRecord& other) {
  if (!run_evidence_matches(record, evidence) || !run_evidence_kinds_hold(evidence) ||
      record.second_owner() != other.second_owner() || other.first_owner() != evidence.owner ||
      other.first_bound() != evidence.first_bound || other.second_bound() != evidence.second_bound) {
    return std::unexpected(kRunRecordStepRefused);
  }
  return run_record_stepped(record, 3, 0, 0, 0);
}

std::expected<RunApprovalRecord, std::uint8_t> settle_run_record_with_number(const RunApprovalRecord& record,
                                                                             const RunEvidence& evidence,
                                                                             std::uint8_t code, std::uint32_t number) {
  if (!run_evidence_matches(record, evidence) || !run_evidence_kinds_hold(evidence) || code > 6) {
    return std::unexpected(kRunRecordStepRefused);
  }
  // Shifted by one so that 0 stays free for no outcome: codes 0 to 6 are stored as 1 to 7, the
  // range validate_run_record demands for state 12.
  return run_record_stepped(record, 12, 0, static_cast<std::uint8_t>(code + 1), number);
}

// Returns the new record together with the one it was made from. Outcome 0 goes to state 6, 1 to
// 10 and 2 to 11.
std::expected<RunRecordStep, std::uint8_t> settle_run_record_by_outcome(const RunApprovalRecord& record,
                                                                        const RunEvidence& evidence,
                                                                        const RunRecordId& second_owner) {
  if (record.second_owner() != second_owner || evidence.outcome > 2) return std::unexpected(kRunRecordStepRefused);
  auto next = evidence.outcome == 0 ? settle_run_record_refused(record, evidence)
                                    : settle_run_record_to_outcome(record, evidence);
  if (!next) return std::unexpected(next.error());
  return RunRecordStep{*next, record};
}

std::expected<RunRecordStep, std::uint8_t> settle_run_record_numbered(const RunApprovalRecord& record,
                                                                      const RunEvidence& evidence,
                                                                      const RunRecordId& second_owner,
                                                                      std::uint8_t code, std::uint32_t number) {
  // Checked here because settle_run_record_with_number does not look at the second owner.
  if (record.second_owner() != second_owner) return std::unexpected(kRunRecordStepRefused);
  auto next = settle_run_record_with_number(record, evidence, code, number);
  if (!next) return std::unexpected(next.error());
  return RunRecordStep{*next, record};
}

// Accepts a record when its ids and version equal the stored ones, its sequence is exactly one
// higher and its state is reachable in one step. From state 1 with sequence 1, state 2 with
// sequence 2 and the same mask passes; state 3 does not.
bool is_run_record_successor(const RunApprovalRecord& next, const RunApprovalRecord& stored) {
  // The store writes only what it could read back.
  if (!validate_run_record(next.bytes) || next.version() != stored.version() ||
      next.record_id() != stored.record_id() || next.first_owner() != stored.first_owner() ||
      next.second_owner() != stored.second_owner() || next.first_bound() != stored.first_bound() ||
      next.second_bound() != stored.second_bound()) {
    return false;
  }
  // The maximum is tested first since adding one to it would give 0.
  if (stored.sequence() == kRunRecordExhaustedSequence || next.sequence() != stored.sequence() + 1) return false;
  // States 6 to 12 are final and have no successor.
  if (stored.state() < 1 || stored.state() > 5) return false;
  const std::uint8_t state = next.state();
  // The evidence is not at hand here, so a settled record is judged by its start in state 2 and
  // its cleared mask.
  if (state == 6 || state == 10 || state == 11 || state == 12) return stored.state() == 2 && next.mask() == 0;
  // State 3 with a mask left falls through to the advance test below.
  if (state == 3 && next.mask() == 0) return stored.state() == 2;
  const auto advanced = advance_run_record(stored, state);
  return advanced && *advanced == next;
}

std::optional<RunApprovalRecord> validate_run_record(std::span<const std::uint8_t> bytes) {
  // Must come before the copy, which would otherwise run past the fixed array on longer input.
  if (bytes.size() != kRunRecordBytes) return std::nullopt;
  RunApprovalRecord record;
  std::ranges::copy(bytes, record.bytes.begin());
  const std::uint8_t state = record.state();
  if (record.version() != kRunRecordVersion || state < 1 || state > 12 || record.mask() > kRunRecordFullMask ||
      !run_record_mask_fits(state, record.mask())) {
    return std::nullopt;
  }
  // State 12 carries a code and a number. In every other state bytes 3 to 7, which hold those two,
  // have to be zero.
  if (state == 12) {
    if (record.outcome_code() < 1 || record.outcome_code() > 7 || record.outcome_number() == 0) return std::nullopt;
  } else if (!run_record_all_zero(std::span(record.bytes).subspan(3, 5))) {
    return std::nullopt;
  }
  if (record.sequence() == 0 || run_record_all_zero(std::span(record.bytes).subspan(kRunRecordIdAt, 16)))
    return std::nullopt;
  return record;
}

// Writes the ULID's high half and then its low half, most significant byte first, so comparing ids
// byte by byte orders them as the ULIDs themselves.
RunRecordId new_run_record_id() {
  const core::Ulid id = core::new_ulid();
  RunRecordId bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(id.hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(id.lo >> (56 - 8 * i));
  }
  return bytes;
}

// Takes exactly 32 lowercase hex characters, two per byte: 1f gives 1 * 16 + 15 = 31. An all-zero
// nonce is refused even when well formed.
std::optional<std::array<std::uint8_t, 16>> parse_approval_nonce(std::string_view text) {
  std::array<std::uint8_t, 16> nonce{};
  if (text.size() != 2 * nonce.size()) return std::nullopt;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    const std::uint8_t high = nonce_hex_digit(text[2 * i]);
    const std::uint8_t low = nonce_hex_digit(text[2 * i + 1]);
    if (high == 0xFF || low == 0xFF) return std::nullopt;
    nonce[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (run_record_all_zero(nonce)) return std::nullopt;
  return nonce;
}

}  // namespace nomvel::agentic::observation
