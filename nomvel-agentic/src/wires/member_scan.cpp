/*
 * Checks a tagged object whole and turns its tag into an index. scan_tagged_members steps over the
 * values without reading them and records their offsets in the caller's MemberScan. The caller
 * then seeks to the tag's offset and calls read_tag_name, whose result follows the order of the
 * names it was given.
 */
#include "wires/member_scan.hpp"

#include "nomvel/json/names.hpp"

namespace nomvel::agentic::wires {

namespace {

std::string scan_backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

}  // namespace

bool scan_tagged_members(json::Reader& r, std::string_view tag, MemberScan& scan) {
  r.advance();
  if (!r.enter()) return false;
  int tags = 0;
  std::string_view key;
  // The nested records' own scans step over what this one already checked.
  r.begin_remembering();
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    r.skip_whitespace();
    if (key == tag) {
      ++tags;
      scan.tag_value = r.offset();
    } else {
      scan.members.push_back(ScannedMember{std::string(key), r.offset()});
    }
    if (!r.skip_value()) return false;
  }
  r.end_remembering();
  scan.end = r.offset();
  // Judged only after the closing brace, so a syntax fault later in the object wins over a missing
  // or repeated tag.
  if (tags == 0) return r.fail("missing field " + scan_backquoted(tag));
  if (tags > 1) return r.fail("duplicate field " + scan_backquoted(tag));
  return true;
}

int read_tag_name(json::Reader& r, std::span<const std::string_view> names) {
  r.skip_whitespace();
  const int c = r.peek();
  if (c != '"') {
    if (r.front_end_rules() && r.in_tagged_content() && c >= '0' && c <= '9') {
      const std::size_t at = r.offset();
      json::Number n;
      if (!r.parse_number(n)) return -1;
      if (n.kind == json::Number::Kind::Unsigned) {
        auto i = json::identify_variant(names, n.u);
        if (!i) return r.fail(std::move(i.error())), -1;
        return static_cast<int>(*i);
      }
      // Back to the first digit, so the reader stands at the value's start for the type error
      // below, as it does for other wrong types.
      r.seek(at);
    }
    return r.invalid_type("variant identifier"), -1;
  }
  std::string_view name;
  if (!r.parse_string(name)) return -1;
  auto i = json::identify_variant(names, name);
  if (!i) return r.fail(std::move(i.error())), -1;
  return static_cast<int>(*i);
}

}  // namespace nomvel::agentic::wires
