// The reading and writing rules of records, enumerations and unions, over their type-erased declarations.

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "nomvel/json/declare.hpp"

namespace nomvel::json {

namespace {

constexpr std::size_t kMaxFields = 64;

std::string backquoted(std::string_view s) {
  std::string out(1, '`');
  out += s;
  out += '`';
  return out;
}

bool fail_unknown_field(Reader& r, const FieldTable& t, std::string_view key) {
  return r.fail(unknown_field_text(t.keys, key));
}

bool fail_unknown_variant(Reader& r, const std::vector<std::string_view>& names, std::string_view name) {
  return r.fail(unknown_variant_text(names, name));
}

// Reads the fields of one object, member by member, after its "{" (and, for a streamed tagged record, after the
// members already taken). Used by records and by the variants of unions.
class FieldsReader {
 public:
  FieldsReader(Reader& r, const FieldTable& t, void* obj) : r_(r), t_(t), obj_(obj) {}

  // The member's name and colon have been read; reads its value.
  bool member(std::string_view key) {
    const int i = t_.index_of(key);
    if (i < 0) {
      if (ignores(t_.unknown, r_.rules())) return r_.skip_value();
      return fail_unknown_field(r_, t_, key);
    }
    // Only a stored or sent text can repeat a key: the front-end's objects hold each key once.
    if (seen_[i]) return r_.fail("duplicate field " + backquoted(key));
    seen_[i] = true;
    return t_.fields[i]->read(r_, obj_);
  }

  // At the closing brace: the keys that did not occur, in declared order.
  bool finish() {
    for (std::size_t i = 0; i < t_.fields.size(); ++i) {
      if (seen_[i]) continue;
      const auto& f = *t_.fields[i];
      if (t_.container_default) continue;  // keeps the value of the record's default construction
      if (f.rule.defaulted || f.optional()) {
        f.set_default(obj_);
      } else {
        return r_.fail("missing field " + backquoted(f.key));
      }
    }
    return true;
  }

  // Members up to the closing brace.
  bool rest(bool first) {
    std::string_view key;
    for (;; first = false) {
      const auto step = r_.next_member(first, key);
      if (step == Reader::Step::End) return finish();
      if (step == Reader::Step::Fail || !member(key)) return false;
    }
  }

 private:
  Reader& r_;
  const FieldTable& t_;
  void* obj_;
  bool seen_[kMaxFields] = {};
};

// The array form after "[" (and, for a tagged record, after its tag element): the values in declared order, each
// read before the next is looked at, so a fault in an element is met before a surplus of elements. The surplus is
// named by where the array stands: a record read straight from a front-end argument names the whole array's length
// ("fewer elements in array"); an array read from a tagged record's buffered body, as a variant after its tag or as
// a record inside such a body, names the length of what it was given ("<n> elements in sequence"), the tag not
// counted. The stored texts' own records stop at the first surplus element.
bool read_fields_array(Reader& r, const FieldTable& t, void* obj, const std::string& array_expected,
                       bool first_element, bool buffered = false) {
  const auto n = t.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto step = r.next_element(first_element && i == 0);
    if (step == Reader::Step::Fail) return false;
    if (step == Reader::Step::End) {
      for (std::size_t j = i; j < n; ++j) {
        const auto& f = *t.fields[j];
        if (!f.rule.defaulted && !t.container_default) {
          // Named by the missing field's position: defaulted fields before it count, though the array ended there.
          return r.fail("invalid length " + std::to_string(j) + ", expected " + array_expected);
        }
        if (!t.container_default) f.set_default(obj);
      }
      return true;
    }
    if (!t.fields[i]->read(r, obj)) return false;
  }
  auto step = r.next_element(first_element && n == 0);
  if (step == Reader::Step::Fail) return false;
  if (step == Reader::Step::End) return true;
  const bool in_sequence = buffered || (r.front_end_rules() && r.in_tagged_content());
  if (!in_sequence && !r.front_end_rules()) return r.fail_here("trailing characters");
  std::size_t length = n;
  for (; step == Reader::Step::Item; step = r.next_element(false)) {
    if (!r.skip_value()) return false;
    ++length;
  }
  if (step == Reader::Step::Fail) return false;
  if (!in_sequence) return r.fail("invalid length " + std::to_string(length) + ", expected fewer elements in array");
  return r.fail("invalid length " + std::to_string(length) + ", expected " + std::to_string(n) +
                (n == 1 ? " element in sequence" : " elements in sequence"));
}

std::vector<Attribute> field_attributes(const FieldDecl& f) {
  std::vector<Attribute> a;
  if (f.key != f.name) {
    a.push_back({"rename_write", f.key});
    a.push_back({"rename_read", f.key});
  }
  if (f.rule.defaulted) {
    a.push_back({"default", f.default_json.empty() ? std::nullopt : std::optional<std::string>(f.default_json)});
  }
  std::string_view test;
  switch (f.rule.skip) {
    case Skip::Never: break;
    case Skip::IfNone:
      test = "absent";
      break;
    case Skip::IfEmpty:
      test = "empty";
      break;
    case Skip::IfFalse:
      test = "false";
      break;
    case Skip::IfZero:
      test = f.optional() ? "absent" : "zero";
      break;
    case Skip::IfDefault:
      test = "default";
      break;
  }
  if (!test.empty()) a.push_back({"skip_if", std::string(f.skip_test.empty() ? test : f.skip_test)});
  if (f.type_override) a.push_back({"type_override", std::nullopt});
  return a;
}

std::string_view registry_rules_name(Rules rules) {
  switch (rules) {
    case Rules::Persisted: return "persisted";
    case Rules::WorkConventions: return "work_conventions";
    case Rules::FrontEnd: return "front_end";
  }
  return {};
}

// "refuse", "skip", "skip under work_conventions", "skip except front_end".
std::string registry_unknown_keys_text(UnknownKeys policy) {
  constexpr Rules kAll[] = {Rules::Persisted, Rules::WorkConventions, Rules::FrontEnd};
  std::vector<Rules> skipping, refusing;
  for (const Rules rules : kAll) (ignores(policy, rules) ? skipping : refusing).push_back(rules);
  if (skipping.empty()) return "refuse";
  if (refusing.empty()) return "skip";
  const bool under = skipping.size() < refusing.size();
  std::string text = under ? "skip under" : "skip except";
  for (const Rules rules : under ? skipping : refusing) text.append(" ").append(registry_rules_name(rules));
  return text;
}

void add_rename_attributes(std::vector<Attribute>& a, Rename rule) {
  if (rule == Rename::None) return;
  a.push_back({"rename_write", std::string(rename_rule_name(rule))});
  a.push_back({"rename_read", std::string(rename_rule_name(rule))});
}

std::vector<Attribute> variant_attributes(bool renamed, const std::string& json, bool never_written, bool never_read) {
  std::vector<Attribute> a;
  if (renamed) {
    a.push_back({"rename_write", json});
    a.push_back({"rename_read", json});
  }
  if (never_written) a.push_back({"never_written", std::nullopt});
  if (never_read) a.push_back({"never_read", std::nullopt});
  return a;
}

// Reads an externally tagged value: a bare variant name, or an object of one member named after the variant.
// `payload(index)` reads the member's value for variant `index` (the reader standing before it); `bare(index)` takes
// the bare name.
template <class Payload, class Unit>
bool read_named_variant(Reader& r, const std::vector<std::string_view>& names, const Payload& payload,
                        const Unit& bare) {
  static constexpr const char* kNotSingle = "invalid value: map, expected map with a single key";
  // The front-end's values are already parsed: a value of another kind is an invalid type, never a syntax failure.
  const bool buffered = r.in_tagged_content() || r.front_end_rules();
  r.skip_whitespace();
  const int c = r.peek();
  if (c == Reader::kEnd) return r.fail("EOF while parsing a value");
  auto match = [&](std::string_view name) {
    if (const auto i = find_name(names, name)) return static_cast<int>(*i);
    fail_unknown_variant(r, names, name);
    return -1;
  };
  if (c == '{' && r.front_end_rules()) {
    // A parsed map is judged by its size before its key is looked at.
    const std::size_t at = r.offset();
    if (!r.skip_value()) return false;
    const std::size_t end = r.offset();
    r.seek(at + 1);
    std::string_view key;
    std::size_t count = 0;
    for (bool first = true;; first = false) {
      const auto step = r.next_member(first, key);
      if (step != Reader::Step::Item) break;
      if (!r.skip_value()) return false;
      ++count;
    }
    r.seek(at);
    if (count != 1) {
      r.seek(end);
      return r.fail(kNotSingle);
    }
  }
  if (c == '"') {
    std::string_view name;
    if (!r.parse_string(name)) return false;
    const int i = match(name);
    return i >= 0 && bare(static_cast<std::size_t>(i));
  }
  if (c != '{') return buffered ? r.invalid_type("string or map") : r.fail_here("expected value");
  r.advance();
  if (!r.enter()) return false;
  r.skip_whitespace();
  switch (r.peek()) {
    case Reader::kEnd: return r.fail("EOF while parsing an object");
    case '"': break;
    case '}': return r.fail_here(buffered ? kNotSingle : "expected value");
    default: return r.fail_here("key must be a string");
  }
  std::string_view name;
  if (!r.parse_string(name)) return false;
  const int i = match(name);
  if (i < 0) return false;
  r.skip_whitespace();
  if (r.peek() == Reader::kEnd) return r.fail("EOF while parsing an object");
  if (r.peek() != ':') return r.fail_here("expected `:`");
  r.advance();
  if (!payload(static_cast<std::size_t>(i))) return false;
  r.skip_whitespace();
  if (r.peek() == Reader::kEnd) return r.fail("EOF while parsing an object");
  if (r.peek() != '}') return r.fail_here(buffered && r.peek() == ',' ? kNotSingle : "expected value");
  r.advance();
  r.leave();
  return true;
}

struct TaggedContent {
  explicit TaggedContent(Reader& r) : r(r) { r.enter_tagged_content(); }
  ~TaggedContent() { r.leave_tagged_content(); }
  Reader& r;
};

// A variant without data in the object form holds null; inside a tagged record's body the front-end also takes an
// empty object.
bool read_unit_content(Reader& r) {
  if (r.peek_null()) return r.parse_literal("null");
  if (r.front_end_rules() && r.in_tagged_content() && r.peek() == '{') {
    const std::size_t at = r.offset();
    r.advance();
    r.skip_whitespace();
    if (r.peek() == '}') {
      r.advance();
      return true;
    }
    r.seek(at);
  }
  return r.invalid_type("unit");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

std::string apply_rename(Rename rule, std::string_view declared) {
  std::string out;
  switch (rule) {
    case Rename::None:
      return std::string(declared);
    case Rename::Lowercase:
      for (char c : declared) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      return out;
    case Rename::SnakeCase:
      for (std::size_t i = 0; i < declared.size(); ++i) {
        const char c = declared[i];
        if (c >= 'A' && c <= 'Z') {
          if (i > 0) out.push_back('_');
          out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
          out.push_back(c);
        }
      }
      return out;
  }
  return out;
}

std::string_view rename_rule_name(Rename rule) {
  switch (rule) {
    case Rename::None: return "";
    case Rename::SnakeCase: return "snake_case";
    case Rename::Lowercase: return "lowercase";
  }
  return "";
}

void FieldTableBuilder::add_field(std::unique_ptr<FieldDecl> f, std::string_view key, Rule rule,
                                  std::string_view doc) {
  f->key = key;
  f->name = key;
  f->rule = rule;
  f->doc = doc;
  table_.add(std::move(f));
}

void FieldTable::add(std::unique_ptr<FieldDecl> field) {
  // The reader tracks the keys it has seen in a fixed array; a larger record is a declaration mistake.
  if (fields.size() == kMaxFields) {
    std::fprintf(stderr, "json: a record declares more than %zu fields\n", kMaxFields);
    std::abort();
  }
  fields.push_back(std::move(field));
  keys.clear();  // the keys point into the fields' own strings, which stay put once the table is built
  for (const auto& f : fields) keys.push_back(f->key);
}

int FieldTable::index_of(std::string_view key) const {
  if (const auto i = find_name(keys, key)) return static_cast<int>(*i);
  for (const auto& [alias, index] : aliases) {
    if (alias == key) return static_cast<int>(index);
  }
  return -1;
}

NameTable FieldTable::names(Rules rules) const {
  return NameTable{keys, ignores(unknown, rules) ? Policy::Open : Policy::Closed};
}

std::string array_form_text(std::string_view described, std::size_t count) {
  return std::string(described) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string bounded_array_expected(std::size_t limit) {
  return "an array with at most " + std::to_string(limit) + " bounded elements";
}

bool read_fields(Reader& r, const FieldTable& t, void* obj, const std::string& expected,
                 const std::string& array_expected) {
  r.skip_whitespace();
  const int c = r.peek();
  if (c == '{') {
    r.advance();
    if (!r.enter()) return false;
    if (!FieldsReader(r, t, obj).rest(true)) return false;
    r.leave();
    return true;
  }
  if (c == '[' && r.positional_rules()) {
    r.advance();
    if (!r.enter()) return false;
    if (!read_fields_array(r, t, obj, array_expected, true)) return false;
    r.leave();
    return true;
  }
  return r.invalid_type(expected);
}

void write_fields(Writer& w, const FieldTable& t, const void* obj) {
  for (const auto& f : t.fields) {
    if (f->skipped(obj)) continue;
    w.key(f->key);
    f->write(w, obj);
  }
}

void describe_fields(Registry& reg, const FieldTable& t, std::vector<FieldEntry>& out) {
  for (const auto& f : t.fields) {
    TypeRef type = f->type_override ? *f->type_override : f->describe(reg);
    if (f->boxed) type = reg.box_of(std::move(type));
    if (f->described_boxed) {
      if (type.kind == TypeRef::Kind::Optional) {
        type.args.front() = reg.boxed_reference(std::move(type.args.front()));
      } else {
        type = reg.boxed_reference(std::move(type));
      }
    }
    out.push_back(FieldEntry{f->name, std::move(type), f->doc, field_attributes(*f)});
  }
}

// --- records ---------------------------------------------------------------------------------------------------

RecordDecl::RecordDecl(std::string module, std::string name, std::string doc, FieldTable table)
    : TypeDecl(std::move(module), std::move(name), std::move(doc)), table_(std::move(table)) {
  table_.keys.clear();
  for (const auto& f : table_.fields) table_.keys.push_back(f->key);
  expected_ = "struct " + this->name();
  array_expected_ = array_form_text(expected_, table_.fields.size());
}

bool RecordDecl::read(Reader& r, void* out) const { return read_fields(r, table_, out, expected_, array_expected_); }

void RecordDecl::write(Writer& w, const void* in) const {
  w.begin_object();
  write_fields(w, table_, in);
  w.end_object();
}

void RecordDecl::describe(Registry& reg, TypeEntry& entry) const {
  entry.form = TypeEntry::Form::Record;
  if (table_.container_default) entry.attributes.push_back({"default", std::nullopt});
  entry.unknown_keys = registry_unknown_keys_text(table_.unknown);
  std::vector<FieldEntry> fields;
  describe_fields(reg, table_, fields);
  entry.fields = std::move(fields);
}

// --- enumerations ------------------------------------------------------------------------------------------------

EnumDecl::EnumDecl(std::string module, std::string name, std::string doc, Rename rename, std::vector<Value> values,
                   Get get, Set set)
    : TypeDecl(std::move(module), std::move(name), std::move(doc)),
      rename_(rename),
      values_(std::move(values)),
      get_(get),
      set_(set) {
  for (auto& v : values_) {
    if (v.json.empty()) v.json = apply_rename(rename_, v.declared);
  }
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i].never_read) continue;
    readable_.push_back(values_[i].json);
    readable_index_.push_back(i);
  }
}

bool EnumDecl::read(Reader& r, void* out) const {
  auto set = [&](std::size_t i) {
    set_(out, values_[readable_index_[i]].value);
    return true;
  };
  if (r.rules() == Rules::WorkConventions) {
    // The Work record conventions know only the bare string.
    r.skip_whitespace();
    if (r.peek() != '"') return r.invalid_type("a string");
    std::string_view name;
    if (!r.parse_string(name)) return false;
    if (const auto i = find_name(readable_, name)) return set(*i);
    return fail_unknown_variant(r, readable_, name);
  }
  return read_named_variant(
      r, readable_, [&](std::size_t i) { return read_unit_content(r) && set(i); }, set);
}

void EnumDecl::write(Writer& w, const void* in) const {
  const auto v = get_(in);
  for (const auto& value : values_) {
    if (value.value == v) return w.string(value.json);
  }
  // Only a value outside the declaration (a cast integer) gets here.
  w.null();
}

void EnumDecl::set_default(void* out) const {
  if (!values_.empty()) set_(out, values_.front().value);
}

void EnumDecl::describe(Registry&, TypeEntry& entry) const {
  entry.form = TypeEntry::Form::Enumeration;
  add_rename_attributes(entry.attributes, rename_);
  for (const auto& v : values_) {
    VariantEntry e;
    e.name = v.declared;
    e.doc = v.doc;
    e.attributes = variant_attributes(v.renamed, v.json, v.never_written, v.never_read);
    e.skip = v.skip;
    entry.variants.push_back(std::move(e));
  }
}

// --- unions ------------------------------------------------------------------------------------------------------

UnionDecl::UnionDecl(std::string module, std::string name, std::string doc, Tagging tagging, Rename rename,
                     std::vector<Variant> variants, Index index)
    : TypeDecl(std::move(module), std::move(name), std::move(doc)),
      tagging_(std::move(tagging)),
      rename_(rename),
      variants_(std::move(variants)),
      index_(index) {
  for (auto& v : variants_) {
    if (v.json.empty()) v.json = apply_rename(rename_, v.declared);
    v.table.keys.clear();
    for (const auto& f : v.table.fields) v.table.keys.push_back(f->key);
    v.expected = "struct variant " + this->name() + "::" + v.declared;
    v.array_expected = array_form_text(v.expected, v.table.fields.size());
  }
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    if (variants_[i].never_read) continue;
    readable_.push_back(variants_[i].json);
    readable_index_.push_back(i);
  }
  // A union whose variants pass over unknown keys (the calls) does so in its variants without fields as well, under
  // the same rules.
  std::uint8_t passes_over = 0;
  for (const auto& v : variants_) {
    if (v.payload == Variant::Payload::Fields) passes_over |= v.table.unknown.ignored_under;
  }
  for (auto& v : variants_) {
    if (v.payload == Variant::Payload::Unit) v.table.unknown.ignored_under |= passes_over;
  }
  expected_ = "internally tagged enum " + this->name();
}

void UnionDecl::set_default(void* out) const {
  if (!variants_.empty()) variants_.front().emplace(out);
}

int UnionDecl::read_variant_name(Reader& r) const {
  r.skip_whitespace();
  const int c = r.peek();
  if (c != '"') {
    // Inside another tagged record's body, the front-end's tag may name the variant by its position, unless the
    // union states the rules that take positions.
    const bool positional = tagging_.positions_under ? (*tagging_.positions_under & UnknownKeys::bit(r.rules())) != 0
                                                     : r.front_end_rules() && r.in_tagged_content();
    if (positional && c >= '0' && c <= '9') {
      const std::size_t at = r.offset();
      Number n;
      if (!r.parse_number(n)) return -1;
      if (n.kind == Number::Kind::Unsigned) {
        auto i = identify_variant(readable_, n.u);
        if (!i) return r.fail(std::move(i.error())), -1;
        return static_cast<int>(readable_index_[*i]);
      }
      r.seek(at);
    }
    return r.invalid_type("variant identifier"), -1;
  }
  std::string_view name;
  if (!r.parse_string(name)) return -1;
  if (const auto i = find_name(readable_, name)) return static_cast<int>(readable_index_[*i]);
  return fail_unknown_variant(r, readable_, name), -1;
}

bool UnionDecl::read(Reader& r, void* out) const {
  if (tagging_.tag.empty()) return read_external(r, out);
  r.skip_whitespace();
  if (r.peek() == '{') return read_internal_object(r, out);
  if (r.peek() == '[' && r.positional_rules()) return read_internal_array(r, out);
  return r.invalid_type(expected_);
}

namespace {

// A tagged record's object taken in whole: its syntax, its nesting and its one tag, with where its members stand.
struct TaggedScan {
  struct Member {
    std::size_t key;    // offset of the key's opening quote
    std::size_t value;  // offset of the value
  };
  static constexpr std::size_t kInlineMembers = 16;
  // Only when the tag does not come first; the first ones without an allocation.
  Member inline_members[kInlineMembers];
  std::vector<Member> more_members;
  std::size_t member_count = 0;
  std::size_t tag_value = 0;
  std::size_t end = 0;
  bool tag_first = false;

  const Member& member(std::size_t i) const {
    return i < kInlineMembers ? inline_members[i] : more_members[i - kInlineMembers];
  }
};

// From the object's "{" to past its "}", which stays entered; the arrays and objects it holds are remembered, so
// that a tagged record nested inside steps over them when it takes its own object in whole.
bool scan_tagged_object(Reader& r, const std::string& tag, TaggedScan& scan) {
  r.advance();
  if (!r.enter()) return false;
  int tags = 0;
  std::string_view key;
  r.begin_remembering();
  for (bool first = true;; first = false) {
    const std::size_t before = r.offset();
    const auto step = r.next_member(first, key);
    if (step == Reader::Step::Fail) return false;
    if (step == Reader::Step::End) break;
    r.skip_whitespace();
    const std::size_t value_at = r.offset();
    if (key == tag) {
      if (first) scan.tag_first = true;
      ++tags;
      scan.tag_value = value_at;
    } else if (!scan.tag_first) {
      // The key's opening quote is the first quote after the separator.
      std::size_t key_at = before;
      while (r.text()[key_at] != '"') ++key_at;
      if (scan.member_count < TaggedScan::kInlineMembers) {
        scan.inline_members[scan.member_count] = {key_at, value_at};
      } else {
        scan.more_members.push_back({key_at, value_at});
      }
      ++scan.member_count;
    }
    if (!r.skip_value()) return false;
  }
  r.end_remembering();
  scan.end = r.offset();
  if (tags == 0) return r.fail("missing field " + backquoted(tag));
  if (tags > 1) return r.fail("duplicate field " + backquoted(tag));
  return true;
}

}  // namespace

bool UnionDecl::read_internal_object(Reader& r, void* out) const {
  // What the writer writes (the tag first, then the variant's fields) is read in one pass. Any other object is read
  // by the rule that fixes how an input fails: taken in whole first, then read as the variant's fields.
  const Reader::Checkpoint start = r.checkpoint();
  if (read_leading_tag_object(r, out)) return true;
  if (!r.failed()) {
    r.restore(start);
    return read_whole_object(r, out);
  }
  // The tag stood first and the reading failed on its way. The other rule takes the object in whole first: if that
  // passes, it reads the fields just as they were read, to the same fault at the same place. So only that check is
  // made, and a fault deep in nested records costs one check per level rather than a reading per level.
  const std::size_t fault_at = r.offset();
  std::string fault = r.error().message;
  r.restore(start);
  TaggedScan scan;
  if (!scan_tagged_object(r, tagging_.tag, scan)) return false;
  r.seek(fault_at);
  return r.fail(std::move(fault));
}

bool UnionDecl::read_leading_tag_object(Reader& r, void* out) const {
  const std::string& tag = tagging_.tag;
  r.advance();
  if (!r.enter()) return false;
  std::string_view key;
  if (r.next_member(true, key) != Reader::Step::Item || key != tag) return false;
  const int v = read_variant_name(r);
  if (v < 0) return false;
  const Variant& variant = variants_[v];
  void* alt = variant.emplace(out);
  TaggedContent content(r);
  FieldsReader fields(r, variant.table, alt);
  for (;;) {
    const auto step = r.next_member(false, key);
    if (step == Reader::Step::Fail) return false;
    if (step == Reader::Step::End) break;
    // A second tag is the whole-object rule's to name.
    if (key == tag || !fields.member(key)) return false;
  }
  if (!fields.finish()) return false;
  r.leave();
  return true;
}

bool UnionDecl::read_whole_object(Reader& r, void* out) const {
  TaggedScan scan;
  if (!scan_tagged_object(r, tagging_.tag, scan)) return false;
  r.seek(scan.tag_value);
  const int v = read_variant_name(r);
  if (v < 0) return false;
  const Variant& variant = variants_[v];
  void* alt = variant.emplace(out);
  TaggedContent content(r);
  FieldsReader fields(r, variant.table, alt);
  std::string_view key;
  if (scan.tag_first) {
    // The members follow the tag in the text.
    for (;;) {
      const auto step = r.next_member(false, key);
      if (step == Reader::Step::Fail) return false;
      if (step == Reader::Step::End) break;
      if (!fields.member(key)) return false;
    }
  } else {
    for (std::size_t i = 0; i < scan.member_count; ++i) {
      const auto& m = scan.member(i);
      r.seek(m.key);
      if (!r.parse_string(key)) return false;
      r.seek(m.value);
      if (!fields.member(key)) return false;
    }
    r.seek(scan.end);
  }
  if (!fields.finish()) return false;
  r.forget_remembered();
  r.leave();
  return true;
}

bool UnionDecl::read_internal_array(Reader& r, void* out) const {
  r.advance();
  if (!r.enter()) return false;
  const auto step = r.next_element(true);
  if (step == Reader::Step::Fail) return false;
  // An empty array has no tag to name a variant by.
  if (step == Reader::Step::End) return r.fail("missing field " + backquoted(tagging_.tag));
  const int v = read_variant_name(r);
  if (v < 0) return false;
  const Variant& variant = variants_[v];
  TaggedContent content(r);
  if (!read_fields_array(r, variant.table, variant.emplace(out), variant.array_expected, false, true)) return false;
  r.leave();
  return true;
}

bool UnionDecl::read_payload(Reader& r, const Variant& v, void* alt) const {
  switch (v.payload) {
    case Variant::Payload::Unit: return read_unit_content(r);
    case Variant::Payload::Fields: return read_fields(r, v.table, alt, v.expected, v.array_expected);
    case Variant::Payload::Newtype: return v.table.fields.front()->read(r, alt);
  }
  return false;
}

bool UnionDecl::read_external(Reader& r, void* out) const {
  auto payload = [&](std::size_t i) {
    const Variant& v = variants_[readable_index_[i]];
    return read_payload(r, v, v.emplace(out));
  };
  auto bare = [&](std::size_t i) {
    const Variant& v = variants_[readable_index_[i]];
    switch (v.payload) {
      case Variant::Payload::Unit: v.emplace(out); return true;
      case Variant::Payload::Fields: return r.fail("invalid type: unit variant, expected struct variant");
      case Variant::Payload::Newtype: return r.fail("invalid type: unit variant, expected newtype variant");
    }
    return false;
  };
  return read_named_variant(r, readable_, payload, bare);
}

void UnionDecl::write(Writer& w, const void* in) const {
  const Variant& v = variants_[index_(in)];
  const void* alt = v.get(in);
  if (!tagging_.tag.empty()) {
    w.begin_object();
    w.key(tagging_.tag);
    w.string(v.json);
    write_fields(w, v.table, alt);
    w.end_object();
    return;
  }
  switch (v.payload) {
    case Variant::Payload::Unit:
      w.string(v.json);
      return;
    case Variant::Payload::Fields:
      w.begin_object();
      w.key(v.json);
      w.begin_object();
      write_fields(w, v.table, alt);
      w.end_object();
      w.end_object();
      return;
    case Variant::Payload::Newtype:
      w.begin_object();
      w.key(v.json);
      v.table.fields.front()->write(w, alt);
      w.end_object();
      return;
  }
}

void UnionDecl::describe(Registry& reg, TypeEntry& entry) const {
  entry.form = TypeEntry::Form::Enumeration;
  if (!tagging_.tag.empty()) entry.attributes.push_back({"tag", tagging_.tag});
  add_rename_attributes(entry.attributes, rename_);
  for (const auto& v : variants_) {
    VariantEntry e;
    e.name = v.declared;
    e.doc = v.doc;
    e.attributes = variant_attributes(v.renamed, v.json, v.never_written, v.never_read);
    e.skip = v.skip;
    switch (v.payload) {
      case Variant::Payload::Unit:
        e.payload = VariantEntry::Payload::Unit;
        // Only an object holding the tag has keys beside it; an external unit variant is a bare name.
        if (!tagging_.tag.empty()) e.unknown_keys = registry_unknown_keys_text(v.table.unknown);
        break;
      case Variant::Payload::Fields:
        e.payload = VariantEntry::Payload::Fields;
        e.unknown_keys = registry_unknown_keys_text(v.table.unknown);
        if (v.skip) {
          // A variant outside the wire form has no contract type: its fields are named with an empty type slot,
          // and describing it registers nothing.
          for (const auto& f : v.table.fields) e.fields.push_back(FieldEntry{f->name, TypeRef::untyped(), f->doc, {}});
        } else {
          describe_fields(reg, v.table, e.fields);
        }
        break;
      case Variant::Payload::Newtype:
        e.payload = VariantEntry::Payload::Values;
        e.values.push_back(v.table.fields.front()->describe(reg));
        break;
    }
    entry.variants.push_back(std::move(e));
  }
}

// --- decimal text ------------------------------------------------------------------------------------------------

namespace {

// Canonical decimal digits: not empty, no leading zero (but "0"), an optional "-" before a non-zero value.
bool canonical_decimal(std::string_view s, bool allow_negative) {
  if (!s.empty() && s.front() == '-') {
    if (!allow_negative) return false;
    s.remove_prefix(1);
    if (s == "0") return false;
  }
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool read_decimal_text(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  std::string_view s;
  if (!r.read_string_view(s)) return false;
  std::uint64_t v = 0;
  if (canonical_decimal(s, false)) {
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec == std::errc{} && v <= max) {
      out = v;
      return true;
    }
  }
  return r.fail("invalid value: string " + quoted(s) + ", expected " + std::string(expected));
}

bool read_decimal_text(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  std::string_view s;
  if (!r.read_string_view(s)) return false;
  std::int64_t v = 0;
  if (canonical_decimal(s, true)) {
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec == std::errc{} && v >= min && v <= max) {
      out = v;
      return true;
    }
  }
  return r.fail("invalid value: string " + quoted(s) + ", expected " + std::string(expected));
}

// --- entry points ------------------------------------------------------------------------------------------------

std::span<const std::string_view> variant_texts(const TypeDecl& decl) {
  if (const auto* e = dynamic_cast<const EnumDecl*>(&decl)) return e->variant_texts();
  if (const auto* u = dynamic_cast<const UnionDecl*>(&decl)) return u->variant_texts();
  return {};
}

namespace detail {

std::expected<void, ReadError> read_top(std::string_view text, const TypeDecl& decl, void* out, ReadOptions options) {
  if (options.rules == Rules::FrontEnd) {
    auto ordered = key_ordered_text(text, options.memory);
    if (!ordered) return std::unexpected(std::move(ordered.error()));
    Reader r(*ordered, options);
    if (!decl.read(r, out) || !r.finish()) return std::unexpected(r.error());
    return {};
  }
  Reader r(text, options);
  if (!decl.read(r, out) || !r.finish()) return std::unexpected(r.error());
  return {};
}

std::expected<void, ReadError> read_member_top(std::string_view text, const TypeDecl& decl, void* out,
                                               std::pmr::memory_resource* memory) {
  // The front-end rules over the text as it stands: their key-ordered copy would merge a repeated key. Counted as a
  // tagged record's content, since the value is one of an enclosing record's members.
  Reader r(text, ReadOptions{Rules::FrontEnd, true, memory});
  TaggedContent content(r);
  if (!decl.read(r, out) || !r.finish()) return std::unexpected(r.error());
  return {};
}

bool read_declared(Reader& r, const TypeDecl& decl, void* out) { return decl.read(r, out); }

void write_declared(Writer& w, const TypeDecl& decl, const void* in) { decl.write(w, in); }

void append_declared(std::string& out, const TypeDecl& decl, const void* in) {
  Writer w(out);
  decl.write(w, in);
}

std::expected<void, WriteError> append_checked(std::string& out, const TypeDecl& decl, const void* in) {
  const std::size_t start = out.size();
  Writer w(out);
  decl.write(w, in);
  if (!w.failure()) return {};
  out.resize(start);
  return std::unexpected(*w.failure());
}

}  // namespace detail

}  // namespace nomvel::json
