#pragma once
// Data of the written answer of a Work: the legacy "answer" (a closed Markdown subset) and the canvas "reply"
// (a headline and short plain sentences), with the two scanners that hold texts to the subset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::core::work {

struct WorkAnswerData {
  std::string markdown;
  friend bool operator==(const WorkAnswerData&, const WorkAnswerData&) = default;
};

struct WorkFigureV1 {
  std::string label;
  std::string value;
  std::optional<std::string> note;
  friend bool operator==(const WorkFigureV1&, const WorkFigureV1&) = default;
};

struct WorkReplyData {
  std::string headline;
  std::string text;
  std::vector<WorkFigureV1> figures;
  std::vector<std::string> points;
  friend bool operator==(const WorkReplyData&, const WorkReplyData&) = default;
};

// The rules (43 to 49) that `text` breaks, each once, in the order first met; empty when it keeps to the subset.
std::vector<std::uint8_t> answer_faults(std::string_view text);

// True when the text keeps to the subset and also holds no block structure at all: no heading, list item, quote
// or fence line, so that only inline bold and code are left.
bool is_inline_only_text(std::string_view text);

}  // namespace nomvel::core::work
