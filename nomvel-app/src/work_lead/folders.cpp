#include "nomvel/app/work_lead/folders.hpp"

namespace nomvel::app::work_lead {

std::string folder_question_text(std::string_view context) {
  if (context.empty()) return std::string(kFolderQuestionHead);
  return std::string(kFolderQuestionHead) + " " +
         core::utf8::clip_with_ellipsis(context, kFolderQuestionContextBytes);
}

}  // namespace nomvel::app::work_lead
