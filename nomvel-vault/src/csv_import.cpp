/*
 * Turns a password export in CSV form into new sealed vault entries. import_password_csv checks
 * size, UTF-8 and quoting over the whole text, then lets CsvReader cut it into records, the first
 * of which header_columns maps to column positions. Rows are read and counted in full before the
 * unlocked state is looked at, so a malformed file is reported even for a locked vault. New
 * entries go into a copy of the entry list, which persist_vault_entries gets once at the end; a
 * failure before that call leaves the vault's own list untouched.
 */
#include "nomvel/vault/csv_import.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "nomvel/core/utf8.hpp"

namespace nomvel::vault {
namespace {

using enum VaultErrorKind;

// Data rows without the header: the 10,000th is still taken, the next one fails the whole import.
constexpr std::size_t kCsvRowLimit = 10'000;

bool line_end(char c) { return c == '\r' || c == '\n'; }

// The quoting rules, checked over the whole text before any record is read.
bool quoting_ok(std::string_view text) {
  // The text "a""b" with its outer quotes runs field_start, quoted, after_quote, quoted,
  // after_quote and passes; a"b fails at the quote because the field began unquoted.
  enum class State { field_start, unquoted, quoted, after_quote } state = State::field_start;
  for (const char c : text) {
    switch (state) {
      case State::field_start:
        if (c == '"') state = State::quoted;
        else if (c != ',' && !line_end(c)) state = State::unquoted;
        break;
      case State::unquoted:
        if (c == ',' || line_end(c)) state = State::field_start;
        else if (c == '"') return false;
        break;
      case State::quoted:
        if (c == '"') state = State::after_quote;
        break;
      case State::after_quote:
        if (c == '"') state = State::quoted;
        else if (c == ',' || line_end(c)) state = State::field_start;
        else return false;
        break;
    }
  }
  // A closing quote may be the last character, so after_quote is a good end. Ending inside quotes
  // is refused because CsvReader would read past the text looking for the closing quote.
  return state != State::quoted;
}

// Field texts are wiped when a record is dropped: rows carry passwords.
struct CsvRecord {
  std::vector<std::string> fields;
  CsvRecord() = default;
  // A copy would be a second set of secrets to wipe. A move construction hands over the whole
  // vector and leaves the source empty.
  CsvRecord(const CsvRecord&) = delete;
  CsvRecord& operator=(const CsvRecord&) = delete;
  CsvRecord(CsvRecord&&) = default;
  CsvRecord& operator=(CsvRecord&&) = default;
  ~CsvRecord() { clear(); }
  void clear() {
    for (auto& f : fields) wipe_text(f);
    fields.clear();
  }
};

// Reads records from a text whose quoting was already checked. Line ends on their own (empty lines) give no record.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // None at the end of the text; otherwise the next record or its Limit.
  std::optional<VaultResult<void>> next(CsvRecord& record) {
    record.clear();
    while (pos_ < text_.size() && line_end(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t bytes = 0;
    for (;;) {
      std::string field;
      if (text_[pos_] == '"') {
        ++pos_;
        for (;;) {
          // Needs no bounds check: quoting_ok has proved that a closing quote follows.
          const char c = text_[pos_++];
          if (c == '"') {
            if (pos_ < text_.size() && text_[pos_] == '"') {
              field.push_back('"');
              ++pos_;
              continue;
            }
            break;
          }
          field.push_back(c);
        }
      } else {
        const std::size_t end = std::min(text_.find_first_of(",\r\n", pos_), text_.size());
        field.assign(text_.substr(pos_, end - pos_));
        pos_ = end;
      }
      // Counts the unescaped text, without enclosing quotes and separators.
      bytes += field.size();
      record.fields.push_back(std::move(field));
      // Moving a short string can copy its characters instead of handing over a buffer, so the
      // source is wiped as well.
      wipe_text(field);
      if (record.fields.size() > kVaultCsvFieldsPerRecord || bytes > kVaultCsvRecordBytes) {
        return std::optional<VaultResult<void>>(vault_failure(Limit));
      }
      if (pos_ >= text_.size()) break;
      const char separator = text_[pos_++];
      if (separator == ',') {
        // For a line "a,b," the loop has read two fields when it gets here, and the third, empty
        // one is added by hand. In "a,,b" another field follows, so the empty one comes from the
        // next turn of the loop.
        if (pos_ >= text_.size() || line_end(text_[pos_])) {
          record.fields.emplace_back();  // a trailing comma ends on an empty field
          if (record.fields.size() > kVaultCsvFieldsPerRecord) return std::optional<VaultResult<void>>(vault_failure(Limit));
          break;
        }
        continue;
      }
      if (separator == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      break;
    }
    return std::optional<VaultResult<void>>(VaultResult<void>{});
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The one column of `name`, or none when it is missing or repeated.
std::optional<std::size_t> only_column(const std::vector<std::string>& names, std::string_view name) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// Positions found in the header. They are valid for the data rows too, because the import refuses
// a row whose field count differs from the header's.
struct Columns {
  std::size_t url = 0, username = 0, password = 0;
  std::optional<std::size_t> note;
};

// Names are compared trimmed and in lower case, so " URL " counts as "url". Other columns are
// ignored.
VaultResult<Columns> header_columns(const CsvRecord& header) {
  std::vector<std::string> names;
  names.reserve(header.fields.size());
  for (const auto& f : header.fields) names.push_back(core::utf8::ascii_lower(core::utf8::trim_white_space(f)));
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  Columns out;
  // When both names occur, "notes" wins and "note" is ignored. A file with neither is fine, but a
  // repeat of the chosen one is Malformed.
  const std::string_view note_name = has("notes") ? "notes" : has("note") ? "note" : "";
  if (!note_name.empty()) {
    out.note = only_column(names, note_name);
    if (!out.note) return vault_failure(Malformed);
  }
  const auto url = only_column(names, "url");
  const auto username = only_column(names, "username");
  const auto password = only_column(names, "password");
  if (!url || !username || !password) return vault_failure(Malformed);
  out.url = *url;
  out.username = *username;
  out.password = *password;
  return out;
}

}  // namespace

VaultResult<ImportCounts> import_password_csv(PasswordVault& vault, std::string_view bytes, std::uint64_t now_ms) {
  if (bytes.size() > kVaultCsvLimit) return vault_failure(Limit);
  // Left in place, the byte order mark would join the first header name, and a quote right after
  // it would fail quoting_ok as a quote inside an unquoted field.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!core::utf8::is_valid(bytes) || !quoting_ok(bytes)) return vault_failure(Malformed);

  CsvReader reader(bytes);
  CsvRecord header;
  auto first = reader.next(header);
  if (!first) return vault_failure(Malformed);
  if (!*first) return std::unexpected(first->error());
  auto columns = header_columns(header);
  if (!columns) return std::unexpected(columns.error());
  std::vector<CsvRecord> rows;
  for (;;) {
    CsvRecord row;
    auto read = reader.next(row);
    if (!read) break;
    if (!*read) return std::unexpected(read->error());
    if (row.fields.size() != header.fields.size()) return vault_failure(Malformed);
    if (rows.size() == kCsvRowLimit) return vault_failure(Limit);
    rows.push_back(std::move(row));
  }
  if (!vault.unlocked) return vault_failure(Locked);

  const SecretBytes& key = vault.unlocked->key;
  std::vector<VaultEntry> merged = vault.unlocked->entries;
  ImportCounts counts;
  for (auto& row : rows) {
    const std::string& password = row.fields[columns->password];
    const std::string_view note = columns->note ? std::string_view(row.fields[*columns->note]) : std::string_view();
    const std::string& username = row.fields[columns->username];
    auto origin = normalize_origin(row.fields[columns->url]);
    // An unusable row is counted and passed over; it does not fail the import.
    if (!origin || !check_login_text(username) || password.empty() || password.size() > kVaultPasswordLimit ||
        note.size() > kVaultNoteLimit) {
      ++counts.skipped;
      row.clear();
      continue;
    }
    const auto existing = std::find_if(merged.begin(), merged.end(), [&](const VaultEntry& e) {
      return e.origin == *origin && e.username == username;
    });
    // An existing login is never overwritten: the same password counts as a duplicate, another one
    // as skipped. The search runs over merged, so a second row for the same login is judged
    // against the entry made from the first.
    if (existing != merged.end()) {
      auto secret = open_entry_secret(key, *existing);
      if (!secret) return std::unexpected(secret.error());
      if (secret->password.view() == password) ++counts.duplicates;
      else ++counts.skipped;
      row.clear();
      continue;
    }
    // Tested only for a row that would add an entry, so a full vault can still take a file of
    // logins it already has.
    if (merged.size() >= kVaultEntryLimit) return vault_failure(Limit);
    auto id = new_entry_id(merged);
    if (!id) return std::unexpected(id.error());
    VaultEntry entry;
    entry.id = *id;
    entry.origin = std::move(*origin);
    entry.username = username;
    // The id, origin and username are filled in first because sealing is given the entry itself.
    if (auto sealed = seal_entry_secret(key, entry, password, note); !sealed) return std::unexpected(sealed.error());
    entry.created_ms = entry.updated_ms = now_ms;
    merged.push_back(std::move(entry));
    ++counts.added;
    // password, username and note point into the row, so it is wiped only after their last use.
    row.clear();
  }
  if (auto persisted = persist_vault_entries(vault, &merged); !persisted) return std::unexpected(persisted.error());
  return counts;
}

}  // namespace nomvel::vault
