/*
 * Holds the shared base for checking work objects: kind names, rule sentences, text and number
 * checks, and the state of one validation. validate_work_object_fields creates a
 * WorkObjectValidation, lets std::visit pick the check_object_fields overload for the object's
 * data, and turns the outcome into a verdict. Those overloads report through the refuse methods,
 * which keep the rule number and the optional detailed fault in step, and charge accepted text to
 * one byte budget. render_work_field_fault later joins a fault with its rule sentence to make a
 * readable message.
 */
#include "nomvel/core/work/artifact.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/utf8.hpp"
#include "work/object_kinds.hpp"

namespace nomvel::core::work {

// Uses the enumerator as an index without a range check, so `kind` must be a declared value and
// the text table must follow the enum's order.
std::string_view to_string(WorkArtifactKind kind) { return kWorkArtifactKindTexts[static_cast<std::size_t>(kind)]; }

// The reverse of to_string, relying on the same order. The match is exact, including case, and an
// unknown name gives nullopt.
std::optional<WorkArtifactKind> parse_work_artifact_kind(std::string_view text) {
  for (std::size_t i = 0; i < kWorkArtifactKindTexts.size(); ++i) {
    if (kWorkArtifactKindTexts[i] == text) return static_cast<WorkArtifactKind>(i);
  }
  return std::nullopt;
}

// Marks the older kinds that rule 133 describes as kept only so saved works open. A kind added to
// the enum counts as current until it is listed here.
bool is_legacy_work_artifact_kind(WorkArtifactKind kind) {
  switch (kind) {
    case WorkArtifactKind::Table:
    case WorkArtifactKind::Comparison:
    case WorkArtifactKind::Chart:
    case WorkArtifactKind::Checklist:
    case WorkArtifactKind::EvidenceCollection:
    case WorkArtifactKind::ComparisonMatrix:
    case WorkArtifactKind::Findings:
    case WorkArtifactKind::BrowserResourcePreview:
    case WorkArtifactKind::Answer:
      return true;
    default:
      return false;
  }
}

// ---- Rule catalogue -------------------------------------------------------------------------------------------

namespace {
// Sentences are shown to the model and the person verbatim; the number is the rule's identity in stored faults.
constexpr std::array<std::string_view, kWorkObjectRuleCount> kRuleTexts = {
    /*   0 */ "its content is outside the object schema",
    /*   1 */ "its text is too long in total; keep titles, claims and cells short",
    /*   2 */ "title must be non-empty text of at most 512 bytes",
    /*   3 */ "evidence lists more than 64 source keys or repeats one",
    /*   4 */ "document needs 1 to 128 paragraphs of non-empty text",
    /*   5 */ "document blocks are malformed",
    /*   6 */ "subjects need non-empty names (unique outside matrices), at most 32, with at most three image candidates and public HTTPS links",
    /*   7 */ "comparison_matrix criteria need 1 to 16 unique names; a measurement names a unit and a basis, a rating a rubric and a scale_max of 2 to 10",
    /*   8 */ "comparison_matrix cells hold one row per subject in subjects order, and every subject's row has one cell per criterion, in criteria order; never one row per criterion",
    /*   9 */ "cell evidence must cite listed source keys, at most eight, without repeats",
    /*  10 */ "comparison_matrix cell value must match its criterion: a measurement or money amount is a plain number with a cited source or general_knowledge, money has a three-letter currency code, a rating stays within scale_max",
    /*  11 */ "comparison_matrix notes are at most eight short texts",
    /*  12 */ "findings need 1 to 64 items",
    /*  13 */ "finding claim must be non-empty text",
    /*  14 */ "finding evidence must cite listed source keys, at most eight, without repeats",
    /*  15 */ "finding subject index must name one of its subjects",
    /*  16 */ "a supported or contradicted finding must cite a source or be general knowledge",
    /*  17 */ "finding detail is too long",
    /*  18 */ "table needs 1 to 16 unique columns and 1 to 128 rows, each row with one cell per column",
    /*  19 */ "comparison needs 1 to 16 unique criteria and 1 to 32 uniquely named alternatives, each with one value per criterion",
    /*  20 */ "chart axis labels must be non-empty text",
    /*  21 */ "chart needs 1 to 8 series of 1 to 128 points each",
    /*  22 */ "chart basis needs a non-empty method",
    /*  23 */ "chart point value must be a plain number, such as 250 or 0.5, with units in the axis label",
    /*  24 */ "chart point evidence must cite listed source keys, at most eight, without repeats",
    /*  25 */ "chart point needs a cited source, a basis or general_knowledge",
    /*  26 */ "checklist needs 1 to 128 items of non-empty text",
    /*  27 */ "evidence_collection summary must be non-empty text",
    /*  28 */ "evidence_collection entry must cite a listed source key once, with a title, a role and an existing subject index",
    /*  29 */ "browser_resource_preview needs a title, a summary and a public HTTPS url",
    /*  30 */ "diagram needs 1 to 40 nodes, at most 80 edges and at most 8 layers",
    /*  31 */ "diagram layer ids must be unique ASCII identifiers, with names of at most 40 characters",
    /*  32 */ "diagram node ids must be unique ASCII identifiers, names at most 64 characters and notes at most 120",
    /*  33 */ "diagram node names a layer that does not exist",
    /*  34 */ "diagram edge label must be at most 40 characters",
    /*  35 */ "diagram edge refers to an unknown node",
    /*  36 */ "diagram edge must join two different nodes, once",
    /*  37 */ "code language must be one of rust, typescript, javascript, svelte, python, go, java, kotlin, swift, c, cpp, csharp, ruby, php, sql, html, css, json, yaml, toml, bash, markdown, dockerfile or text",
    /*  38 */ "code text must be non-empty, at most 16 KB and 400 lines",
    /*  39 */ "code has at most 24 notes",
    /*  40 */ "code note lines need 1 <= from <= to <= the number of lines in the text",
    /*  41 */ "code note text must be one line of at most 160 characters",
    /*  42 */ "answer markdown must be non-empty, at most 16 KB and 400 lines",
    /*  43 */ "answer headings are ## or ### only, never # or deeper than ###",
    /*  44 */ "answer holds no links or bare URLs; name a source in words and cite it in the evidence array",
    /*  45 */ "answer holds no images",
    /*  46 */ "answer holds no HTML tags; write a type such as List<String> as inline code",
    /*  47 */ "answer holds no tables; publish a table as its own table object and refer to it by title",
    /*  48 */ "answer code fences open with ``` and a language from the code language list, and close",
    /*  49 */ "answer lists nest one level at most",
    /*  50 */ "reply headline is one line of 1 to 80 characters",
    /*  51 */ "reply text is 1 to 480 characters (about 70 words)",
    /*  52 */ "reply text is plain sentences with **bold** or `code` only: no headings, lists, links, images or HTML; put lists in points",
    /*  53 */ "reply has at most 4 figures",
    /*  54 */ "each reply figure has a label of at most 24 characters, a value of at most 20 and an optional note of at most 40",
    /*  55 */ "reply has at most 5 points of one line and at most 140 characters each",
    /*  56 */ "picks has 1 to 12 items",
    /*  57 */ "each pick's name is one line of 1 to 200 characters",
    /*  58 */ "a pick's subtitle is one line of at most 80 characters",
    /*  59 */ "a pick has at most 3 image_candidates, each a public https URL of a picture of that subject from its sources",
    /*  60 */ "a pick's logo_host is a bare lowercase host such as example.com",
    /*  61 */ "a pick's url is a public https URL",
    /*  62 */ "a pick's price has a display of at most 64 characters, an optional plain decimal amount, an optional three-letter currency code and an optional was of at most 64 characters: the price before a reduction the source shows",
    /*  63 */ "a pick has at most 4 facts, each a label of at most 20 characters and a value of at most 120",
    /*  64 */ "a pick's rating is a plain decimal value between 0 and max, with max 5 or 10",
    /*  65 */ "a pick's why is one line of at most 160 characters",
    /*  66 */ "a pick has at most 3 tags of at most 16 characters",
    /*  67 */ "at most one pick is recommended",
    /*  68 */ "a pick's route has from and to of at most 40 characters, depart and arrive of at most 24, duration of at most 16, at most 5 stops, carrier of at most 40 and carrier_host a bare host",
    /*  69 */ "a pick's when is at most 40 characters and its duration at most 16",
    /*  70 */ "plan has 1 to 40 steps",
    /*  71 */ "a plan step's when is one line of at most 32 characters",
    /*  72 */ "a plan step's date is a real day written YYYY-MM-DD",
    /*  73 */ "each plan step's title is one line of 1 to 80 characters",
    /*  74 */ "a plan step's detail is one line of at most 280 characters",
    /*  75 */ "a plan step's cost is at most 24 characters",
    /*  76 */ "a plan step's place is at most 40 characters",
    /*  77 */ "a plan step's pick names an existing picks object id and the 0-based index of one of its items",
    /*  78 */ "plan total has a label and a value of at most 24 characters each",
    /*  79 */ "list has 1 to 40 items",
    /*  80 */ "each list item's title is one line of 1 to 90 characters",
    /*  81 */ "a list item's detail is one line of at most 280 characters",
    /*  82 */ "a list item's due is at most 32 characters",
    /*  83 */ "a list item's from has app of at most 24 characters, who of at most 40, when of at most 32, a quote of at most 200, host a bare host and url a public https URL",
    /*  84 */ "a list item's native picture needs its exact record source and immutable custody",
    /*  85 */ "sheet has 1 to 10 columns",
    /*  86 */ "each sheet column has a unique label of at most 24 characters, a unit of at most 12, a three-letter currency (required for money) and best only on number, money, percent, rating, yes_no, duration or date columns",
    /*  87 */ "sheet has 1 to 200 rows, each with exactly one cell per column",
    /*  88 */ "a sheet cell matches its column: text at most 200 characters, number, money and percent plain decimals, yes_no one of yes, no, partial or unknown, rating like 4/5, link a public https URL, entity at most 40 characters, tag at most 16, date at most 32, duration at most 16, or empty when unknown; never sentences",
    /*  89 */ "a sheet row's entity has logo_host a bare host and image a public https URL",
    /*  90 */ "sheet note is one line of at most 200 characters",
    /*  91 */ "plot axis labels are at most 24 characters, the y unit at most 12, and money needs a three-letter currency",
    /*  92 */ "plot has 1 to 8 series, each named in at most 24 characters with 1 to 60 points",
    /*  93 */ "donut and radial plots have one series and radar plots at least 3 points per series",
    /*  94 */ "each plot point has x of at most 24 characters and y as a plain decimal or null; range plots give y and y2 together, other styles no y2",
    /*  95 */ "a plot needs at least one value, and its values are never all equal; show such data as figures instead",
    /*  96 */ "plot headline has a label of at most 24 characters and a value of at most 20",
    /*  97 */ "plot basis says what the values are and where they come from in 1 to 120 characters",
    /*  98 */ "diagram has 1 to 24 nodes, at most 80 edges and at most 6 layers",
    /*  99 */ "diagram node names are at most 28 characters and notes at most 60",
    /* 100 */ "diagram edge labels are at most 24 characters",
    /* 101 */ "diff path is the file's path, at most 512 bytes",
    /* 102 */ "diff language is one of the code languages",
    /* 103 */ "diff summary is one line of 1 to 120 characters",
    /* 104 */ "diff has 1 to 40 hunks of 1 to 400 lines each, with line numbers from 1",
    /* 105 */ "a diff line's text is one line of at most 500 characters",
    /* 106 */ "draft to is at most 80 characters",
    /* 107 */ "draft subject is at most 120 characters and only for email",
    /* 108 */ "draft body is 1 to 4000 characters",
    /* 109 */ "draft body uses plain Markdown: ## or ### headings, one list level, no images, HTML or tables",
    /* 110 */ "draft target_url is a public https URL",
    /* 111 */ "media url is a public https URL",
    /* 112 */ "a youtube or vimeo media is a video on that provider's own host",
    /* 113 */ "media title is one line of at most 80 characters",
    /* 114 */ "media poster is a public https URL",
    /* 115 */ "media duration is at most 16 characters and start_secs at most a day",
    /* 116 */ "project name is one line of 1 to 60 characters",
    /* 117 */ "project summary is one line of 1 to 160 characters",
    /* 118 */ "project root is the folder's absolute path",
    /* 119 */ "project stack has at most 16 uniquely named items: name at most 32 characters, version and role at most 24, host a bare host, manifest a relative path",
    /* 120 */ "project tree has 1 to 80 entries, each a relative path at most three names deep whose parent folder comes before it, listed once; only folders have more",
    /* 121 */ "project has at most 16 scripts: name at most 32 characters, command at most 160, source at most 24",
    /* 122 */ "project git branch is one line of at most 80 characters",
    /* 123 */ "subject noun is the service's word for it, at most 24 characters",
    /* 124 */ "subject reference is one line of at most 48 characters",
    /* 125 */ "subject title is one line of 1 to 160 characters",
    /* 126 */ "subject state label is at most 20 characters",
    /* 127 */ "subject has at most 4 people: role at most 20 characters, name at most 40",
    /* 128 */ "subject has at most 6 facts: label at most 20 characters, value at most 40",
    /* 129 */ "subject has at most 6 labels of at most 24 characters",
    /* 130 */ "subject summary is at most 400 characters of plain text with only bold and code",
    /* 131 */ "subject url is its public https address",
    /* 132 */ "an item's source must be the 0-based index of one of the object's sources",
    /* 133 */ "this kind is kept only so saved works open; make reply, picks, plan, list, sheet, plot, diagram, code, diff, document, draft, media, project or subject",
};
}  // namespace

// A number beyond the catalogue gives an empty view instead of reading past the array, so a stored
// fault with an unknown rule can still be rendered.
std::string_view work_object_rule_text(std::uint8_t rule) {
  return rule < kRuleTexts.size() ? kRuleTexts[rule] : std::string_view();
}

// With a path, a headline of 95 characters reads "headline is 95 characters; the limit is 80.
// Rule: " and then the sentence. Without a path the sentence comes first and the detail follows in
// brackets as "(it is 95 characters; the limit is 80)".
std::string render_work_field_fault(const WorkFieldFault& fault) {
  std::string detail;
  // Stays empty when the fault has no limit. Only the Length and Items cases append it; the other
  // kinds carry no number worth comparing.
  const std::string limit = fault.limit ? "; the limit is " + std::to_string(*fault.limit) : std::string();
  switch (fault.kind) {
    case WorkFieldFaultKind::Length:
      detail = "is " + std::to_string(fault.count) + " characters" + limit;
      break;
    case WorkFieldFaultKind::LineBreak:
      detail = "has a line break; it is one line";
      break;
    case WorkFieldFaultKind::Empty:
      detail = "is empty";
      break;
    case WorkFieldFaultKind::Items:
      detail = "has " + std::to_string(fault.count) + " items" + limit;
      break;
    // A Rule fault has no measured detail; its message is built after the switch from the path and
    // the sentence alone.
    case WorkFieldFaultKind::Rule:
      break;
  }
  const std::string_view rule = work_object_rule_text(fault.rule);
  const bool has_path = fault.path.has_value();
  // The stored path may hold "[]" placeholders, so it goes through the index filling before it is
  // shown.
  const std::string path = has_path ? fill_field_path_indexes(fault, *fault.path) : std::string();
  // This case must return before the lines below, which would otherwise put an empty detail into
  // the message.
  if (fault.kind == WorkFieldFaultKind::Rule) {
    return has_path ? path + ": " + std::string(rule) : std::string(rule);
  }
  if (has_path) return path + " " + detail + ". Rule: " + std::string(rule);
  return std::string(rule) + " (it " + detail + ")";
}

// ---- Shared checks --------------------------------------------------------------------------------------------

namespace {
// Clamps to kMaxFaultIndex before narrowing to 16 bits, so a very large position shows as the cap
// and not as some small, wrong one.
std::uint16_t fault_index(std::size_t i) { return static_cast<std::uint16_t>(std::min(i, kMaxFaultIndex)); }
// Counts above the 32-bit maximum stay at that maximum; a plain cast would wrap and could report a
// huge text as a short one.
std::uint32_t saturated_count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

// One index serves a path such as "points[]". The inner index stays unset, which differs from an
// inner index of 0.
FieldIndexes FieldIndexes::of(std::size_t outer) { return {fault_index(outer), std::nullopt}; }
// For a list inside a list: `outer` is the position in the first, `inner` the position in the
// second. Both are clamped alike.
FieldIndexes FieldIndexes::of(std::size_t outer, std::size_t inner) {
  return {fault_index(outer), fault_index(inner)};
}

// Names the reason for a text that has already failed its check; it does not decide whether the
// text is valid. The order sets the priority: blank first, then a line feed, and only then the
// length.
WorkTextMeasure measure_object_text(std::string_view text) {
  if (utf8::is_blank(text)) return {WorkFieldFaultKind::Empty, 0};
  if (text.find('\n') != std::string_view::npos) return {WorkFieldFaultKind::LineBreak, 0};
  // A text that is not UTF-8 has no character count; its byte count is the nearest honest measure.
  return {WorkFieldFaultKind::Length, saturated_count(utf8::count_chars(text).value_or(text.size()))};
}

// Builds the fault record used by the refuse methods and by checks that make their own. The index
// slots are fixed: 0 is the outer position, 1 the inner.
WorkFieldFault make_work_field_fault(WorkFieldFaultKind kind, std::uint8_t rule, std::string_view path,
                                     std::optional<std::uint32_t> limit, std::size_t count, FieldIndexes indexes) {
  WorkFieldFault fault;
  fault.limit = limit;
  fault.kind = kind;
  fault.count = saturated_count(count);
  // An empty path is left unset and not stored as "", because rendering chooses its sentence form
  // by whether a path is present.
  if (!path.empty()) fault.path = std::string(path);
  fault.indexes[0] = indexes.outer;
  fault.indexes[1] = indexes.inner;
  fault.rule = rule;
  return fault;
}

// Accepts at most eight positions, each below `source_count` and none repeated. With three sources
// {0, 2} passes, {0, 3} is out of range and {2, 2} repeats. An empty list passes, so a caller that
// requires a citation must check for that itself.
WorkCheck check_source_indexes(std::span<const std::uint16_t> indexes, std::size_t source_count) {
  constexpr std::size_t kMaxCited = 8;
  if (indexes.size() > kMaxCited) return kInvalid;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i] >= source_count) return kInvalid;
    // Comparing with all earlier entries needs no extra storage, and the cap of eight keeps it to
    // 28 comparisons at most.
    for (std::size_t j = 0; j < i; ++j) {
      if (indexes[j] == indexes[i]) return kInvalid;
    }
  }
  return kAccepted;
}


// Takes an optional sign, digits with an optional fraction, and an optional exponent, and nothing
// before or after. "250", "-0.5", ".5" and "1e3" pass; "1,000", "250 kg" and "1e" do not. The
// value must also not overflow a double.
bool is_plain_number(std::string_view text) {
  constexpr std::size_t kMaxBytes = 64;
  if (text.empty() || text.size() > kMaxBytes) return false;
  // The grammar is checked by hand: the library reader also takes "inf", "nan" and hexadecimal forms.
  std::size_t i = 0;
  const bool signed_text = text[0] == '+' || text[0] == '-';
  if (signed_text) ++i;
  // The start and length of the integer and fraction digits are kept because the range decision at
  // the end needs them again.
  const std::size_t int_begin = i;
  while (i < text.size() && utf8::is_ascii_digit(text[i])) ++i;
  const std::size_t int_digits = i - int_begin;
  std::size_t frac_begin = i, frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    frac_begin = ++i;
    while (i < text.size() && utf8::is_ascii_digit(text[i])) ++i;
    frac_digits = i - frac_begin;
  }
  // One digit on either side of the point is enough, so ".5" and "5." go on while "-" and "." stop
  // here.
  if (int_digits + frac_digits == 0) return false;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < text.size() && utf8::is_ascii_digit(text[i])) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000LL);  // saturates: 64 bytes cannot matter more
      ++i;
    }
    // An "e" must be followed by at least one digit, after its sign if there is one; "1e+" fails.
    if (i == exp_begin) return false;
    if (negative) exponent = -exponent;
  }
  // Anything left over, such as a unit or a trailing space, makes the text no plain number.
  if (i != text.size()) return false;

  // std::from_chars accepts a leading minus but no leading plus, so only the plus is cut off.
  const std::string_view unsigned_text = text.substr(signed_text && text[0] == '+' ? 1 : 0);
  double value = 0;
  const auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (end != unsigned_text.data() + unsigned_text.size()) return false;
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is either an overflow (refused) or an underflow towards zero (a finite value). The decimal
  // magnitude tells them apart: the position of the first significant digit plus the exponent.
  long long magnitude = exponent;
  // For "1e400" the exponent 400 plus one integer digit gives 401, an overflow. For "0.001e-400"
  // the integer part is all zeros and two zeros lead the fraction, so the magnitude is -400 - 2 =
  // -402, an underflow.
  const std::string_view int_part = text.substr(int_begin, int_digits);
  const auto first_int = int_part.find_first_not_of('0');
  if (first_int != std::string_view::npos) {
    // Leading zeros do not count: in "0012" the first significant digit is at index 2 of 4, which
    // adds 2.
    magnitude += static_cast<long long>(int_part.size() - first_int);
  } else {
    const auto first_frac = text.substr(frac_begin, frac_digits).find_first_not_of('0');
    if (first_frac == std::string_view::npos) return true;  // all zeros
    // Each zero between the point and the first significant digit makes the value ten times
    // smaller, so it lowers the magnitude by one.
    magnitude -= static_cast<long long>(first_frac);
  }
  // A magnitude of 0 or less means the absolute value is below 1, so being out of range can only
  // mean too close to zero.
  return magnitude <= 0;
}

// Gives the value of a text that is_plain_number accepts, and nullopt for the rest, so a caller
// can tell "0" from an unreadable text.
std::optional<double> read_plain_number(std::string_view text) {
  if (!is_plain_number(text)) return std::nullopt;
  // Reading text[0] is valid here because is_plain_number has already refused an empty text. The
  // plus is dropped for std::from_chars as before.
  const std::string_view unsigned_text = text.substr(text[0] == '+' ? 1 : 0);
  double value = 0;
  const auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  // The grammar and overflow were checked above, so the only failure left is an underflow towards zero.
  if (ec != std::errc()) return 0.0;
  return value;
}

// Checks the form only, three capital ASCII letters: "EUR" passes and "eur" does not. Whether such
// a currency exists is not looked up.
bool is_currency_code(std::string_view text) {
  return text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// ---- Validation state -----------------------------------------------------------------------------------------

WorkCheck WorkObjectValidation::add_text(std::size_t bytes) {
  // Compares with the room that is left, since adding first could overflow for a huge `bytes`. The
  // subtraction holds because the total grows only by amounts that fit. With 10 bytes left, a text
  // of 10 fits and one of 11 is refused.
  if (bytes > kWorkObjectTextBudget - text_bytes_) {
    // A full budget is refused with kCapacity and its own rule, so callers can tell it from a
    // malformed field. The total stays as it was.
    return refuse_fault(make_work_field_fault(WorkFieldFaultKind::Rule, work_object_rule::kTextBudget), kCapacity);
  }
  text_bytes_ += bytes;
  return kAccepted;
}

// Two different refusals are possible: `rule` when this text fails the limit check by itself, and
// the budget rule when it no longer fits beside the texts counted before it.
WorkCheck WorkObjectValidation::check_artifact_text(std::string_view text, std::uint8_t rule) {
  if (!check_text_limit(text, kWorkObjectTextBudget)) return refuse(rule);
  return add_text(text.size());
}

// Adds a one-line check in front of check_artifact_text and leaves the counting to it, so the
// bytes are charged once. Calling add_text here as well would charge them twice.
WorkCheck WorkObjectValidation::check_artifact_line(std::string_view text, std::size_t chars, std::uint8_t rule) {
  if (!check_line_text(text, chars)) return refuse(rule);
  return check_artifact_text(text, rule);
}

// The limit counts decoded characters while the budget counts bytes, so a short text in a
// non-Latin script can cost several times its length. Unlike check_artifact_line, a refusal here
// carries the path, the limit and the measured size.
WorkCheck WorkObjectValidation::check_object_text(std::string_view text, std::uint32_t chars, std::string_view path,
                                                  std::uint8_t rule, FieldIndexes indexes) {
  bool ok = !utf8::is_blank(text);
  std::size_t pos = 0, count = 0;
  while (ok && pos < text.size()) {
    const auto c = utf8::next(text, pos);
    // The order of the conditions matters: `c` is empty for malformed UTF-8 and must be tested
    // before it is read. The count rises before the comparison, so with a limit of 80 the 81st
    // character ends the loop.
    ok = c && !utf8::is_control(*c) && ++count <= chars;
  }
  if (!ok) {
    // The loop stops at the first problem, so its count is not the full length. Measuring again
    // lets a headline of 95 characters be reported as 95 and not as 81.
    const auto measure = measure_object_text(text);
    return refuse_fault(make_work_field_fault(measure.kind, rule, path, chars, measure.count, indexes));
  }
  // Only accepted text is charged, so a refused field uses up none of the budget.
  return add_text(text.size());
}

// A missing value is accepted and costs nothing. A value that is present gets the full check, so a
// blank string is refused as Empty and not treated as missing.
WorkCheck WorkObjectValidation::check_optional_object_text(const std::optional<std::string>& text, std::uint32_t chars,
                                                  std::string_view path, std::uint8_t rule, FieldIndexes indexes) {
  return text ? check_object_text(*text, chars, path, rule, indexes) : kAccepted;
}

// Records a rule with no detail. Clearing the fault keeps an earlier one from being reported
// beside the new rule number.
WorkCheck WorkObjectValidation::refuse(std::uint8_t rule, WorkCheck check) {
  rule_ = rule;
  fault_.reset();
  return check;
}

// For a field that breaks a rule which no count or limit explains. It renders as the path, a colon
// and the rule sentence, as for a reply text that holds a list.
WorkCheck WorkObjectValidation::refuse_field(std::string_view path, std::uint8_t rule, FieldIndexes indexes) {
  return refuse_fault(make_work_field_fault(WorkFieldFaultKind::Rule, rule, path, std::nullopt, 0, indexes));
}

// For a list with a wrong number of entries. Seven points against a limit of five render as
// "points has 7 items; the limit is 5", followed by the rule.
WorkCheck WorkObjectValidation::refuse_items(std::string_view path, std::uint32_t limit, std::size_t count,
                                             std::uint8_t rule, FieldIndexes indexes) {
  return refuse_fault(make_work_field_fault(WorkFieldFaultKind::Items, rule, path, limit, count, indexes));
}

// The other refusals with detail end here, so the rule number and the fault are set together and
// cannot name different rules.
WorkCheck WorkObjectValidation::refuse_fault(WorkFieldFault fault, WorkCheck check) {
  rule_ = fault.rule;
  fault_ = std::move(fault);
  return check;
}

// ---- Validation -----------------------------------------------------------------------------------------------

WorkObjectVerdict validate_work_object_fields(const WorkArtifactDataV1& object, std::size_t source_count,
                                              bool allow_empty) {
  const WorkArtifactKind kind = kind_of(object);
  // A new state for each call means the text budget applies to one object, and nothing carries
  // over from an object checked before.
  WorkObjectValidation v(kind, source_count, allow_empty);
  // The overload is chosen by the type of the stored data, so each alternative of the variant
  // needs a check_object_fields that accepts it, or this line does not compile.
  const WorkCheck check = std::visit([&](const auto& data) { return check_object_fields(data, v); }, object);
  if (check) return {kAccepted, 0, std::nullopt};
  // The rule number is filled in for every refusal; the detailed fault is added below only for
  // kinds that report one.
  WorkObjectVerdict verdict{check, v.rule(), std::nullopt};
  if (reports_field_faults(kind)) {
    // A canvas kind always answers with a fault; one whose check recorded only a rule still names it.
    verdict.fault = v.fault() ? *v.fault() : make_work_field_fault(WorkFieldFaultKind::Rule, v.rule());
  }
  return verdict;
}

// Runs the same validation with `allow_empty` off and reduces the verdict to success or one fault.
// A refusal therefore arrives with a fault for any kind, and the caller needs no separate path for
// a bare rule number.
std::expected<void, WorkFieldFault> validate_object_fields_with_fault(const WorkArtifactDataV1& object,
                                                                     std::size_t source_count) {
  auto verdict = validate_work_object_fields(object, source_count, false);
  if (verdict.check) return {};
  if (verdict.fault) return std::unexpected(std::move(*verdict.fault));
  // Reached for kinds that reports_field_faults excludes. The fault then holds the rule number
  // without path or count and renders as the plain sentence.
  return std::unexpected(make_work_field_fault(WorkFieldFaultKind::Rule, verdict.rule));
}

}  // namespace nomvel::core::work

// Explicit instantiation: the variant's member functions are generated in this translation unit.
// It needs the template definitions to be visible here and must appear only once in the program.
template class nomvel::base::OutOfLineVariant<nomvel::core::work::WorkArtifactDataV1::Union>;
