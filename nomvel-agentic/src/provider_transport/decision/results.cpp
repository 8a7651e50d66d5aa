/*
 * Turns a finished read into a compact JSON document and seals it under a SHA-256 digest.
 * write_read_result_document merges extracted values into the captured ones, lays them out in
 * column order and dumps the text; seal_read_result checks that the read and the input belong to
 * the same ack, then hashes the document with the digests of the ack, the read and its retained
 * looks. write_sealed_read_result runs the two in that order and passes on the error code of
 * either. clean_page_url stands apart: it takes tracking parameters out of an address.
 */
#include "nomvel/agentic/provider_transport/decision/results.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/extraction_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using Ordered = nlohmann::ordered_json;
namespace obs = observation;

constexpr std::string_view kReadResultDigestTag = "nomvel.read-result.v1";

constexpr std::array<std::string_view, 3> kTrackingKeys = {"gclid", "fbclid", "source_impression_id"};

// Expects a decoded name and compares by case: "utm_source" matches by prefix, the listed keys
// only as a whole, so "gclid2" is no match.
bool is_tracking_key(std::string_view key) {
  return key.starts_with("utm_") || std::ranges::find(kTrackingKeys, key) != kTrackingKeys.end();
}

// The citation keys in their order, each once.
Ordered distinct_sources(const nlohmann::json& sources) {
  Ordered out = Ordered::array();
  if (!sources.is_array()) return out;
  // A linear search over the keys seen keeps first-seen order, which a sorted set would lose:
  // ["b", "a", "b"] gives ["b", "a"]. Entries that are not strings are skipped.
  std::vector<std::string> seen;
  for (const auto& source : sources) {
    if (!source.is_string()) continue;
    const auto& key = source.get_ref<const std::string&>();
    if (std::ranges::find(seen, key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(key);
  }
  return out;
}

// A value object with "k" first and its members in the document's order; "sources" once per key.
Ordered document_value(const nlohmann::json& value) {
  // ordered_json writes members in the order they are inserted, so "k" has to be assigned before
  // the others. `value` must be an object, since value() throws on any other JSON type.
  Ordered out = Ordered::object();
  const std::string kind = value.value("k", std::string());
  out["k"] = kind;
  const auto copy = [&](std::string_view key) {
    if (const auto found = value.find(key); found != value.end()) out[std::string(key)] = Ordered(*found);
  };
  if (kind == "money") {
    // Both texts are always written, an unknown currency as "".
    out["amount"] = value.value("amount", std::string());
    out["currency"] = value.value("currency", std::string());
  } else if (kind == "text_list") {
    copy("items");
  } else if (kind != "url" && kind != "image_url" && kind != "rows") {
    // Text, boolean, unsigned and unknown kinds land here. An url or image_url gets only "k" and
    // "sources", so a "value" it may hold is not written.
    copy("value");
  }
  // This kind returns before "sources" is added, and its items are copied as they stand.
  if (kind == "rows") {
    copy("items");
    return out;
  }
  out["sources"] = distinct_sources(value.value("sources", nlohmann::json::array()));
  return out;
}

const obs::SchemaField* schema_field(const obs::ExtractionSchema& schema, std::string_view name) {
  const auto found = std::ranges::find(schema.fields, name, &obs::SchemaField::name);
  return found == schema.fields.end() ? nullptr : &*found;
}

// An extracted value as a value object, its sources mapped to the pending read's citation keys.
std::expected<nlohmann::json, std::uint8_t> extracted_value_object(const PendingExtraction& pending,
                                                                   const ExtractedReadValue& value) {
  nlohmann::json sources = nlohmann::json::array();
  for (const std::string& ref : value.source_refs) {
    const auto key = pending.citation_keys.find(ref);
    // One ref without a citation key fails the whole value, so no value is written with a source
    // missing.
    if (key == pending.citation_keys.end()) return std::unexpected(kReadResultMismatch);
    sources.push_back(key->second);
  }
  // Null when the schema has no field of this name; a text payload is then accepted as plain text.
  const obs::SchemaField* field = schema_field(pending.schema, value.name);
  return std::visit(
      [&](const auto& payload) -> std::expected<nlohmann::json, std::uint8_t> {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // A text payload is an address under an url or image_url field: those are copied, never extracted.
          if (field != nullptr && !std::holds_alternative<obs::TextKind>(field->kind)) {
            return std::unexpected(kReadResultNoForm);
          }
          return nlohmann::json{{"k", "text"}, {"value", payload}, {"sources", sources}};
        } else if constexpr (std::is_same_v<T, obs::ExtractedMoney>) {
          return nlohmann::json{
              {"k", "money"}, {"amount", payload.amount}, {"currency", payload.currency}, {"sources", sources}};
        } else if constexpr (std::is_same_v<T, bool>) {
          return nlohmann::json{{"k", "boolean"}, {"value", payload}, {"sources", sources}};
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return nlohmann::json{{"k", "unsigned"}, {"value", payload}, {"sources", sources}};
        } else if constexpr (std::is_same_v<T, obs::ExtractedList>) {
          nlohmann::json items = nlohmann::json::array();
          for (const obs::ExtractedListItem& item : payload.items) items.push_back(item.text);
          return nlohmann::json{{"k", "text_list"}, {"items", std::move(items)}, {"sources", sources}};
        } else {
          // Rows are the record rows' own form.
          return std::unexpected(kReadResultNoForm);
        }
      },
      value.payload);
}

Ordered field_objects(const std::vector<std::string>& columns, const nlohmann::json& captured) {
  Ordered fields = Ordered::array();
  // The columns set both the order and the choice: a captured name that no column lists is not
  // written.
  for (const std::string& column : columns) {
    const auto value = captured.find(column);
    // A column nothing was captured for is left out.
    if (value == captured.end()) continue;
    fields.push_back(Ordered{{"name", column}, {"value", document_value(*value)}});
  }
  return fields;
}

}  // namespace

std::string normalize_column_text(std::string_view text) { return observation::collapse_whitespace(text); }

std::string clean_page_url(std::string_view url) {
  // An address that does not parse or has no query comes back exactly as given, not in its
  // serialized form.
  const auto parsed = observation::parse_web_url(url);
  if (!parsed) return std::string(url);
  const auto query = parsed->query();
  if (!query) return std::string(url);
  std::string kept;
  std::string_view rest = *query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      // Only the name is decoded, and only for the test, so "utm%5Fsource=x" is caught while a
      // kept pair is appended in its raw form. A pair with an empty name, such as "=x", is kept.
      // "utm_source=x&id=7&gclid=9" leaves "id=7".
      const auto decoded = url::parse_form_urlencoded(pair.substr(0, pair.find('=')));
      if (decoded.empty() || !is_tracking_key(decoded.front().name)) {
        if (!kept.empty()) kept.push_back('&');
        kept.append(pair);
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // A serialized address has no "?" before its query: user, password and path write it escaped.
  const std::string_view href = parsed->href();
  const std::size_t query_at = href.find('?');
  const auto fragment = parsed->fragment();
  // Cutting at the "?" also drops the fragment, which is why it is added back below. With no pair
  // kept, the "?" goes too.
  std::string cleaned(href.substr(0, query_at));
  if (!kept.empty()) cleaned += "?" + kept;
  if (fragment) cleaned += "#" + std::string(*fragment);
  const auto reparsed = observation::parse_web_url(cleaned);
  return reparsed ? std::string(reparsed->href()) : std::string(url);
}

std::expected<std::string, std::uint8_t> write_read_result_document(const ReadResult& result,
                                                                    const ReadExtractionOutput* output) {
  // A copy, so merging leaves `result` as it was; anything but an object starts as an empty one,
  // which lets the lookups by column run.
  nlohmann::json captured = result.captured.is_object() ? result.captured : nlohmann::json::object();
  if (result.pending) {
    // The output must answer this very read and schema. The reverse holds as well: output given
    // for a result with nothing pending is refused below.
    if (output == nullptr || output->read_id != result.pending->read_id ||
        output->schema_digest != result.pending->schema_digest) {
      return std::unexpected(kReadResultMismatch);
    }
    for (const ExtractedReadValue& value : output->values) {
      auto object = extracted_value_object(*result.pending, value);
      if (!object) return std::unexpected(object.error());
      // An extracted value replaces a captured one of the same name.
      captured[value.name] = std::move(*object);
    }
  } else if (output != nullptr) {
    return std::unexpected(kReadResultMismatch);
  }
  Ordered fields = field_objects(result.columns, captured);
  // A collection wraps everything in one field of kind "rows". Without rows of its own, the fields
  // built above become its single item; with rows they are not used.
  if (result.collection) {
    Ordered items = Ordered::array();
    if (result.rows) {
      for (const auto& row : *result.rows) {
        Ordered cells = Ordered::array();
        for (const nlohmann::json& cell : row) {
          // A cell without a value is written as {"k":"","sources":[]} and one without a name as
          // ""; neither is an error.
          cells.push_back(Ordered{{"name", cell.value("name", std::string())},
                                  {"value", document_value(cell.value("value", nlohmann::json::object()))}});
        }
        items.push_back(Ordered{{"fields", std::move(cells)}});
      }
    } else {
      items.push_back(Ordered{{"fields", std::move(fields)}});
    }
    fields = Ordered::array();
    fields.push_back(
        Ordered{{"name", *result.collection}, {"value", Ordered{{"k", "rows"}, {"items", std::move(items)}}}});
  }
  Ordered document = Ordered::object();
  document["v"] = 1;
  document["schema"] = result.schema;
  document["fields"] = std::move(fields);
  std::string text;
  text.reserve(128);
  try {
    // Indent -1 keeps the text on one line and `false` leaves UTF-8 unescaped. Strict handling
    // throws on invalid UTF-8, which becomes kReadResultUnwritable instead of replaced characters.
    text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(kReadResultUnwritable);
  }
  return text;
}

std::expected<SealedReadResult, std::uint8_t> seal_read_result(const ReadResult& result, std::string document,
                                                               const obs::RetainedReadStore* retained) {
  if (!result.read || result.read->ack != result.ack) return std::unexpected(kReadResultMismatch);
  if (result.input && result.input->ack_digest != result.ack.digest) return std::unexpected(kReadResultMismatch);
  // A store with no bound context passes; only one bound to a different context is refused.
  if (retained != nullptr && retained->bound_context && *retained->bound_context != result.read->context) {
    return std::unexpected(kReadResultMismatch);
  }
  std::string bytes(kReadResultDigestTag);
  const auto append = [&](std::span<const std::uint8_t> digest) {
    bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  };
  // The order of these appends is part of the digest: tag, ack, read, then the retained looks in
  // their stored order.
  append(result.ack.digest);
  append(result.read->digest);
  for (const obs::ObservationAck& look : result.read->retained) append(look.digest);
  // The document last, after its length: no document can pass for another look's digest.
  bytes += std::to_string(document.size());
  bytes.push_back(':');
  bytes += document;
  SealedReadResult sealed{.document = std::move(document),
                          .ack = result.ack,
                          .read_digest = result.read->digest,
                          .retained = result.read->retained,
                          .digest = core::work::sha256_digest(bytes)};
  return sealed;
}

std::expected<SealedReadResult, std::uint8_t> write_sealed_read_result(const ReadResult& result,
                                                                       const ReadExtractionOutput* output,
                                                                       const obs::RetainedReadStore* retained) {
  auto document = write_read_result_document(result, output);
  if (!document) return std::unexpected(document.error());
  return seal_read_result(result, std::move(*document), retained);
}

}  // namespace nomvel::agentic::provider_transport
