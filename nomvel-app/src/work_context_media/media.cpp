#include "nomvel/app/work_context_media/media.hpp"

namespace nomvel::app::work_context_media {

work::AsyncSemaphore& context_media_gate() {
  static work::AsyncSemaphore gate(1);
  return gate;
}

std::string context_media_fallback_text(const work_context::AttachedFile& file) {
  return work_context::render_unopened_file_text(file);
}

}  // namespace nomvel::app::work_context_media
