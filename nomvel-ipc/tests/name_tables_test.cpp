// The call records' declarations hold the shared single-name tables: the same names under the same policy, so a
// hand-written reader and a declared one refuse alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/names.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::name_tables_test {

using Union = const json::UnionDecl& (*)();

// The call to json_type is unqualified and depends on T, so the overload is found through the
// namespaces of the tag and of T when the template is instantiated. Each instance has the same
// plain signature, which lets its address stand in a Union column whatever the record.
template <class T>
const json::UnionDecl& union_of() {
  // The cast has no check at run time, so a record may stand in these tables only if its
  // declaration is a union.
  return static_cast<const json::UnionDecl&>(json_type(json::Tag<T>{}));
}

// One expectation: the named variant of the record declares the same names, under the same policy,
// as the table pointed to.
struct Shared {
  // A function instead of a reference, so the declaration is fetched when the loop reaches the row
  // and not while the static array is set up.
  Union record;
  const char* variant;
  // Compared by content below, not by address, so a declaration may keep its own copy of the
  // names.
  const json::NameTable* table;
};

// Only the variants listed here are checked, so a new variant that shares one of these tables
// needs its own row.
TEST(NameTables, CallBodiesUseTheSharedSingleNameTables) {
  using core::downloads::DownloadCall;
  using core::notes::NoteCall;
  using core::resources::ResourceCall;
  // The union and the variant name together pick the table; the variant name alone does not.
  // "forget" goes with urls in HistoryCall, with site in ZoomCall and with id in DownloadCall, and
  // "list" takes folder in BookmarkCall but query in NoteCall.
  static const Shared rows[] = {
      {&union_of<HistoryCall>, "reopen_closed", &names::id},
      {&union_of<BookmarkCall>, "reveal", &names::id},
      {&union_of<BookmarkCall>, "remove", &names::id},
      {&union_of<BlockerSiteAction>, "remove_hide", &names::id},
      {&union_of<NoteCall>, "get", &names::id},
      {&union_of<NoteCall>, "trash", &names::id},
      {&union_of<NoteCall>, "restore", &names::id},
      {&union_of<NoteCall>, "delete", &names::id},
      {&union_of<NoteCall>, "backlinks", &names::id},
      {&union_of<NoteCall>, "reveal", &names::id},
      {&union_of<ResourceCall>, "get", &names::id},
      {&union_of<DownloadCall>, "cancel", &names::id},
      {&union_of<DownloadCall>, "pause", &names::id},
      {&union_of<DownloadCall>, "resume", &names::id},
      {&union_of<DownloadCall>, "keep", &names::id},
      {&union_of<DownloadCall>, "discard", &names::id},
      {&union_of<DownloadCall>, "open", &names::id},
      {&union_of<DownloadCall>, "reveal", &names::id},
      {&union_of<DownloadCall>, "forget", &names::id},
      {&union_of<BookmarkCall>, "search", &names::query},
      {&union_of<NoteCall>, "list", &names::query},
      {&union_of<ResourceCall>, "list", &names::query},
      {&union_of<ResourceCall>, "list_tasks", &names::query},
      {&union_of<BrowsingDataCall>, "forget_site", &names::site},
      {&union_of<zoom::ZoomCall>, "forget", &names::site},
      {&union_of<time::FocusControl>, "allow", &names::site},
      {&union_of<BrowsingDataCall>, "forget_page", &names::origin},
      {&union_of<BlockerPickerAction>, "read", &names::session},
      {&union_of<BlockerPickerAction>, "stop", &names::session},
      {&union_of<HistoryCall>, "forget", &names::urls},
      {&union_of<HistoryCall>, "clear", &names::range},
      {&union_of<BookmarkCall>, "list", &names::folder},
      {&union_of<BlockerSiteAction>, "pause", &names::paused},
      {&union_of<ResourceCall>, "mutate", &names::command},
      {&union_of<PanelIntent>, "idle", &names::revision},
      {&union_of<TabSwitcherAction>, "select", &names::index},
      {&union_of<SpaceIconView>, "symbol", &names::index},
      {&union_of<TabSwitcherAction>, "activate", &names::tab_id},
      {&union_of<TabSwitcherAction>, "close_tab", &names::tab_id},
      {&union_of<TabSwitcherAction>, "step", &names::reverse},
      {&union_of<MediaPlayerAction>, "seek", &names::seconds},
      {&union_of<VideoWindowAction>, "seek", &names::seconds},
      {&union_of<VideoWindowAction>, "mute", &names::muted},
      {&union_of<SpaceThemeView>, "custom", &names::seeds},
      {&union_of<SpaceThemeView>, "preset", &names::open_id},
      {&union_of<WorkPaneTarget>, "tab", &names::open_id},
      {&union_of<SpaceIconView>, "emoji", &names::text},
      {&union_of<WorkPaneTarget>, "url", &names::url},
      {&union_of<PanelIntent>, "open", &names::tool},
  };
  for (const auto& row : rows) {
    const auto& decl = row.record();
    // The result is the variant's position, which then picks its fields. For HistoryCall,
    // "reopen_closed" is the last of five variants, so it is found at 4.
    const auto variant = json::find_name(decl.variant_texts(), row.variant);
    // Fatal, because the next line dereferences the result. A misspelt or renamed variant ends the
    // test here, and the rows after it are not run.
    ASSERT_TRUE(variant) << decl.name() << " " << row.variant;
    // Names and policy are taken as the FrontEnd rules give them; this comparison says nothing
    // about other rules.
    const auto declared = decl.variant_fields(*variant).names(json::Rules::FrontEnd);
    // Compares element by element, so an extra name, a missing one or another order fails as well
    // as a different spelling.
    EXPECT_TRUE(std::ranges::equal(declared.names, row.table->names)) << decl.name() << " " << row.variant;
    // The policy is compared apart from the names, since equal names under another policy could
    // still refuse differently. Neither check is fatal, so one run reports both kinds of mismatch
    // for all rows reached.
    EXPECT_EQ(declared.policy, row.table->policy) << decl.name() << " " << row.variant;
  }
}

// The variant tables, in declaration order, with their tag.
struct Variants {
  Union record;
  // The key that carries the variant's name in the JSON object. It is "type" for PanelIntent,
  // SearchAction and TabSwitcherAction and "kind" for the other rows.
  const char* tag;
  // Must match the joined text exactly: one blank between names, none at either end.
  const char* texts;  // joined by blanks
};

// Covers whole unions, so adding, removing, renaming or moving a variant in a listed record needs
// the same change in its row.
TEST(NameTables, VariantTablesInDeclarationOrder) {
  using core::downloads::DownloadCall;
  using core::notes::NoteCall;
  using core::resources::ResourceCall;
  static const Variants rows[] = {
      {&union_of<HistoryCall>, "kind", "page forget clear closed_tabs reopen_closed"},
      {&union_of<BookmarkCall>, "kind", "list reveal search add_folder add_link rename move remove"},
      {&union_of<BrowsingDataCall>, "kind", "clear sites forget_site forget_page"},
      {&union_of<zoom::ZoomCall>, "kind", "levels forget forget_all"},
      {&union_of<PanelIntent>, "type", "idle search dismiss open"},
      {&union_of<SearchAction>, "type", "OpenNote ActivateTab OpenUrl RunCommand"},
      {&union_of<TabSwitcherAction>, "type", "step select commit cancel close new_tab activate close_tab"},
      {&union_of<MediaPlayerAction>, "kind", "play pause seek picture_in_picture video_window show close"},
      {&union_of<VideoWindowAction>, "kind", "play pause seek mute back close"},
      {&union_of<BlockerSiteAction>, "kind", "save_selection retry pause set_hide_enabled remove_hide"},
      {&union_of<BlockerPickerAction>, "kind", "start read preview stop"},
      {&union_of<SpaceIconView>, "kind", "symbol emoji"},
      {&union_of<SpaceThemeView>, "kind", "preset custom"},
      {&union_of<WorkPaneTarget>, "kind", "tab url"},
      {&union_of<NoteCall>, "kind", "list get create write set_pinned trash restore delete resolve backlinks reveal"},
      {&union_of<ResourceCall>, "kind", "acknowledge list list_tasks task_overview get mutate"},
      {&union_of<DownloadCall>, "kind",
       "updates retry_cleanup list cancel pause resume keep discard open reveal forget clear preferences "
       "choose_directory set_ask_destination"},
      {&union_of<time::TimeCall>, "kind", "report focus_days"},
      {&union_of<time::FocusControl>, "kind", "start stop allow skip"},
  };
  for (const auto& row : rows) {
    const auto& decl = row.record();
    // Joining gives one text to compare, and a failure then prints both complete lists side by
    // side.
    std::string joined;
    for (const auto text : decl.variant_texts()) {
      // The blank goes in only once something is there. For WorkPaneTarget the text grows from ""
      // to "tab", then "tab " and "tab url".
      if (!joined.empty()) joined += ' ';
      joined += text;
    }
    EXPECT_EQ(joined, row.texts) << decl.name();
    EXPECT_EQ(decl.tag(), row.tag) << decl.name();
  }
}

}  // namespace nomvel::ipc::name_tables_test
