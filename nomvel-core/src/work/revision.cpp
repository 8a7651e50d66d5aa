/*
 * Converts a work revision between its number and the decimal string used in JSON. Reading and
 * writing go through the same parse and format functions, so each revision has one accepted
 * spelling.
 */
#include "nomvel/core/work/revision.hpp"

#include <charconv>

#include "nomvel/json/declare.hpp"

namespace nomvel::core::work {

// Accepts "42" and refuses "", "0", "+5", "007" and "42x".
std::optional<WorkRevision> parse_work_revision(std::string_view text) {
  std::int64_t value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text, since from_chars stops quietly at the first
  // character it cannot use; overflow is reported through ec.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
  // from_chars takes a leading "-" and leading zeros; writing the number back and comparing refuses both.
  if (value < 1 || std::to_string(value) != text) return std::nullopt;
  return WorkRevision::from_value(value);
}

std::string format_work_revision(WorkRevision revision) { return std::to_string(revision.value()); }

// The output is assigned only after the whole text has parsed, so a failed read leaves it
// unchanged.
bool read_work_revision(json::Reader& reader, WorkRevision& out) {
  std::string_view text;
  if (!reader.read_string_view(text)) return false;
  auto revision = parse_work_revision(text);
  if (!revision) return reader.fail("invalid Work revision");
  out = *revision;
  return true;
}

void write_work_revision(json::Writer& writer, WorkRevision revision) {
  writer.string(format_work_revision(revision));
}

NOMVEL_JSON_TYPE(WorkRevision) {
  static const auto& decl = json::custom<WorkRevision>(
      "nomvel_core::work", "WorkRevision",
      " SQLite- and JavaScript-safe ordered revision. The wire representation is a\n decimal string, so later "
      "revisions cannot be rounded by a frontend number.",
      &read_work_revision, [](json::Writer& w, const WorkRevision& r) { write_work_revision(w, r); });
  return decl;
}

}  // namespace nomvel::core::work
