#pragma once
// The apply half of the generic cosmetic cycle of a content view: the tokens a pull brought back are handed to the
// page helper, and its answer decides whether the view pulls again at once ("true": more tokens are waiting) or
// rests until the next trigger. A request that no longer matches its view is dropped and the view pulls afresh.
// UI thread only.

#include <string>
#include <string_view>

#include "nomvel/engine/content_styles.hpp"

namespace nomvel::engine {

// An apply of generic styles: the pull's context and the helper's arguments (a JSON array).
struct GenericApplyRequest {
  StyleAnswerContext context;
  std::string arguments_json;
};

// Runs the apply script for a request still current on a listed view; its answer comes back as a host task running
// `generic_styles_applied_task`. A request no longer current is dropped and the view pulls again.
void apply_generic_styles_task(ContentStyleHost& host, GenericApplyRequest request);
// The page's answer (empty for a failed call): the request is dropped; exactly "true", or a request no longer
// current, pulls again.
void generic_styles_applied_task(ContentStyleHost& host, const StyleAnswerContext& context, std::string_view answer);

}  // namespace nomvel::engine
