/*
 * Describes a frame record as JSON and writes it out, refusing frames whose image or address is
 * too large.
 */
#include "nomvel/core/work_frames.hpp"

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkFrameRecord) {
  using F = WorkFrameRecord;
  // Built on the first call and shared by later ones. Every field listed is required, while
  // unknown keys are ignored when reading.
  static const auto& decl = json::record<F>(modules::kWorkRuntime, "WorkFrameRecord")
                                .field("work", &F::work, json::required)
                                .field("execution", &F::execution, json::required)
                                .field("attempt", &F::attempt, json::required)
                                .field("step", &F::step, json::required)
                                .field("url", &F::url, json::required)
                                .field("generation", &F::generation, json::required)
                                .field("width", &F::width, json::required)
                                .field("height", &F::height, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

std::expected<std::string, std::string_view> write_work_frame_record_json(const WorkFrameRecord& record,
                                                                          std::size_t image_bytes) {
  // A size equal to its limit still passes. The image size is only tested: it is not a field of
  // the record, so it does not appear in the JSON.
  if (image_bytes > kMaxWorkFrameImageBytes || record.url.size() > kMaxWorkFrameUrlBytes) {
    return std::unexpected(kWorkFrameOutOfBounds);
  }
  return json::write(record);
}

}  // namespace nomvel::core::work
