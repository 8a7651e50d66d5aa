/*
 * Small pure helpers that prepare tool lists, texts and counts. Tool offers become JSON
 * declarations, snapshot nodes are looked up or counted, and text is cleaned character by
 * character. The two Unicode cleaners share one mapping loop and differ only in the replacement
 * function they pass to it.
 */
#include "nomvel/agentic/agent_protocol/shared_steps.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "nomvel/agentic/provider_transport/predicates.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;

bool shared_steps_invisible_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Tab through carriage return and the two Unicode line separators count as spaces here, so
// `normalise_typography` flattens line breaks too. The plain space is absent because it needs no
// change.
bool shared_steps_typographic_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The ASCII form of a typographic character, or 0 to keep the character.
char shared_steps_typographic_ascii(char32_t c) {
  switch (c) {
    case 0x2018:
    case 0x2019:
    case 0x201B:
    case 0x2032:
      return '\'';
    case 0x201C:
    case 0x201D:
    case 0x201F:
    case 0x2033:
      return '"';
    case 0x2212:
      return '-';
    default:
      break;
  }
  if (c >= 0x2010 && c <= 0x2015) return '-';
  if (shared_steps_typographic_space(c)) return ' ';
  return 0;
}

// Each character of the text through `replace` (a byte to write, or 0 to keep the character); a byte that begins no
// UTF-8 sequence is kept.
template <class Replace>
std::string shared_steps_map_chars(std::string_view text, Replace replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = core::utf8::next(text, pos);
    if (!c) {
      out += text[start];
      // `next` may have moved `pos`, so it is reset to just past the bad byte; decoding resumes
      // there and no following byte is skipped.
      pos = start + 1;
      continue;
    }
    if (const char ascii = replace(*c); ascii != 0) {
      out += ascii;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

// The schema pointer is dereferenced, so an offer must have one. No tools gives `[]`, not null.
Json gemini_function_declarations(std::span<const ToolOffer> tools) {
  Json declarations = Json::array();
  for (const ToolOffer& tool : tools) {
    declarations.push_back(
        {{"name", tool.name}, {"description", tool.description}, {"parametersJsonSchema", *tool.schema}});
  }
  return declarations;
}

Json chat_tool_entries(std::span<const ToolOffer> tools, bool strict) {
  Json entries = Json::array();
  for (const ToolOffer& tool : tools) {
    Json function = {{"name", tool.name}, {"description", tool.description}, {"parameters", *tool.schema}};
    // When `strict` is false the member is left out and not written as false.
    if (strict) function["strict"] = true;
    entries.push_back({{"type", "function"}, {"function", std::move(function)}});
  }
  return entries;
}

// Elements that are not objects, or whose "items" is not an array, add nothing: `{"items":[1,2]}`,
// `5` and `{"items":"x"}` together count 2.
std::uint64_t count_items_entries(std::span<const Json> values) {
  std::uint64_t count = 0;
  for (const Json& value : values) {
    if (!value.is_object()) continue;
    const auto items = value.find("items");
    if (items != value.end() && items->is_array()) count += items->size();
  }
  return count;
}

// Queries that differ only in case, spacing or punctuation share a key: "Blue Shoes-42" becomes
// "blueshoes42". Non-ASCII letters are dropped, so a text made only of them gives an empty key.
std::string normalise_query_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  for (const char c : text) {
    if (core::utf8::is_ascii_alnum(c)) key += core::utf8::ascii_lower(c);
  }
  return key;
}

std::vector<std::string> node_reference_texts(std::span<const std::uint16_t> numbers) {
  std::vector<std::string> texts;
  texts.reserve(numbers.size());
  for (const std::uint16_t number : numbers) texts.push_back("@a" + std::to_string(number));
  return texts;
}

std::uint64_t count_large_images(const observation::SemanticSnapshot& snapshot) {
  std::uint64_t count = 0;
  for (const observation::SemanticFrame& frame : snapshot.frames) {
    count += static_cast<std::uint64_t>(std::ranges::count_if(frame.nodes, provider_transport::is_large_image));
  }
  return count;
}

// The result lines up with `numbers` index by index, a null marking a number that is not in the
// snapshot. The pointers do not own their nodes.
std::vector<const observation::SemanticNode*> nodes_by_number(std::span<const std::uint16_t> numbers,
                                                              const observation::SemanticSnapshot& snapshot) {
  std::vector<const observation::SemanticNode*> nodes;
  nodes.reserve(numbers.size());
  for (const std::uint16_t number : numbers) {
    const auto found = observation::snapshot_node_by_ref(snapshot, number);
    nodes.push_back(found ? &found->node() : nullptr);
  }
  return nodes;
}

// An empty string counts as no value, while any other alternative besides `NoValue` counts as one.
// Without `values_asked` the nodes are not examined.
bool node_has_value(std::span<const observation::SemanticNode> nodes, bool values_asked) {
  return values_asked && std::ranges::any_of(nodes, [](const observation::SemanticNode& node) {
           if (std::holds_alternative<observation::NoValue>(node.value)) return false;
           const auto* text = std::get_if<std::string>(&node.value);
           return !text || !text->empty();
         });
}

std::uint32_t sum_capture_sizes(std::span<const std::uint32_t> sizes) {
  std::uint32_t sum = 0;
  for (const std::uint32_t size : sizes) {
    // Stops the process on overflow, since a wrapped sum would look small: 4294967295 plus 1 would
    // become 0.
    if (__builtin_add_overflow(sum, size, &sum)) {
      std::fputs("retained capture sizes overflow 32 bits\n", stderr);
      std::abort();
    }
  }
  return sum;
}

// Puts a space in place of each matched character, so the words around it stay apart. A three-byte
// U+200B shrinks to one byte.
std::string neutralise_control_characters(std::string_view text) {
  return shared_steps_map_chars(text, [](char32_t c) {
    return core::utf8::is_control(c) || shared_steps_invisible_format(c) ? ' ' : '\0';
  });
}

// Works on bytes, so the length is kept and a two-byte "é" becomes "__". Different inputs can meet
// in one result: "a b" and "a/b" both give "a_b".
std::string sanitise_identifier(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (!core::utf8::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') c = '_';
  }
  return out;
}

// Maps curly quotes, dashes and unusual spaces to ASCII, so “a”–b becomes "a"-b; characters
// outside the table stay as they are.
std::string normalise_typography(std::string_view text) {
  return shared_steps_map_chars(text, shared_steps_typographic_ascii);
}

}  // namespace nomvel::agentic::agent_protocol
