#pragma once
// A tagged object taken in whole before its members are read, for the wire records whose bodies are read in more
// than one pass: its syntax, its nesting and its one tag are checked first, so an input fails the same way wherever
// its tag stands, and the members other than the tag are kept, in input order, with where their values begin.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/json/reader.hpp"

namespace nomvel::agentic::wires {

struct ScannedMember {
  std::string key;
  std::size_t value = 0;  // offset of the value's first character
};

struct MemberScan {
  std::vector<ScannedMember> members;
  std::size_t tag_value = 0;
  std::size_t end = 0;  // past the closing brace
};

// From the object's "{" to past its "}", which stays entered (the caller leaves it once the body is read, and then
// forgets what the scan remembered). Fails on a syntax fault, a missing tag or a second one.
bool scan_tagged_members(json::Reader& reader, std::string_view tag, MemberScan& scan);

// The variant named at the reading point, or -1 after a failure: a name among `names`, or on the member-list road
// inside another record's body also its position.
int read_tag_name(json::Reader& reader, std::span<const std::string_view> names);

}  // namespace nomvel::agentic::wires
