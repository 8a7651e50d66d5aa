#pragma once
// Reads a front-end text as T under the front-end call rules: its JSON written back, or the reader's message when
// refused, so a table row states either outcome as one text; and the tables of such rows.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc::refusal_text {

template <class T>
std::string read_back(std::string_view text, json::ReadOptions options = json::work_conventions) {
  const auto read = json::read<T>(text, options);
  if (!read) return "refused: " + read.error().message;
  auto written = json::write_checked(*read);
  return written ? *written : "unwritable: " + written.error().message;
}

// The same under the front-end's reading rules, as the command arguments are read.
template <class T>
std::string read_argument_back(std::string_view text) {
  return read_back<T>(text, json::front_end);
}

// One row of a table of front-end texts: the reader to apply, the text, and the JSON written back or "refused: "
// and the refusal.
using Read = std::string (*)(std::string_view);
struct Row {
  Read read;
  const char* text;
  const char* result;
};

inline void expect_rows(std::span<const Row> rows) {
  for (const Row& row : rows) EXPECT_EQ(row.read(row.text), row.result) << row.text;
}

// The text with every `from` replaced by `to`: fills the placeholders of a row.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace nomvel::ipc::refusal_text
