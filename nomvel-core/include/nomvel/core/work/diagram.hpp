#pragma once
// Data of the "diagram" object (boxes and arrows) and of the "code" object (an excerpt with notes on line ranges),
// and the closed list of code language names that code, diffs and Markdown fences share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::core::work {

// The order is the order of the wire texts.
enum class WorkDiagramNodeKind : std::uint8_t {
  Client,
  Edge,
  Gateway,
  Service,
  Worker,
  Model,
  Store,
  Queue,
  Cache,
  Storage,
  External,
  Other,
};
inline constexpr std::array<std::string_view, 12> kWorkDiagramNodeKindTexts = {
    "client", "edge", "gateway", "service", "worker", "model",
    "store",  "queue", "cache",  "storage", "external", "other"};
std::string_view to_string(WorkDiagramNodeKind kind);
std::optional<WorkDiagramNodeKind> parse_work_diagram_node_kind(std::string_view text);

struct WorkDiagramNode {
  std::string id;
  std::string name;
  WorkDiagramNodeKind kind = WorkDiagramNodeKind::Other;
  std::optional<std::string> vendor;  // a host name
  std::optional<std::string> note;
  std::optional<std::string> layer;  // the id of a layer
  friend bool operator==(const WorkDiagramNode&, const WorkDiagramNode&) = default;
};

struct WorkDiagramEdge {
  std::string from;
  std::string to;
  std::optional<std::string> label;
  friend bool operator==(const WorkDiagramEdge&, const WorkDiagramEdge&) = default;
};

struct WorkDiagramLayer {
  std::string id;
  std::string name;
  friend bool operator==(const WorkDiagramLayer&, const WorkDiagramLayer&) = default;
};

struct WorkDiagramData {
  std::vector<WorkDiagramNode> nodes;
  std::vector<WorkDiagramEdge> edges;
  std::vector<WorkDiagramLayer> layers;
  friend bool operator==(const WorkDiagramData&, const WorkDiagramData&) = default;
};

struct WorkCodeNote {
  std::uint32_t from = 0;  // first line, counted from 1
  std::uint32_t to = 0;    // last line
  std::string text;
  friend bool operator==(const WorkCodeNote&, const WorkCodeNote&) = default;
};

struct WorkCodeData {
  std::string language;
  std::string text;
  std::vector<WorkCodeNote> notes;
  friend bool operator==(const WorkCodeData&, const WorkCodeData&) = default;
};

inline constexpr std::array<std::string_view, 24> CODE_LANGUAGES = {
    "rust", "typescript", "javascript", "svelte", "python", "go",   "java",     "kotlin",
    "swift", "c",         "cpp",        "csharp", "ruby",   "php",  "sql",      "html",
    "css",  "json",       "yaml",       "toml",   "bash",   "markdown", "dockerfile", "text"};

// Exact match: no case folding, no trimming.
bool is_code_language(std::string_view name);

// Text lines: split at line feeds, a final line feed does not begin another line, an empty text has none.
std::size_t count_text_lines(std::string_view text);

}  // namespace nomvel::core::work
