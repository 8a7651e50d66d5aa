#pragma once
// The arguments of the lead's two block tools as the model sends them: which block to read and which rows, and the
// revision-checked edit of rows read before. The readers are strict: a key the record does not name is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::core::work::lead {

// Any JSON value, kept as the text it was read from (a new cell or row is checked by the block it goes into).
struct BlockJsonValue {
  std::string json = "null";
  friend bool operator==(const BlockJsonValue&, const BlockJsonValue&) = default;
};

struct ReadArgs {
  std::optional<std::string> id;
  std::optional<std::string> kind;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ReadArgs&, const ReadArgs&) = default;
};

// One edit of one row; "cell" as the field names a table cell, whose column is then given.
struct Change {
  std::uint64_t index = 0;
  std::string field;
  std::optional<std::uint64_t> column;
  BlockJsonValue value;
  friend bool operator==(const Change&, const Change&) = default;
};

struct ReviseArgs {
  std::string id;
  // The block revision that read_block returned, as decimal text.
  std::string revision;
  std::vector<Change> changes;
  std::vector<BlockJsonValue> append;
  friend bool operator==(const ReviseArgs&, const ReviseArgs&) = default;
};

NOMVEL_JSON_TYPE(BlockJsonValue);
NOMVEL_JSON_TYPE(ReadArgs);
NOMVEL_JSON_TYPE(Change);
NOMVEL_JSON_TYPE(ReviseArgs);

}  // namespace nomvel::core::work::lead
