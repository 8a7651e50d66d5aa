/*
 * Admits the raw fields of an answer against one level of a schema and backs each value with
 * fragments of the read. run_extraction checks names and order, then admit_field sends a field to
 * the function for its kind; admit_rows calls run_extraction again for each row. They append to
 * one citation list and one budget, so an attempt that may fail is preceded by a Checkpoint and
 * undone by restoring it. Within a row, the first admitted text becomes the anchor for finding
 * later links and pictures. Text passes through admit_value, which holds the limits on size and
 * content.
 */
#include "nomvel/agentic/observation/semantic_extract_run.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "nomvel/agentic/observation/extraction_text.hpp"
#include "nomvel/agentic/observation/semantic_money.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

namespace utf8 = core::utf8;
using wires::RawField;

// Bytes that do not decode count as invisible too, so malformed UTF-8 is refused along with
// control characters.
bool has_invisible_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = utf8::next(text, pos);
    if (!c || is_invisible_or_control_char(*c)) return true;
  }
  return false;
}

// Refusals that end the whole extraction, whatever the field.
bool ends_extraction(ExtractionRefusal refusal) {
  return refusal == ExtractionRefusal::ReadNotDelivered || refusal == ExtractionRefusal::Invariant;
}

// What an attempt may have to give back: the citations appended since and the counters as they stood.
struct Checkpoint {
  // A length is enough, because between mark and restore the list only grows at its end. The
  // budget is kept as a full copy.
  std::size_t citations = 0;
  ExtractionBudget budget{};
};

// One level's inputs and accumulators, shared by the admission of each of its fields.
struct Level {
  // The const methods below change the caller's citations and budget through these references, so
  // a Level must not outlive what it refers to.
  const BoundedRead& read;
  bool private_permitted;
  std::vector<ReadFragment>& citations;
  ExtractionBudget& budget;

  Checkpoint mark() const { return {citations.size(), budget}; }
  // Puts back the whole budget, omitted included, so omit must come after restore or its count is
  // lost. It also means that a row which dropped three list items and is then refused adds 1 to
  // omitted, not 4.
  void restore(const Checkpoint& checkpoint) const {
    citations.resize(checkpoint.citations);
    budget = checkpoint.budget;
  }
  void omit(std::uint64_t count = 1) const {
    // Saturates at UINT64_MAX instead of wrapping to a small count.
    budget.omitted = budget.omitted > UINT64_MAX - count ? UINT64_MAX : budget.omitted + count;
  }
  std::vector<std::string> normalized(std::span<const std::string> refs) const {
    return normalize_source_refs(refs, read, private_permitted);
  }
  std::expected<ValueSources, ExtractionRefusal> admit(std::string_view text, std::uint32_t bound,
                                                       std::span<const std::string> refs) const {
    return admit_value(text, bound, refs, read, private_permitted, citations, budget);
  }
  std::expected<ValueSources, ExtractionRefusal> resolve(std::span<const std::string> refs) const {
    return resolve_value_sources(refs, read, private_permitted, citations, budget);
  }
};

using Admitted = std::expected<ExtractedValue, ExtractionRefusal>;

// Callers pass the outcome of the admission as the last argument, so a refusal there becomes the
// refusal of the field. The value takes its name from the schema, not from the answer.
Admitted value_of(const SchemaField& field, ExtractedPayload payload,
                  const std::expected<ValueSources, ExtractionRefusal>& sources) {
  if (!sources) return std::unexpected(sources.error());
  return ExtractedValue{.name = field.name, .payload = std::move(payload), .sources = *sources};
}

// A field that is not verbatim may keep the model's wording, normalized and cut to size. A
// verbatim field must be shown by a cited fragment, with one exception for screenshots.
Admitted admit_text(const Level& level, const SchemaField& field, std::uint32_t max_bytes, const wires::RawText& raw) {
  const std::vector<std::string> refs = level.normalized(raw.sources);
  const bool price_like = is_price_like(field);
  if (!field.verbatim) {
    std::string text;
    if (raw.value) {
      text = *raw.value;
    } else {
      // The model gave refs but no value, so the first cited fragment with readable text supplies
      // it; with none, the field is Malformed.
      const ReadFragment* readable = nullptr;
      for (const std::string& ref_text : refs) {
        const auto ref = parse_fragment_ref(ref_text);
        const ReadFragment* fragment = ref ? fragment_by_ref(level.read, *ref) : nullptr;
        if (fragment && item_readable_text(*fragment)) {
          readable = fragment;
          break;
        }
      }
      if (!readable) return std::unexpected(ExtractionRefusal::Malformed);
      text = std::string(price_portion(field, *item_readable_text(*readable)));
    }
    // Cutting comes before admission because admit_value refuses a text over its bound. Verbatim
    // text further down is not cut, so there an overlong one is refused with TextLimit.
    text = std::string(truncate_to_bytes(normalize_value_text(text), max_bytes));
    // Sources are chosen for the final text, after normalizing and cutting, because that is what
    // they have to support.
    const std::vector<std::string> chosen = choose_text_sources(text, refs, level.read, level.private_permitted);
    return value_of(field, text, level.admit(text, max_bytes, chosen));
  }

  std::vector<CitedText> candidates;
  std::optional<std::uint16_t> screenshot;
  // Gathers the cited fragments that have readable text, in citation order, and remembers the
  // first screenshot. Refs that do not parse or are not in the read are passed over.
  for (const std::string& ref_text : refs) {
    const auto ref = parse_fragment_ref(ref_text);
    const ReadFragment* fragment = ref ? fragment_by_ref(level.read, *ref) : nullptr;
    if (!fragment) continue;
    if (const auto text = item_readable_text(*fragment)) candidates.push_back(CitedText{*ref, *text});
    if (!screenshot && fragment->kind == FragmentKind::Screenshot) screenshot = *ref;
  }
  std::string text;
  std::uint16_t cited = 0;
  if (!raw.value) {
    // Without a value there must be text to take it from; a screenshot alone does not do here.
    if (candidates.empty()) return std::unexpected(ExtractionRefusal::VerbatimMismatch);
    // A single text is reduced to its price part, several are joined whole. The joined value cites
    // the first fragment.
    text = candidates.size() == 1 ? std::string(price_portion(field, candidates.front().text))
                                  : join_cited_texts(candidates);
    cited = candidates.front().ref;
  } else if (screenshot && candidates.empty()) {
    // A value read from the pixels alone stands as the model wrote it.
    text = *raw.value;
    cited = *screenshot;
  } else {
    // Three tests run from strict to loose: exact text, match_verbatim, then a money span for
    // price-like fields. Only the exact test keeps the model's string; the other two store the
    // text that the match returns.
    const std::string& value = *raw.value;
    const auto shows_exactly = [&](const CitedText& candidate) {
      if (candidate.text == value || price_portion(field, candidate.text) == value) return true;
      if (!price_like) return false;
      // A price-like value may also equal one money span inside a longer text, such as "$12.50" in
      // "Now $12.50, was $15.00" when find_money_spans returns that span.
      const std::vector<std::string_view> spans = find_money_spans(candidate.text);
      return std::find(spans.begin(), spans.end(), value) != spans.end();
    };
    if (const auto exact = std::find_if(candidates.begin(), candidates.end(), shows_exactly);
        exact != candidates.end()) {
      text = value;
      cited = exact->ref;
    } else if (auto matched = match_verbatim(candidates, value, !price_like)) {
      cited = matched->first;
      text = std::move(matched->second);
    } else if (auto money =
                   price_like ? money_span_in_candidates(single_money_span(value), candidates) : std::nullopt) {
      cited = money->ref;
      text = std::string(money->text);
    } else {
      return std::unexpected(ExtractionRefusal::VerbatimMismatch);
    }
  }
  // The span passed on points at this local string, which lives until the admission has finished.
  const std::string ref = fragment_ref_text(cited);
  return value_of(field, text, level.admit(text, max_bytes, std::span(&ref, 1)));
}

// Stores the address found in the read rather than the string in the answer, and cites the
// fragment that holds it. The anchor is null outside rows and before a row has an admitted text.
Admitted admit_link(const Level& level, const SchemaField& field, std::uint32_t max_bytes,
                    const std::optional<std::string>& value, std::span<const std::string> sources, bool image,
                    const RowAnchor* anchor) {
  const FragmentKind kind = image ? FragmentKind::MediaSource : FragmentKind::LinkDestination;
  const std::optional<std::string_view> wanted = value ? std::optional<std::string_view>(*value) : std::nullopt;
  auto link = find_value_link(wanted, sources, level.read, kind, anchor);
  // Only a non-image field marked page_address may fall back to the page's own address. If that
  // fails as well, the refusal reported is the one from this second search.
  if (!link && !image && field.page_address) {
    link = find_value_link(wanted, sources, level.read, FragmentKind::PageAddress, anchor);
  }
  if (!link) return std::unexpected(link.error());
  const std::string ref = fragment_ref_text(link->ref);
  return value_of(field, link->url, level.admit(link->url, max_bytes, std::span(&ref, 1)));
}

bool shows_money(const ReadFragment& fragment, bool private_permitted, const wires::RawMoney& raw) {
  if (fragment.kind != FragmentKind::Name && fragment.kind != FragmentKind::Text &&
      fragment.kind != FragmentKind::ValueText) {
    return false;
  }
  // Incomplete text is no evidence, since an amount cut short reads as a different one: "$12" out
  // of "$120".
  if (!fragment.complete || !fragment_is_citable(fragment, private_permitted)) return false;
  const auto text = fragment_content_text(fragment);
  return text && money_attested_in_text(*text, raw.amount, raw.currency);
}

// Looks for a fragment that shows the amount in widening circles: the cited fragments, then others
// of the same nodes, then the whole read. The currency must equal a permitted one, so an empty
// list refuses every amount.
Admitted admit_money(const Level& level, const SchemaField& field, const MoneyKind& kind, const wires::RawMoney& raw) {
  if (std::find(kind.permitted_currencies.begin(), kind.permitted_currencies.end(), raw.currency) ==
      kind.permitted_currencies.end()) {
    return std::unexpected(ExtractionRefusal::SourceInvalid);
  }
  std::vector<const ReadFragment*> cited;
  for (const std::string& ref_text : level.normalized(raw.sources)) {
    const auto ref = parse_fragment_ref(ref_text);
    if (const ReadFragment* fragment = ref ? fragment_by_ref(level.read, *ref) : nullptr) cited.push_back(fragment);
  }
  const auto shows = [&](const ReadFragment& fragment) { return shows_money(fragment, level.private_permitted, raw); };
  const ReadFragment* evidence = nullptr;
  for (const ReadFragment* fragment : cited) {
    if (shows(*fragment)) {
      evidence = fragment;
      break;
    }
  }
  if (!evidence) {
    // The model may have cited the right node through the wrong fragment, so the other fragments
    // of the cited nodes are tried before the citation is given up.
    for (const ReadFragment& fragment : level.read.fragments) {
      if (shows(fragment) && std::any_of(cited.begin(), cited.end(),
                                         [&](const ReadFragment* c) { return same_fragment_node(fragment, *c); })) {
        evidence = &fragment;
        break;
      }
    }
  }
  if (!evidence) {
    // Uncited, the amount counts as shown only where the whole read shows it once.
    std::size_t showing = 0;
    // Fragments are counted, not nodes: if a name and a text of one node both show the amount,
    // showing reaches 2 and the evidence is dropped.
    for (const ReadFragment& fragment : level.read.fragments) {
      if (shows(fragment) && ++showing == 1) evidence = &fragment;
    }
    if (showing != 1) evidence = nullptr;
  }
  if (!evidence) return std::unexpected(ExtractionRefusal::SourceInvalid);
  const std::string ref = fragment_ref_text(evidence->ref);
  // Only the amount goes through admit_value. The currency's bytes are added afterwards, hence the
  // second test of the total limit.
  auto sources = level.admit(raw.amount, kMoneyAmountBound, std::span(&ref, 1));
  if (!sources) return std::unexpected(sources.error());
  level.budget.value_bytes += raw.currency.size();
  if (level.budget.value_bytes > kMaxExtractionValueBytes) return std::unexpected(ExtractionRefusal::TextLimit);
  return ExtractedValue{.name = field.name, .payload = ExtractedMoney{raw.amount, raw.currency}, .sources = *sources};
}

// Booleans and numbers stand on their refs alone.
Admitted admit_plain(const Level& level, const SchemaField& field, ExtractedPayload payload,
                     std::span<const std::string> sources) {
  // This path bypasses admit_value, so it enforces the value limit and counts the value itself. No
  // bytes are added to the budget.
  if (level.budget.value_count >= kMaxExtractionValues) return std::unexpected(ExtractionRefusal::ValueLimit);
  ++level.budget.value_count;
  const std::vector<std::string> refs = level.normalized(sources);
  return value_of(field, std::move(payload), level.resolve(refs));
}

// Items are admitted one at a time and may fail one at a time; the list then gets sources of its
// own. A list whose items were all refused is still passed on as an empty list if its sources
// resolve.
Admitted admit_list(const Level& level, const SchemaField& field, const TextListKind& kind,
                    const wires::RawTextList& raw) {
  const std::size_t keep = std::min<std::size_t>({kind.max_items, kMaxListItems, raw.items.size()});
  // Items past the limit are counted without being looked at: 12 items with room for 10 add 2 to
  // omitted.
  level.omit(raw.items.size() - keep);
  ExtractedList list;
  std::vector<std::string> item_refs;
  for (std::size_t i = 0; i < keep; ++i) {
    const wires::RawTextItem& item = raw.items[i];
    const Checkpoint checkpoint = level.mark();
    const std::string text(truncate_to_bytes(normalize_value_text(item.value), kind.max_item_bytes));
    const std::vector<std::string> refs =
        choose_text_sources(text, level.normalized(item.sources), level.read, level.private_permitted);
    const auto sources = level.admit(text, kind.max_item_bytes, refs);
    if (!sources) {
      // Only refusals that end the extraction leave the loop. Others undo the item's citations and
      // counts, then record one omission.
      if (ends_extraction(sources.error())) return std::unexpected(sources.error());
      level.restore(checkpoint);
      level.omit();
      continue;
    }
    list.items.push_back(ExtractedListItem{text, *sources});
    item_refs.insert(item_refs.end(), refs.begin(), refs.end());
  }
  std::vector<std::string> refs = level.normalized(raw.sources);
  // One citable ref is enough to keep the list's own refs as they are. If there is none, the list
  // stands on the refs of its admitted items instead.
  const bool own_refs_remain = std::any_of(refs.begin(), refs.end(), [&](const std::string& text) {
    const auto ref = parse_fragment_ref(text);
    const ReadFragment* fragment = ref ? fragment_by_ref(level.read, *ref) : nullptr;
    return fragment && fragment_is_citable(*fragment, level.private_permitted);
  });
  if (!own_refs_remain) refs = std::move(item_refs);
  return value_of(field, std::move(list), level.resolve(refs));
}

// Two citations of one row from different records of the same frame and generation.
bool row_crosses_records(std::span<const ReadFragment> cited) {
  for (std::size_t i = 0; i < cited.size(); ++i) {
    for (std::size_t j = i + 1; j < cited.size(); ++j) {
      const ReadFragment& a = cited[i];
      const ReadFragment& b = cited[j];
      // A record_key of 0 conflicts with nothing, so fragments carrying it can be cited next to
      // those of any record.
      if (a.record_key == 0 || b.record_key == 0 || a.record_key == b.record_key) continue;
      const ExtractionSource& x = a.source_frame;
      const ExtractionSource& y = b.source_frame;
      // Two missing frames count as the same frame, while one missing and one present do not.
      const bool same_frame = x.frame && y.frame ? *x.frame == *y.frame : x.frame == y.frame;
      if (same_frame && x.observation_invocation == y.observation_invocation &&
          x.frame_generation == y.frame_generation) {
        return true;
      }
    }
  }
  return false;
}

// Rows are admitted independently, and the field fails only when a refusal ends the extraction, a
// row mixes records, or no row remains after at least one was refused.
Admitted admit_rows(const Level& level, const SchemaField& field, const RowsKind& kind, wires::RawRows raw) {
  const std::size_t keep = std::min<std::size_t>(kind.max_items, raw.items.size());
  level.omit(raw.items.size() - keep);
  ExtractedRows rows;
  std::optional<ExtractionRefusal> first_refusal;
  for (std::size_t i = 0; i < keep; ++i) {
    const Checkpoint checkpoint = level.mark();
    // Rows share this level's citations and budget, so limits apply across the whole answer. The
    // last argument turns on the anchor and the filling in of links.
    auto row = run_extraction(kind.fields, std::move(raw.items[i].fields), level.read, level.private_permitted,
                              level.citations, level.budget, true);
    if (!row) {
      if (ends_extraction(row.error())) return std::unexpected(row.error());
      if (!first_refusal) first_refusal = row.error();
      level.restore(checkpoint);
      level.omit();
      continue;
    }
    // A row in which no field was admitted is dropped. Restoring removes the omissions counted
    // inside it, and the row then counts as one.
    if (row->empty()) {
      level.restore(checkpoint);
      level.omit();
      continue;
    }
    // Looks only at the citations this row appended; different rows may well cite different
    // records. A mixed row refuses the whole field, not just that row.
    if (row_crosses_records(std::span(level.citations).subspan(checkpoint.citations))) {
      return std::unexpected(ExtractionRefusal::RecordBoundary);
    }
    rows.rows.push_back(std::move(*row));
  }
  // If every kept row was refused or empty, the first refusal explains why. With no refusal, a
  // field whose rows were absent or empty is admitted without rows.
  if (rows.rows.empty() && first_refusal) return std::unexpected(*first_refusal);
  // The rows value has no sources of its own; the values inside its rows carry theirs.
  return ExtractedValue{.name = field.name, .payload = std::move(rows), .sources = {}};
}

template <typename Raw>
const Raw* raw_as(const RawField& raw) {
  return std::get_if<Raw>(&raw.value);
}

// The schema's kind picks the branch, and the answer must hold the matching raw type, otherwise
// the field is a TypeMismatch. The anchor is used only for links and pictures.
Admitted admit_field(const Level& level, const SchemaField& field, RawField raw, const RowAnchor* anchor) {
  const auto mismatch = std::unexpected(ExtractionRefusal::TypeMismatch);
  return std::visit(
      [&](const auto& kind) -> Admitted {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, TextKind>) {
          const auto* text = raw_as<wires::RawText>(raw);
          return text ? admit_text(level, field, kind.max_bytes, *text) : mismatch;
        } else if constexpr (std::is_same_v<Kind, UrlKind>) {
          const auto* url = raw_as<wires::RawUrl>(raw);
          return url ? admit_link(level, field, kind.max_bytes, url->value, url->sources, false, anchor) : mismatch;
        } else if constexpr (std::is_same_v<Kind, ImageUrlKind>) {
          const auto* image = raw_as<wires::RawImageUrl>(raw);
          return image ? admit_link(level, field, kind.max_bytes, image->value, image->sources, true, anchor)
                       : mismatch;
        } else if constexpr (std::is_same_v<Kind, MoneyKind>) {
          const auto* money = raw_as<wires::RawMoney>(raw);
          return money ? admit_money(level, field, kind, *money) : mismatch;
        } else if constexpr (std::is_same_v<Kind, BooleanKind>) {
          const auto* boolean = raw_as<wires::RawBoolean>(raw);
          return boolean ? admit_plain(level, field, boolean->value, boolean->sources) : mismatch;
        } else if constexpr (std::is_same_v<Kind, UnsignedKind>) {
          const auto* number = raw_as<wires::RawUnsigned>(raw);
          if (!number) return mismatch;
          // The maximum itself is allowed: with a maximum of 10, 10 passes and 11 is refused.
          if (number->value > kind.maximum) return std::unexpected(ExtractionRefusal::UnsignedLimit);
          return admit_plain(level, field, number->value, number->sources);
        } else if constexpr (std::is_same_v<Kind, TextListKind>) {
          const auto* list = raw_as<wires::RawTextList>(raw);
          return list ? admit_list(level, field, kind, *list) : mismatch;
        } else {
          // Taken as a mutable pointer, unlike the raw_as branches, because the rows are moved
          // out.
          auto* rows = std::get_if<wires::RawRows>(&raw.value);
          return rows ? admit_rows(level, field, kind, std::move(*rows)) : mismatch;
        }
      },
      field.kind);
}

// Gives the byte bound of a field that may be filled in from the row's record, and nothing for
// other fields. A page_address field is left out, so it is not filled in this way.
std::optional<std::uint32_t> link_field_bound(const SchemaField& field) {
  if (const auto* url = std::get_if<UrlKind>(&field.kind)) {
    if (!field.page_address) return url->max_bytes;
  }
  if (const auto* image = std::get_if<ImageUrlKind>(&field.kind)) return image->max_bytes;
  return std::nullopt;
}

}  // namespace

// The gate for text that enters a result. A refusal by the source resolver comes after value_count
// was raised, so a caller that goes on after a refusal must restore its checkpoint.
std::expected<ValueSources, ExtractionRefusal> admit_value(std::string_view text, std::uint32_t bound,
                                                           std::span<const std::string> refs, const BoundedRead& read,
                                                           bool private_permitted, std::vector<ReadFragment>& citations,
                                                           ExtractionBudget& budget) {
  if (text.size() > bound) return std::unexpected(ExtractionRefusal::TextLimit);
  if (core::contains_private_key_block(text)) return std::unexpected(ExtractionRefusal::SecretValue);
  // This is the limit for the whole answer, summed over rows and lists; the bound above is for the
  // single text.
  if (budget.value_bytes + text.size() > kMaxExtractionValueBytes) {
    return std::unexpected(ExtractionRefusal::TextLimit);
  }
  if (has_invisible_character(text)) return std::unexpected(ExtractionRefusal::InvalidText);
  if (budget.value_count >= kMaxExtractionValues) return std::unexpected(ExtractionRefusal::ValueLimit);
  ++budget.value_count;
  auto sources = resolve_value_sources(refs, read, private_permitted, citations, budget);
  if (!sources) return sources;
  budget.value_bytes += text.size();
  return sources;
}

// Admits one level, top or row. Unknown, repeated or misplaced names refuse the whole level,
// whereas an optional field whose value fails is dropped and counted. On refusal the citations and
// budget stay as they are, and the caller must restore or give up.
std::expected<std::vector<ExtractedValue>, ExtractionRefusal> run_extraction(
    std::span<const SchemaField> level, std::vector<wires::RawField> raw_fields, const BoundedRead& read,
    bool private_permitted, std::vector<ReadFragment>& citations, ExtractionBudget& budget, bool row_level) {
  if (raw_fields.size() > kMaxSchemaFields) return std::unexpected(ExtractionRefusal::FieldLimit);
  for (std::size_t i = 0; i < raw_fields.size(); ++i) {
    if (is_field_name(raw_fields[i].name) != SchemaRefusal::Accepted) {
      return std::unexpected(ExtractionRefusal::FieldName);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (raw_fields[j].name == raw_fields[i].name) return std::unexpected(ExtractionRefusal::DuplicateField);
    }
  }
  const Level context{read, private_permitted, citations, budget};
  std::vector<bool> seen(level.size(), false);
  // Each admitted value with its schema position, put in schema order at the end.
  std::vector<std::pair<std::size_t, ExtractedValue>> values;
  std::optional<RowAnchor> anchor;
  std::optional<std::size_t> previous;
  for (RawField& raw : raw_fields) {
    const auto field =
        std::find_if(level.begin(), level.end(), [&](const SchemaField& schema) { return schema.name == raw.name; });
    if (field == level.end()) return std::unexpected(ExtractionRefusal::UnexpectedField);
    const std::size_t position = static_cast<std::size_t>(field - level.begin());
    // Positions must rise strictly. With schema fields a, b, c, the answer a, c passes and c, a is
    // refused. The position is recorded before admission, so a dropped field still counts for the
    // order.
    if (previous && position <= *previous) return std::unexpected(ExtractionRefusal::FieldOrder);
    previous = position;
    const Checkpoint checkpoint = context.mark();
    // The anchor is null until a text field of the row has been admitted, so a link that precedes
    // the text is searched without it.
    auto admitted = admit_field(context, *field, std::move(raw), anchor ? &*anchor : nullptr);
    if (!admitted) {
      // A required field passes its refusal up at once; an optional one is undone first and then
      // counted.
      if (field->required || ends_extraction(admitted.error())) return std::unexpected(admitted.error());
      context.restore(checkpoint);
      context.omit();
      continue;
    }
    seen[position] = true;
    // The first admitted text becomes the anchor and later ones do not replace it. Its group is
    // the cited refs expanded to their record, and it is built here because the value is moved
    // away just below.
    if (row_level && !anchor && std::holds_alternative<TextKind>(field->kind)) {
      std::vector<std::uint16_t> cited;
      for (std::size_t c = admitted->sources.start; c < admitted->sources.start + admitted->sources.count; ++c) {
        cited.push_back(citations[c].ref);
      }
      anchor = RowAnchor{.text = std::get<std::string>(admitted->payload),
                         .group = expand_record_citations(read.fragments, cited)};
    }
    values.emplace_back(position, std::move(*admitted));
  }
  if (row_level && anchor) {
    // A row's link or picture the model left out is taken from its record, never counted and never failing it.
    for (std::size_t position = 0; position < level.size(); ++position) {
      const SchemaField& field = level[position];
      const auto bound = link_field_bound(field);
      // A link that was given but refused is also unseen, so it gets a second chance here; its
      // omission stays counted.
      if (seen[position] || !bound) continue;
      const FragmentKind kind =
          std::holds_alternative<UrlKind>(field.kind) ? FragmentKind::LinkDestination : FragmentKind::MediaSource;
      // With neither a wanted address nor cited refs, the search has only the anchor to go by.
      const auto link = find_value_link(std::nullopt, {}, read, kind, &*anchor);
      if (!link) continue;
      const Checkpoint checkpoint = context.mark();
      const std::string ref = fragment_ref_text(link->ref);
      auto sources = context.admit(link->url, *bound, std::span(&ref, 1));
      if (!sources) {
        context.restore(checkpoint);
        continue;
      }
      seen[position] = true;
      values.emplace_back(position, ExtractedValue{.name = field.name, .payload = link->url, .sources = *sources});
    }
  }
  // Filled-in values were appended last, so positions may read 0, 2, 1 at this point. Schema order
  // matters to request_record_media, which takes a row's first value as its text.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Runs after the filling in, so a required link that the model left out can still be met from
  // the row's record.
  for (std::size_t position = 0; position < level.size(); ++position) {
    if (level[position].required && !seen[position]) return std::unexpected(ExtractionRefusal::MissingRequiredField);
  }
  std::vector<ExtractedValue> out;
  out.reserve(values.size());
  for (auto& [position, value] : values) out.push_back(std::move(value));
  return out;
}

}  // namespace nomvel::agentic::observation
