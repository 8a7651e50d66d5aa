// The name tables of the Work runtime, environment, personal, page-assistant, desktop, Work-call and argument records
// as their readers apply them: which members are read past, which are refused, the texts the refusals list, the
// numeric tags of records nested in another's body, and how much a list reserves before its first element.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/core/work/proposals.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "nomvel/ipc/work_personal.hpp"
#include "nomvel/json/declare.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::name_table_edges_test {

using refusal_text::read_argument_back;
using refusal_text::replaced;
namespace cw = core::work;
namespace pw = desktop::passwords;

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

// As the page assistant reads a style back from the settings store.
std::string read_stored_back(std::string_view text) {
  return refusal_text::read_back<page_assist::PageStyleV1>(text, json::persisted);
}

TEST(NameTableEdges, RuntimeEnvironmentAndModel) {
  const Row rows[] = {
      {&read_argument_back<cw::runtime::WorkRuntimeIntent>, R"({"kind":"Approve"})",
       "refused: unknown variant `Approve`, expected one of `read_public`, `review_artifact`, `edit_artifact`, "
       "`approve`, `cancel`, `acknowledge_interruption`, `begin_agent`, `answer_step`, `steer`, `approve_step`"},
      // The front-end's members come in byte order of their keys: "limits" is refused before the other is read.
      {&read_argument_back<cw::runtime::WorkRuntimeIntent>, R"({"kind":"approve","spec":{},"limits":{}})",
       "refused: unknown field `limits`, expected `spec`"},
      {&read_argument_back<cw::runtime::WorkRuntimeIntent>, R"({"kind":"steer","execution":"$ID","step":"$ID"})",
       "refused: unknown field `step`, expected `execution` or `text`"},
      // A variant without fields passes over what stands beside its tag.
      {&read_argument_back<cw::WorkUserEdit>, R"({"kind":"archive","id":"$ID"})", R"({"kind":"archive"})"},
      {&read_argument_back<cw::model::WorkModelReasoning>, R"("xhigh")", R"("xhigh")"},
      {&read_argument_back<cw::model::WorkModelReasoning>, R"("x-high")",
       "refused: unknown variant `x-high`, expected one of `low`, `medium`, `high`, `xhigh`, `max`"},
      {&read_argument_back<cw::model::WorkModelReasoning>, R"("XHIGH")", "refused: unknown variant `XHIGH`"},
      {&read_argument_back<cw::environment::WorkRelationKind>, R"("depends_on")", R"("depends_on")"},
      {&read_argument_back<cw::environment::WorkRelationKind>, R"("dependsOn")",
       "refused: unknown variant `dependsOn`"},
      {&read_argument_back<cw::environment::WorkEnvironmentEdit>, R"({"kind":"name-link"})",
       "refused: unknown variant `name-link`, expected one of `rename`, `set_lifecycle`, `add`, `remove`, "
       "`create_area`, `rename_area`, `remove_area`, `assign_area`, `relate`, `unrelate`, `decide`, `undecide`, "
       "`name_link`"},
      {&read_argument_back<cw::environment::WorkEnvironmentEdit>, R"({"kind":"remove_area","area":"$ID","title":"x"})",
       "refused: unknown field `title`, expected `area`"},
      {&read_argument_back<cw::environment::WorkEnvironmentCall>,
       R"({"kind":"checkpoint","id":"$ID","expected":"1","view":{"zoom":1}})",
       "refused: unknown field `zoom`, expected one of `revision`, `x`, `y`, `zoom_milli`, `placements`, `areas`"},
  };
  expect_rows(rows);
}

TEST(NameTableEdges, PersonalDecisionAndPageAssistant) {
  const Row rows[] = {
      {&read_argument_back<work::personal::WorkMemoryChangeV1>, R"({"kind":"forget","id":"$ID","text":"x"})",
       "refused: unknown field `text`, expected `id`"},
      // Inside a tagged record's body an enumeration's object form may hold an empty object.
      {&read_argument_back<work::personal::WorkMemoryChangeV1>, R"({"kind":"add","text":"t","memory":{"fact":{}}})",
       R"({"kind":"add","text":"t","memory":"fact"})"},
      {&read_argument_back<work::personal::WorkSkillChangeV1>, R"({"kind":"setEnabled"})",
       "refused: unknown variant `setEnabled`, expected one of `save`, `delete`, `set_enabled`"},
      {&read_argument_back<work::decision::WorkDecisionChoiceV1>, R"({"standard":null})", R"("standard")"},
      {&read_argument_back<work::decision::WorkDecisionChoiceV1>, R"({"standard":{}})",
       "refused: invalid type: map, expected unit"},
      {&read_argument_back<page_assist::PageAssistAttachV1>, R"({"kind":"element","tab":"t","pick":"p","note":"n"})",
       R"({"kind":"element","tab":"t","pick":"p"})"},
      {&read_stored_back, R"({"id":"s","summary":"Darker","css":"body{color:#eee}","enabled":true,"origin":{"a":[1]}})",
       R"({"id":"s","summary":"Darker","css":"body{color:#eee}","enabled":true})"},
      {&read_stored_back, R"({"id":"s","summary":"Darker","css":"a{}"})", "refused: missing field `enabled`"},
  };
  expect_rows(rows);
}

TEST(NameTableEdges, DesktopArguments) {
  const Row rows[] = {
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"lock","master_password":"m","extra":[{"x":1}]})",
       R"({"kind":"lock"})"},
      {&read_argument_back<pw::PasswordCall>,
       R"({"kind":"save","entry_id":"e","origin":"o","username":"u","password":"p","note":"","folder":"f"})",
       R"({"kind":"save","entry_id":"e","origin":"o","username":"u","password":"p","note":""})"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"save","origin":"o","username":"u","note":"n"})",
       R"({"kind":"save","entry_id":null,"origin":"o","username":"u","password":null,"note":"n"})"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"save","origin":"o","username":"u"})",
       "refused: missing field `note`"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"status","extra":1})", R"({"kind":"status"})"},
      // A call's object holds each key once, with the value given last.
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"unlock","master_password":"a","master_password":"b"})",
       R"({"kind":"unlock","master_password":"b"})"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"save","origin":"a","origin":"o","username":"u","note":""})",
       R"({"kind":"save","entry_id":null,"origin":"o","username":"u","password":null,"note":""})"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"save","username":"u","note":""})",
       "refused: missing field `origin`"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"offer","item_id":"t","offer":4294967295})",
       R"({"kind":"offer","item_id":"t","offer":4294967295})"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"offer","item_id":"t","offer":4294967296})",
       "refused: invalid value: integer `4294967296`, expected u32"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"offer","item_id":7,"offer":"7"})",
       "refused: invalid type: integer `7`, expected a string"},
      {&read_argument_back<pw::PasswordCall>, R"(["fill","e","t"])",
       "refused: invalid length 2, expected struct variant PasswordCall::Fill with 3 elements"},
      {&read_argument_back<pw::PasswordCall>, R"(["save",null,"o","u",null,"n"])",
       R"({"kind":"save","entry_id":null,"origin":"o","username":"u","password":null,"note":"n"})"},
      {&read_argument_back<pw::PasswordCall>, R"(["lock"])", R"({"kind":"lock"})"},
      {&read_argument_back<pw::PasswordCall>, R"(["lock","m"])",
       "refused: invalid length 1, expected 0 elements in sequence"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"offer","item_id":"t","offer":2.5})", "refused: invalid type: floating point `2.5`, expected u32"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"offer","item_id":"t","offer":-1})", "refused: invalid value: integer `-1`, expected u32"},
      {&read_argument_back<pw::PasswordCall>, R"({"kind":"Unlock"})",
       "refused: unknown variant `Unlock`, expected one of `status`, `create`, `unlock`, `lock`, `save`, `delete`, "
       "`reveal`, `import_csv`, `matches`, `fill`, `offer`, `save_offer`"},
      {&read_argument_back<pw::PasswordCall>, R"({"master_password":"m"})", "refused: missing field `kind`"},
      {&read_argument_back<NetworkConsentChoices>, R"({"blocker_lists":true})",
       "refused: unknown field `blocker_lists`, expected one of `updates`, `blockerLists`, `extensionUpdates`, "
       "`siteIcons`, `searchSuggestions`"},
      {&read_argument_back<desktop::voice::VoiceEngineV1>, R"("openai")",
       "refused: unknown variant `openai`, expected one of `on_device`, `open_ai`, `groq`"},
      {&read_argument_back<desktop::voice::VoiceEngineV1>, R"({"open_ai":null})", R"("open_ai")"},
      {&read_argument_back<desktop::voice::VoicePrivacyV1>, R"("speech")",
       "refused: unknown variant `speech`, expected one of `microphone`, `recognition`, `dictation`"},
      {&read_argument_back<desktop::haptics::HapticKind>, R"("Align")",
       "refused: unknown variant `Align`, expected `align` or `level`"},
      {&read_argument_back<desktop::PagePermissionPromptDecisionInput>, R"({"dismiss":null})", R"("dismiss")"},
      {&read_argument_back<desktop::PagePermissionPromptDecisionInput>, R"({"dismiss":true})",
       "refused: invalid type: boolean `true`, expected unit"},
      {&read_argument_back<desktop::PagePermissionPromptDecisionInput>, R"("deny")",
       "refused: unknown variant `deny`, expected one of `allow_once`, `always_allow`, `deny_once`, `always_deny`, "
       "`dismiss`"},
      {&read_argument_back<desktop::launcher_trigger::DoubleTap>, R"("shift")",
       "refused: unknown variant `shift`, expected one of `off`, `command`, `option`"},
      {&read_argument_back<desktop::data_export::ExportKindView>, R"("notes")",
       "refused: unknown variant `notes`, expected `bookmarks` or `history`"},
      {&read_argument_back<desktop::webext::WebExtensionStoreButtonState>, R"("added")",
       "refused: unknown variant `added`, expected one of `add`, `adding`, `remove`"},
      {&read_argument_back<work::human::WorkHumanRegionV1>, R"({"left":1})",
       "refused: unknown field `left`, expected one of `x`, `y`, `width`, `height`"},
      {&read_argument_back<PanelRect>, R"({"x":1,"y":2,"width":3,"height":4,"left":5})",
       R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0})"},
  };
  expect_rows(rows);
}

// The vault call's reader keeps the passwords in wiping memory and hands them over unchanged.
TEST(NameTableEdges, PasswordCallReaderKeepsTheSecret) {
  const auto call = pw::read_password_call(R"({"kind":"create","master_password":"correct horse"})");
  ASSERT_TRUE(call.has_value()) << call.error();
  const auto* create = std::get_if<pw::password_call::Create>(&*call);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->master_password.view(), "correct horse");
  EXPECT_EQ(pw::read_password_call(R"({"kind":"unlock"})").error(), "missing field `master_password`");
}

// The browser's own calls as the front-end sends them: the keys each variant refuses, number and text types, and
// the array form whose positions follow the fields' order.
TEST(NameTableEdges, BookmarkDownloadHistoryAndPaneTargetCalls) {
  using core::downloads::DownloadCall;
  const Row rows[] = {
      {&read_argument_back<BookmarkCall>, R"({"kind":"list","id":"$ID"})",
       "refused: unknown field `id`, expected `folder`"},
      {&read_argument_back<BookmarkCall>, R"({"kind":"move","id":"7","index":-1})", "refused: invalid value"},
      {&read_argument_back<BookmarkCall>, R"({"kind":"move","id":"7","index":2.5})", "refused: invalid type"},
      {&read_argument_back<BookmarkCall>, R"({"kind":"move","id":"7","index":"3"})", "refused: invalid type"},
      {&read_argument_back<BookmarkCall>, R"({"kind":"move","id":"7","index":3})", R"("index":3)"},
      {&read_argument_back<BookmarkCall>, R"({"kind":"AddLink","title":"a","url":"https://a.example/"})",
       "refused: unknown variant `AddLink`, expected one of `list`, `reveal`, `search`, `add_folder`, `add_link`, "
       "`rename`, `move`, `remove`"},
      {&read_argument_back<BookmarkCall>, R"(["list"])",
       "refused: invalid length 0, expected struct variant BookmarkCall::List with 1 element"},
      {&read_argument_back<BookmarkCall>, R"(["list",null])", R"({"kind":"list","folder":null})"},
      {&read_argument_back<DownloadCall>, R"({"kind":"pause","id":"$ID","reason":"x"})",
       "refused: unknown field `reason`, expected `id`"},
      {&read_argument_back<DownloadCall>, R"({"kind":"list","limit":-1})", "refused: invalid value"},
      {&read_argument_back<DownloadCall>, R"({"kind":"list","limit":4294967296})", "refused: invalid value"},
      {&read_argument_back<DownloadCall>, R"({"kind":"list","limit":"50"})", "refused: invalid type"},
      {&read_argument_back<DownloadCall>, R"(["list",20])", "refused: invalid type: integer `20`"},
      {&read_argument_back<DownloadCall>, R"(["list",null,20])", R"("limit":20)"},
      {&read_argument_back<DownloadCall>, R"({"kind":"set_ask_destination","enabled":1})", "refused: invalid type"},
      {&read_argument_back<DownloadCall>, R"({"kind":"set_ask_destination","enabled":"true"})",
       "refused: invalid type"},
      {&read_argument_back<DownloadCall>, R"({"kind":"set_ask_destination","enabled":true})", R"("enabled":true)"},
      {&read_argument_back<BrowsingDataCall>, R"({"kind":"forget_page","site":"a.example"})",
       "refused: unknown field `site`, expected `origin`"},
      {&read_argument_back<HistoryCall>, R"({"kind":"page","query":"","range":"week","before":12,"limit":50})",
       "refused: invalid type: integer `12`"},
      {&read_argument_back<HistoryCall>, R"({"kind":"page","query":"","range":"week","before":"12","limit":50})",
       R"("before":"12")"},
      {&read_argument_back<WorkPaneTarget>, R"({"kind":"url","id":"$ID"})", "refused: missing field `url`"},
      {&read_argument_back<WorkPaneTarget>, R"({"kind":0,"id":"$ID"})",
       "refused: invalid type: integer `0`, expected variant identifier"},
      {&read_argument_back<WorkPaneTarget>, R"(["url"])",
       "refused: invalid length 0, expected struct variant WorkPaneTarget::Url with 1 element"},
  };
  expect_rows(rows);
}

TEST(NameTableEdges, WorkCallsAndNumericTags) {
  const Row rows[] = {
      {&read_argument_back<work::WorkOperationV1>, R"({"kind":"run","brief":1})",
       "refused: unknown field `brief`, expected one of `command`, `context`, `signed_in`"},
      {&read_argument_back<work::WorkOperationV1>, R"({"kind":"read_public","signed_in":1})",
       "refused: unknown field `signed_in`, expected `command` or `context`"},
      {&read_argument_back<work::WorkSignedInV1>, R"({"kind":"origin","frame":1})",
       "refused: unknown field `frame`, expected `origin`"},
      {&read_argument_back<work::WorkSignedInV1>, R"({"kind":"declined","origin":"x"})", R"({"kind":"declined"})"},
      {&read_argument_back<work::WorkAccountModeV1>, R"("Page")",
       "refused: unknown variant `Page`, expected `page` or `origin`"},
      {&read_argument_back<work::WorkCommandV1>, R"({"expectedRevision":"1"})",
       "refused: unknown field `expectedRevision`, expected one of `version`, `work`, `expected_revision`, "
       "`command`, `intent`"},
      // Inside another tagged record's body a tag may name its variant by position.
      {&read_argument_back<work::WorkCallV1>,
       R"({"kind":"execute","command":{"version":1,"work":"$ID","expected_revision":"1","command":"$ID",)"
       R"("intent":{"kind":9,"execution":"$ID","step":"$ID","approve":true,"for_run":false}}})",
       R"("intent":{"kind":"approve_step","execution":"$ID","step":"$ID","approve":true}})"},
      {&read_argument_back<work::WorkCallV1>,
       R"({"kind":"execute","command":{"version":1,"work":"$ID","expected_revision":"1","command":"$ID",)"
       R"("intent":{"kind":10,"execution":"$ID"}}})",
       "refused: invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {&read_argument_back<work::WorkCallV1>,
       R"({"kind":"query","request":{"version":1,"query":{"kind":2,"work":"$ID"}}})",
       R"({"kind":"query","request":{"version":1,"query":{"kind":"plan_history","work":"$ID"}}})"},
      {&read_argument_back<work::WorkCallV1>, R"({"kind":"query","request":{"version":1,"query":{"kind":5}}})",
       "refused: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      // The elements after a nested tag are read one by one, each by its field's reader, before their count is.
      {&read_argument_back<work::WorkCallV1>, R"({"kind":"query","request":{"version":1,"query":["list",20]}})",
       "refused: invalid type: integer `20`, expected a string"},
      {&read_argument_back<work::WorkCallV1>, R"({"kind":"query","request":{"version":1,"query":["list",null,20,1]}})",
       "refused: invalid length 3, expected 2 elements in sequence"},
      {&read_argument_back<work::WorkCallV1>, R"({"kind":"query","request":{"version":1,"query":["list",null]}})",
       "refused: invalid length 1, expected struct variant WorkQueryKindV1::List with 2 elements"},
      // An edited artifact's data is read as a member too: its kind by position, its array form with a field
      // left to its default.
      {&read_argument_back<work::WorkCallV1>,
       R"({"kind":"execute","command":{"version":1,"work":"$ID","expected_revision":"1","command":"$ID",)"
       R"("intent":{"kind":"edit_artifact","execution":"$ID","artifact":"$ID","data":{"kind":11,"markdown":"x"},)"
       R"("evidence":[]}}})",
       R"("data":{"kind":"answer","markdown":"x"},"evidence":[]})"},
      {&read_argument_back<work::WorkCallV1>,
       R"({"kind":"execute","command":{"version":1,"work":"$ID","expected_revision":"1","command":"$ID",)"
       R"("intent":{"kind":"edit_artifact","execution":"$ID","artifact":"$ID","data":["code","sql","select 1"],)"
       R"("evidence":[]}}})",
       R"("data":{"kind":"code","language":"sql","text":"select 1"},"evidence":[]})"},
      {&read_argument_back<work::WorkCallV1>,
       R"({"kind":"execute","command":{"version":1,"work":"$ID","expected_revision":"1","command":"$ID",)"
       R"("intent":{"kind":"edit_artifact","execution":"$ID","artifact":"$ID","data":["code","sql"],)"
       R"("evidence":[]}}})",
       "refused: invalid length 1, expected struct variant WorkArtifactDataV1::Code with 3 elements"},
      // At the top of the argument only a text names the variant.
      {&read_argument_back<work::WorkCallV1>, R"({"kind":1,"request":{"version":1,"query":{"kind":"list"}}})",
       "refused: invalid type: integer `1`"},
  };
  expect_rows(rows);
}

TEST(NameTableEdges, ArgumentRecords) {
  const Row rows[] = {
      {&read_argument_back<BlockerSiteContext>, R"({"tab_id":"t"})",
       "refused: unknown field `tab_id`, expected one of `profile`, `tab`, `site`, `revision`"},
      {&read_argument_back<SearchContext>,
       R"({"window_id":"w","session_id":"s","request_id":"r","profile_id":"p","space_id":"x","tab_id":"t"})",
       R"({"window_id":"w","session_id":"s","request_id":"r","profile_id":"p","space_id":"x"})"},
      {&read_argument_back<PanelRect>, R"({"x":1,"y":2,"width":3,"height":4,"scale":2})",
       R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0})"},
      {&read_argument_back<SitePermissionKindView>, R"("clipboard-read")",
       "refused: unknown variant `clipboard-read`, expected one of `camera`, `microphone`, `geolocation`, "
       "`notifications`, `clipboard_read`, `midi`, `sensors`, `local_fonts`, `automatic_downloads`, `popups`, "
       "`downloads`, `app_links`"},
      {&read_argument_back<PageRequestAnswer>, R"({"always_allow":null})", R"("always_allow")"},
  };
  expect_rows(rows);
}

// The variant tables in declared order: a text's position is what a numeric tag names.
template <class T>
std::span<const std::string_view> texts_of() {
  return json::variant_texts(json_type(json::Tag<T>{}));
}

struct Position {
  std::span<const std::string_view> (*texts)();
  std::size_t position;
  std::string_view text;
};

TEST(NameTableEdges, VariantPositions) {
  static const Position rows[] = {
      {&texts_of<cw::runtime::WorkRuntimeIntent>, 9, "approve_step"},
      {&texts_of<cw::model::WorkModelReasoning>, 3, "xhigh"},
      {&texts_of<cw::environment::WorkRelationKind>, 2, "depends_on"},
      {&texts_of<cw::environment::WorkEnvironmentEdit>, 12, "name_link"},
      {&texts_of<work::personal::WorkSkillChangeV1>, 2, "set_enabled"},
      {&texts_of<work::decision::WorkDecisionChoiceV1>, 1, "standard"},
      {&texts_of<desktop::voice::VoiceEngineV1>, 1, "open_ai"},
      {&texts_of<pw::PasswordCall>, 11, "save_offer"},
  };
  for (const Position& row : rows) {
    const auto texts = row.texts();
    ASSERT_LT(row.position, texts.size()) << row.text;
    EXPECT_EQ(texts[row.position], row.text);
  }
}

// ---- Lists ----------------------------------------------------------------------------------------------------

// The size of every allocation a list makes, in order.
template <class T>
struct CountingAllocator {
  using value_type = T;
  std::vector<std::size_t>* sizes;
  explicit CountingAllocator(std::vector<std::size_t>* sizes) : sizes(sizes) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : sizes(other.sizes) {}
  T* allocate(std::size_t n) {
    sizes->push_back(n * sizeof(T));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>{}.deallocate(p, n); }
  friend bool operator==(const CountingAllocator& a, const CountingAllocator& b) { return a.sizes == b.sizes; }
};

using Secret = work::connections::WorkServerSecretV1;
using SecretList = std::vector<Secret, CountingAllocator<Secret>>;

// Reads the array as a command argument's list is read; the list's allocations land in `sizes`.
std::string read_list(std::string_view text, SecretList& list) {
  const auto ordered = json::key_ordered_text(text);
  if (!ordered) return ordered.error().message;
  json::Reader reader(*ordered, json::front_end);
  if (!json::ValueCodec<SecretList>::read(reader, list) || !reader.finish()) return reader.error().message;
  return {};
}

std::string secrets_text(std::size_t count) {
  std::string text = "[";
  // The account holds the array's own punctuation, which counting its elements must pass over.
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::string(R"({"account":"],[{\"","value":"v"})");
  return text + "]";
}

TEST(NameTableEdges, ListsReserveAtMostOneMebibyteBeforeTheirFirstElement) {
  static_assert(json::kListReservationBytes == 1'048'576);
  std::vector<std::size_t> sizes;
  {
    // More elements than fit in the reservation: read whole, growing past it.
    SecretList list{CountingAllocator<Secret>(&sizes)};
    ASSERT_EQ(read_list(secrets_text(100'000), list), "");
    ASSERT_EQ(list.size(), 100'000u);
    EXPECT_EQ(list.back().account, "],[{\"");
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), json::kListReservationBytes / sizeof(Secret) * sizeof(Secret));
  }
  {
    sizes.clear();
    SecretList list{CountingAllocator<Secret>(&sizes)};
    ASSERT_EQ(read_list(secrets_text(3), list), "");
    EXPECT_EQ(sizes, std::vector<std::size_t>{3 * sizeof(Secret)}) << "a short list takes its room once";
  }
  {
    sizes.clear();
    SecretList list{CountingAllocator<Secret>(&sizes)};
    ASSERT_EQ(read_list("[]", list), "");
    EXPECT_TRUE(sizes.empty()) << "an empty array reserves nothing";
  }
  {
    SecretList list{CountingAllocator<Secret>(&sizes)};
    EXPECT_EQ(read_list(R"([{"account":"a","value":"1"},{"account":"b","value":"2"},{"account":"c"}])", list),
              "missing field `value`");
    EXPECT_TRUE(list.empty()) << "a refused element leaves no list of the ones before it";
  }
}

}  // namespace nomvel::ipc::name_table_edges_test
