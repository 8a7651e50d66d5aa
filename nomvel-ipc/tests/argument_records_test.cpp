// The records the front-end passes as command arguments, read as the command wrappers read them: which members each
// refuses or passes over, the refusal of each broken field, the positional form's element count, and that no
// refusal repeats a secret it has already read.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/ipc/work_personal.hpp"
#include "nomvel/ipc/work_sites.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc {
namespace argument_records_test {

using refusal_text::replaced;
using refusal_text::Row;
namespace connections = work::connections;

// The rows feed this same identifier in lower case and expect a refusal, so its upper case
// matters. Expected texts spell it out in full, since the placeholder is filled in only for the
// input; a new value here must be copied there too.
constexpr std::string_view kId = "01HZX3K7M8N9P0Q1R2S3T4V5W6";
// A complete server, so that a refusal in a draft row comes from the part under test. The two raw
// literals join into one text. The first row's expected result repeats it by hand, with the keys
// in the same order.
constexpr std::string_view kServer =
    R"({"id":"notes","name":"Notes","transport":{"kind":"http","url":"https://mcp.example","auth":"none"},)"
    R"("enabled":true})";

// "$ID" stands for an identifier and "$SERVER" for a valid server in the rows below.
template <class T>
std::string read(std::string_view text) {
  // $SERVER is filled in first and $ID second, so an $ID inside the server text would be expanded
  // as well. The result is either the value written back as JSON or a text that starts with
  // "refused: ". Every instantiation has the same signature, which lets one table hold readers for
  // many types.
  return refusal_text::read_argument_back<T>(replaced(replaced(std::string(text), "$SERVER", kServer), "$ID", kId));
}

// Each row gives a reader, an input and the exact outcome. Writing the value back shows what
// reading filled in: a draft without previous comes out with "previous":null. Refusal texts are
// compared whole, so renaming or reordering fields in a declaration shows up here.
TEST(WorkArgumentRecords, ReadAndRefusedAsTheCommandsReadThem) {
  // Several rows have two faults and fix which one is reported. A draft with secret in place of
  // secrets is refused for the unknown key, not the missing one, and the ftp server is refused
  // before its extra x is reached. An array stands for the fields in order, so a lone server is
  // length 1 where 3 are expected. In the context rows, tabs and blocks are left out of the output
  // when false, and three elements are enough because only blocks is then absent. One element is
  // too few, as items has no default.
  static constexpr Row rows[] = {
      {&read<connections::WorkServerDraftV1>, R"({"server":$SERVER,"secrets":[]})",
       R"({"server":{"id":"notes","name":"Notes","transport":{"kind":"http","url":"https://mcp.example",)"
       R"("auth":"none"},"enabled":true},"secrets":[],"previous":null})"},
      {&read<connections::WorkServerDraftV1>, R"({"server":$SERVER})", "refused: missing field `secrets`"},
      {&read<connections::WorkServerDraftV1>, R"({"server":$SERVER,"secret":[]})",
       "refused: unknown field `secret`, expected one of `server`, `secrets`, `previous`"},
      {&read<connections::WorkServerDraftV1>, R"([$SERVER])",
       "refused: invalid length 1, expected struct WorkServerDraftV1 with 3 elements"},
      // A nested refusal ends the draft unchanged.
      {&read<connections::WorkServerDraftV1>,
       R"({"server":{"id":"a","name":"A","transport":{"kind":"http","url":"u","auth":"none"}},"secrets":[]})",
       "refused: missing field `enabled`"},
      {&read<connections::WorkServerV1>, R"({"id":"a","name":"A","transport":{"kind":"ftp"},"enabled":true,"x":1})",
       "refused: unknown variant `ftp`, expected `stdio` or `http`"},
      {&read<connections::WorkServerSecretV1>, R"({"account":"bearer","valu":"s"})",
       "refused: unknown field `valu`, expected `account` or `value`"},
      {&read<connections::WorkServerSecretV1>, R"(["bearer"])",
       "refused: invalid length 1, expected struct WorkServerSecretV1 with 2 elements"},

      {&read<work::sites::WorkSiteChangeV1>, R"({"site":"a.example","access":"Always"})",
       "refused: unknown variant `Always`, expected one of `always`, `ask`, `never`"},
      {&read<work::sites::WorkSiteChangeV1>, R"({"site":"a.example","access":"ask","at":1})",
       "refused: unknown field `at`, expected `site` or `access`"},
      {&read<work::sites::WorkScreenshotSiteChangeV1>, R"({"origin":"https://a.example"})",
       "refused: missing field `allow`"},
      {&read<work::personal::WorkMemoryQueryV1>, R"({"query":"x","limit":3})",
       "refused: unknown field `limit`, expected `query` or `work`"},

      {&read<core::work::context::WorkContextSelectionV1>, R"({"environment":"$ID","items":[]})",
       R"({"environment":"01HZX3K7M8N9P0Q1R2S3T4V5W6","items":[]})"},
      {&read<core::work::context::WorkContextSelectionV1>, R"({"environment":"$ID","items":[],"tabs":null})",
       "refused: invalid type: null, expected a boolean"},
      {&read<core::work::context::WorkContextSelectionV1>, R"({"environment":"$ID","items":[],"all":true})",
       "refused: unknown field `all`, expected one of `environment`, `items`, `tabs`, `blocks`"},
      {&read<core::work::context::WorkContextSelectionV1>,
       R"({"environment":"$ID","items":[{"element":"$ID"}]})", "refused: missing field `revision`"},
      // Flags past the end of the positional form are false; a required field is not.
      {&read<core::work::context::WorkContextSelectionV1>, R"(["$ID",[],true])",
       R"({"environment":"01HZX3K7M8N9P0Q1R2S3T4V5W6","items":[],"tabs":true})"},
      {&read<core::work::context::WorkContextSelectionV1>, R"(["$ID"])",
       "refused: invalid length 1, expected struct WorkContextSelectionV1 with 4 elements"},

      {&read<work::human::WorkHumanPageIdV1>, R"({"attempt":"$ID","step":"$ID","generation":-1})",
       "refused: invalid value: integer `-1`, expected u32"},
      {&read<work::human::WorkHumanPageIdV1>,
       R"({"attempt":"01hzx3k7m8n9p0q1r2s3t4v5w6","step":"$ID","generation":1})", "refused: invalid WorkAttemptId"},
      {&read<work::human::WorkHumanRegionV1>, R"({"x":0,"y":0,"width":1.5,"height":1})",
       "refused: invalid type: floating point `1.5`, expected u32"},

      {&read<page_assist::PageAssistAskV1>, R"({"space":"s","conversation":"c","text":"","attachments":[]})",
       R"({"space":"s","conversation":"c","text":"","suggestion":null,"attachments":[]})"},
      {&read<page_assist::PageAssistAskV1>,
       R"({"space":"s","conversation":"c","text":"","suggestion":"key_points","attachments":[]})",
       R"({"space":"s","conversation":"c","text":"","suggestion":"key_points","attachments":[]})"},
      {&read<page_assist::PageAssistAskV1>,
       R"({"space":"s","conversation":"c","text":"","suggestion":"tldr","attachments":[]})",
       "refused: unknown variant `tldr`, expected one of `summarize`, `key_points`, `key_numbers`, `catch`, "
       "`explain`, `steps`, `compare`, `picks`, `redesign`, `darker`, `readable`"},
      {&read<page_assist::PageAssistAskV1>, R"({"space":"s","conversation":"c","text":"hi"})",
       "refused: missing field `attachments`"},
      {&read<page_assist::PageAssistAskV1>, R"(["s","c","hi"])",
       "refused: invalid length 3, expected struct PageAssistAskV1 with 5 elements"},
  };
  // The whole table goes to one helper, so a new case needs only a row. The later rows fix number
  // limits, such as -1 and 1.5 for a u32, and show that an absent suggestion is written back as
  // null while absent attachments are refused.
  refusal_text::expect_rows(rows);
}

// Null and absence must give the same empty access, because site_change_rule lets an empty access
// through even for a sensitive site. If absence were refused, a caller would have to send the null
// to clear an answer.
TEST(WorkArgumentRecords, SiteAnswersClearWhenNullOrAbsent) {
  for (const char* text : {R"({"site":"a.example","access":null})", R"({"site":"a.example"})"}) {
    // Reads to a typed value and not through the text helper, since the test is about the optional
    // itself and not about how it is written back.
    const auto change = json::read<work::sites::WorkSiteChangeV1>(text, json::front_end);
    // Must be an ASSERT: the next line dereferences the result, which holds no change if reading
    // failed. The text is added to the message to show which of the two inputs broke.
    ASSERT_TRUE(change) << text;
    EXPECT_EQ(change->access, std::nullopt) << text;
  }
}

// Covers the records about windows, layouts and menus in the same way. What differs between them
// is the treatment of extra keys, so a row with one exists for many of the types: extra is dropped
// from SearchContext, while frame is refused by BlockerSiteContext.
TEST(WindowArgumentRecords, ReadAndRefusedAsTheCommandsReadThem) {
  // NetworkConsentChoices uses camel-case keys, so blocker_lists is an unknown key and not another
  // spelling of blockerLists. In the layout rows whole numbers are read as floating point, hence
  // 120 comes back as 120.0 and -4 as -4.0. The missing height in the third PanelLayout row is
  // that of the inner field, as the outer one is given as 120. A colour of 255 is the largest a u8
  // holds, and 256 is refused. symbol is required whatever the style is.
  static constexpr Row rows[] = {
      // Unnamed members: refused by the two privileged records, passed over by every other.
      {&read<SearchContext>,
       R"({"window_id":"w","session_id":"s","request_id":"r","profile_id":"p","space_id":"x","extra":[1]})",
       R"({"window_id":"w","session_id":"s","request_id":"r","profile_id":"p","space_id":"x"})"},
      {&read<SearchContext>, R"(["w","s","r","p"])",
       "refused: invalid length 4, expected struct SearchContext with 5 elements"},
      {&read<BlockerSiteContext>, R"({"profile":"p","tab":"t","site":"s","revision":"1","frame":"f"})",
       "refused: unknown field `frame`, expected one of `profile`, `tab`, `site`, `revision`"},
      {&read<NetworkConsentChoices>,
       R"({"updates":true,"blockerLists":false,"extensionUpdates":true,"siteIcons":false,"searchSuggestions":true})",
       R"({"updates":true,"blockerLists":false,"extensionUpdates":true,"siteIcons":false,"searchSuggestions":true})"},
      {&read<NetworkConsentChoices>, R"({"updates":true,"blocker_lists":false})",
       "refused: unknown field `blocker_lists`, expected one of `updates`, `blockerLists`, `extensionUpdates`, "
       "`siteIcons`, `searchSuggestions`"},
      {&read<NetworkConsentChoices>, R"({"updates":true,"blockerLists":false})",
       "refused: missing field `extensionUpdates`"},
      {&read<WebExtensionAccessRequestView>,
       R"({"profile_id":"p","request":"r","extension_id":"e","warnings":[],"permissions":["tabs"],"patterns":[],)"
       R"("shown":true})",
       R"({"profile_id":"p","request":"r","extension_id":"e","warnings":[],"permissions":["tabs"],"patterns":[]})"},
      {&read<WebExtensionAccessRequestView>, R"({"profile_id":"p","request":"r","extension_id":"e","warnings":[]})",
       "refused: missing field `permissions`"},

      // Shapes.
      {&read<PanelLayout>, R"({"height":120,"field":{"x":0,"y":0,"width":10.5,"height":3}})",
       R"({"height":120.0,"field":{"x":0.0,"y":0.0,"width":10.5,"height":3.0},"sheet":null})"},
      {&read<PanelLayout>, R"({"height":120,"field":{"x":0,"y":0,"width":10.5,"height":3},"sheet":null,"z":1})",
       R"({"height":120.0,"field":{"x":0.0,"y":0.0,"width":10.5,"height":3.0},"sheet":null})"},
      {&read<PanelLayout>, R"({"height":120,"field":{"x":0,"y":0,"width":1}})", "refused: missing field `height`"},
      {&read<PanelLayout>, R"([120])", "refused: invalid length 1, expected struct PanelLayout with 3 elements"},
      {&read<WorkPaneRect>, R"({"x":-4,"y":0,"width":10.5,"height":3,"dpi":2})",
       R"({"x":-4.0,"y":0.0,"width":10.5,"height":3.0})"},
      {&read<WorkPaneRect>, R"({"x":0,"y":0,"width":10.5})", "refused: missing field `height`"},
      {&read<SwipeRegion>, R"({"x":0,"y":0,"width":10.5,"height":3})",
       R"({"x":0.0,"y":0.0,"width":10.5,"height":3.0})"},
      {&read<SwipeRegion>, R"("x")", R"(refused: invalid type: string "x", expected struct SwipeRegion)"},
      {&read<SwipeRegion>, R"([0,0,1])", "refused: invalid length 3, expected struct SwipeRegion with 4 elements"},
      {&read<core::work::commands::SidebarMenuExtension>, R"({"id":"e","label":"E","enabled":true,"order":2})",
       R"({"id":"e","label":"E","icon":null,"enabled":true})"},
      {&read<core::work::commands::SidebarMenuExtension>, R"({"id":"e","label":"E"})",
       "refused: missing field `enabled`"},

      {&read<ProfileAvatarInputV1>, R"({"style":"photo","color":255,"symbol":0,"photo":"t","frame":1})",
       R"({"style":"photo","color":255,"symbol":0,"photo":"t"})"},
      {&read<ProfileAvatarInputV1>, R"({"style":"initials","color":256,"symbol":0})",
       "refused: invalid value: integer `256`, expected u8"},
      {&read<ProfileAvatarInputV1>, R"({"style":"Initials","color":1,"symbol":0})",
       "refused: unknown variant `Initials`, expected one of `initials`, `symbol`, `photo`"},
      {&read<ProfileAvatarInputV1>, R"({"style":"symbol","color":1})", "refused: missing field `symbol`"},

      {&read<TabMenuContext>,
       R"({"page":true,"can_split":true,"essential":false,"others":true,"below":false,"muted":false,)"
       R"("media_only":false,"can_sleep":true})",
       R"({"page":true,"can_split":true,"essential":false,"others":true,"below":false,"muted":false,)"
       R"("capture":null,"media_only":false,"can_sleep":true})"},
      {&read<TabMenuContext>,
       R"({"page":true,"essential":false,"others":true,"below":false,"muted":false,"media_only":false,)"
       R"("can_sleep":true})",
       "refused: missing field `can_split`"},
      {&read<TabMenuContext>, R"([true,true,false,false,false,false,null,false])",
       "refused: invalid length 8, expected struct TabMenuContext with 9 elements"},

      {&read<SpaceLookInputV1>, R"({"color":3})", R"({"icon":null,"color":3,"theme":null})"},
      {&read<SpaceLookInputV1>, R"({"icon":{"kind":"emoji","text":"x"},"color":3,"theme":{"kind":"preset","id":"sea"}})",
       R"({"icon":{"kind":"emoji","text":"x"},"color":3,"theme":{"kind":"preset","id":"sea"}})"},
      {&read<SpaceLookInputV1>, R"({"icon":{"kind":"picture"},"color":3})",
       "refused: unknown variant `picture`, expected `symbol` or `emoji`"},
      {&read<SpaceLookInputV1>, R"({"icon":null})", "refused: missing field `color`"},
  };
  // The menu rows near the end show an absent capture written back as null, and an array of 8
  // refused where 9 are expected, since the last element, can_sleep, has no default. For a space's
  // look only color is required: a null icon is accepted, so that row is refused for the colour
  // alone.
  refusal_text::expect_rows(rows);
}

// A refusal met after a secret was read names the broken member, never the secret.
TEST(SecretArguments, NoRefusalRepeatsASecret) {
  // The inputs below spell this value out again. If it changed here only, the searches would look
  // for a text that was never read and would pass without testing anything, so change all of them
  // together.
  constexpr std::string_view kSecret = "s3cret-Value";
  // Each draft puts the secret before the fault, so it has been read when the refusal is made. The
  // faults are a number for previous, a second entry without its value, and a server that has only
  // an id. In the last draft secrets deliberately precedes server, because with the usual order
  // the refusal would come too early.
  const std::string drafts[] = {
      R"({"server":$SERVER,"secrets":[{"account":"bearer","value":"s3cret-Value"}],"previous":7})",
      R"({"server":$SERVER,"secrets":[{"account":"bearer","value":"s3cret-Value"},{"account":"x"}]})",
      R"({"secrets":[{"account":"bearer","value":"s3cret-Value"}],"server":{"id":"a"}})",
  };
  for (const std::string& draft : drafts) {
    const std::string outcome = read<connections::WorkServerDraftV1>(draft);
    // Without this check an accepted draft could slip through, and the search below would then say
    // nothing about refusals.
    EXPECT_TRUE(outcome.starts_with("refused: ")) << outcome;
    // On failure the message prints the outcome, so the broken wording can be seen at once.
    EXPECT_EQ(outcome.find(kSecret), std::string::npos) << outcome;
  }
  // The first input reads the password and then meets a number as username. The second uses the
  // secret as username and as password, and then repeats the password key with a number.
  for (const char* credentials : {R"({"password":"s3cret-Value","username":7})",
                                  R"({"username":"s3cret-Value","password":"s3cret-Value","password":7})"}) {
    // This local hides the read template above within the loop. Credentials go through their own
    // read_argument, so the error text is searched directly and has no "refused: " in front to
    // test for.
    const auto read = SignInCredentials::read_argument(credentials);
    // An ASSERT, because error() on the next line has a meaning only if the read failed.
    ASSERT_FALSE(read) << credentials;
    EXPECT_EQ(read.error().find(kSecret), std::string::npos) << read.error();
  }
}

}  // namespace argument_records_test
}  // namespace nomvel::ipc
