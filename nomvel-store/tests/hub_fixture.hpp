#pragma once
// A real registry database "meta.sqlite" in a fresh folder, migrated through the shipped list, and the hub opened on
// it as the store opening leaves it: the profile registry loaded and a recorded recovery reason read. Each
// `open_hub` is a fresh connection, so a test that reopens sees only what reached the file.

#include <string>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "family_lists.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store::test_support {

class HubTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    open_migrated("meta.sqlite", registry_migration_list());
  }

  // The hub without loading the registry, for the registry's own tests.
  StoreHubState bare_hub() {
    StoreHubState hub(open_store("meta.sqlite"));
    hub.data_dir = dir_.string();
    hub.process_generation = process_generation();
    hub.profile_migrations = walkable(profile_migration_list());
    return hub;
  }

  StoreHubState open_hub() {
    StoreHubState hub = bare_hub();
    auto loaded = load_profile_registry(hub);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display_text();
    auto reason = read_session_recovery_reason(hub.registry);
    EXPECT_TRUE(reason.has_value()) << reason.error().display_text();
    if (reason) hub.recovery_reason = *reason;
    return hub;
  }

  // Writes through a connection of its own, as another run of the program would have.
  void sql(std::string_view script) {
    Connection registry = open_store("meta.sqlite");
    run(registry, script);
  }
  void sql(std::string_view statement, std::initializer_list<Param> params) {
    Connection registry = open_store("meta.sqlite");
    auto done = registry.execute(statement, params);
    ASSERT_TRUE(done.has_value()) << done.error().display_text();
  }

  void add_profile(std::string_view id, std::int64_t position, std::string_view kind = "named") {
    sql("INSERT INTO profiles (id, name, kind, position) VALUES (?1, 'Profile', ?2, ?3)", {id, kind, position});
  }
  void put_snapshot(std::int64_t version, const std::string& data) {
    sql("INSERT INTO session_snapshot (id, schema_version, data) VALUES (1, ?1, ?2) "
        "ON CONFLICT(id) DO UPDATE SET schema_version = ?1, data = ?2",
        {version, data});
  }

  static core::ids::ProfileId profile_id(std::string_view text) { return *core::ids::ProfileId::read_text(text); }
};

}  // namespace nomvel::store::test_support
