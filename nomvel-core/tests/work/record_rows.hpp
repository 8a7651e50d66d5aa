#pragma once
// Helpers for table-driven record tests: canonical identifier texts, one per role (so that a field written under
// the wrong key or read into the wrong member shows up as a different identifier), and reading a row of JSON.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::core::work::test_ids {

inline const std::string kExecution = "01J9ZQ0000000000000000EXEC";
inline const std::string kExecution2 = "01J9ZQ0000000000000000EXE2";
inline const std::string kArtifact = "01J9ZQ0000000000000000ART0";
inline const std::string kExtraction = "01J9ZQ0000000000000000XTR0";
inline const std::string kStep = "01J9ZQ0000000000000000STEP";
inline const std::string kNode = "01J9ZQ0000000000000000N0DE";
inline const std::string kAttempt = "01J9ZQ0000000000000000ATT1";
inline const std::string kCommand = "01J9ZQ0000000000000000CMD1";
inline const std::string kSession = "01J9ZQ0000000000000000SESS";
inline const std::string kEnvironment = "01J9ZQ0000000000000000ENV1";
inline const std::string kEnvironment2 = "01J9ZQ0000000000000000ENV2";
inline const std::string kSpace = "01J9ZQ0000000000000000SPCE";
inline const std::string kProfile = "01J9ZQ0000000000000000PRF1";
inline const std::string kElement = "01J9ZQ0000000000000000E1EM";
inline const std::string kElement2 = "01J9ZQ0000000000000000E2EM";
inline const std::string kArea = "01J9ZQ0000000000000000AREA";
inline const std::string kRelation = "01J9ZQ0000000000000000RE1A";
inline const std::string kWork = "01J9ZQ0000000000000000W0RK";
inline const std::string kTab = "01J9ZQ0000000000000000TAB1";
inline const std::string kResource = "01J9ZQ0000000000000000RES1";
inline const std::string kQuestion = "01J9ZQ0000000000000000QST1";
inline const std::string kPlan = "01J9ZQ0000000000000000P1AN";

inline void replace_all(std::string& text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

// Shared pieces of rows, "@NAME", each filled before the pieces it holds.
inline const std::pair<const char*, const char*> kPieces[] = {
    {"@FACT", R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running","attempts":[],"artifacts":[]})"},
    {"@SPEC", R"({"plan_revision":"2","limits":@LIMITS,"nodes":[]})"},
    {"@LIMITS",
     R"({"model_tokens":4000,"cost_micro_usd":1000000,"operations":30,"timeout_seconds":900,"max_workers":2})"},
    {"@SNAPSHOT", R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"Trip",)"
                  R"("lifecycle":"active","revision":"3","elements":[],"areas":[],"view":@VIEW})"},
    {"@VIEW", R"({"revision":"1","x":0,"y":0,"zoom_milli":1000,"placements":[]})"},
    {"@SUMMARY", R"({"id":"$ENV","space":"$SPACE","title":"Trip","lifecycle":"active","revision":"3",)"
                 R"("name":null,"requests":[],"touched_ms":"1712345678901","empty":true})"},
    {"@LINK", R"({"kind":"link","url":"https://example.com/","title":"Example"})"},
    {"@BROWSE", R"({"start_url":"https://docs.example.org/a","routes":[{"origin":"https://docs.example.org",)"
                R"("path_prefix":"/a"}],"max_hops":3})"},
    {"@ACCOUNT", R"({"tab":"$TAB","url":"https://mail.example.com/inbox","origin":"https://mail.example.com",)"
                 R"("account":"acct7"})"},
    {"@WORKDOC", R"({"lifecycle":"active","objective_revision":"1","context_revision":"1","objective_author":"user",)"
                 R"("schema_version":2,"id":"$WORK","profile":"$PROFILE","revision":"1","objective":"Trip",)"
                 R"("status":"draft","plan":null,"questions":[]})"},
    {"@SEARCH", R"({"version":1,"provider":"open_ai","model":"m","response_model":"m-1","response_id":"r",)"
                R"("search_call_id":"s","answer":"a","citations":[],"actual_input_tokens":1,"actual_output_tokens":2})"},
};

// Fills every "@NAME" piece, then every "$NAME" identifier of the tables above.
inline std::string expand(std::string text) {
  for (const auto& [name, value] : kPieces) replace_all(text, name, value);
  static const std::pair<const char*, const std::string*> names[] = {
      {"$EXEC2", &kExecution2}, {"$EXEC", &kExecution},   {"$ARTIFACT", &kArtifact}, {"$EXTRACTION", &kExtraction},
      {"$STEP", &kStep},        {"$NODE", &kNode},         {"$ATTEMPT", &kAttempt},   {"$COMMAND", &kCommand},
      {"$SESSION", &kSession},  {"$ENV2", &kEnvironment2}, {"$ENV", &kEnvironment},   {"$SPACE", &kSpace},
      {"$PROFILE", &kProfile},  {"$ELEMENT2", &kElement2}, {"$ELEMENT", &kElement},   {"$AREA", &kArea},
      {"$RELATION", &kRelation}, {"$WORK", &kWork},        {"$TAB", &kTab},           {"$RESOURCE", &kResource},
      {"$QUESTION", &kQuestion}, {"$PLAN", &kPlan},
  };
  for (const auto& [name, value] : names) replace_all(text, name, *value);
  return text;
}

// The row (filled) read and written again, or "refused: <message>". Rows are read by the Work record conventions
// unless a test says it reads what the store reads back.
template <class T>
std::string rewrite(std::string_view row, json::ReadOptions options = json::work_conventions) {
  auto value = json::read<T>(expand(std::string(row)), options);
  if (!value) return "refused: " + value.error().message;
  return json::write(*value);
}

// The message a row is refused with, or "(read)".
template <class T>
std::string refusal(std::string_view row, json::ReadOptions options = json::work_conventions) {
  auto value = json::read<T>(expand(std::string(row)), options);
  return value ? std::string("(read)") : value.error().message;
}

struct Row {
  std::string in;
  const char* out = nullptr;  // null: written back as read
};

// Each row, read and written again, gives its `out`.
template <class T>
void expect_rows(const std::vector<Row>& rows, json::ReadOptions options = json::work_conventions) {
  for (const auto& row : rows) {
    EXPECT_EQ(rewrite<T>(row.in, options), expand(row.out ? std::string(row.out) : row.in)) << row.in;
  }
}

// Each row is refused with its message.
template <class T>
void expect_refused(const std::vector<std::pair<std::string, std::string_view>>& rows,
                    json::ReadOptions options = json::work_conventions) {
  for (const auto& [row, message] : rows) EXPECT_EQ(refusal<T>(row, options), expand(std::string(message))) << row;
}

// Stored rows: read as the store reads them back, written, read and written again; the second text must equal the
// first, so a row's text is pinned as the writer's own output for the value it holds.
template <class T>
std::string stored_rewrite(std::string_view row) {
  const std::string once = rewrite<T>(row, json::persisted);
  if (once.starts_with("refused: ")) return once;
  const std::string twice = rewrite<T>(once, json::persisted);
  return twice == once ? once : "unstable: " + once + " then " + twice;
}

template <class T>
std::string stored_refusal(std::string_view row) {
  return refusal<T>(row, json::persisted);
}

// Static tables of rows of several record types, each row naming its type's function.
struct GoldenRow {
  const char* type;
  std::string (*rewrite)(std::string_view);
  const char* full;
  const char* minimal;
};
struct ReadRow {
  std::string (*rewrite)(std::string_view);
  const char* in;
  const char* out;
};
struct RefusalRow {
  std::string (*refusal)(std::string_view);
  const char* in;
  const char* message;
};

// A full and a minimal text of each record come back byte for byte.
inline void expect_golden(std::span<const GoldenRow> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    for (const char* text : {row.full, row.minimal}) EXPECT_EQ(row.rewrite(text), expand(text));
  }
}
inline void expect_rows(std::span<const ReadRow> rows) {
  for (const auto& row : rows) EXPECT_EQ(row.rewrite(row.in), expand(row.out)) << row.in;
}
inline void expect_refused(std::span<const RefusalRow> rows) {
  for (const auto& row : rows) EXPECT_EQ(row.refusal(row.in), expand(row.message)) << row.in;
}

}  // namespace nomvel::core::work::test_ids
