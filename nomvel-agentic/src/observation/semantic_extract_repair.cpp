/*
 * Rewrites a loosely shaped JSON answer into the strict envelope of version, schema id and fields
 * in schema order. repair_extraction_answer finds the field list and passes it to
 * repair_extraction_fields, which matches names and sends each value to coerce_scalar or
 * coerce_rows; rows call repair_extraction_fields again for their columns. Values are reshaped
 * from what the answer holds, and one that cannot be read is left out, not invented. A shared
 * RepairCounters travels through these calls and records entries dropped and rows that repeat a
 * column. The input JSON is only read, and the intermediate pointers and views borrow from it.
 */
#include "nomvel/agentic/observation/semantic_extract_repair.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "nomvel/agentic/observation/semantic_money.hpp"
#include "nomvel/agentic/observation/text_trimming.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace utf8 = core::utf8;

namespace {

// The order is a priority: collect_value_sources takes the first key that yields a reference. The
// row list keys below are also tried in order, but there the first key present decides.
constexpr std::array<std::string_view, 6> kSourceKeys{"sources", "source", "refs", "ref", "citations", "evidence"};
constexpr std::array<std::string_view, 3> kRowListKeys{"items", "rows", "records"};
constexpr std::uint16_t kMaxRef = std::numeric_limits<std::uint16_t>::max();
// Eight digits reach at most 99999999, which fits in 32 bits, so parse_source_ref_token can parse
// first and test the range afterwards. Raising this past nine would let the parse overflow.
constexpr std::size_t kMaxRefDigits = 8;

// The pointer borrows from the object and is valid only while that object lives. It is null when
// the key is absent or the value is no object, but a key holding JSON null gives a non-null
// pointer; callers that care test is_null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> member_scalar(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  return value ? json_scalar_text(*value) : std::nullopt;
}

bool is_non_negative_integer(const nlohmann::json* value) {
  // The unsigned test comes first because the library also calls unsigned numbers integers, and
  // reading one above the signed 64-bit range as int64 would make it look negative.
  return value && (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0));
}

// The separators that may sit between two digits of a displayed number.
std::size_t digit_separator_bytes(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == ' ' || c == '\'' || c == ',' || c == '.') return 1;
  // The no-break space, two bytes in UTF-8, and the narrow no-break space, three bytes, both used
  // to group digits. Near the end of the text substr returns fewer bytes, so the comparison simply
  // fails.
  if (text.substr(pos, 2) == "\xC2\xA0") return 2;
  if (text.substr(pos, 3) == "\xE2\x80\xAF") return 3;
  return 0;
}

// Cuts from the back, so it keeps the lowest references only if refs is already sorted. The
// callers pass lists that came out of parse_source_refs or merge_refs, which both sort.
void keep_lowest(std::vector<std::uint16_t>& refs, std::size_t count) {
  if (refs.size() > count) refs.resize(count);
}

void merge_refs(std::vector<std::uint16_t>& into, std::span<const std::uint16_t> refs) {
  into.insert(into.end(), refs.begin(), refs.end());
  std::ranges::sort(into);
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

// Splits on commas and white space and appends the pieces that parse, in the order found. "@r3,
// r7" gives 3 and 7: the comma ends the first piece, the space after it encloses nothing and is
// skipped, and the closing flush picks up r7. Sorting and removing duplicates is left to the
// caller.
void add_ref_tokens(std::string_view text, std::vector<std::uint16_t>& refs) {
  std::size_t token_start = 0;
  std::size_t pos = 0;
  const auto flush = [&](std::size_t end) {
    if (end > token_start)
      if (auto ref = parse_source_ref_token(text.substr(token_start, end - token_start))) refs.push_back(*ref);
  };
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = utf8::next(text, next);
    // A byte that does not decode is stepped over singly and stays part of the current piece, so
    // the loop always advances.
    if (!c) {
      ++pos;
      continue;
    }
    if (*c == U',' || utf8::is_white_space(*c)) {
      flush(pos);
      token_start = next;
    }
    pos = next;
  }
  flush(text.size());
}

std::optional<std::uint64_t> read_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as a negated comparison so that NaN is refused too. The range test has to precede
    // the cast, because converting a double that does not fit the integer type is undefined
    // behaviour.
    if (!(d >= 0) || d >= kMaxFloatUnsigned || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const auto run = first_digit_run(value.get_ref<const std::string&>());
  if (!run) return std::nullopt;
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  // Runs one step past the end so that the last group is closed as well. Separators of two or
  // three bytes produce empty stretches, which the pos > start test leaves out.
  for (std::size_t pos = 0; pos <= run->size(); ++pos) {
    if (pos < run->size() && utf8::is_ascii_digit((*run)[pos])) continue;
    if (pos > start) groups.push_back(run->substr(start, pos - start));
    start = pos + 1;
  }
  // With more than one group, the text counts as a whole number only if it is grouped in
  // thousands: at most three digits first, then exactly three each. "1,234" gives 1234 and "1.250"
  // gives 1250, while "12.50" and "1234,567" give nothing.
  if (groups.size() > 1) {
    if (groups.front().size() > 3) return std::nullopt;
    if (!std::all_of(groups.begin() + 1, groups.end(), [](std::string_view g) { return g.size() == 3; }))
      return std::nullopt;
  }
  std::string digits;
  for (std::string_view group : groups) digits.append(group);
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // A number beyond 64 bits makes from_chars report an error, and the value is given up instead of
  // being wrapped or capped.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return parsed;
}

std::optional<bool> read_boolean(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  const std::string word = utf8::ascii_lower(utf8::trim_white_space(value.get_ref<const std::string&>()));
  if (word == "yes" || word == "true") return true;
  if (word == "no" || word == "false") return false;
  return std::nullopt;
}

nlohmann::json value_object(std::string_view word, std::span<const std::uint16_t> sources) {
  nlohmann::json object = nlohmann::json::object();
  object["k"] = word;
  object["sources"] = source_ref_array(sources);
  return object;
}

std::optional<nlohmann::json> coerce_money(const nlohmann::json& wrapper, const MoneyKind& kind,
                                           std::span<const std::uint16_t> sources) {
  // A missing currency is not yet a failure. It becomes an empty string, and the amount text is
  // then offered to resolve_currency, so a symbol or code written beside the number can still be
  // found.
  const std::string currency_text = member_scalar(wrapper, "currency").value_or("");
  // "value" is consulted only when "amount" is absent. An "amount" that is null or an object ends
  // the conversion, even if "value" holds a usable number.
  const auto amount_text =
      member(wrapper, "amount") ? member_scalar(wrapper, "amount") : member_scalar(wrapper, "value");
  if (!amount_text) return std::nullopt;
  const std::string_view trimmed_currency = utf8::trim_white_space(currency_text);
  const std::string_view trimmed_amount = utf8::trim_white_space(*amount_text);
  const auto currency =
      resolve_currency(trimmed_currency.empty() ? trimmed_amount : trimmed_currency, kind.permitted_currencies);
  if (!currency) return std::nullopt;
  std::optional<std::string> amount;
  // An amount already in canonical form is kept as it stands. Other text is reduced to its first
  // digit run, which drops words and symbols around the number, and is then normalised; if that
  // fails the whole money value is given up.
  if (is_canonical_money_amount(trimmed_amount)) {
    amount = std::string(trimmed_amount);
  } else if (auto run = first_digit_run(*amount_text)) {
    amount = normalise_money_amount(*run);
  }
  if (!amount) return std::nullopt;
  nlohmann::json object = value_object("money", sources);
  object["amount"] = std::move(*amount);
  object["currency"] = std::move(*currency);
  return object;
}

// References flow both ways: an item without its own takes the list's, and a list without its own
// takes the union of its items'. Items citing @r5 and @r2, @r5 under a bare list give the list @r2
// and @r5. Items with no scalar value are skipped, so the repaired list can be empty.
std::optional<nlohmann::json> coerce_text_list(const nlohmann::json& wrapper, std::span<const std::uint16_t> sources) {
  const nlohmann::json* items = member(wrapper, "items");
  if (!items || !items->is_array()) return std::nullopt;
  nlohmann::json repaired = nlohmann::json::array();
  std::vector<std::uint16_t> union_refs;
  for (const nlohmann::json& item : *items) {
    auto kept = repair_text_list_item(item, sources);
    if (!kept) continue;
    for (const nlohmann::json& ref : (*kept)["sources"]) {
      if (auto n = parse_source_ref_token(ref.get_ref<const std::string&>())) union_refs.push_back(*n);
    }
    repaired.push_back(std::move(*kept));
  }
  std::vector<std::uint16_t> list_refs(sources.begin(), sources.end());
  if (list_refs.empty()) merge_refs(list_refs, union_refs);
  keep_lowest(list_refs, kMaxListSourceRefs);
  nlohmann::json object = value_object("text_list", list_refs);
  object["items"] = std::move(repaired);
  return object;
}

// The wrapper of a scalar or list value: an object is its own; anything else is wrapped as its "value" (or, for a
// list, its "items").
nlohmann::json wrap_value(const nlohmann::json& value, bool list) {
  if (value.is_object()) return value;
  nlohmann::json wrapper = nlohmann::json::object();
  // An array given for a field that is not a list lands under "value", where the scalar readers
  // find no usable text, number or flag in it.
  wrapper[value.is_array() && list ? "items" : "value"] = value;
  return wrapper;
}

// The result differs by kind when no value can be read. Money, boolean, unsigned and list fields
// return nothing, while text and url fields still return an object with kind and sources but no
// "value". Only a contradicting kind word raises dropped_entries here.
std::optional<nlohmann::json> coerce_scalar(const SchemaField& field, const nlohmann::json& value,
                                            RepairCounters& counters) {
  const bool list = std::holds_alternative<TextListKind>(field.kind);
  const nlohmann::json wrapper = wrap_value(value, list);
  const std::string_view word = field_kind_word(field.kind);
  if (const nlohmann::json* k = member(wrapper, "k"); k && k->is_string()) {
    const std::string& given = k->get_ref<const std::string&>();
    // A missing or non-string "k" is accepted. The word "text" is tolerated for the other scalar
    // kinds, so a money field given {"k":"text","value":"5 EUR"} is still tried as money; a list
    // field needs its own word if one is given.
    if (given != word && (given != "text" || list)) {
      ++counters.dropped_entries;
      return std::nullopt;
    }
  }
  const std::vector<std::uint16_t> sources = collect_value_sources(wrapper);
  return std::visit(
      [&](const auto& kind) -> std::optional<nlohmann::json> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, TextKind>) {
          nlohmann::json object = value_object(word, sources);
          const auto text = member(wrapper, "value") ? member_scalar(wrapper, "value") : member_scalar(wrapper, "text");
          // Copied text keeps its surrounding white space, whereas the url branch trims it and
          // leaves out a blank address.
          if (text) object["value"] = *text;
          return object;
        } else if constexpr (std::is_same_v<Kind, UrlKind> || std::is_same_v<Kind, ImageUrlKind>) {
          nlohmann::json object = value_object(word, sources);
          const auto text = member(wrapper, "value") ? member_scalar(wrapper, "value") : member_scalar(wrapper, "url");
          if (text && !utf8::trim_white_space(*text).empty()) object["value"] = utf8::trim_white_space(*text);
          return object;
        } else if constexpr (std::is_same_v<Kind, MoneyKind>) {
          return coerce_money(wrapper, kind, sources);
        } else if constexpr (std::is_same_v<Kind, BooleanKind>) {
          const nlohmann::json* given = member(wrapper, "value");
          const auto flag = given ? read_boolean(*given) : std::nullopt;
          if (!flag) return std::nullopt;
          nlohmann::json object = value_object(word, sources);
          object["value"] = *flag;
          return object;
        } else if constexpr (std::is_same_v<Kind, UnsignedKind>) {
          const nlohmann::json* given = member(wrapper, "value");
          const auto number = given ? read_unsigned(*given) : std::nullopt;
          if (!number) return std::nullopt;
          nlohmann::json object = value_object(word, sources);
          object["value"] = *number;
          return object;
        } else if constexpr (std::is_same_v<Kind, TextListKind>) {
          return coerce_text_list(wrapper, sources);
        } else {
          // Reached for rows, which repair_extraction_fields sends to coerce_rows instead.
          return std::nullopt;
        }
      },
      field.kind);
}

// A flat list of field entries that holds several records one after another: cut into records of the nested
// fields' length when every chunk names the fields in order and no two chunks open alike.
std::optional<std::vector<nlohmann::json>> split_flattened_row(const nlohmann::json& row,
                                                               std::span<const SchemaField> nested) {
  const std::size_t n = nested.size();
  const std::size_t length = row.size();
  // At least two full records are needed. With columns name and price, four entries can be two
  // records, while two entries are one ordinary row and three cannot be divided evenly.
  if (n == 0 || length <= n || length % n != 0) return std::nullopt;
  std::vector<nlohmann::json> chunks;
  for (std::size_t start = 0; start < length; start += n) {
    nlohmann::json chunk = nlohmann::json::array();
    for (std::size_t j = 0; j < n; ++j) {
      const nlohmann::json& element = row[start + j];
      const nlohmann::json* name = member(element, "name");
      // Names must match the schema exactly and in order, without the looser matching used
      // elsewhere, because the cut relies on position alone. One stray name abandons the whole
      // split.
      if (!name || !name->is_string() || name->get_ref<const std::string&>() != nested[j].name) return std::nullopt;
      chunk.push_back(element);
    }
    // Compares the complete first entry, value and sources included. Two chunks that open with the
    // same entry may be one record repeated, so the row is left uncut.
    for (const nlohmann::json& earlier : chunks)
      if (earlier[0] == chunk[0]) return std::nullopt;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Needed because repair_extraction_fields keeps the first usable value for a column and passes
// over later ones, which would hide that two records were merged. Names are matched loosely, and
// entries whose value is null are ignored, as they cannot fill a column.
bool names_a_field_twice(const nlohmann::json& row, std::span<const SchemaField> nested) {
  std::vector<bool> seen(nested.size(), false);
  for (const nlohmann::json& element : row) {
    const nlohmann::json* name = member(element, "name");
    if (!name || !name->is_string()) continue;
    if (const nlohmann::json* value = member(element, "value"); value && value->is_null()) continue;
    const std::string key = field_match_key(name->get_ref<const std::string&>());
    auto it = std::ranges::find_if(nested, [&](const SchemaField& f) { return field_match_key(f.name) == key; });
    if (it == nested.end()) continue;
    const auto index = static_cast<std::size_t>(it - nested.begin());
    if (seen[index]) return true;
    seen[index] = true;
  }
  return false;
}

std::optional<nlohmann::json> coerce_rows(const RowsKind& kind, const nlohmann::json& value, RepairCounters& counters) {
  const nlohmann::json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    // Stops at the first key that exists, even if its value is not an array; in that case the
    // field yields nothing and later keys are not tried.
    for (std::string_view key : kRowListKeys)
      if ((list = member(value, key))) break;
  }
  if (!list || !list->is_array()) return std::nullopt;

  nlohmann::json rows = nlohmann::json::array();
  // Calls back into repair_extraction_fields with the columns as the field list. A row in which
  // nothing was usable is still added, with an empty "fields" array, so the number of rows is
  // preserved.
  const auto add_row = [&](const nlohmann::json& row) {
    nlohmann::json repaired = nlohmann::json::object();
    repaired["fields"] = repair_extraction_fields(kind.fields, row, counters);
    rows.push_back(std::move(repaired));
  };
  for (const nlohmann::json& element : *list) {
    const nlohmann::json* row = nullptr;
    if (element.is_array()) {
      row = &element;
    } else if (element.is_object()) {
      // An object row is either a wrapper around "fields" or a plain map from column name to
      // value; without "fields" the object itself is read as that map.
      row = member(element, "fields");
      if (!row) row = &element;
    } else {
      ++counters.dropped_entries;
      continue;
    }
    if (row->is_array()) {
      if (auto chunks = split_flattened_row(*row, kind.fields)) {
        for (const nlohmann::json& chunk : *chunks) add_row(chunk);
        // Each chunk has become a row of its own, so the original must not be added again, nor be
        // flagged for repeating a column.
        continue;
      }
      if (names_a_field_twice(*row, kind.fields)) counters.row_field_repeated = true;
    }
    add_row(*row);
  }
  nlohmann::json object = nlohmann::json::object();
  object["k"] = "rows";
  object["items"] = std::move(rows);
  return object;
}

}  // namespace

// Null, arrays and objects have no scalar text and give nothing. Unsigned comes before integer for
// the same reason as in is_non_negative_integer: a large unsigned number must not pass through
// int64.
std::optional<std::string> json_scalar_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return std::nullopt;
}

// Reduces a name to lower-case ASCII letters and digits, so "Image URL", "image_url" and
// "imageUrl" all become "imageurl". Different schema names can share a key, which is why exact
// matches are tried first.
std::string field_match_key(std::string_view name) {
  std::string key;
  for (char c : utf8::trim_white_space(name))
    if (utf8::is_ascii_alnum(c)) key.push_back(utf8::ascii_lower(c));
  return key;
}

// The result is a view into text and keeps its separators: "from $1,299.00 now" gives "1,299.00".
// Since a single space may join digits, "10 20" is one run, and read_unsigned has to judge the
// grouping.
std::optional<std::string_view> first_digit_run(std::string_view text) {
  const std::size_t start = text.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start + 1;
  std::size_t pos = end;
  while (pos < text.size()) {
    if (utf8::is_ascii_digit(text[pos])) {
      end = ++pos;
      continue;
    }
    const std::size_t separator = digit_separator_bytes(text, pos);
    // A separator belongs to the run only if a digit follows directly. Thus "5." gives "5", and
    // two separators in a row end the run.
    if (separator == 0 || pos + separator >= text.size() || !utf8::is_ascii_digit(text[pos + separator])) break;
    pos += separator;
  }
  return text.substr(start, end - start);
}

// Accepts "@r12", "R12" and a bare "12" alike. The result lies between 1 and 65535: zero and
// anything larger are refused instead of being cut down to 16 bits, which would point at another
// fragment.
std::optional<std::uint16_t> parse_source_ref_token(std::string_view token) {
  std::string_view rest = trim_ref_punctuation(utf8::trim_white_space(token));
  if (rest.starts_with('@')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.front() == 'r' || rest.front() == 'R')) rest.remove_prefix(1);
  if (rest.empty() || rest.size() > kMaxRefDigits) return std::nullopt;
  if (!std::ranges::all_of(rest, [](char c) { return utf8::is_ascii_digit(c); })) return std::nullopt;
  std::uint32_t number = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (number == 0 || number > kMaxRef) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// Accepts one string or number, or an array of them, and returns sorted references without
// duplicates. Nested arrays, objects and null contribute nothing. Later cuts to the lowest
// references depend on this order.
std::vector<std::uint16_t> parse_source_refs(const nlohmann::json& value) {
  std::vector<std::uint16_t> refs;
  const auto add = [&](const nlohmann::json& element) {
    if (element.is_string()) {
      add_ref_tokens(element.get_ref<const std::string&>(), refs);
    } else if (element.is_number()) {
      add_ref_tokens(*json_scalar_text(element), refs);
    }
  };
  if (value.is_array()) {
    for (const nlohmann::json& element : value) add(element);
  } else {
    add(value);
  }
  std::ranges::sort(refs);
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

std::vector<std::uint16_t> collect_value_sources(const nlohmann::json& value) {
  for (std::string_view key : kSourceKeys) {
    const nlohmann::json* sources = member(value, key);
    if (!sources) continue;
    auto refs = parse_source_refs(*sources);
    // A key whose content holds no readable reference does not end the search, so an empty
    // "sources" still lets "refs" supply the references.
    if (!refs.empty()) return refs;
  }
  return {};
}

nlohmann::json source_ref_array(std::span<const std::uint16_t> refs) {
  nlohmann::json array = nlohmann::json::array();
  for (std::uint16_t ref : refs) array.push_back("@r" + std::to_string(ref));
  return array;
}

// Own references win over the list's; the two are never merged. Wrapping with list set to false
// makes a bare string or number the item's value.
std::optional<nlohmann::json> repair_text_list_item(const nlohmann::json& item,
                                                    std::span<const std::uint16_t> list_sources) {
  const nlohmann::json wrapper = wrap_value(item, false);
  auto text = member_scalar(wrapper, "value");
  if (!text) return std::nullopt;
  std::vector<std::uint16_t> refs = collect_value_sources(wrapper);
  if (refs.empty()) refs.assign(list_sources.begin(), list_sources.end());
  keep_lowest(refs, kMaxListSourceRefs);
  nlohmann::json repaired = nlohmann::json::object();
  repaired["sources"] = source_ref_array(refs);
  repaired["value"] = std::move(*text);
  return repaired;
}

// Accepts an array of name and value entries or an object keyed by field name; any other shape
// gives an empty array. The output follows the order of fields, whatever the input order, and
// fields without a usable value are omitted, so a missing required field stays missing.
nlohmann::json repair_extraction_fields(std::span<const SchemaField> fields, const nlohmann::json& value,
                                        RepairCounters& counters) {
  std::vector<std::pair<std::string_view, const nlohmann::json*>> entries;
  if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      const nlohmann::json* name = member(element, "name");
      if (!name || !name->is_string()) {
        ++counters.dropped_entries;
        continue;
      }
      const nlohmann::json* given = member(element, "value");
      // An entry without "value" is passed on whole, so a flat
      // {"name":"price","amount":"5","currency":"EUR"} can still be read as money.
      entries.emplace_back(name->get_ref<const std::string&>(), given ? given : &element);
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &it.value());
  }

  std::vector<std::optional<nlohmann::json>> slots(fields.size());
  for (const auto& [name, given] : entries) {
    // The exact name is tried first, the reduced key only when that fails, so two schema names
    // with the same key remain distinct for an answer that spells them properly.
    auto field = std::ranges::find_if(fields, [&](const SchemaField& f) { return f.name == name; });
    if (field == fields.end()) {
      const std::string key = field_match_key(name);
      field = std::ranges::find_if(fields, [&](const SchemaField& f) { return field_match_key(f.name) == key; });
    }
    if (field == fields.end()) {
      ++counters.dropped_entries;
      continue;
    }
    auto& slot = slots[static_cast<std::size_t>(field - fields.begin())];
    // The first value that converts fills the slot. If an earlier entry was null or could not be
    // converted, the slot is still empty and a later entry for the same field gets its chance.
    if (slot || given->is_null()) continue;
    if (const auto* rows = std::get_if<RowsKind>(&field->kind)) {
      slot = coerce_rows(*rows, *given, counters);
    } else {
      slot = coerce_scalar(*field, *given, counters);
    }
  }

  nlohmann::json repaired = nlohmann::json::array();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!slots[i]) continue;
    nlohmann::json entry = nlohmann::json::object();
    entry["name"] = fields[i].name;
    entry["value"] = std::move(*slots[i]);
    repaired.push_back(std::move(entry));
  }
  return repaired;
}

std::optional<RepairedAnswer> repair_extraction_answer(const nlohmann::json& answer, const ExtractionSchema& schema,
                                                       std::uint64_t schema_id) {
  if (!answer.is_object()) return std::nullopt;
  const nlohmann::json* version = member(answer, "v");
  const nlohmann::json* echoed = member(answer, "schema");

  // Declared out here because fields may point at it until the end of the function; inside the
  // branch below it would be destroyed too early.
  nlohmann::json single_field;
  const nlohmann::json* fields = member(answer, "fields");
  // Shorthand for a schema whose only field is rows: the list may sit at the top level under the
  // field's own name, or under "items", "rows" or "records". It is wrapped as an ordinary field
  // entry so the rest runs unchanged. If none of these is present, there is no answer to repair.
  if (!fields && schema.fields.size() == 1 && std::holds_alternative<RowsKind>(schema.fields.front().kind)) {
    const std::string& name = schema.fields.front().name;
    const nlohmann::json* rows = member(answer, name);
    for (std::string_view key : kRowListKeys) {
      if (rows) break;
      rows = member(answer, key);
    }
    if (!rows) return std::nullopt;
    nlohmann::json entry = nlohmann::json::object();
    entry["name"] = name;
    entry["value"] = *rows;
    single_field = nlohmann::json::array({std::move(entry)});
    fields = &single_field;
  }
  // The answer itself is read as a map from field name to value. Its "v" and "schema" members then
  // go through name matching too, and count as dropped entries unless a schema field matches them.
  if (!fields) fields = &answer;

  RepairedAnswer repaired;
  repaired.answer = nlohmann::json::object();
  // A version or schema id that is a non-negative integer is kept even when it differs from the
  // expected one, so a mismatch stays visible. Only a missing or unusable one is filled in, with 1
  // or with the schema_id argument.
  repaired.answer["v"] = is_non_negative_integer(version) ? *version : nlohmann::json(1);
  repaired.answer["schema"] = is_non_negative_integer(echoed) ? *echoed : nlohmann::json(schema_id);
  repaired.answer["fields"] = repair_extraction_fields(schema.fields, *fields, repaired.counters);
  return repaired;
}

}  // namespace nomvel::agentic::observation
