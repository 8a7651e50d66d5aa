#pragma once
// What the person is shown on opening one cited source of an artifact: a bounded excerpt of the cited content,
// where it came from and which kind of step produced it. The preview is historical, untrusted source data; nothing
// in it restores a browser context, an action reference or any authority to act.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

// The persisted extraction of the page that the link names.
struct WorkNativeExtractionSource {
  friend bool operator==(const WorkNativeExtractionSource&, const WorkNativeExtractionSource&) = default;
};

// A file step inside a granted folder.
struct WorkFileSource {
  std::string path;
  std::string name;
  WorkFileKindV1 file_kind = WorkFileKindV1::Text;
  friend bool operator==(const WorkFileSource&, const WorkFileSource&) = default;
};

// A web search run through a model provider or the person's search engine, with the cited result.
struct WorkProviderSearchSource {
  search::WorkSearchProvider provider = search::WorkSearchProvider::OpenAi;
  std::string model;
  std::string url;
  std::string title;
  std::string response_id;
  std::string search_call_id;
  friend bool operator==(const WorkProviderSearchSource&, const WorkProviderSearchSource&) = default;
};

// A command run in a granted folder: where, what, and how it ended (never its output).
struct WorkCommandSource {
  std::string cwd;
  std::string command;
  WorkCommandOutcomeV1 outcome;
  friend bool operator==(const WorkCommandSource&, const WorkCommandSource&) = default;
};

using WorkEvidenceSourceV1 =
    std::variant<WorkNativeExtractionSource, WorkFileSource, WorkCommandSource, WorkProviderSearchSource>;

struct WorkEvidencePreviewV1 {
  std::uint16_t version = 1;
  WorkEvidenceLink link;
  std::string origin;
  std::string role;
  std::string text;
  bool truncated = false;
  // Travels as decimal text: a front-end whose numbers are floating point must not round it.
  std::uint64_t source_bytes = 0;
  // The exact archived link destination, apart from the source page's origin.
  std::optional<std::string> link_destination;
  // Always written; a preview stored without one reads as the native extraction that its link names.
  WorkEvidenceSourceV1 source;
  friend bool operator==(const WorkEvidencePreviewV1&, const WorkEvidencePreviewV1&) = default;
};

NOMVEL_JSON_TYPE(WorkEvidenceSourceV1);
NOMVEL_JSON_TYPE(WorkEvidencePreviewV1);

}  // namespace nomvel::core::work
