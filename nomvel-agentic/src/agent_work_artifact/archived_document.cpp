/*
 * Decides whether stored JSON is an acceptable archived document, and gives rows their canonical
 * text, numbering and seals. Opening runs from cheap to costly: size, digest, parsing, the rule
 * check, identity against the stored row, and last a rewrite that must match the input byte for
 * byte. The rule check goes through the sources first, because the field checks look sources up by
 * binary search and rely on their contents being valid. Field checks then tie each value to the
 * sources it cites, while running totals for the whole document build up. The JSON declarations at
 * the end serve both reading and rewriting, so they fix the stored form.
 */
#include "nomvel/agentic/agent_work_artifact/archived_document.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <type_traits>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/semantic_money.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::agent_work_artifact {

namespace {

constexpr std::string_view kArchive = "nomvel_agentic::agent_work_artifact";
using json::omit_when_none;
using json::required;

// Roles are compared by exact text, and a source whose role is not listed here makes the whole
// document Uncertain. The order has no meaning, since the lookup is linear.
constexpr std::string_view kRoles[] = {
    "tab",       "row",       "link",       "list",        "cell",          "group",    "radio",     "table",
    "image",     "button",    "option",     "slider",      "dialog",        "status",   "heading",   "textbox",
    "listbox",   "document",  "landmark",   "checkbox",    "combobox",      "progress", "paragraph", "searchbox",
    "menu_item", "list_item", "spinbutton", "cell_header", "frame_boundary"};

// The stored field number minus one is the index, so 1 is "name" and 9 is "viewport_image".
// Reordering would give stored documents other names.
constexpr std::string_view kFieldKindNames[] = {"name",          "text",
                                                "text_value",    "boolean_value",
                                                "ordinal_value", "link_destination",
                                                "image_source",  "document_address",
                                                "viewport_image"};

// Exactly 30 bytes: the seal's domain, versioned so that a new row form can never collide with this one.
constexpr std::string_view kRowSealTag = "nomvel.work.archived-row.v0001";
static_assert(kRowSealTag.size() == 30);

// The profile is kept as its canonical text but read as the identifier it names: a text in lower case names the
// same profile (and is then not the writer's form, which the opener's byte comparison refuses), and a text that
// names none is refused as the identifier refuses it.
struct ProfileTextCodec {
  static bool read(json::Reader& r, std::string& v) {
    core::ids::ProfileId profile;
    if (!core::read_identifier_json(r, profile)) return false;
    v = profile.to_string();
    return true;
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static json::TypeRef describe(json::Registry&) { return json::TypeRef::string(); }
};

using Fault = std::optional<ArchiveFault>;
constexpr Fault kUncertain = ArchiveFault::Uncertain;
constexpr Fault kCapacity = ArchiveFault::Capacity;

// The next code point of well-formed UTF-8 (the JSON reader admits no other); advances `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t cp = lead & (0x3F >> extra);
  for (int k = 0; k < extra && i < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  return cp;
}

// Covers the C0 range, DEL and the C1 range. Tab and newline count as controls too, so a caller
// that accepts them must exempt them itself.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Format characters that leave no visible mark or change the text direction, among them zero-width
// characters, bidirectional controls, the byte order mark and tag characters. The zero-width
// joiner U+200D is in the range, so emoji joined with it are refused as well.
bool is_invisible(char32_t cp) {
  return cp == 0xAD || cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

// Stand-in for the link finder of the page model: every word that looks like an address or a path, resolved
// against `base`.
bool text_links_to(std::string_view text, const url::Url& base, std::string_view address) {
  constexpr std::string_view kBreaks = " \t\n\"'<>()[]";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto begin = text.find_first_not_of(kBreaks, i);
    if (begin == std::string_view::npos) break;
    auto end = text.find_first_of(kBreaks, begin);
    if (end == std::string_view::npos) end = text.size();
    const auto word = text.substr(begin, end - begin);
    i = end;
    // A word without a slash is not tried, so a bare file name does not count as a link. Resolving
    // turns "/docs/a" into a full address on the base's site, and only an exact match with the
    // wanted address counts.
    if (word.find('/') == std::string_view::npos) continue;
    if (auto link = url::parse(word, &base); link && link->href() == address) return true;
  }
  return false;
}

// The origin must equal the text of the root derived from it, so an origin with a path or in
// another spelling is refused.
bool origin_is_site_root(std::string_view origin) {
  const auto root = observation::web_origin_root(origin);
  return root && root->href() == origin;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The binary search needs sources in strictly ascending id order, which check_archived_document
// establishes before any field is checked. The pointer looks into the document; null means the id
// is unknown.
const ArchivedSource* source_with_id(const ArchivedDocument& doc, std::uint16_t id) {
  auto it = std::lower_bound(doc.sources.begin(), doc.sources.end(), id,
                             [](const ArchivedSource& s, std::uint16_t v) { return s.id < v; });
  return it != doc.sources.end() && it->id == id ? &*it : nullptr;
}

// Adds the size of checked text to text_total, which the caller shares between all sources and
// compares with its limit after the last one.
Fault check_source(const ArchivedSource& s, std::uint8_t version, std::size_t& text_total) {
  // Version 1 sources must carry none of the three observation stamps, and later versions must
  // carry all of them. The two numbers must not be zero, but a capture time of zero passes.
  if (version == 1) {
    if (s.observation || s.observation_generation || s.captured_millis) return kUncertain;
  } else if (!s.observation || !s.observation_generation || !s.captured_millis || *s.observation == 0 ||
             *s.observation_generation == 0) {
    return kUncertain;
  }
  // context and frame are left out of this test, so zero is accepted for them.
  if (s.id == 0 || s.reference == 0 || s.context_generation == 0 || s.navigation_epoch == 0 ||
      s.frame_generation == 0 || s.invocation == 0 || s.snapshot == 0)
    return kUncertain;
  if (!is_archived_role(s.role) || !origin_is_site_root(s.origin)) return kUncertain;
  const auto kind = s.field;
  // The content's type and the field number must agree: text goes with 1 and 2, boolean with 4,
  // ordinal with 5, and a preview with 3 or 6 to 9.
  if (const auto* text = std::get_if<wires::ArchivedSourceText>(&s.content)) {
    if (kind != 1 && kind != 2) return kUncertain;
    if (auto f = check_archive_text(text->value, kMaxSourceTextBytes)) return f;
    text_total += text->value.size();
    return std::nullopt;
  }
  if (std::holds_alternative<wires::ArchivedSourceBoolean>(s.content)) return kind == 4 ? Fault() : kUncertain;
  if (std::holds_alternative<wires::ArchivedSourceOrdinal>(s.content)) return kind == 5 ? Fault() : kUncertain;
  // The other three alternatives have returned by now. A new kind of content must be handled
  // above, because std::get throws when the variant holds something else.
  const auto& p = std::get<wires::ArchivedSourcePreview>(s.content);
  switch (kind) {
    case 3:
      if (auto f = check_archive_text(p.value, kMaxSourceTextBytes)) return f;
      // The truncated flag must say exactly whether text was cut. 100 bytes kept out of 250 need
      // true, 100 out of 100 need false, and 100 out of 90 are refused either way.
      if (p.source_bytes < p.value.size() || p.truncated != (p.value.size() < p.source_bytes)) return kUncertain;
      break;
    case 6:
    case 7:
    case 8: {
      // Each address kind has a first version and fitting roles: link destinations from 4, image
      // sources from 5, document addresses from 7. The address must also be whole, since a cut one
      // would point elsewhere.
      const bool allowed = kind == 6   ? version >= 4 && s.role == "link"
                           : kind == 7 ? version >= 5 && s.role == "image"
                                       : version >= 7 && (s.role == "link" || s.role == "document");
      if (!allowed || p.truncated || p.source_bytes != p.value.size() || !observation::is_citable_url(p.value))
        return kUncertain;
      break;
    }
    case 9:
      // A screenshot source holds one fixed text in place of content. It returns here, so that
      // text does not count towards text_total.
      return version >= 2 && s.role == "document" && !p.truncated && p.value == kViewportScreenshotText &&
                     p.source_bytes == kViewportScreenshotText.size()
                 ? Fault()
                 : kUncertain;
    default:
      return kUncertain;
  }
  text_total += p.value.size();
  return std::nullopt;
}

// Letters are tested as ASCII ranges, independent of the locale. "unit_price2" passes, while "2nd"
// and "_id" fail on their first character.
bool is_field_name(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || name.size() > kMaxFieldNameBytes || !letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// The whole document's running totals.
struct Totals {
  std::size_t values = 0;
  std::size_t value_bytes = 0;
  std::size_t references = 0;
};

// Use one instance for one document, since the totals build up across its fields and rows. The
// sources and the shape of the rows must have been checked first, and the document must outlive
// the checker. Call totals() after check_list.
class FieldChecker {
 public:
  explicit FieldChecker(const ArchivedDocument& doc) : doc_(doc) {}

  Fault check_list(const std::vector<ArchivedField>& list) {
    std::set<std::string_view> names;
    std::size_t name_bytes = 0;
    for (const auto& field : list) {
      // Names must be unique within one list only. Each row comes through here as its own list, so
      // two rows may use the same names. The set holds views into the document's strings.
      if (!is_field_name(field.name) || !names.insert(field.name).second) return kUncertain;
      name_bytes += field.name.size();
      // Despite its name, the limit is compared with the sum of the names' bytes, not with their
      // number.
      if (name_bytes > kMaxFieldNamesPerList) return kUncertain;
      // A row-list value leads back into check_list for each of its rows. That goes one level
      // deep, because check_rows_shape has refused rows inside rows.
      if (auto f = std::visit([&](const auto& v) { return check_value(v); }, field.value)) return f;
    }
    return std::nullopt;
  }

  Fault totals() const {
    if (totals_.values > kMaxArchivedValues || totals_.value_bytes > kMaxArchivedValueBytes ||
        totals_.references > kMaxArchivedReferences)
      return kCapacity;
    return std::nullopt;
  }

 private:
  // A value must cite at least one source, each id once, and each id must exist. Ids 3, 5, 3 fail
  // at the third, which is found among the two before it. Screenshot sources pass only for kinds
  // of value that allow them.
  Fault references(const std::vector<std::uint16_t>& ids, bool screenshot_allowed) {
    if (ids.empty() || ids.size() > kMaxReferencesPerValue) return kUncertain;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (std::find(ids.begin(), ids.begin() + i, ids[i]) != ids.begin() + i) return kUncertain;
      const auto* source = source_with_id(doc_, ids[i]);
      if (!source || (!screenshot_allowed && source->field == 9)) return kUncertain;
    }
    totals_.references += ids.size();
    return std::nullopt;
  }

  void count(std::size_t bytes) {
    ++totals_.values;
    totals_.value_bytes += bytes;
  }

  Fault check_value(const wires::ArchivedMoney& v) {
    if (doc_.version < 6) return kUncertain;
    if (auto f = references(v.sources, false)) return f;
    // One of the cited sources is enough to support the amount. The lookup cannot give null here,
    // because references() has already resolved each id.
    const bool supported = std::any_of(v.sources.begin(), v.sources.end(), [&](std::uint16_t id) {
      const auto& s = *source_with_id(doc_, id);
      // fields_complete is optional, and both an absent value and false rule the source out.
      if (s.fields_complete != true || s.field < 1 || s.field > 3) return false;
      const std::string* text = nullptr;
      if (const auto* t = std::get_if<wires::ArchivedSourceText>(&s.content)) text = &t->value;
      // A truncated preview supports nothing, since a cut could turn "12.50" into "12".
      if (const auto* p = std::get_if<wires::ArchivedSourcePreview>(&s.content); p && !p->truncated) text = &p->value;
      return text && observation::money_attested_in_text(*text, v.amount, v.currency);
    });
    if (!supported) return kUncertain;
    count(v.amount.size() + v.currency.size());
    return std::nullopt;
  }

  // The text must cite sources, but its wording is not compared with theirs, unlike amounts and
  // addresses. A screenshot may be cited.
  Fault check_value(const wires::ArchivedTextValue& v) {
    if (auto f = check_archive_text(v.value, kMaxValueTextBytes)) return f;
    if (auto f = references(v.sources, true)) return f;
    count(v.value.size());
    return std::nullopt;
  }

  template <class V>
  requires std::is_same_v<V, wires::ArchivedBoolean> || std::is_same_v<V, wires::ArchivedUnsigned> Fault
  check_value(const V& v) {
    if (auto f = references(v.sources, false)) return f;
    // The value adds to the number of values but brings no text bytes.
    count(0);
    return std::nullopt;
  }

  Fault check_value(const wires::ArchivedTextList& v) {
    if (v.items.size() > kMaxArchivedFields) return kUncertain;
    // The list cites sources for itself and each item cites its own, and both add to the reference
    // total. A list with two ids and three items with one id each gives three values and five
    // references.
    if (auto f = references(v.sources, true)) return f;
    for (const auto& item : v.items) {
      if (auto f = check_archive_text(item.value, kMaxListItemBytes)) return f;
      if (auto f = references(item.sources, true)) return f;
      count(item.value.size());
    }
    return std::nullopt;
  }

  Fault check_address(const std::string& value, const std::vector<std::uint16_t>& ids, bool image) {
    // Image addresses came with version 5 and link addresses with version 4, the same versions
    // that first allow the matching source kinds 7 and 6.
    if (doc_.version < (image ? 5 : 4) || !observation::is_citable_url(value)) return kUncertain;
    if (auto f = check_archive_text(value, kMaxAddressBytes)) return f;
    if (auto f = references(ids, false)) return f;
    const bool supported = std::any_of(ids.begin(), ids.end(), [&](std::uint16_t id) {
      const auto& s = *source_with_id(doc_, id);
      if (const auto* p = std::get_if<wires::ArchivedSourcePreview>(&s.content)) {
        const bool kind_fits = image ? s.field == 7 : s.field == 6 || s.field == 8;
        // A preview must hold exactly this address: kind 7 for an image, kind 6 or 8 for a link.
        return kind_fits && p->value == value;
      }
      const auto* t = std::get_if<wires::ArchivedSourceText>(&s.content);
      // A link may instead be found in the text of a name or text source. An image address has no
      // such second way.
      if (image || !t || (s.field != 1 && s.field != 2)) return false;
      // Relative words resolve against the site root, not the page they stood on, because the
      // source keeps only its origin. "a/b" therefore becomes "/a/b" on that site.
      const auto base = url::parse(s.origin);
      return base && text_links_to(t->value, *base, value);
    });
    if (!supported) return kUncertain;
    count(value.size());
    return std::nullopt;
  }
  Fault check_value(const wires::ArchivedUrl& v) { return check_address(v.value, v.sources, false); }
  Fault check_value(const wires::ArchivedImageUrl& v) { return check_address(v.value, v.sources, true); }

  // Rows are checked by their shape first (below); here each row is a list of its own.
  Fault check_value(const wires::ArchivedRows& v) {
    for (const auto& row : v.items)
      if (auto f = check_list(row)) return f;
    return std::nullopt;
  }

  const ArchivedDocument& doc_;
  Totals totals_;
};

// Must run before FieldChecker, whose recursion through rows relies on it. Rows need version 3,
// must not be empty, and may hold neither rows nor text lists.
Fault check_rows_shape(const std::vector<ArchivedField>& fields, std::uint8_t version) {
  for (const auto& field : fields) {
    const auto* rows = std::get_if<wires::ArchivedRows>(&field.value);
    if (!rows) continue;
    if (version < 3 || rows->items.size() > kMaxArchivedRows) return kUncertain;
    for (const auto& row : rows->items) {
      if (row.empty() || row.size() > kMaxArchivedFields) return kUncertain;
      for (const auto& inner : row) {
        if (std::holds_alternative<wires::ArchivedRows>(inner.value) ||
            std::holds_alternative<wires::ArchivedTextList>(inner.value))
          return kUncertain;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view source_field_kind_name(std::uint8_t field) {
  // The range test comes before the subtraction, so 0 and numbers above 9 give an empty name
  // instead of an index outside the table.
  return field >= 1 && field <= 9 ? kFieldKindNames[field - 1] : std::string_view();
}

std::span<const std::string_view> archived_roles() { return kRoles; }

bool is_archived_role(std::string_view role) {
  return std::find(std::begin(kRoles), std::end(kRoles), role) != std::end(kRoles);
}

std::string_view archive_fault_name(ArchiveFault fault) {
  constexpr std::string_view kNames[] = {"Unavailable", "Fenced",    "Conflict", "Transition",
                                         "Capacity",    "Uncertain", "Shutdown"};
  // The enumerator's number is the index, so this table must stay in step with the order of
  // ArchiveFault.
  return kNames[static_cast<std::size_t>(fault)];
}

// Only the fault's name goes into the line, so no text of the refused document reaches the log.
std::string archive_refusal_log_line(ArchiveFault fault) {
  return "work: phase=page event=terminal_refused stage=artifact_publication error=" +
         std::string(archive_fault_name(fault)) + "; content=redacted";
}

// The limit counts bytes, not characters, and is tested first, so the scans below run over bounded
// text. Tab and newline pass, but a carriage return is refused. The text must be well-formed UTF-8
// for the decoding to hold.
std::optional<ArchiveFault> check_archive_text(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return kCapacity;
  if (core::contains_private_key_block(text)) return kUncertain;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if ((is_control(cp) && cp != '\t' && cp != '\n') || is_invisible(cp)) return kUncertain;
  }
  return std::nullopt;
}

std::optional<ArchiveFault> check_archived_document(const ArchivedDocument& doc) {
  if (!doc.page_title) {
    if (doc.version < 1 || doc.version > kNewestArchiveVersion) return kUncertain;
  } else {
    const auto& title = *doc.page_title;
    // A title is accepted in version 8 alone and must not be empty; a document without one may
    // have any version from 1 to the newest.
    if (doc.version != 8 || title.empty()) return kUncertain;
    if (auto f = check_archive_text(title, kMaxTitleBytes)) return f;
    // check_archive_text lets tab and newline through, but a title must stay on one line. The cast
    // matters where char is signed, since the bytes of non-ASCII characters would otherwise be
    // negative and count as below 0x20.
    if (std::any_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return kUncertain;
    for (std::size_t i = 0; i < title.size();)
      if (is_control(next_code_point(title, i))) return kUncertain;
  }
  if (all_zero(doc.id) || doc.schema == 0 || doc.observation == 0 || doc.generation == 0) return kUncertain;
  if (doc.fields.size() > kMaxArchivedFields || doc.sources.size() > kMaxArchivedSources) return kUncertain;
  // Strictly ascending ids rule out duplicates, so 4, 4 is refused, and make the binary search in
  // source_with_id valid.
  for (std::size_t i = 1; i < doc.sources.size(); ++i)
    if (doc.sources[i].id <= doc.sources[i - 1].id) return kUncertain;
  std::size_t text_total = 0;
  for (const auto& source : doc.sources)
    if (auto f = check_source(source, doc.version, text_total)) return f;
  if (text_total > kMaxSourceTextTotal) return kCapacity;
  if (auto f = check_rows_shape(doc.fields, doc.version)) return f;
  FieldChecker fields(doc);
  if (auto f = fields.check_list(doc.fields)) return f;
  // Totals are judged last, so a broken rule in the fields is reported before a document-wide
  // excess.
  return fields.totals();
}

std::optional<std::string> write_archived_document(const ArchivedDocument& document) {
  std::string out;
  if (!json::append_checked(out, document)) return std::nullopt;
  return out;
}

OpenedArchiveOrFault open_stored_archive(const StoredArchiveRow& row, std::string_view json_text) {
  OpenedArchiveOrFault out;
  // Size and length are compared before hashing, and the digest before parsing, so the parser sees
  // only text that matches the stored row. These early returns leave the result without an archive
  // and its fault at the default.
  if (json_text.size() > kMaxArchiveJsonBytes || json_text.size() != row.length) return out;
  if (core::work::sha256_digest(json_text) != row.digest) return out;
  auto document = json::read<ArchivedDocument>(json_text, json::persisted);
  if (!document) return out;
  if (auto f = check_archived_document(*document)) {
    out.fault = *f;
    return out;
  }
  // The text can be valid and still belong elsewhere, so its own key, id and profile must match
  // the row it was stored under.
  if (document->key != row.key || document->id != row.id || document->profile != row.profile) return out;
  const auto again = write_archived_document(*document);
  // Different texts can read as the same document, for instance with extra spaces or a profile in
  // lower case. Only the writer's own form is accepted, so a document has one text and one digest.
  if (!again || *again != json_text) return out;
  out.archive = OpenedArchive{row, std::move(*document)};
  return out;
}

std::size_t archived_row_count(const ArchivedDocument& document) {
  std::size_t n = 0;
  for (const auto& field : document.fields)
    if (const auto* rows = std::get_if<wires::ArchivedRows>(&field.value)) n += rows->items.size();
  return n;
}

// The index counts rows across all row-list fields in document order. With two rows in the first
// such field and three in the next, index 3 becomes 1 in the second field, and index 5 gives null.
// The pointer looks into the document.
const std::vector<ArchivedField>* archived_row(const ArchivedDocument& document, std::size_t index) {
  for (const auto& field : document.fields) {
    const auto* rows = std::get_if<wires::ArchivedRows>(&field.value);
    if (!rows) continue;
    if (index < rows->items.size()) return &rows->items[index];
    index -= rows->items.size();
  }
  return nullptr;
}

// The result is both a record's value and the input of the seal, so a change in this form changes
// the seals. An empty row gives "[]".
std::string write_archived_row(const std::vector<ArchivedField>& row) {
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back(',');
    json::append(out, row[i]);
  }
  out.push_back(']');
  return out;
}

std::array<std::uint8_t, 32> seal_archived_row(const std::array<std::uint8_t, 16>& id,
                                               const std::array<std::uint8_t, 32>& digest, std::uint16_t index,
                                               std::string_view row_json) {
  // The parts before the JSON have fixed sizes: 30 bytes of tag, a zero byte, 16 of id, 32 of
  // digest and 2 of index. Only the last part varies in length, so two different inputs cannot
  // frame to the same bytes.
  std::string framed(kRowSealTag);
  framed.push_back('\0');
  framed.append(reinterpret_cast<const char*>(id.data()), id.size());
  framed.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // The low byte goes first whatever the host's byte order, so index 258 is written as 02 01.
  framed.push_back(static_cast<char>(index & 0xFF));
  framed.push_back(static_cast<char>(index >> 8));
  framed.append(row_json);
  return core::work::sha256_digest(framed);
}

std::optional<std::array<std::uint8_t, 32>> seal_archived_source(const OpenedArchive& archive, std::size_t index) {
  const auto* row = archived_row(archive.document, index);
  // An index above 65,535 must stop here, because the cast below would wrap 65,536 to 0 and seal
  // the row under another row's number.
  if (!row || index > 0xFFFF) return std::nullopt;
  return seal_archived_row(archive.document.id, archive.row.digest, static_cast<std::uint16_t>(index),
                           write_archived_row(*row));
}

NOMVEL_JSON_TYPE(ArchivedSource) {
  using S = ArchivedSource;
  // The optional members are left out when empty, not written as null. Version 1 sources have no
  // observation stamps, so writing them as null would make the rewritten text differ from the
  // stored one.
  static const auto& decl = json::record<S>(kArchive, "ArchivedSource")
                                .field("fields_complete", &S::fields_complete, omit_when_none)
                                .field("observation", &S::observation, omit_when_none)
                                .field("observation_generation", &S::observation_generation, omit_when_none)
                                .field("captured_millis", &S::captured_millis, omit_when_none)
                                .field("id", &S::id, required)
                                .field("origin", &S::origin, required)
                                .field("role", &S::role, required)
                                .field("field", &S::field, required)
                                .field("context", &S::context, required)
                                .field("context_generation", &S::context_generation, required)
                                .field("navigation_epoch", &S::navigation_epoch, required)
                                .field("frame", &S::frame, required)
                                .field("frame_generation", &S::frame_generation, required)
                                .field("invocation", &S::invocation, required)
                                .field("snapshot", &S::snapshot, required)
                                .field("reference", &S::reference, required)
                                .field("browser_derived", &S::browser_derived, required)
                                .field("content", &S::content, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ArchivedDocument) {
  using D = ArchivedDocument;
  // Member names and the rule for absent values are part of the stored form. Changing them here
  // would make existing documents fail to read or fail the opener's byte comparison.
  static const auto& decl = json::record<D>(kArchive, "ArchivedDocument")
                                .field("page_title", &D::page_title, omit_when_none)
                                .field("version", &D::version, required)
                                .field("id", &D::id, required)
                                .codec_field<ProfileTextCodec>("profile", &D::profile, required)
                                .field("key", &D::key, required)
                                .field("schema", &D::schema, required)
                                .field("observation", &D::observation, required)
                                .field("generation", &D::generation, required)
                                .field("captured_millis", &D::captured_millis, required)
                                .field("fields", &D::fields, required)
                                .field("sources", &D::sources, required)
                                .build();
  return decl;
}

}  // namespace nomvel::agentic::agent_work_artifact
