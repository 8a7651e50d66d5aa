#pragma once
// The checks around the per-field object checks: the record check of a stored canvas object, the check the lead
// applies before it places a new object (kinds no longer made, diagram size limits), whether an object shows
// pictures or links that must come from cited sources, and the reset of remembered pictures in an object.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::artifact {
struct WorkArtifactV1;
}  // namespace nomvel::core::work::artifact

namespace nomvel::core::work {

inline constexpr std::size_t kMaxEvidenceLinks = 64;

// The record check of a stored object, first failure first: version 1 and at most 64 links; output (128 bytes)
// and title (512 bytes) by the text rule; links with a source other than 0, none twice; an object without links
// that answers from general knowledge shows no pictures or links, and one that does not never asks for source
// review; then the fields, with the links as the object's sources.
WorkCheck validate_work_canvas_object(const artifact::WorkArtifactV1& object);

// The check before the lead places a new object: the kinds kept only for saved works are refused (rule 133), a
// diagram is held to the canvas's size limits (rules 98 to 100), then the object's fields are checked with
// `source_count` sources.
std::expected<void, WorkFieldFault> validate_work_diagram(const WorkArtifactDataV1& data, std::size_t source_count);

// Whether the object shows pictures or links, which must then come from cited sources.
bool artifact_shows_pictures_or_links(const WorkArtifactDataV1& data);

// Forgets every remembered picture: record media references become absent and their attempted flags false.
void clear_record_media(WorkArtifactDataV1& data);

// Whether a subject, pick, list item or sheet entity of the data holds this very reference.
bool holds_record_media(const WorkArtifactDataV1& data, const WorkRecordMediaRefV1& ref);

// Artifact data as a lead tool call gives it: the compact text of the call's parsed arguments, read on the value
// tree's road, with every remembered picture forgotten before the data goes anywhere. A picture is one the program
// captured from the page itself; a model that names one could point the canvas at any stored capture.
std::expected<WorkArtifactDataV1, json::ReadError> read_lead_tool_artifact_data(std::string_view arguments);

// Whether an edit the person made leaves the remembered pictures as the native side set them: each reference or
// attempted flag the edit holds must be the one the stored data (or the person's current edit) holds at the same
// place. The front-end sends these fields back as it read them, and could otherwise point a result at a capture of
// another Work's; clearing them is the person's right.
bool edit_keeps_record_media(const WorkArtifactDataV1& edited, const WorkArtifactDataV1& stored,
                             const WorkArtifactDataV1* current_edit);

}  // namespace nomvel::core::work
