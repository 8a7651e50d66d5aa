// The names the desktop's call readers accept: for every key list, tag list and argument enum of the front-end calls,
// an unknown name is refused with exactly that list in order (or, for the lists that tolerate strangers, skipped);
// numeric tags inside buffered content, unit variants given as objects and Work identifiers read as the calls need.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "nomvel/ipc/work_sites.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::desktop {
namespace call_name_readers_test {

namespace res = core::resources;

// A record whose one key is read by the element identifier reader.
struct ElementHolder {
  core::work::ids::WorkElementId element;
};
NOMVEL_JSON_TYPE(ElementHolder) {
  static const auto& decl =
      json::record<ElementHolder>("tests", "ElementHolder").field("element", &ElementHolder::element, json::required)
          .build();
  return decl;
}

template <class T>
std::string read_back(std::string_view text, json::ReadOptions options = json::front_end) {
  const auto read = json::read<T>(text, options);
  if (!read) return "refused: " + read.error().message;
  auto written = json::write_checked(*read);
  return written ? *written : "unwritable: " + written.error().message;
}
using Read = std::string (*)(std::string_view, json::ReadOptions);

// The reader's list of accepted names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string listed(std::initializer_list<std::string_view> names) {
  std::string out = names.size() > 2 ? "one of " : "";
  std::size_t at = 0;
  for (const auto name : names) {
    if (at++) out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(name) + "`";
  }
  return out;
}

enum class Refused { Field, Variant };
struct ListRow {
  const char* list;
  Read read;
  const char* probe;  // a text in which "~probe" stands where an unknown name is read
  Refused refused;
  std::initializer_list<std::string_view> names;
};

TEST(CallNameReaders, AnUnknownNameIsRefusedWithTheWholeListInOrder) {
  constexpr auto F = Refused::Field;
  constexpr auto V = Refused::Variant;
  const ListRow rows[] = {
      {"TaskQuery", &read_back<res::TaskQuery>, R"({"~probe":0})", F,
       {"list", "view", "today", "search", "after", "limit"}},
      {"ResourceQuery", &read_back<res::ResourceQuery>, R"({"~probe":0})", F,
       {"completed", "kind", "search", "trashed", "after", "limit"}},
      {"ResourceDraft", &read_back<res::ResourceDraft>, R"({"~probe":0})", F, {"title", "pinned", "content", "related"}},
      {"ResourceCommand", &read_back<res::ResourceCommand>, R"({"~probe":0})", F, {"version", "request_id", "intent"}},
      {"WorkApprovalRequestV1", &read_back<ipc::work::WorkApprovalRequestV1>, R"({"~probe":0})", F,
       {"version", "work", "expected_revision", "limits", "scope", "primary"}},
      {"WorkAccountApprovalRequestV1", &read_back<ipc::work::WorkAccountApprovalRequestV1>, R"({"~probe":0})", F,
       {"version", "work", "expected_revision", "environment", "element", "effect", "mode", "pages"}},
      {"WorkAuthoringCommandV1", &read_back<ipc::work::WorkAuthoringCommandV1>, R"({"~probe":0})", F,
       {"version", "command", "intent"}},
      {"PageAssistAskV1", &read_back<ipc::page_assist::PageAssistAskV1>, R"({"~probe":0})", F,
       {"space", "conversation", "text", "suggestion", "attachments"}},
      {"WorkSiteChangeV1", &read_back<ipc::work::sites::WorkSiteChangeV1>, R"({"~probe":0})", F, {"site", "access"}},
      // Keys of record variants, read once the tag is taken out.
      {"TaskField title", &read_back<res::TaskField>, R"({"field":"title","~probe":0})", F, {"value"}},
      {"TaskField pinned", &read_back<res::TaskField>, R"({"field":"pinned","~probe":0})", F, {"value"}},
      {"TaskField schedule", &read_back<res::TaskField>, R"({"field":"schedule","~probe":0})", F, {"date", "time"}},
      {"TaskField deadline", &read_back<res::TaskField>, R"({"field":"deadline","~probe":0})", F, {"date"}},
      {"TaskField duration", &read_back<res::TaskField>, R"({"field":"duration","~probe":0})", F, {"minutes"}},
      {"TaskField organization", &read_back<res::TaskField>, R"({"field":"organization","~probe":0})", F,
       {"list", "inbox"}},
      {"TaskField position", &read_back<res::TaskField>, R"({"field":"position","~probe":0})", F, {"sort_key"}},
      {"ResourceCall acknowledge", &read_back<res::ResourceCall>, R"({"kind":"acknowledge","~probe":0})", F,
       {"request_id"}},
      {"ResourceCall task_overview", &read_back<res::ResourceCall>, R"({"kind":"task_overview","~probe":0})", F,
       {"today"}},
      {"ResourceIntent create_task_list", &read_back<res::ResourceIntent>, R"({"kind":"create_task_list","~probe":0})",
       F, {"title"}},
      {"ResourceIntent rename_task_list", &read_back<res::ResourceIntent>, R"({"kind":"rename_task_list","~probe":0})",
       F, {"id", "expected_revision", "title"}},
      {"ResourceIntent restore", &read_back<res::ResourceIntent>, R"({"kind":"restore","~probe":0})", F,
       {"id", "expected_revision"}},
      {"ResourceIntent create", &read_back<res::ResourceIntent>, R"({"kind":"create","~probe":0})", F, {"draft"}},
      {"ResourceIntent preserve_artifact", &read_back<res::ResourceIntent>,
       R"({"kind":"preserve_artifact","~probe":0})", F, {"objective", "execution", "artifact", "basis", "title"}},
      {"ResourceIntent replace", &read_back<res::ResourceIntent>, R"({"kind":"replace","~probe":0})", F,
       {"id", "expected_revision", "draft"}},
      {"ResourceIntent update_task", &read_back<res::ResourceIntent>, R"({"kind":"update_task","~probe":0})", F,
       {"id", "set", "expect"}},
      {"DownloadCall list", &read_back<core::downloads::DownloadCall>, R"({"kind":"list","~probe":0})", F,
       {"before", "limit"}},
      {"DownloadCall set_ask_destination", &read_back<core::downloads::DownloadCall>,
       R"({"kind":"set_ask_destination","~probe":0})", F, {"enabled"}},
      // Tag values.
      {"TaskField tags", &read_back<res::TaskField>, R"({"field":"~probe"})", V,
       {"title", "description", "status", "schedule", "deadline", "duration", "organization", "priority", "steps",
        "pinned", "position"}},
      {"ResourceCall tags", &read_back<res::ResourceCall>, R"({"kind":"~probe"})", V,
       {"acknowledge", "list", "list_tasks", "task_overview", "get", "mutate"}},
      {"ResourceIntent tags", &read_back<res::ResourceIntent>, R"({"kind":"~probe"})", V,
       {"create_task_list", "rename_task_list", "delete_task_list", "create", "preserve_artifact", "replace", "trash",
        "restore", "update_task"}},
      {"ResourceContent tags", &read_back<res::ResourceContent>, R"({"kind":"~probe"})", V,
       {"note", "task", "object", "media"}},
      {"ResourceKind", &read_back<res::ResourceKind>, R"("~probe")", V, {"note", "task", "object", "media"}},
      {"DownloadCall tags", &read_back<core::downloads::DownloadCall>, R"({"kind":"~probe"})", V,
       {"updates", "retry_cleanup", "list", "cancel", "pause", "resume", "keep", "discard", "open", "reveal", "forget",
        "clear", "preferences", "choose_directory", "set_ask_destination"}},
      {"Access modes", &read_back<ExtensionAccess>, R"({"mode":"~probe"})", V, {"all", "click", "sites"}},
      // The unit-only enums of command arguments.
      {"WorkModelRole", &read_back<core::work::model::WorkModelRole>, R"("~probe")", V,
       {"lead", "page", "light", "decision"}},
      {"VoiceEngineV1", &read_back<ipc::desktop::voice::VoiceEngineV1>, R"("~probe")", V,
       {"on_device", "open_ai", "groq"}},
      {"HapticKind", &read_back<ipc::desktop::haptics::HapticKind>, R"("~probe")", V, {"align", "level"}},
      {"VoicePrivacyV1", &read_back<ipc::desktop::voice::VoicePrivacyV1>, R"("~probe")", V,
       {"microphone", "recognition", "dictation"}},
      {"WorkHumanAccountV1", &read_back<ipc::work::human::WorkHumanAccountV1>, R"("~probe")", V,
       {"anonymous", "signed_in_public_only"}},
      {"WorkModelProvider", &read_back<core::work::model::WorkModelProvider>, R"("~probe")", V,
       {"open_ai", "anthropic", "google", "deep_seek", "open_router", "xai", "mistral", "groq", "cerebras",
        "compatible"}},
      {"WorkModelReasoning", &read_back<core::work::model::WorkModelReasoning>, R"("~probe")", V,
       {"low", "medium", "high", "xhigh", "max"}},
      {"PageAssistDecisionV1", &read_back<ipc::page_assist::PageAssistDecisionV1>, R"("~probe")", V,
       {"approve", "decline"}},
      {"WorkSiteAccessV1", &read_back<core::work::WorkSiteAccessV1>, R"("~probe")", V, {"always", "ask", "never"}},
  };
  for (const ListRow& row : rows) {
    SCOPED_TRACE(row.list);
    const std::string expected = std::string(row.refused == Refused::Field ? "refused: unknown field `~probe`"
                                                                           : "refused: unknown variant `~probe`") +
                                 ", expected " + listed(row.names);
    EXPECT_EQ(row.read(row.probe, json::front_end), expected);
  }
}

TEST(CallNameReaders, NamesMatchExactlyNumericTagsSelectInBufferedContentAndUnitVariantsTakeNull) {
  struct Row {
    Read read;
    std::string text;
    std::string result;  // the JSON written back, or the start of "refused: …"
  };
  const auto update_task = [](std::string_view field) {
    return R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"update_task","id":"i","set":[)" +
           std::string(field) + R"(],"expect":[]}}})";
  };
  const Row rows[] = {
      {&read_back<res::TaskField>, R"({"field":"Schedule","date":null,"time":null})",
       "refused: unknown variant `Schedule`"},
      {&read_back<res::TaskField>, R"({"field":"schedule","date":"2027-01-01","time":null})",
       R"({"field":"schedule","date":"2027-01-01","time":null})"},
      {&read_back<res::ResourceCall>, update_task(R"({"field":3,"date":"2027-01-01","time":null})"),
       update_task(R"({"field":"schedule","date":"2027-01-01","time":null})")},
      {&read_back<res::ResourceCall>, update_task(R"({"field":11,"value":"x"})"),
       "refused: invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {&read_back<core::work::model::WorkModelRole>, R"("page")", R"("page")"},
      {&read_back<core::work::model::WorkModelRole>, R"({"page":null})", R"("page")"},
      {&read_back<core::work::model::WorkModelRole>, R"({"page":1})",
       "refused: invalid type: integer `1`, expected unit"},
      {&read_back<core::work::model::WorkModelRole>, R"("Page")", "refused: unknown variant `Page`"},
      // The lists that tolerate strangers read past them; a closed one does not.
      {&read_back<core::work::commands::SidebarMenuExtension>,
       R"({"id":"e","label":"L","icon":null,"enabled":true,"later":[1,{"a":2}]})",
       R"({"id":"e","label":"L","icon":null,"enabled":true})"},
      {&read_back<res::TaskQuery>, R"({"list":null,"view":"today","later":1})", "refused: unknown field `later`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string got = row.read(row.text, json::front_end);
    if (row.result.starts_with("refused: ")) {
      EXPECT_TRUE(got.starts_with(row.result)) << got;
    } else {
      EXPECT_EQ(got, row.result);
    }
  }

  // A Work element identifier is its canonical text exactly, and a refusal is the type's own text and nothing more.
  struct IdRow {
    const char* text;
    const char* result;
  };
  const IdRow ids[] = {
      {"01HZX3K7M8N9P0Q1R2S3T4V5W6", R"({"element":"01HZX3K7M8N9P0Q1R2S3T4V5W6"})"},
      {"01HZX3K7M8N9P0Q1R2S3T4V5W", "refused: invalid WorkElementId"},
      {"01hzx3k7m8n9p0q1r2s3t4v5w6", "refused: invalid WorkElementId"},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "refused: invalid WorkElementId"},  // past 128 bits
      {"01HZX3K7M8N9P0Q1R2S3T4V5WO", "refused: invalid WorkElementId"},
  };
  for (const IdRow& row : ids) {
    EXPECT_EQ(read_back<ElementHolder>(R"({"element":")" + std::string(row.text) + R"("})", json::front_end),
              row.result)
        << row.text;
  }

  // A catalog entry as written, with a key its list does not name, reads as the same entry.
  ExtensionCatalogEntry entry;
  entry.id = std::string(32, 'a');
  entry.name = "Named";
  const std::string written = json::write(entry);
  ASSERT_TRUE(written.starts_with("{\"install\":")) << written;
  const std::string extended = R"({"from_later":{"deep":[true]},)" + written.substr(1);
  const auto read = json::read<ExtensionCatalogEntry>(extended, json::persisted);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(json::write(*read), written);
}

}  // namespace call_name_readers_test
}  // namespace nomvel::desktop
