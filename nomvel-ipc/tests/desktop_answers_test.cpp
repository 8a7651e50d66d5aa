// The desktop's front-end records as the front-end reads and writes them: each row read and written back, or the
// refusal; the registry's doc texts are the golden file's.

#include <gtest/gtest.h>

#include "nomvel/ipc/desktop_answers.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc {
namespace desktop_answers_test {

using refusal_text::read_argument_back;
using refusal_text::Row;
namespace d = desktop;

TEST(DesktopRecords, EachIsWrittenAsItIsReadAndWrongNamesAreRefused) {
  static constexpr Row rows[] = {
      {&read_argument_back<d::profiles::ProfileAvatarPickV1>, R"({"kind":"picked","token":"01J"})",
       R"({"kind":"picked","token":"01J"})"},
      {&read_argument_back<d::profiles::ProfileAvatarPickV1>, R"({"kind":"cancelled"})", R"({"kind":"cancelled"})"},
      {&read_argument_back<d::profiles::ProfileAvatarPickV1>, R"({"kind":"unsupported"})",
       R"({"kind":"unsupported"})"},
      {&read_argument_back<d::profiles::ProfileAvatarPickV1>, R"({"kind":"unavailable"})",
       R"({"kind":"unavailable"})"},
      {&read_argument_back<d::profiles::ProfileAvatarPickV1>, R"({"kind":"picked"})",
       "refused: missing field `token`"},
      {&read_argument_back<d::profiles::ProfileAvatarPickV1>, R"({"kind":"Picked","token":"t"})",
       "refused: unknown variant `Picked`, expected one of `picked`, `cancelled`, `unsupported`, `unavailable`"},
      {&read_argument_back<d::data_export::ExportOutcomeView>, R"("saved")", R"("saved")"},
      {&read_argument_back<d::data_export::ExportOutcomeView>, R"("cancelled")", R"("cancelled")"},
      {&read_argument_back<d::data_export::ExportOutcomeView>, R"("private")", R"("private")"},
      {&read_argument_back<d::data_export::ExportOutcomeView>, R"("failed")", R"("failed")"},
      {&read_argument_back<d::data_export::ExportOutcomeView>, R"("Saved")",
       "refused: unknown variant `Saved`, expected one of `saved`, `cancelled`, `private`, `failed`"},
      {&read_argument_back<d::browser_import::ImportSourceView>,
       R"({"id":"edge","browser":"edge","name":"Edge","profiles":[{"id":"Default","name":"Person 1"}],)"
       R"("kinds":["essentials","history"],"needs_permission":true})",
       R"({"id":"edge","browser":"edge","name":"Edge","profiles":[{"id":"Default","name":"Person 1"}],)"
       R"("kinds":["essentials","history"],"needs_permission":true})"},
      {&read_argument_back<d::browser_import::ImportSourceView>,
       R"({"needs_permission":false,"kinds":[],"profiles":[],"name":"N","browser":"b","id":"i"})",
       R"({"id":"i","browser":"b","name":"N","profiles":[],"kinds":[],"needs_permission":false})"},
      {&read_argument_back<d::PagePermissionPromptDecisionInput>, R"("always_allow")", R"("always_allow")"},
      {&read_argument_back<d::PagePermissionPromptDecisionInput>, R"("AlwaysAllow")",
       "refused: unknown variant `AlwaysAllow`, expected one of `allow_once`, `always_allow`, `deny_once`, "
       "`always_deny`, `dismiss`"},
      {&read_argument_back<ProfileAvatarInputV1>, R"({"style":"symbol","color":2,"symbol":3})",
       R"({"style":"symbol","color":2,"symbol":3,"photo":null})"},
  };
  refusal_text::expect_rows(rows);
}

}  // namespace desktop_answers_test
}  // namespace nomvel::ipc
