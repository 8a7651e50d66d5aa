// The name tables of the Work runtime, environment, personal, page-assistant, Work-call and argument records as their
// readers apply them: which members are read past, which are refused, and the texts the refusals list.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/core/work/proposals.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "nomvel/ipc/work_personal.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::name_table_edges_test {

using refusal_text::read_argument_back;
using refusal_text::replaced;
namespace cw = core::work;

constexpr std::string_view kId = "01HZX3K7M8N9P0Q1R2S3T4V5W6";

// A reader, a text ("$ID" stands for an identifier) and a part of what it gives back: the JSON written back or
// "refused: " and the refusal.
struct Row {
  std::string (*read)(std::string_view);
  const char* text;
  const char* contains;
};

void expect_rows(std::span<const Row> rows) {
  for (const Row& row : rows) {
    const std::string text = replaced(row.text, "$ID", kId);
    const std::string got = row.read(text);
    EXPECT_NE(got.find(replaced(row.contains, "$ID", kId)), std::string::npos) << text << "\n  gives " << got;
  }
}

TEST(NameTableEdges, RuntimeEnvironmentAndModel) {
  const Row rows[] = {
      {&read_argument_back<cw::runtime::WorkRuntimeIntent>, R"({"kind":"Approve"})",
       "refused: unknown variant `Approve`, expected one of"},
      {&read_argument_back<cw::runtime::WorkRuntimeIntent>, R"({"kind":"steer","execution":"$ID","step":"$ID"})",
       "`execution` or `text`"},
      {&read_argument_back<cw::model::WorkModelReasoning>, R"("xhigh")", R"("xhigh")"},
      {&read_argument_back<cw::model::WorkModelReasoning>, R"("x-high")", "refused: unknown variant `x-high`"},
      {&read_argument_back<cw::model::WorkModelReasoning>, R"("XHIGH")", "refused: unknown variant `XHIGH`"},
      {&read_argument_back<cw::environment::WorkRelationKind>, R"("depends_on")", R"("depends_on")"},
      {&read_argument_back<cw::environment::WorkRelationKind>, R"("dependsOn")", "refused: unknown variant"},
      {&read_argument_back<cw::environment::WorkEnvironmentEdit>, R"({"kind":"name-link"})",
       "refused: unknown variant `name-link`, expected one of"},
      {&read_argument_back<cw::environment::WorkEnvironmentEdit>, R"({"kind":"remove_area","area":"$ID","title":"x"})",
       "refused: unknown field `title`, expected `area`"},
  };
  expect_rows(rows);
}

TEST(NameTableEdges, PersonalDecisionAndPageAssistant) {
  const Row rows[] = {
      {&read_argument_back<work::personal::WorkMemoryChangeV1>, R"({"kind":"forget","id":"$ID","text":"x"})",
       "refused: unknown field `text`, expected `id`"},
      {&read_argument_back<work::personal::WorkSkillChangeV1>, R"({"kind":"setEnabled"})",
       "refused: unknown variant `setEnabled`, expected one of `save`, `delete`, `set_enabled`"},
      {&read_argument_back<work::decision::WorkDecisionChoiceV1>, R"({"standard":null})", R"("standard")"},
      {&read_argument_back<work::decision::WorkDecisionChoiceV1>, R"({"standard":{}})",
       "refused: invalid type: map, expected unit"},
      {&read_argument_back<page_assist::PageAssistAttachV1>, R"({"kind":"element","tab":"t","pick":"p","note":"n"})",
       R"({"kind":"element","tab":"t","pick":"p"})"},
      {&read_argument_back<work::human::WorkHumanRegionV1>, R"({"left":1})",
       "expected one of `x`, `y`, `width`, `height`"},
  };
  expect_rows(rows);
}

TEST(NameTableEdges, WorkCallsAndArgumentRecords) {
  const Row rows[] = {
      {&read_argument_back<work::WorkOperationV1>, R"({"kind":"run","brief":1})",
       "refused: unknown field `brief`, expected one of `command`, `context`, `signed_in`"},
      {&read_argument_back<work::WorkOperationV1>, R"({"kind":"read_public","signed_in":1})",
       "expected `command` or `context`"},
      {&read_argument_back<work::WorkSignedInV1>, R"({"kind":"origin","frame":1})", "expected `origin`"},
      {&read_argument_back<work::WorkCommandV1>, R"({"expectedRevision":"1"})",
       "expected one of `version`, `work`, `expected_revision`, `command`, `intent`"},
      {&read_argument_back<BlockerSiteContext>, R"({"tab_id":"t"})",
       "refused: unknown field `tab_id`, expected one of `profile`, `tab`, `site`, `revision`"},
      {&read_argument_back<SitePermissionKindView>, R"("clipboard-read")", "refused: unknown variant `clipboard-read`"},
      {&read_argument_back<PageRequestAnswer>, R"({"always_allow":null})", R"("always_allow")"},
      {&read_argument_back<desktop::voice::VoiceEngineV1>, R"("openai")",
       "refused: unknown variant `openai`, expected one of `on_device`, `open_ai`, `groq`"},
      {&read_argument_back<desktop::voice::VoiceEngineV1>, R"({"open_ai":null})", R"("open_ai")"},
  };
  expect_rows(rows);
}

}  // namespace nomvel::ipc::name_table_edges_test
