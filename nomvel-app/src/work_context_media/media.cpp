/*
 * Holds the process-wide one-permit gate and store slot for context media, each built on first
 * use, and falls back to the unopened-file text.
 */
#include "nomvel/app/work_context_media/media.hpp"

namespace nomvel::app::work_context_media {

work::AsyncSemaphore& context_media_gate() {
  static work::AsyncSemaphore gate(1);
  return gate;
}

work_runtime::ProviderSlot<ContextMediaStore>& context_media_store_slot() {
  static work_runtime::ProviderSlot<ContextMediaStore> slot;
  return slot;
}

std::string context_media_fallback_text(const work_context::AttachedFile& file) {
  return work_context::render_unopened_file_text(file);
}

}  // namespace nomvel::app::work_context_media
