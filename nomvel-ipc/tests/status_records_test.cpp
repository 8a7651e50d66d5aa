// Profiles, saved site decisions, the page-permission prompt and the runtime status as the chrome receives them,
// and the holder that keeps a required restart and the advisory set.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/runtime_status.hpp"

namespace nomvel::ipc::status_records_test {

// A scheme is handed in for both kinds of permission, so the difference in output comes from the
// view function and not from the caller.
TEST(SitePermissions, SchemeOnlyForAppLinksAndNothingSavedWhenPrivate) {
  // "mailto" is passed here but dropped, because the kind is ClipboardRead. The key stays in the
  // object with a null value rather than being left out.
  EXPECT_EQ(json::write(site_permission_view("https://a.example", SitePermissionKindView::ClipboardRead,
                                             SitePermissionDecisionView::Block, "mailto")),
            R"({"origin":"https://a.example","kind":"clipboard_read","decision":"block","scheme":null})");
  // The same "mailto" argument survives for AppLinks, where it is written as the scheme.
  EXPECT_EQ(json::write(site_permission_view("https://a.example", SitePermissionKindView::AppLinks,
                                             SitePermissionDecisionView::Allow, "mailto")),
            R"({"origin":"https://a.example","kind":"app_links","decision":"allow","scheme":"mailto"})");
  // The private form lists the kinds in the order given, with an empty entries array and complete
  // set to true.
  EXPECT_EQ(json::write(private_site_permissions({SitePermissionKindView::Camera, SitePermissionKindView::Popups})),
            R"({"private":true,"complete":true,"kinds":["camera","popups"],"entries":[]})");
}

// The same view is written twice, first without a prompt and then with one, so the prompt is all
// that differs between the two texts.
TEST(PagePermissionPrompt, NoRequestWritesNullAndARequestEveryKey) {
  PagePermissionPromptView view{"00000000000000000000000000000003", std::nullopt};
  EXPECT_EQ(json::write(view), R"({"projection_revision":"00000000000000000000000000000003","prompt":null})");
  // The entry is filled by position, so its values must follow the order of the struct's fields.
  // The four flags at the end alternate true, false, true, false, so exchanging two neighbours
  // changes the expected text.
  view.prompt = PagePermissionPromptEntryView{"p",
                                              "i",
                                              "r",
                                              "https://a.example",
                                              {PagePermissionKindView::Camera, PagePermissionKindView::Microphone},
                                              true,
                                              false,
                                              true,
                                              false};
  EXPECT_EQ(json::write(view),
            R"({"projection_revision":"00000000000000000000000000000003","prompt":{"profile_id":"p","item_id":"i",)"
            R"("request_id":"r","origin":"https://a.example","kinds":["camera","microphone"],"rememberable":true,)"
            R"("processing":false,"in_sidebar":true,"blocked_by_system":false}})");
}

// Checks both directions: a full view must survive writing and reading back, and a shorter text
// must still be readable.
TEST(Profiles, WrittenInOrderAndPrivateTabsNullWhenAbsent) {
  // Also filled by position: the avatar's 3, 7 and 12 come out as color, symbol and revision.
  const ProfilesView view{
      "01ARZ3NDEKTSV4RRFFQ69G5FAV",
      false,
      2,
      {{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "Work", ProfileKindView::Named, {ProfileAvatarStyleView::Photo, 3, 7, 12}}}};
  const auto text = json::write(view);
  EXPECT_EQ(text, R"({"current":"01ARZ3NDEKTSV4RRFFQ69G5FAV","private":false,"private_tabs":2,"profiles":[{"id":)"
                  R"("01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"Work","kind":"named","avatar":{"style":"photo","color":3,)"
                  R"("symbol":7,"revision":12}}]})");
  // Comparing whole views covers the nested profile and its avatar as well as the top-level
  // fields.
  EXPECT_EQ(json::read<ProfilesView>(text, json::front_end).value(), view);
  // private_tabs is missing from this text altogether, while current is present as an explicit
  // null. Neither makes the reader refuse.
  const auto bare = json::read<ProfilesView>(R"({"current":null,"private":true,"profiles":[]})", json::front_end);
  // The checks below dereference the result, so a refusal has to end the test here, with the
  // reader's message.
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->private_tabs, std::nullopt);
  // The member is is_private, but its JSON key is "private".
  EXPECT_TRUE(bare->is_private);
}

// A fresh holder reports no restart and a null reason. The first reason recorded is kept: Profile
// followed by RuntimeUpdate still reports Profile.
TEST(RuntimeStatus, ARestartOnceRequiredStaysRequired) {
  RuntimeStatusHolder holder;
  EXPECT_EQ(json::write(holder.status()),
            R"({"restart_required":false,"restart_reason":null,"session_set_aside":false,)"
            R"("user_content_degraded_scope_count":0,"security_advisories":[]})");
  holder.require_restart(RuntimeRestartReason::Profile);
  holder.require_restart(RuntimeRestartReason::RuntimeUpdate);
  EXPECT_TRUE(holder.status().restart_required);
  EXPECT_EQ(holder.status().restart_reason, RuntimeRestartReason::Profile);
}

TEST(RuntimeStatus, AdvisoriesAreACanonicalSetOfAtMostSix) {
  using K = RuntimeSecurityAdvisoryKind;
  using U = RuntimeSecurityUpdateTarget;
  RuntimeStatusHolder holder;
  // Four entries, unsorted and with CleanupOverdue for BrowserRuntime twice. The holder should
  // keep three, ordered by kind and then by update target, so both ReviewOverdue entries come
  // first, with Nomvel ahead of OperatingSystem.
  const RuntimeSecurityAdvisory given[] = {
      {K::CleanupOverdue, U::BrowserRuntime},
      {K::ReviewOverdue, U::OperatingSystem},
      {K::ReviewOverdue, U::Nomvel},
      {K::CleanupOverdue, U::BrowserRuntime},
  };
  ASSERT_TRUE(holder.set_security_advisories(given));
  EXPECT_EQ(json::write(holder.status()),
            R"({"restart_required":false,"restart_reason":null,"session_set_aside":false,)"
            R"("user_content_degraded_scope_count":0,"security_advisories":[)"
            R"({"kind":"review_overdue","update_target":"nomvel"},)"
            R"({"kind":"review_overdue","update_target":"operating_system"},)"
            R"({"kind":"cleanup_overdue","update_target":"browser_runtime"}]})");
  // The set grows from three to four here. The repeated add succeeds without growing it, and the
  // two UnreviewedRuntime entries bring it to six, exactly the limit.
  ASSERT_TRUE(holder.add_security_advisory({K::UpdateRecommended, U::Nomvel}));
  ASSERT_TRUE(holder.add_security_advisory({K::UpdateRecommended, U::Nomvel}));  // already there
  ASSERT_TRUE(holder.add_security_advisory({K::UnreviewedRuntime, U::Nomvel}));
  ASSERT_TRUE(holder.add_security_advisory({K::UnreviewedRuntime, U::BrowserRuntime}));
  EXPECT_EQ(holder.status().security_advisories.size(), kMaxSecurityAdvisories);
  // CleanupOverdue is already held for BrowserRuntime but not for Nomvel, so this would be a
  // seventh distinct entry and is refused.
  EXPECT_EQ(holder.add_security_advisory({K::CleanupOverdue, U::Nomvel}).error(), AdvisoryRefusal::MoreThanSix);
  // All seven pairs differ, so removing duplicates cannot bring the list down to the limit.
  const RuntimeSecurityAdvisory seven[] = {
      {K::ReviewOverdue, U::Nomvel},
      {K::ReviewOverdue, U::OperatingSystem},
      {K::ReviewOverdue, U::BrowserRuntime},
      {K::UpdateRecommended, U::Nomvel},
      {K::UpdateRecommended, U::OperatingSystem},
      {K::UpdateRecommended, U::BrowserRuntime},
      {K::CleanupOverdue, U::Nomvel},
  };
  // A copy taken before the refused call, to show that a refusal leaves the earlier six in place
  // instead of storing part of the new list.
  const auto before = holder.status().security_advisories;
  EXPECT_EQ(holder.set_security_advisories(seven).error(), AdvisoryRefusal::MoreThanSix);
  EXPECT_EQ(holder.status().security_advisories, before);
  // Setting replaces the whole set, so an empty list clears it, even when the set is full.
  ASSERT_TRUE(holder.set_security_advisories({}));
  EXPECT_TRUE(holder.status().security_advisories.empty());
}

}  // namespace nomvel::ipc::status_records_test
