#pragma once
// A pull reader over one JSON text. It reads one token at a time and never builds a document; record readers drive
// it. Every operation returns false on failure and leaves the one failure in the reader; after a failure nothing
// else may be read.
//
// Positions: the reading point is the byte after the last one read. A failure is placed at the line and column of
// the reading point, so a syntax failure points at the character that could not be taken (it is read first), a
// failure of a value points at the value's last character, and the end of the input at the last character.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/json/error.hpp"

namespace nomvel::json {

// Which reading rules apply, chosen by where the text comes from.
enum class Rules : std::uint8_t {
  // What the store reads back: a record also in its array form (values in declared order), a tagged record also as
  // an array whose first element names the variant, an enumeration also as an object of one key holding null. A
  // variant of a tagged record that carries no fields holds its tag alone.
  Persisted,
  // What front-end calls, models and tools send: a record only as an object, a tagged record only as an object
  // holding its tag (a variant without fields passes over keys beside it), an enumeration only as a string.
  WorkConventions,
  // The arguments of the front-end's commands, read as parsed values: each object's members are taken in ascending
  // byte order of their keys, whatever their order in the text, a repeated key with its last value only, and a
  // failure carries no position. A record is also
  // read in its array form (values in declared order), a tagged record as an array whose first element is its tag,
  // a text variant as an object of one key holding null, and a variant without fields passes over keys beside its
  // tag. A tagged record nested in another one's body may name its variant by its position.
  FrontEnd,
};

struct ReadOptions {
  Rules rules;
  // The nesting budget: at most 127 arrays and objects may be open at once. Only the session-family loaders, which
  // bound depth with their own check first, turn it off.
  bool nesting_budget = true;
  // Where the reader's temporary texts are kept (the front-end's key-ordered copy, strings with escapes resolved),
  // and where a type that keeps secrets takes its storage: a resource that wipes what it frees keeps a secret from
  // outliving its reading. Null: the default resource.
  std::pmr::memory_resource* memory = nullptr;
};

inline constexpr ReadOptions persisted{Rules::Persisted};
inline constexpr ReadOptions work_conventions{Rules::WorkConventions};
inline constexpr ReadOptions front_end{Rules::FrontEnd};

// The text rewritten as the front-end rules read it: every object's members in ascending byte order of their keys,
// a key given more than once kept only with its last value (as a parsed object holds it), keys re-escaped, every
// other value as it stood. A syntax failure carries no position.
std::expected<std::string, ReadError> key_ordered_text(std::string_view text);
// The same, kept in the given memory (its every member and value too).
std::expected<std::pmr::string, ReadError> key_ordered_text(std::string_view text, std::pmr::memory_resource* memory);

// One JSON number as it stood in the text. Integers that fit 64 bits keep their exact value; everything else
// (fractions, exponents, wider integers, and "-0", which is minus zero) is a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A JSON string read from a text: a view into that text when the string held no escape, an owned copy of its decoded
// characters when it did. Reading a stream event then copies only the strings that had to be decoded, and a text read
// in place lives no longer than the text it was read from.
class Text {
 public:
  Text() = default;
  explicit Text(std::string owned) : copy_(std::move(owned)), owned_(true) {}
  static Text borrowed(std::string_view in_place) {
    Text text;
    text.view_ = in_place;
    return text;
  }

  std::string_view view() const { return owned_ ? std::string_view(copy_) : view_; }
  operator std::string_view() const { return view(); }
  bool owned() const { return owned_; }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

 private:
  std::string_view view_;
  std::string copy_;
  bool owned_ = false;
};

class Reader {
 public:
  static constexpr std::uint8_t kNestingBudget = 128;
  static constexpr int kEnd = -1;

  Reader(std::string_view text, ReadOptions options);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- position and failure --------------------------------------------------------------------------------
  std::size_t offset() const { return pos_; }
  // Moves the reading point inside the same text (used to read buffered members of a tagged record again).
  void seek(std::size_t offset) { pos_ = offset; }
  std::string_view text() const { return text_; }
  Rules rules() const { return rules_; }
  std::pmr::memory_resource* memory() const { return memory_; }
  bool persisted_rules() const { return rules_ == Rules::Persisted; }
  bool front_end_rules() const { return rules_ == Rules::FrontEnd; }
  // The rules that also take a record, or a tagged record, in its array form.
  bool positional_rules() const { return rules_ != Rules::WorkConventions; }

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  // Records the failure at the current reading point; always returns false.
  bool fail(std::string message);
  // Reads the character at the reading point (when there is one) and fails there.
  bool fail_here(std::string message);

  // --- characters --------------------------------------------------------------------------------------------
  [[gnu::always_inline]] void skip_whitespace() {
    // Most values follow their separator at once: no call for them.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    skip_whitespace_run();
  }
  // The byte at the reading point, or kEnd.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
  void advance() { ++pos_; }

  // --- tagged-record content ----------------------------------------------------------------------------------
  // The content of a tagged record counts as read from a buffer of values: an enumeration there refuses a value of
  // another kind as an invalid type ("expected string or map") rather than as a syntax failure.
  // The reading state at one point, to read a stretch again another way after a failure in it.
  struct Checkpoint {
    std::size_t pos;
    std::uint8_t budget;
    std::uint32_t depth;
    std::uint32_t remembering;
    std::uint32_t remembered_holders;
  };
  Checkpoint checkpoint() const { return {pos_, budget_, depth_, remembering_, remembered_holders_}; }
  // Back to the checkpoint, with the failure met since then forgotten.
  void restore(const Checkpoint& at) {
    pos_ = at.pos;
    budget_ = at.budget;
    depth_ = at.depth;
    remembering_ = at.remembering;
    remembered_holders_ = at.remembered_holders;
    failed_ = false;
    error_ = {};
  }
  void enter_tagged_content() { ++tagged_content_; }
  void leave_tagged_content() { --tagged_content_; }
  bool in_tagged_content() const { return tagged_content_ > 0; }

  // --- nesting budget ----------------------------------------------------------------------------------------
  // Takes one unit for an array or object about to be read; fails with "recursion limit exceeded".
  bool enter();
  void leave();

  // --- scalars (the reading point must be at the token) ---------------------------------------------------
  // The string's content with its escapes resolved. The view points into the text, or into a scratch buffer that
  // the next string read may overwrite.
  bool parse_string(std::string_view& out);
  bool parse_number(Number& out);
  // Reads the literal null, true or false whose first letter is at the reading point.
  bool parse_literal(std::string_view literal);

  // --- values (white space before them is skipped) ----------------------------------------------------------
  // Reads and discards one value of any kind, checking its syntax and taking budget for its nesting. An array or
  // object that a remembering skip (below) already passed over whole is stepped over at once.
  bool skip_value();
  // While at least one remembering is open, every array and object that `skip_value` passes over whole is noted with
  // its end: a tagged record takes its object in whole before reading it, and a tagged record nested inside then
  // steps over what the outer one already checked rather than scanning it once for every record it lies in. The
  // notes are kept until the last record that took some is read (`forget_remembered`).
  void begin_remembering() {
    ++remembering_;
    ++remembered_holders_;
  }
  void end_remembering() { --remembering_; }
  void forget_remembered() {
    if (--remembered_holders_ == 0) skipped_.clear();
  }
  // Fails with "invalid type: <what stands here>, expected <expected>", reading the value's first token to name
  // it; a character that begins no value fails with "expected value", the end with "EOF while parsing a value".
  bool invalid_type(std::string_view expected);
  // Skips white space and tells whether a null begins here (it is not read).
  bool peek_null();
  // Only white space may follow the value: anything else fails with "trailing characters".
  bool finish();

  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_string_view(std::string_view& out);
  // A name: a string taken in place, its view pointing into the text. A string holding an escape would need a copy
  // and is refused: "invalid type: string \"<decoded>\", expected a borrowed string".
  bool read_name(std::string_view& out);
  // A string as a view into the text, or as an owned copy when it held escapes or the text being read is a
  // temporary copy (the front-end rules read a key-ordered copy).
  bool read_text(Text& out);
  // Integers of a stated width; `expected` names it ("u32"). A number outside the range fails with
  // "invalid value", a fraction or any other kind of value with "invalid type".
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  // Any JSON number.
  bool read_f64(double& out);

  // --- containers ----------------------------------------------------------------------------------------------
  // The next value must begin with "{" (or "["): reads it and takes one budget unit. Otherwise fails as an invalid
  // type naming `expected`. leave() gives the unit back once the container is closed.
  bool begin_object(std::string_view expected);
  bool begin_array(std::string_view expected);

  enum class Step : std::uint8_t { Item, End, Fail };
  // After "{" (first) or after a member: reads the separator and the next member's name and colon (Item), or the
  // closing brace (End).
  Step next_member(bool first, std::string_view& key);
  // After "[" (first) or after an element: reads the separator and stops before the next element (Item), or reads
  // the closing bracket (End).
  Step next_element(bool first);
  // Right after "[": how many elements the array holds, counted without reading them or moving the reading point.
  // Meant for texts already checked whole (the front-end's key-ordered copy): an unfinished array counts the
  // elements begun before the text ends. One pass counts every array the array nests too, and those counts are
  // kept until an array outside them is counted: a nested array is never scanned again for each array around it.
  std::size_t announced_elements() const;

  // "string \"x\"", "integer `7`", "map": how a failure names the value that begins at the reading point. Reads its
  // first token. Returns false when no value begins here (the failure is then already recorded).
  bool describe_value(std::string& out);

 private:
  bool fail_eof(std::string_view what);
  // Whether a string just parsed is a stretch of the text itself (no escape was decoded into the scratch buffer).
  bool in_text(std::string_view parsed) const {
    return parsed.data() >= text_.data() && parsed.data() + parsed.size() <= text_.data() + text_.size();
  }
  bool parse_string_slow(std::size_t start, std::string_view& out);
  bool skip_container();
  void skip_whitespace_run();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::pmr::memory_resource* memory_;
  std::pmr::string scratch_;
  std::uint8_t budget_ = kNestingBudget;
  // With the budget off, nesting is bounded by the caller's own check; this only keeps a hostile text from
  // exhausting the stack.
  std::uint32_t depth_ = 0;
  std::uint32_t tagged_content_ = 0;
  // Arrays and objects already skipped whole: their first and one-past-last offsets, in ascending order of the first.
  std::pmr::vector<std::pair<std::size_t, std::size_t>> skipped_;
  std::uint32_t remembering_ = 0;
  std::uint32_t remembered_holders_ = 0;
  // The element counts of the last counting pass: each array's offset just past its "[" and its count, in
  // ascending order of the offset.
  mutable std::pmr::vector<std::pair<std::size_t, std::size_t>> announced_;
  bool budget_on_ = true;
  Rules rules_;
  bool failed_ = false;
  ReadError error_;
};

// The list forms used in messages: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::string_view* names, std::size_t count);
// A string as the failure texts quote it: between double quotes, with \" \\ \n \r \t \0 for those characters and
// \u{<hex>} (lower-case hexadecimal) for the other controls and the characters a reader cannot see (see reader.cpp).
// Not JSON: build JSON text with `append_escaped`.
std::string quoted(std::string_view text);

}  // namespace nomvel::json
