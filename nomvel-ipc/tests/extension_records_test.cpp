// The extension toolbar, the media player and the admissions onto a Work canvas: what may be projected, which
// echoed identities a gesture may carry, what an access answer grants, and how a folder's admission is written.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/media.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::extension_records_test {

using R = ExtensionActionRefusal;

constexpr const char* kInstall = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kProfile = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

// Canonical base64 of 4,096 zero bytes: 1,365 groups of "AAAA" and a last byte padded as "AA==".
std::string zero_raster() { return std::string(5460, 'A') + "AA=="; }

ExtensionActionState action_state() {
  return ExtensionActionState{kInstall, 7, 0x1f, "Reader", "3", std::nullopt, true, false, true};
}

TEST(ToolbarActions, BoundsLabelsBadgesAndIconsBeforeTheyAreProjected) {
  struct Case {
    const char* name;
    void (*change)(ExtensionActionState&);
    std::optional<R> refusal;
  };
  static constexpr Case kCases[] = {
      {"label of 256 bytes", [](ExtensionActionState& s) { s.label = std::string(256, 'a'); }, std::nullopt},
      {"label of 257 bytes", [](ExtensionActionState& s) { s.label = std::string(257, 'a'); }, R::LabelTooLong},
      {"badge of 64 bytes", [](ExtensionActionState& s) { s.badge = std::string(62, 'b') + "\u00e9"; }, std::nullopt},
      {"badge of 65 bytes", [](ExtensionActionState& s) { s.badge = std::string(65, 'b'); }, R::BadgeTooLong},
      {"empty badge", [](ExtensionActionState& s) { s.badge.clear(); }, std::nullopt},
      {"label with U+001F", [](ExtensionActionState& s) { s.label = "a\x1f"; }, R::NotText},
      {"label with NUL", [](ExtensionActionState& s) { s.label = std::string("a\0b", 3); }, R::NotText},
      {"badge with DEL", [](ExtensionActionState& s) { s.badge = "\x7f"; }, R::NotText},
      {"badge with U+0080", [](ExtensionActionState& s) { s.badge = "\u0080"; }, R::NotText},
      {"label with U+009F", [](ExtensionActionState& s) { s.label = "\u009f"; }, R::NotText},
      {"label with U+00A0", [](ExtensionActionState& s) { s.label = "a\u00a0b"; }, std::nullopt},
      {"label not UTF-8", [](ExtensionActionState& s) { s.label = "\xc3"; }, R::NotText},
      {"icon of 32 by 32 RGBA", [](ExtensionActionState& s) { s.icon_rgba_base64 = zero_raster(); }, std::nullopt},
      {"icon one pixel short",
       [](ExtensionActionState& s) { s.icon_rgba_base64 = std::string(5456, 'A') + "AAA="; }, R::IconNotRaster},
      {"icon not canonical", [](ExtensionActionState& s) { s.icon_rgba_base64 = std::string(5460, 'A') + "AB=="; },
       R::IconNotRaster},
      {"install id not an id", [](ExtensionActionState& s) { s.install_id = "reader"; }, R::InvalidInstallId},
      {"zero generation", [](ExtensionActionState& s) { s.generation = 0; }, R::ZeroGeneration},
      {"zero revision", [](ExtensionActionState& s) { s.revision = 0; }, R::ZeroRevision},
  };
  for (const Case& c : kCases) {
    auto state = action_state();
    c.change(state);
    const auto view = extension_action_view(state);
    if (c.refusal) {
      EXPECT_EQ(view.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(view.has_value()) << c.name;
    }
  }
}

TEST(ToolbarActions, AnEmptySetRemovesAndAnActionWritesEveryKey) {
  const auto action = extension_action_view(action_state()).value();
  ExtensionActionsView view{"00000000000000000000000000000009", kProfile, "01BX5ZZKBKACTAV9WEVGEMMVS0", {action}};
  EXPECT_EQ(json::write(view),
            std::string(R"({"projection_revision":"00000000000000000000000000000009","profile_id":")") + kProfile +
                R"(","tab_id":"01BX5ZZKBKACTAV9WEVGEMMVS0","actions":[{"runtime":{"install_id":")" + kInstall +
                R"(","generation":"0000000000000007"},"revision":"000000000000001f","label":"Reader","badge":"3",)"
                R"("icon_rgba_base64":null,"enabled":true,"presents_popup":false,"unread_badge":true}]})");
  view.tab_id.reset();
  view.actions.clear();
  EXPECT_EQ(json::write(view), std::string(R"({"projection_revision":"00000000000000000000000000000009",)") +
                                   R"("profile_id":")" + kProfile + R"(","tab_id":null,"actions":[]})");
}

TEST(ToolbarActions, AFailureIsABareString) {
  const ExtensionActionFailedView failed{"00000000000000000000000000000001", "p", "t",
                                         ExtensionActionFailure::TabDiscarded};
  EXPECT_EQ(json::write(failed), R"({"projection_revision":"00000000000000000000000000000001","profile_id":"p",)"
                                 R"("tab_id":"t","reason":"tab_discarded"})");
  EXPECT_EQ(refusal_text::read_back<ExtensionActionFailure>(R"({"kind":"tab_discarded"})"),
            "refused: invalid type: map, expected a string");
}

TEST(ToolbarGestures, EchoedIdentitiesAreRefusedBeforeAnyNativeWork) {
  using G = ExtensionGestureRefusal;
  struct Case {
    const char *profile, *install, *generation, *revision;
    std::optional<G> refusal;
  };
  static constexpr Case kCases[] = {
      {kProfile, kInstall, "0000000000000001", "ffffffffffffffff", std::nullopt},
      {kProfile, kInstall, "0000000000000000", "0000000000000001", G::InvalidGeneration},
      {kProfile, kInstall, "000000000000000A", "0000000000000001", G::InvalidGeneration},
      {kProfile, kInstall, "000000000000001", "0000000000000001", G::InvalidGeneration},
      {kProfile, kInstall, "00000000000000001", "0000000000000001", G::InvalidGeneration},
      {kProfile, kInstall, "0000000000000001", "0000000000000000", G::InvalidRevision},
      {kProfile, kInstall, "0000000000000001", "00000000000000aB", G::InvalidRevision},
      {kProfile, kInstall, "0000000000000001", " 000000000000001", G::InvalidRevision},
      {"01bx5zzkbkactav9wevgemmvrz", kInstall, "0000000000000001", "0000000000000001", G::InvalidProfile},
      {"", kInstall, "0000000000000001", "0000000000000001", G::InvalidProfile},
      {kProfile, "01ARZ3NDEKTSV4RRFFQ69G5FA", "0000000000000001", "0000000000000001", G::InvalidInstall},
  };
  for (const Case& c : kCases) {
    const auto gesture = parse_extension_action_gesture(c.profile, c.install, c.generation, c.revision);
    if (c.refusal) {
      EXPECT_EQ(gesture.error(), *c.refusal) << c.generation << " " << c.revision;
    } else {
      ASSERT_TRUE(gesture.has_value());
      EXPECT_EQ(gesture->generation, 1u);
      EXPECT_EQ(gesture->revision, ~std::uint64_t{0});
      EXPECT_EQ(gesture->profile.to_string(), kProfile);
    }
  }
}

TEST(AccessAnswers, GrantOnlyTheStoredRequestAndRefuseAnyAlteredEcho) {
  const std::vector<WebExtensionAccessRequestView> pending{
      {kProfile, "r1", "ext-a", {"Read your history"}, {"history"}, {"https://a.example/*"}},
      {kProfile, "r2", "ext-b", {}, {"tabs"}, {}},
  };
  const auto answer = access_answer_rule(pending, pending[1], true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->request, pending[1]);
  EXPECT_TRUE(answer->allowed);
  EXPECT_FALSE(access_answer_rule(pending, pending[0], false).value().allowed);

  struct Case {
    const char* name;
    void (*change)(WebExtensionAccessRequestView&);
    AccessAnswerRefusal refusal;
  };
  static constexpr Case kCases[] = {
      {"unknown request", [](WebExtensionAccessRequestView& r) { r.request = "r3"; }, AccessAnswerRefusal::NotPending},
      {"widened permissions", [](WebExtensionAccessRequestView& r) { r.permissions.push_back("cookies"); },
       AccessAnswerRefusal::Mismatch},
      {"widened patterns", [](WebExtensionAccessRequestView& r) { r.patterns = {"<all_urls>"}; },
       AccessAnswerRefusal::Mismatch},
      {"other extension", [](WebExtensionAccessRequestView& r) { r.extension_id = "ext-b"; },
       AccessAnswerRefusal::Mismatch},
      {"other profile", [](WebExtensionAccessRequestView& r) { r.profile_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV"; },
       AccessAnswerRefusal::Mismatch},
      {"changed warning", [](WebExtensionAccessRequestView& r) { r.warnings = {"Read your History"}; },
       AccessAnswerRefusal::Mismatch},
  };
  for (const Case& c : kCases) {
    auto echoed = pending[0];
    c.change(echoed);
    EXPECT_EQ(access_answer_rule(pending, echoed, true).error(), c.refusal) << c.name;
  }
  EXPECT_EQ(access_answer_refusal_text(AccessAnswerRefusal::NotPending), "the access request is not pending");
  EXPECT_EQ(access_answer_refusal_text(AccessAnswerRefusal::Mismatch),
            "the access request does not match the pending request");
}

TEST(MediaPlayer, NoPlayerIsNullAndALiveStreamHasNoDuration) {
  EXPECT_EQ(media_player_changed_payload(std::nullopt), "null");
  const MediaPlayerView live{"t", "Radio", "a.example", std::nullopt, std::nullopt, 12.5, 1.0, true, false,
                             false, false, false, true};
  EXPECT_EQ(media_player_changed_payload(live),
            R"({"tab_id":"t","title":"Radio","artist":"a.example","icon":null,"duration":null,"position":12.5,)"
            R"("rate":1.0,"playing":true,"waiting":false,"can_pip":false,"in_pip":false,"muted":false,)"
            R"("can_mute":true})");
  for (const double unknown : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    MediaPlayerView unread = live;
    unread.position = unknown;
    EXPECT_EQ(media_player_changed_payload(unread), std::nullopt) << unknown;
  }
  static constexpr refusal_text::Row rows[] = {
      {&refusal_text::read_argument_back<VideoWindowAction>, R"({"kind":"seek","seconds":61.25})",
       R"({"kind":"seek","seconds":61.25})"},
      {&refusal_text::read_argument_back<VideoWindowAction>, R"({"kind":"mute"})", "refused: missing field `muted`"},
  };
  refusal_text::expect_rows(rows);
}

TEST(Admissions, OutcomesAreTaggedByKind) {
  const auto element = core::work::ids::WorkElementId::parse_canonical(kInstall).value();
  EXPECT_EQ(json::write(MediaAdmitV1{media_admit::Admitted{element}}),
            std::string(R"({"kind":"admitted","element":")") + kInstall + R"("})");
  EXPECT_EQ(json::write(MediaAdmitV1{media_admit::Refused{core::resources::ResourceError::OutcomeUnknown}}),
            R"({"kind":"refused","error":"outcome_unknown"})");
  EXPECT_EQ(json::write(MediaImportV1{media_import::Cancelled{}}), R"({"kind":"cancelled"})");
  EXPECT_EQ(json::write(MediaImportV1{media_import::Refused{core::resources::ResourceError::Capacity}}),
            R"({"kind":"refused","error":"capacity"})");
  EXPECT_EQ(json::write(WorkFolderAdmitV1{work_folder_admit::Refused{true}}),
            R"({"kind":"refused","not_a_folder":true})");
  EXPECT_EQ(json::write(WorkFolderAdmitV1{work_folder_admit::Admitted{"/home/a/Projects", "Projects"}}),
            R"({"kind":"admitted","path":"/home/a/Projects","name":"Projects"})");
}

}  // namespace nomvel::ipc::extension_records_test
