#pragma once
// The page source the archive tests build their documents from.

#include <cstdint>
#include <string>

#include "nomvel/agentic/agent_work_artifact/archived_document.hpp"

namespace nomvel::agentic::agent_work_artifact::archive_fixtures {

// A text of a paragraph on https://a.example/, captured with complete fields; its reference is its id.
inline ArchivedSource text_source(std::uint16_t id, std::string text, std::uint8_t field = 2,
                                  std::string role = "paragraph") {
  ArchivedSource s;
  s.fields_complete = true;
  s.observation = 5;
  s.observation_generation = 6;
  s.captured_millis = 1'000;
  s.id = id;
  s.origin = "https://a.example/";
  s.role = std::move(role);
  s.field = field;
  s.context = {1, 2, 3};
  s.context_generation = 1;
  s.navigation_epoch = 1;
  s.frame = 0;
  s.frame_generation = 1;
  s.invocation = 1;
  s.snapshot = 1;
  s.reference = id;
  s.content = wires::ArchivedSourceText{std::move(text)};
  return s;
}

}  // namespace nomvel::agentic::agent_work_artifact::archive_fixtures
