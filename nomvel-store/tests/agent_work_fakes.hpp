/*
 * Builds small, predictable run records, keys and result artifacts, and gives the store simple
 * rules to judge them by. Encoding and decoding mirror each other, and the text fields that a body
 * doesn't carry get the same fixed values on both sides, so an artifact read back compares equal
 * to the one built. The builders share one byte layout for records and keys. Tests that write rows
 * with plain SQL repeat that layout, so a change here has to be made there too.
 */
#pragma once
// Stand-ins for the page-agent journal's record rules, artifact codec and source sealer, and builders of run
// records, keys and artifacts for the agent-work tests.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nomvel/core/work/check.hpp"
#include "nomvel/store/hub/agent_work.hpp"
#include "nomvel/store/hub/work_record_media.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store::agent_work_fakes {

// Records of version 1 decode; any open status may go to any other status.
class FakeJournal final : public AgentWorkJournal {
 public:
  bool decode_run_record(const AgentWorkRecord& record) const override { return record[0] == 1; }
  // The target status is ignored, so when a step out of an open status is refused, the refusal
  // comes from the store's own checks and not from this rule.
  bool permits_status_step(std::uint8_t from, std::uint8_t) const override { return agent_work_status_is_open(from); }
};

// A body is the run key, the artifact id, the profile's text, then each record as index (2 bytes), kind (1), value
// length (4) and value. A body starting with 0xEE fails its validation with code 3.
class FakeCodec final : public AgentArtifactCodec {
 public:
  std::expected<DecodedAgentArtifact, std::uint8_t> decode(const AgentArtifactRow&,
                                                           std::span<const std::uint8_t> body) const override {
    // This comes before the length check, so that a marked body gives code 3 even when it is too
    // short to parse. The failures below all give code 5.
    if (!body.empty() && body[0] == 0xEE) return std::unexpected(std::uint8_t{3});
    // 74 is 32 bytes of run key, 16 of artifact id and 26 of profile text. A body of exactly 74
    // bytes is valid and has no records.
    if (body.size() < 74) return std::unexpected(std::uint8_t{5});
    DecodedAgentArtifact artifact;
    std::memcpy(artifact.run_key.data(), body.data(), 32);
    std::memcpy(artifact.artifact_id.data(), body.data() + 32, 16);
    auto profile = core::ids::ProfileId::parse_canonical(
        std::string_view(reinterpret_cast<const char*>(body.data() + 48), 26));
    if (!profile) return std::unexpected(std::uint8_t{5});
    artifact.profile = *profile;
    std::size_t at = 74;
    while (at < body.size()) {
      if (body.size() - at < 7) return std::unexpected(std::uint8_t{5});
      AgentArtifactRecord record;
      record.index = static_cast<std::uint16_t>(body[at] << 8 | body[at + 1]);
      record.kind = body[at + 2];
      // The shifted bytes are widened first: as a plain int, a top byte of 0x80 or more would not
      // fit after a shift by 24.
      const std::size_t length = std::size_t{body[at + 3]} << 24 | std::size_t{body[at + 4]} << 16 |
                                 std::size_t{body[at + 5]} << 8 | body[at + 6];
      at += 7;
      // Comparing the length with what is left, instead of adding it to `at`, can't wrap around on
      // a huge stored length.
      if (body.size() - at < length) return std::unexpected(std::uint8_t{5});
      record.value.assign(reinterpret_cast<const char*>(body.data() + at), length);
      // Title, detail and list aren't part of the body. artifact() sets these same values, and
      // equality after a round trip depends on that.
      record.title = "record " + std::to_string(record.index);
      record.detail = "detail";
      record.list = {"a", "b"};
      at += length;
      artifact.records.push_back(std::move(record));
    }
    return artifact;
  }
  Bytes encode(const DecodedAgentArtifact& artifact) const override {
    Bytes body(artifact.run_key.begin(), artifact.run_key.end());
    body.insert(body.end(), artifact.artifact_id.begin(), artifact.artifact_id.end());
    const std::string profile = artifact.profile.to_string();
    body.insert(body.end(), profile.begin(), profile.end());
    for (const auto& record : artifact.records) {
      const std::size_t n = record.value.size();
      // Big-endian, as decode() reads them: index 0x0102 is written as 01 02.
      for (std::uint8_t b : {static_cast<std::uint8_t>(record.index >> 8), static_cast<std::uint8_t>(record.index),
                             record.kind, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}) {
        body.push_back(b);
      }
      body.insert(body.end(), record.value.begin(), record.value.end());
    }
    return body;
  }
  std::string render_value(const AgentArtifactRecord& record) const override { return record.value; }
};

// The identity of a record is the digest of a tag and its value.
class FakeSealer final : public ArchivedSourceSealer {
 public:
  std::optional<std::array<std::uint8_t, 32>> seal_archived_source(const DecodedAgentArtifact& artifact,
                                                                   std::uint16_t index) const override {
    for (const auto& record : artifact.records) {
      if (record.index == index) return core::work::sha256_digest("sealed-v1:" + record.value);
    }
    return std::nullopt;
  }
};

inline core::ids::ProfileId profile(std::uint64_t n) { return core::ids::ProfileId(core::Ulid{1, n}); }

// Bytes 16 to 31 of a key carry its number, so that keys of different numbers never share an identity.
inline AgentRunKey run_key(std::uint32_t n) {
  // run_key(1) is A0, 27 zero bytes, then 00 00 00 01.
  AgentRunKey key{};
  key[0] = 0xA0;
  for (int i = 0; i < 4; ++i) key[28 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return key;
}

inline OwnerIncarnation owner(std::uint8_t n) {
  OwnerIncarnation o{};
  o.fill(n);
  return o;
}

inline AgentWorkRecord record(std::uint32_t key, std::uint8_t status, std::uint64_t sequence, std::uint8_t by = 1,
                              std::uint8_t review = 0) {
  AgentWorkRecord r{};
  // Bytes 0 to 3 are version, status, review and a fixed 0x33; 8 to 15 the sequence, big-endian;
  // 16 to 31 the owner; 32 to 63 the run key. Bytes 64 to 95 hold their own offsets, so a
  // comparison shows when one was changed or moved.
  r[0] = 1;
  r[1] = status;
  r[2] = review;
  r[3] = 0x33;
  for (int i = 0; i < 8; ++i) r[8 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  const auto o = owner(by);
  std::copy(o.begin(), o.end(), r.begin() + 16);
  const auto k = run_key(key);
  std::copy(k.begin(), k.end(), r.begin() + 32);
  for (int i = 64; i < 96; ++i) r[i] = static_cast<std::uint8_t>(i);
  return r;
}

// The successor of `previous` with a new status.
inline AgentWorkRecord next(const AgentWorkRecord& previous, std::uint8_t status) {
  AgentWorkRecord r = previous;
  r[1] = status;
  // Owner, review byte and key carry over unchanged. Sequence 1 becomes 2, and UINT64_MAX would
  // wrap to 0.
  std::uint64_t sequence = agent_work_sequence(previous) + 1;
  for (int i = 0; i < 8; ++i) r[8 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  return r;
}

inline AgentWorkResultArtifact artifact(std::uint32_t key, core::ids::ProfileId to, std::uint8_t id,
                                        std::vector<AgentArtifactRecord> records = {}, std::size_t pad = 0) {
  AgentWorkResultArtifact a;
  a.profile = to;
  a.artifact_id.fill(id);
  a.decoded.run_key = run_key(key);
  a.decoded.artifact_id = a.artifact_id;
  a.decoded.profile = to;
  a.decoded.records = std::move(records);
  // The filler adds 7 header bytes plus `pad` to the body, so an artifact without other records
  // comes to 74 + 7 + pad bytes.
  if (pad > 0) {
    AgentArtifactRecord filler;
    filler.index = 0xFFFF;
    filler.title = "record 65535";
    filler.detail = "detail";
    filler.list = {"a", "b"};
    filler.value.assign(pad, 'p');
    a.decoded.records.push_back(std::move(filler));
  }
  for (auto& r : a.decoded.records) {
    r.title = "record " + std::to_string(r.index);
    r.detail = "detail";
    r.list = {"a", "b"};
  }
  // Encoding has to wait until the records are final, and the digest until the body is. Changing
  // `decoded` afterwards would leave both out of step with it.
  a.body = FakeCodec().encode(a.decoded);
  a.digest = core::work::sha256_digest(std::string_view(reinterpret_cast<const char*>(a.body.data()), a.body.size()));
  return a;
}

inline Connection work_database() {
  auto connection = Connection::open_in_memory();
  EXPECT_TRUE(connection);
  auto migrated = apply_migration_list(*connection, work_migration_list());
  EXPECT_TRUE(migrated) << migrated.error().display_text();
  return std::move(*connection);
}

}  // namespace nomvel::store::agent_work_fakes
