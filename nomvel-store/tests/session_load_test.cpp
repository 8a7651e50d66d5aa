// Loading the authoritative session from a real "meta.sqlite", reopened between steps as the program would be: the
// recovery record and its reasons, repair in memory, the automatic clearing at the next opening, and the session
// built from the older per-profile tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hub_fixture.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/queries.hpp"

namespace nomvel::store {
namespace session_load_test {

using core::BoundedSessionState;
using test_support::HubTest;

constexpr const char* kProfileA = "01HZX3K5Q8M4N7P2R9S6T1V0PA";
constexpr const char* kProfileB = "01HZX3K5Q8M4N7P2R9S6T1V0PB";
constexpr const char* kSpaceA = "01HZX3K5Q8M4N7P2R9S6T1V0SA";
constexpr const char* kSpaceB = "01HZX3K5Q8M4N7P2R9S6T1V0SB";
constexpr const char* kTab = "01HZX3K5Q8M4N7P2R9S6T1V0TA";

// One profile with one space holding one pinned tab, in canonical form.
BoundedSessionState sample_session() {
  BoundedSessionState session;
  const auto profile = *core::ids::ProfileId::read_text(kProfileA);
  const auto space = *core::ids::SpaceId::read_text(kSpaceA);
  session.profiles.push_back({profile, "Me", core::ProfileKind::Named});
  session.spaces.push_back({space, profile, "Home", {}});
  session.items.push_back({*core::ids::ItemId::read_text(kTab), std::nullopt,
                           core::BoundedSpaceSection{space, core::ItemSection::Pinned},
                           core::BoundedTab{"https://example.com/", "Example", 1.0, std::nullopt}});
  session.active_space = space;
  return core::bound_session(session);
}

class SessionLoadTest : public HubTest {
 protected:
  struct RecoveryRow {
    std::string reason;
    std::optional<std::int64_t> version;
    std::optional<std::string> data;  // the kept bytes, as text
  };
  std::optional<RecoveryRow> recovery_row() {
    Connection registry = open_store("meta.sqlite");
    auto statement = registry.prepare(
        "SELECT reason, schema_version, CAST(data AS TEXT) FROM session_recovery WHERE id = 1");
    auto row = query_one_row(*statement, {}, [](const Row& r) -> StoreResult<RecoveryRow> {
      return RecoveryRow{*r.read_text(0), *r.read_optional_i64(1), *r.read_optional_text(2)};
    });
    if (!row) return std::nullopt;
    return *row;
  }
  std::string load_failure(StoreHubState& hub) {
    return test_support::failure_text(load_authoritative_session(hub));
  }
};

struct RecoveryCase {
  const char* name;
  std::int64_t version;
  std::string data;
  const char* reason;
  const char* failure;
};

TEST_F(SessionLoadTest, UnusableSnapshotsAreKeptAndTheStoreTurnsReadOnly) {
  add_profile(kProfileA, 0);
  const std::string good = json::write_checked(sample_session()).value();
  std::string stranger = good;
  stranger.replace(stranger.find(kProfileA), 26, kProfileB);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string over_long_url = replaced("https://example.com/", "https://example.com/" + std::string(16'365, 'a'));
  const std::string lower_section = replaced("\"Pinned\"", "\"pinned\"");
  // Version 1 kept a favourite per profile, never per space.
  const std::string space_favourite =
      replaced(std::string(R"({"Space":{"space":")") + kSpaceA + R"(","section":"Pinned"}})",
               std::string(R"({"Favorites":{"space":")") + kSpaceA + R"("}})");
  const RecoveryCase cases[] = {
      {"version 3", 3, good, "authoritative session is newer than supported", "unsupported session snapshot schema"},
      {"version 0", 0, good, "unsupported authoritative session schema", "unsupported session snapshot schema"},
      {"not JSON", 2, "{\"profiles\":", "corrupt authoritative session snapshot", "corrupt authoritative session snapshot"},
      {"a string over 16,384 bytes", 2, over_long_url, "corrupt authoritative session snapshot",
       "corrupt authoritative session snapshot"},
      {"a reader refusal", 2, lower_section, "corrupt authoritative session snapshot",
       "corrupt authoritative session snapshot"},
      {"text after the value", 2, good + " x", "corrupt authoritative session snapshot",
       "corrupt authoritative session snapshot"},
      {"a form the version does not take", 1, space_favourite, "corrupt authoritative session snapshot",
       "corrupt authoritative session snapshot"},
      {"another profile", 2, stranger, "authoritative snapshot does not match profile registry",
       "authoritative snapshot does not match profile registry"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM session_recovery");
    put_snapshot(c.version, c.data);
    {
      StoreHubState hub = open_hub();
      ASSERT_FALSE(hub.recovery_reason) << c.name;
      EXPECT_EQ(load_failure(hub), c.failure) << c.name;
      EXPECT_EQ(hub.recovery_reason, std::optional<std::string>(c.reason)) << c.name;
    }
    const auto row = recovery_row();
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->reason, c.reason) << c.name;
    EXPECT_EQ(row->version, c.version) << c.name;
    EXPECT_EQ(row->data, c.data) << c.name;
    // The next opening finds the recovery and refuses every load.
    StoreHubState reopened = open_hub();
    if (c.version == 3) {
      EXPECT_FALSE(*clear_resolved_session_recovery(reopened)) << "a version-3 recovery is kept";
    }
    EXPECT_EQ(load_failure(reopened), "authoritative session requires recovery") << c.name;
  }
}

// A split tree at its depth limit nests 130 objects in the snapshot, beyond the reader's nesting budget: the loader
// reads with the budget off and restores it as stored.
TEST_F(SessionLoadTest, ASplitTreeAtItsDepthLimitLoads) {
  add_profile(kProfileA, 0);
  BoundedSessionState session = sample_session();
  const auto space = *core::ids::SpaceId::read_text(kSpaceA);
  std::vector<core::ids::ItemId> tabs;
  for (std::uint64_t i = 0; i < 65; ++i) {
    tabs.push_back(core::ids::ItemId(core::Ulid{7, i}));
    session.items.push_back({tabs.back(), std::nullopt, core::BoundedSpaceSection{space, core::ItemSection::Today},
                             core::BoundedTab{"https://example.com/" + std::to_string(i), "T", 1.0, std::nullopt}});
  }
  core::SplitTree tree = core::SplitTree::leaf(tabs[64]);
  for (std::size_t i = 64; i-- > 0;) {
    tree = *core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(tabs[i]), std::move(tree));
  }
  session.splits = std::move(tree);
  session = core::bound_session(session);
  ASSERT_TRUE(session.splits) << "the canonical form keeps the tree";
  const std::string text = json::write_checked(session).value();
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (char c : text) {  // no text of this session holds a brace
    if (c == '{') deepest = std::max(deepest, ++depth);
    if (c == '}') --depth;
  }
  ASSERT_EQ(deepest, 130u);
  put_snapshot(2, text);
  StoreHubState hub = open_hub();
  const auto loaded = load_authoritative_session(hub);
  ASSERT_TRUE(loaded && *loaded) << test_support::failure_text(loaded);
  EXPECT_TRUE(**loaded == session);
  EXPECT_FALSE(hub.recovery_reason);
}

TEST_F(SessionLoadTest, OversizedSnapshotIsRecordedWithoutItsText) {
  add_profile(kProfileA, 0);
  put_snapshot(2, std::string(16'777'217, ' '));
  {
    StoreHubState hub = open_hub();
    EXPECT_EQ(load_failure(hub), "session snapshot exceeds persistence limit");
  }
  auto row = recovery_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->reason, "authoritative session exceeds persistence limit");
  EXPECT_EQ(row->data, std::nullopt);

  // At the limit the text is read (and then found corrupt, with its bytes kept).
  sql("DELETE FROM session_recovery");
  put_snapshot(2, std::string(16'777'216, ' '));
  StoreHubState hub = open_hub();
  EXPECT_EQ(load_failure(hub), "corrupt authoritative session snapshot");
  row = recovery_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->data.value_or("").size(), 16'777'216u);
}

TEST_F(SessionLoadTest, SecondRecoveryKeepsTheFirstCause) {
  StoreHubState hub = open_hub();
  ASSERT_TRUE(record_session_recovery(hub, "corrupt authoritative session snapshot", 2, "x"));
  hub.recovery_reason.reset();
  ASSERT_TRUE(record_session_recovery(hub, "authoritative session is newer than supported", 4, "y"));
  EXPECT_EQ(hub.recovery_reason, "corrupt authoritative session snapshot");
  EXPECT_EQ(recovery_row()->data, "x");
  EXPECT_EQ(*read_session_recovery_reason(hub.registry), "corrupt authoritative session snapshot");
}

TEST_F(SessionLoadTest, OverlongRecoveryReasonIsAnInvalidMarker) {
  sql("INSERT INTO session_recovery (id, detected_at, reason) VALUES (1, 0, ?1)", {std::string(513, 'r')});
  Connection registry = open_store("meta.sqlite");
  auto reason = read_session_recovery_reason(registry);
  ASSERT_FALSE(reason);
  EXPECT_EQ(test_support::failure_text(reason), "invalid session recovery marker");
}

TEST_F(SessionLoadTest, CurrentCanonicalSnapshotLoadsAsStored) {
  add_profile(kProfileA, 0);
  const BoundedSessionState session = sample_session();
  put_snapshot(2, json::write_checked(session).value());
  StoreHubState hub = open_hub();
  auto loaded = load_authoritative_session(hub);
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, session);
  EXPECT_FALSE(hub.pending_session_backup);
  EXPECT_FALSE(hub.recovery_reason);
}

TEST_F(SessionLoadTest, OlderOrNonCanonicalSnapshotsAreRepairedInMemoryOnly) {
  add_profile(kProfileA, 0);
  const BoundedSessionState canonical = sample_session();
  BoundedSessionState loose = sample_session();
  loose.active_item = *core::ids::ItemId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0ZZ");  // names no item
  ASSERT_FALSE(core::bound_session(loose) == loose);
  const struct {
    const char* name;
    std::int64_t version;
    std::string text;
  } cases[] = {{"version 1", 1, json::write_checked(canonical).value()},
               {"not canonical", 2, json::write_checked(loose).value()}};
  for (const auto& c : cases) {
    put_snapshot(c.version, c.text);
    StoreHubState hub = open_hub();
    auto loaded = load_authoritative_session(hub);
    ASSERT_TRUE(loaded && *loaded) << c.name;
    EXPECT_EQ(**loaded, canonical) << c.name;
    ASSERT_TRUE(hub.pending_session_backup) << c.name;
    EXPECT_EQ(*hub.pending_session_backup,
              (PendingSessionBackup{c.text, json::write_checked(canonical).value(), c.version}))
        << c.name;
    Connection registry = open_store("meta.sqlite");
    EXPECT_EQ(*read_session_snapshot(registry), (SessionSnapshotRow{c.version, c.text})) << c.name;
    EXPECT_FALSE(recovery_row()) << c.name;
  }
}

TEST_F(SessionLoadTest, ResolvedRecoveryClearsOnlyWhileTheSnapshotIsUnchanged) {
  add_profile(kProfileA, 0);
  const std::string text = json::write_checked(sample_session()).value();
  const auto record_newer = [&] {
    sql("DELETE FROM session_recovery");
    sql("INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) "
        "VALUES (1, 5, 'authoritative session is newer than supported', 2, CAST(?1 AS BLOB))",
        {text});
  };
  record_newer();
  put_snapshot(2, text + " ");  // another text: the recovery stays
  {
    StoreHubState hub = open_hub();
    EXPECT_FALSE(*clear_resolved_session_recovery(hub));
    EXPECT_TRUE(hub.recovery_reason);
  }
  EXPECT_TRUE(recovery_row());

  put_snapshot(2, text);
  {
    StoreHubState hub = open_hub();
    EXPECT_TRUE(*clear_resolved_session_recovery(hub));
    EXPECT_FALSE(hub.recovery_reason);
    EXPECT_TRUE(load_authoritative_session(hub));
  }
  EXPECT_FALSE(recovery_row());

  // Another cause is never cleared automatically.
  sql("INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) "
      "VALUES (1, 5, 'corrupt authoritative session snapshot', 2, CAST(?1 AS BLOB))",
      {text});
  StoreHubState hub = open_hub();
  EXPECT_FALSE(*clear_resolved_session_recovery(hub));
  EXPECT_TRUE(recovery_row());
}

// ---- No snapshot yet ----

TEST_F(SessionLoadTest, FirstStartGivesNoSession) {
  StoreHubState hub = open_hub();
  auto loaded = load_authoritative_session(hub);
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  EXPECT_FALSE(*loaded);
}

TEST_F(SessionLoadTest, CompatibilityFocusComesFromTheFirstProfileWhenNoneWasLast) {
  add_profile(kProfileB, 1);
  add_profile(kProfileA, 0);
  sql("INSERT INTO state (id, last_profile) VALUES (1, NULL)");
  {
    StoreHubState hub = open_hub();
    for (const auto& [profile, space] : {std::pair{kProfileA, kSpaceA}, std::pair{kProfileB, kSpaceB}}) {
      auto db = check_profile_storage_writable(hub, profile_id(profile));
      ASSERT_TRUE(db) << db.error().display_text();
      run(**db, "INSERT INTO spaces (id, name, position) VALUES ('" + std::string(space) + "', 'Home', 0);"
                "INSERT INTO focus (id, active_space) VALUES (1, '" + std::string(space) + "');");
    }
  }
  StoreHubState hub = open_hub();
  auto loaded = load_authoritative_session(hub);
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  ASSERT_TRUE(*loaded);
  ASSERT_EQ((*loaded)->profiles.size(), 2u);
  EXPECT_EQ((*loaded)->profiles[0].id, profile_id(kProfileA));
  EXPECT_EQ((*loaded)->active_space, core::ids::SpaceId::read_text(kSpaceA).value());
  EXPECT_FALSE(hub.pending_session_backup);
}

TEST_F(SessionLoadTest, CompatibilityRefusals) {
  const struct {
    const char* name;
    const char* script;
    const char* failure;
  } cases[] = {
      {"kind Named",
       "PRAGMA ignore_check_constraints = ON;"
       "INSERT INTO profiles (id, name, kind, position) VALUES ('01HZX3K5Q8M4N7P2R9S6T1V0PA', 'P', 'Named', 0);",
       "compatibility profile has an invalid kind"},
      {"no state row",
       "INSERT INTO profiles (id, name, kind, position) VALUES ('01HZX3K5Q8M4N7P2R9S6T1V0PA', 'P', 'named', 0);",
       "compatibility state row is missing"},
      {"unregistered last profile",
       "INSERT INTO profiles (id, name, kind, position) VALUES ('01HZX3K5Q8M4N7P2R9S6T1V0PA', 'P', 'named', 0);"
       "INSERT INTO state (id, last_profile) VALUES (1, '01HZX3K5Q8M4N7P2R9S6T1V0PB');",
       "compatibility state has an invalid profile"},
      {"profile database missing",
       "INSERT INTO profiles (id, name, kind, position) VALUES ('01HZX3K5Q8M4N7P2R9S6T1V0PA', 'P', 'named', 0);"
       "INSERT INTO state (id, last_profile) VALUES (1, NULL);",
       "compatibility profile database is missing"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM profiles; DELETE FROM state;");
    sql(c.script);
    StoreHubState hub = open_hub();
    EXPECT_EQ(load_failure(hub), c.failure) << c.name;
    EXPECT_FALSE(hub.recovery_reason) << c.name;
  }
}

// One profile whose older tables hold `script`; the state row names it as last.
class CompatibilityItemsTest : public SessionLoadTest {
 protected:
  std::string convert(const std::string& script, BoundedSessionState* out = nullptr) {
    sql("DELETE FROM profiles; DELETE FROM state;");
    add_profile(kProfileA, 0);
    sql("INSERT INTO state (id, last_profile) VALUES (1, ?1)", {kProfileA});
    {
      StoreHubState hub = open_hub();
      auto db = check_profile_storage_writable(hub, profile_id(kProfileA));
      EXPECT_TRUE(db) << db.error().display_text();
      if (!db) return "no database";
      run(**db, "DELETE FROM items; DELETE FROM spaces; DELETE FROM focus;"
                "INSERT INTO spaces (id, name, position) VALUES ('" + std::string(kSpaceA) + "', 'Home', 0);"
                "INSERT INTO focus (id) VALUES (1);" + script);
    }
    StoreHubState hub = open_hub();
    auto loaded = load_authoritative_session(hub);
    if (loaded && *loaded && out != nullptr) *out = std::move(**loaded);
    return test_support::failure_text(loaded);
  }
  static std::string item(std::string_view id, std::string_view parent, std::string_view section,
                          std::int64_t position, std::string_view kind) {
    const std::string space = section == "favorites" ? "NULL" : "'" + std::string(kSpaceA) + "'";
    const std::string parent_id = parent.empty() ? "NULL" : "'" + std::string(parent) + "'";
    const std::string columns = kind == "folder" ? "'F', NULL" : "NULL, 'https://example.com/'";
    return "INSERT INTO items (id, parent_id, space_id, section, position, kind, name, url, title) VALUES ('" +
           std::string(id) + "', " + parent_id + ", " + space + ", '" + std::string(section) + "', " +
           std::to_string(position) + ", '" + std::string(kind) + "', " + columns + ", 'T');";
  }
  // `depth` pinned folders, each inside the one before.
  static std::string chain(int depth) {
    std::string script;
    std::string parent;
    for (int i = 0; i < depth; ++i) {
      const std::string id = core::format_ulid(core::Ulid{1, static_cast<std::uint64_t>(i)});
      script += item(id, parent, "pinned", 0, "folder");
      parent = id;
    }
    return script;
  }
};

// A text of `bytes` letters, as SQL.
std::string text_of(std::size_t bytes) { return "'" + std::string(bytes, 'n') + "'"; }
const std::string unchecked = "PRAGMA ignore_check_constraints = ON;";

constexpr const char* kFolder = "01HZX3K5Q8M4N7P2R9S6T1V0F1";
constexpr const char* kChild = "01HZX3K5Q8M4N7P2R9S6T1V0C1";
constexpr const char* kLater = "01HZX3K5Q8M4N7P2R9S6T1V0C2";

TEST_F(CompatibilityItemsTest, FoldersPrecedeTheirChildrenInPositionOrder) {
  BoundedSessionState session;
  ASSERT_EQ(convert(item(kLater, "", "pinned", 5, "tab") + item(kFolder, "", "pinned", 1, "folder") +
                        item(kChild, kFolder, "pinned", 0, "tab"),
                    &session),
            "");
  ASSERT_EQ(session.items.size(), 3u);
  EXPECT_EQ(session.items[0].id.to_string(), kFolder);
  EXPECT_EQ(session.items[1].id.to_string(), kChild);
  EXPECT_EQ(session.items[1].parent, core::ids::ItemId::read_text(kFolder).value());
  EXPECT_EQ(session.items[2].id.to_string(), kLater);
}

TEST_F(CompatibilityItemsTest, Refusals) {
  // Foreign keys would keep a dangling parent out of the table; they are off while the bad rows go in.
  const std::string off = "PRAGMA foreign_keys = OFF;";
  const struct {
    const char* name;
    std::string script;
    const char* failure;
  } cases[] = {
      {"own parent", off + item(kChild, kChild, "pinned", 0, "tab"),
       "compatibility item tree is dangling, cyclic, or too deep"},
      {"missing parent", off + item(kChild, kFolder, "today", 0, "tab"),
       "compatibility item tree is dangling, cyclic, or too deep"},
      {"lower-case id", item("01hzx3k5q8m4n7p2r9s6t1v0c1", "", "today", 0, "tab"), "compatibility item has an invalid id"},
      {"focus on an unknown space", "UPDATE focus SET active_space = '01HZX3K5Q8M4N7P2R9S6T1V0SB';",
       "compatibility focus has an invalid active space"},
      {"focus split of a bad leaf", "UPDATE focus SET splits = '{\"leaf\":\"not an item\"}';",
       "compatibility focus has an invalid split tree"},
      {"favourite of a profile without spaces", "DELETE FROM spaces;" + item(kChild, "", "favorites", 0, "tab"),
       "compatibility essentials have no space to belong to"},
      {"favourite with a space", unchecked + item(kChild, "", "pinned", 0, "tab") +
                                     "UPDATE items SET section = 'favorites';",
       "compatibility item has an invalid placement"},
      {"another section", unchecked + item(kChild, "", "pinned", 0, "tab") + "UPDATE items SET section = 'later';",
       "compatibility item has an invalid placement"},
      {"folder with a URL", item(kChild, "", "pinned", 0, "folder") + "UPDATE items SET url = 'https://a.example/';",
       "compatibility item has an invalid kind"},
      {"space name over 1,024 bytes", unchecked + "UPDATE spaces SET name = " + text_of(1'025) + ";",
       "compatibility space rows were filtered by persistence limits"},
      {"item title over 2,048 bytes",
       unchecked + item(kChild, "", "pinned", 0, "tab") + "UPDATE items SET title = " + text_of(2'049) + ";",
       "compatibility item rows were filtered by persistence limits"},
      {"active space of 27 bytes", "UPDATE focus SET active_space = " + text_of(27) + ";",
       "compatibility active space exceeds persistence limit"},
      {"active item of 27 bytes", "UPDATE focus SET active_item = " + text_of(27) + ";",
       "compatibility active item exceeds persistence limit"},
      {"split text over 262,144 bytes", "UPDATE focus SET splits = " + text_of(262'145) + ";",
       "compatibility split tree exceeds persistence limit"},
      {"66 nested folders", chain(66), "compatibility item tree is dangling, cyclic, or too deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.script), c.failure) << c.name;
}

TEST_F(CompatibilityItemsTest, SixtyFiveNestedFoldersAndAnUntitledTabConvert) {
  BoundedSessionState session;
  ASSERT_EQ(convert(chain(65) + item(kChild, "", "today", 0, "tab") + "UPDATE items SET title = NULL WHERE id = '" +
                        kChild + "';",
                    &session),
            "");
  ASSERT_EQ(session.items.size(), 66u);
  EXPECT_EQ(std::get<core::BoundedTab>(session.items.back().kind).title, "Untitled");
}

}  // namespace session_load_test
}  // namespace nomvel::store
