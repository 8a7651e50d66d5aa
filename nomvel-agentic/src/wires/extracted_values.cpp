/*
 * Declares how extraction answers and archived values are read from and written to JSON. Each
 * declaration is built once, on first use, and lists a type's members or, for a union, its
 * variants and the member that holds the tag. The types are recursive, as a rows value holds
 * fields and a field holds a value again, so the small codecs at the top step in where reading
 * needs more than the plain codec: to bound that depth and to say where a tag may be a position.
 * Writing and describing go straight to the plain codecs.
 */
#include "nomvel/agentic/wires/extracted_values.hpp"

#include <string_view>

#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::wires {

namespace {

constexpr std::string_view kValues = "nomvel_agentic::wires";
using json::required;

// The "rows" levels open on this thread. A thread's reads are nested calls, so a count per thread is the depth of
// the read in progress.
thread_local std::uint32_t values_rows_open = 0;

// The "items" of a "rows" value: one level more, refused past the limit before anything of it is read.
template <class List>
struct RowsLevelCodec {
  // The count comes down again after a failed read too; otherwise later reads on this thread would
  // start with levels already used up. Raw and archived rows share the one counter.
  static bool read(json::Reader& r, List& v) {
    // Tested before the count goes up, so exactly kMaxRowsNesting levels may be open: with a limit
    // of 2, rows within rows pass and a third level fails. Rows standing side by side do not add
    // up, as each lowers the count when it is done.
    if (values_rows_open >= kMaxRowsNesting) return r.fail("recursion limit exceeded");
    ++values_rows_open;
    const bool ok = json::ValueCodec<List>::read(r, v);
    --values_rows_open;
    return ok;
  }
  static void write(json::Writer& w, const List& v) { json::ValueCodec<List>::write(w, v); }
  static json::TypeRef describe(json::Registry& reg) { return json::ValueCodec<List>::describe(reg); }
};

// A value read as a field's member: it counts as read from a member list, where its tag may be a position.
template <class T>
struct FieldMemberCodec {
  static bool read(json::Reader& r, T& v) {
    // Enter and leave must stay paired whether or not the read succeeds, since the reader carries
    // this state on to whatever it reads next.
    r.enter_tagged_content();
    const bool ok = json::ValueCodec<T>::read(r, v);
    r.leave_tagged_content();
    return ok;
  }
  static void write(json::Writer& w, const T& v) { json::ValueCodec<T>::write(w, v); }
  static json::TypeRef describe(json::Registry& reg) { return json::ValueCodec<T>::describe(reg); }
};

// The bodies that are a value with its sources.
template <template <class> class Builder, class Alt>
Builder<Alt>& valued_fields(Builder<Alt>& fields) {
  // Works for records and for variant bodies alike, as the builder is itself a template parameter.
  // It takes the builder by reference and returns the same one, so callers must first give theirs
  // a name: a temporary does not bind to it.
  return fields.field("value", &Alt::value, required).field("sources", &Alt::sources, required);
}

// A money body: its amount and currency as text, with the sources.
template <class Alt>
json::Fields<Alt>& money_fields(json::Fields<Alt>& fields) {
  return fields.field("amount", &Alt::amount, required)
      .field("currency", &Alt::currency, required)
      .field("sources", &Alt::sources, required);
}

// A text list body: its items, each with its own sources, and the sources of the whole.
template <class Alt>
json::Fields<Alt>& text_list_fields(json::Fields<Alt>& fields) {
  return fields.field("items", &Alt::items, required).field("sources", &Alt::sources, required);
}

}  // namespace

// --- extraction answers -------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(RawTextItem) {
  // The lambda gives the builder a name for valued_fields and runs only once, when the static is
  // first set up.
  static const auto& decl = []() -> const json::TypeDecl& {
    auto builder = json::record<RawTextItem>(kValues, "RawTextItem");
    valued_fields(builder);
    return builder.build();
  }();
  return decl;
}

NOMVEL_JSON_TYPE(RawRow) {
  // A raw row is an object with a "fields" member, unlike an archived row, which is a bare list of
  // fields.
  static const auto& decl =
      json::record<RawRow>(kValues, "RawRow").field("fields", &RawRow::fields, required).build();
  return decl;
}

NOMVEL_JSON_TYPE(ExtractionRawValue) {
  static const auto& decl = []() -> const json::TypeDecl& {
    // These builders are named because the shared helpers take them by reference. The rows body
    // uses no helper and can be built in place.
    auto money = json::fields<RawMoney>();
    auto list = json::fields<RawTextList>();
    auto text = json::fields<RawText>();
    auto url = json::fields<RawUrl>();
    auto image = json::fields<RawImageUrl>();
    auto boolean = json::fields<RawBoolean>();
    auto count = json::fields<RawUnsigned>();
    // The tag sits among the value's own members, in snake case: a money value is an object with
    // "k" set to "money" beside "amount", "currency" and "sources", and ImageUrl is tagged
    // "image_url". The declared name is "RawValue", not the C++ name. The items of "Rows" go
    // through RowsLevelCodec, without which nested rows would not be counted.
    return json::tagged_union<ExtractionRawValue>(kValues, "RawValue", {}, json::Tagging::internal("k"))
        .rename_all(json::Rename::SnakeCase)
        .variant<RawMoney>("Money", {}, money_fields(money))
        .variant<RawRows>("Rows", {},
                          json::fields<RawRows>().codec_field<RowsLevelCodec<std::vector<RawRow>>>(
                              "items", &RawRows::items, required))
        // "value" may be left out of the object, or null: the source alone gives it.
        .variant<RawText>("Text", {}, valued_fields(text))
        .variant<RawUrl>("Url", {}, valued_fields(url))
        .variant<RawImageUrl>("ImageUrl", {}, valued_fields(image))
        .variant<RawBoolean>("Boolean", {}, valued_fields(boolean))
        .variant<RawUnsigned>("Unsigned", {}, valued_fields(count))
        .variant<RawTextList>("TextList", {}, text_list_fields(list))
        .build();
  }();
  return decl;
}

NOMVEL_JSON_TYPE(RawField) {
  // The value goes through FieldMemberCodec, which makes this the form for fields inside other
  // values; a field directly in an answer is read as TopRawField instead.
  static const auto& decl = json::record<RawField>(kValues, "RawField")
                                .field("name", &RawField::name, required)
                                .codec_field<FieldMemberCodec<ExtractionRawValue>>("value", &RawField::value, required)
                                .build();
  return decl;
}

namespace {

// A field standing directly in an answer: read as a field is, but its value outside any member list, so a position
// in place of the variant's name is refused.
struct TopRawField {
  std::string name;
  ExtractionRawValue value;
};

NOMVEL_JSON_TYPE(TopRawField) {
  // Declared under the same name and with the same members as RawField; only the codec of "value"
  // differs. The type serves reading alone, since TopFieldsCodec writes and describes the list as
  // plain RawField.
  static const auto& decl = json::record<TopRawField>(kValues, "RawField")
                                .field("name", &TopRawField::name, required)
                                .field("value", &TopRawField::value, required)
                                .build();
  return decl;
}

// Reads the outermost list of fields by the stricter rule and hands it on as ordinary RawField
// values, so the rest of the code has one field type to deal with.
struct TopFieldsCodec {
  using Top = std::vector<TopRawField>;
  static bool read(json::Reader& r, std::vector<RawField>& v) {
    // Reading into a separate list leaves `v` as it was when the read fails; on success its old
    // content is replaced, not added to.
    Top top;
    if (!json::ValueCodec<Top>::read(r, top)) return false;
    v.clear();
    v.reserve(top.size());
    // Name and value are moved over, so the change of type does not copy the values nested inside.
    for (auto& f : top) v.push_back(RawField{std::move(f.name), std::move(f.value)});
    return true;
  }
  static void write(json::Writer& w, const std::vector<RawField>& v) {
    json::ValueCodec<std::vector<RawField>>::write(w, v);
  }
  static json::TypeRef describe(json::Registry& reg) { return json::ValueCodec<std::vector<RawField>>::describe(reg); }
};

}  // namespace

NOMVEL_JSON_TYPE(RawExtraction) {
  // Only this outermost "fields" list uses TopFieldsCodec. With the plain codec, a position in
  // place of a variant's name would be accepted here too.
  static const auto& decl = json::record<RawExtraction>(kValues, "RawExtraction")
                                .field("v", &RawExtraction::v, required)
                                .field("schema", &RawExtraction::schema, required)
                                .codec_field<TopFieldsCodec>("fields", &RawExtraction::fields, required)
                                .build();
  return decl;
}

// --- archived values ----------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(ArchivedText) {
  static const auto& decl = []() -> const json::TypeDecl& {
    auto builder = json::record<ArchivedText>(kValues, "ArchivedText");
    valued_fields(builder);
    return builder.build();
  }();
  return decl;
}

NOMVEL_JSON_TYPE(ArchivedValue) {
  using Rows = std::vector<std::vector<ArchivedField>>;
  // Tagged by "kind" where the raw union uses "k", so neither union reads the other's text. Rows
  // differ as well: "items" is a list of lists of fields, with no object around each row.
  // ArchivedTextValue is the variant called "Text", because ArchivedText is a separate record
  // declared above. The order of the variants matters wherever a tag may be given as a position,
  // so moving one changes what such a number means.
  static const auto& decl = []() -> const json::TypeDecl& {
    auto money = json::fields<ArchivedMoney>();
    auto list = json::fields<ArchivedTextList>();
    auto image = json::fields<ArchivedImageUrl>();
    auto url = json::fields<ArchivedUrl>();
    auto text = json::fields<ArchivedTextValue>();
    auto boolean = json::fields<ArchivedBoolean>();
    auto count = json::fields<ArchivedUnsigned>();
    return json::tagged_union<ArchivedValue>(kValues, "ArchivedValue", {}, json::Tagging::internal("kind"))
        .rename_all(json::Rename::SnakeCase)
        .variant<ArchivedMoney>("Money", {}, money_fields(money))
        .variant<ArchivedImageUrl>("ImageUrl", {}, valued_fields(image))
        .variant<ArchivedUrl>("Url", {}, valued_fields(url))
        .variant<ArchivedRows>("Rows", {},
                               json::fields<ArchivedRows>().codec_field<RowsLevelCodec<Rows>>(
                                   "items", &ArchivedRows::items, required))
        .variant<ArchivedTextValue>("Text", {}, valued_fields(text))
        .variant<ArchivedBoolean>("Boolean", {}, valued_fields(boolean))
        .variant<ArchivedUnsigned>("Unsigned", {}, valued_fields(count))
        .variant<ArchivedTextList>("TextList", {}, text_list_fields(list))
        .build();
  }();
  return decl;
}

NOMVEL_JSON_TYPE(ArchivedField) {
  // As in RawField, the value is read as a member's content, so its tag may be a position. Through
  // ArchivedValue's rows this declaration comes back to itself, a recursion RowsLevelCodec keeps
  // within bounds.
  static const auto& decl = json::record<ArchivedField>(kValues, "ArchivedField")
                                .field("name", &ArchivedField::name, required)
                                .codec_field<FieldMemberCodec<ArchivedValue>>("value", &ArchivedField::value, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ArchivedSourceContent) {
  using T = ArchivedSourceText;
  using P = ArchivedSourcePreview;
  using B = ArchivedSourceBoolean;
  using O = ArchivedSourceOrdinal;
  // A preview carries "source_bytes" and "truncated" beside its "value", where the other kinds
  // have the value alone. Each body lists its own members without a shared helper, so the builders
  // can be temporaries here.
  static const auto& decl =
      json::tagged_union<ArchivedSourceContent>(kValues, "ArchivedSourceContent", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<T>("Text", {}, json::fields<T>().field("value", &T::value, required))
          .variant<P>("Preview", {},
                      json::fields<P>()
                          .field("value", &P::value, required)
                          .field("source_bytes", &P::source_bytes, required)
                          .field("truncated", &P::truncated, required))
          .variant<B>("Boolean", {}, json::fields<B>().field("value", &B::value, required))
          .variant<O>("Ordinal", {}, json::fields<O>().field("value", &O::value, required))
          .build();
  return decl;
}

}  // namespace nomvel::agentic::wires
