#pragma once
// The JSON schema a mapping model's answer must follow: a generic schema built once per process, and the schema of
// one run derived from a copy of it for the run's fields and the sources actually delivered. Every value cites
// delivered fragments ("@r" and the fragment number); a value variant is told apart by its "k" member.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_read.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint64_t kMaxAnswerFields = 64;
inline constexpr std::uint64_t kMaxAnswerSources = 4;
inline constexpr std::uint64_t kMaxAnswerSourceBytes = 22;
inline constexpr std::uint64_t kMaxAnswerTextBytes = 8'192;
inline constexpr std::uint64_t kMaxAnswerListItemBytes = 4'096;
inline constexpr std::uint64_t kMaxAnswerListItems = 64;
inline constexpr std::uint64_t kMaxAnswerRows = 64;
inline constexpr std::uint64_t kMaxAnswerAmountBytes = 24;
inline constexpr std::uint64_t kMaxAnswerFieldNameBytes = 64;

// In the order of the value variants of the answer schema.
enum class MappingFieldKind : std::uint8_t { Text, Boolean, Unsigned, TextList, Rows, Url, ImageUrl, Money };

// One field of the run's approved schema as the answer schema reads it; only the members of its kind count.
struct MappingFieldSpec {
  std::string name{};
  MappingFieldKind kind = MappingFieldKind::Text;
  bool required = false;
  // A text field whose value is the text of one cited source rather than a written value.
  bool source_bound = false;
  std::uint64_t max_length = 0;            // text
  std::uint64_t maximum = 0;               // unsigned
  std::uint64_t item_limit = 0;            // text_list
  std::uint64_t max_item_length = 0;       // text_list
  std::uint64_t row_limit = 0;             // rows
  std::vector<MappingFieldSpec> nested{};  // rows
  std::vector<std::string> currencies{};   // money: the admitted codes
};

// A copy of the once-built generic schema.
nlohmann::json generic_answer_schema();

// The schema of one run's answer. With a delivered observation, a source-bound text names only fragments whose
// readable text fits the field, and a url or image_url field only link or image fragments with a citable address;
// without one, or when none qualifies, any source the generic pattern admits stays possible.
nlohmann::json extraction_answer_schema(std::uint64_t schema_id, std::span<const MappingFieldSpec> specs,
                                        std::optional<std::span<const observation::ReadFragment>> delivered);

}  // namespace nomvel::agentic::agent_protocol
