// The activity budget that `submit_activity_batch` admits batches against, with the actor held so that nothing
// submitted is given back until the test lets it run.

#include "actor_fixture.hpp"

namespace nomvel::store::test_support {
namespace activity_budget_test {

TimeBatch time_batch(core::ids::ProfileId profile, std::size_t items, std::size_t site_bytes = 10) {
  TimeBatch batch{core::new_ulid(), profile, {}};
  batch.items.resize(items, core::TimeBucket{0, std::string(site_bytes, 'a'), 1, 1});
  return batch;
}

struct BatchRow {
  const char* name;
  std::size_t items;
  std::size_t site_bytes;
  bool admitted;
};
constexpr BatchRow kBatchRows[] = {
    {"4,096 items", 4'096, 1, true},
    {"4,097 items", 4'097, 1, false},
    {"a 253-byte item", 1, 253, true},
    {"a 254-byte item", 1, 254, false},
    {"no items", 0, 0, true},
};

TEST_F(ActorTest, ABatchIsAdmittedWithinItsItemAndTextLimits) {
  for (const auto& row : kBatchRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(client->submit_activity_batch(time_batch(core::ids::ProfileId::generate(), row.items, row.site_bytes)),
              row.admitted);
    ASSERT_TRUE(client->flush_store());  // the actor writes it and gives its budget back
  }
  // An item without a site counts no text.
  auto batch = time_batch(core::ids::ProfileId::generate(), 1);
  batch.items[0].site.reset();
  EXPECT_TRUE(client->submit_activity_batch(std::move(batch)));
}

TEST_F(ActorTest, PendingBatchesAreBoundedPerKeyAndOverall) {
  block_actor();
  const auto profile = core::ids::ProfileId::generate();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(client->submit_activity_batch(time_batch(profile, 1)));
  EXPECT_FALSE(client->submit_activity_batch(time_batch(profile, 1)));                  // a 17th of one key
  EXPECT_FALSE(client->submit_activity_batch(ClearTimeBatch{profile, std::nullopt}));  // the same key
  // Focus batches have one key without a profile: one in flight at a time.
  EXPECT_TRUE(client->submit_activity_batch(FocusBatch{}));
  EXPECT_FALSE(client->submit_activity_batch(FocusBatch{}));
  // 17 pending so far: 47 more fill the 64, the 65th is refused.
  for (int i = 0; i < 47; ++i) {
    ASSERT_TRUE(client->submit_activity_batch(ClearTimeBatch{core::ids::ProfileId::generate(), std::nullopt}));
  }
  EXPECT_FALSE(client->submit_activity_batch(ClearTimeBatch{core::ids::ProfileId::generate(), std::nullopt}));
}

TEST_F(ActorTest, PendingItemsAndTheirTextAreBounded) {
  block_actor();
  // 16 items of the budget's 4,096 are taken here; 4,081 more are one too many.
  ASSERT_TRUE(client->submit_activity_batch(time_batch(core::ids::ProfileId::generate(), 16, 253)));
  EXPECT_FALSE(client->submit_activity_batch(time_batch(core::ids::ProfileId::generate(), 4'081, 253)));
  // Exactly 4,096 items of 253 bytes fill the 1,036,288 bytes of text: both limits are met at once.
  EXPECT_TRUE(client->submit_activity_batch(time_batch(core::ids::ProfileId::generate(), 4'080, 253)));
  EXPECT_FALSE(client->submit_activity_batch(time_batch(core::ids::ProfileId::generate(), 1, 0)));
  EXPECT_TRUE(client->submit_activity_batch(time_batch(core::ids::ProfileId::generate(), 0)));
}

TEST_F(ActorTest, TheBudgetComesBackWhenTheSendFailsAndWhenTheActorAppliesTheBatch) {
  auto& gate = block_actor();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client->send(StoreCommandKind::save_favicon, {}));
  EXPECT_FALSE(client->submit_activity_batch(FocusBatch{}));  // the channel is full
  const auto profile = core::ids::ProfileId::generate();
  gate.release();
  ASSERT_TRUE(client->flush_store());
  EXPECT_TRUE(client->submit_activity_batch(FocusBatch{}));  // the refused one holds nothing back

  auto& again = block_actor();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(client->submit_activity_batch(time_batch(profile, 1)));
  EXPECT_FALSE(client->submit_activity_batch(time_batch(profile, 1)));
  again.release();
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.activity_applied; }), 17u);
  EXPECT_TRUE(client->submit_activity_batch(time_batch(profile, 1)));
}

TEST_F(ActorTest, AKeyWhoseBatchFailsPermanentlyRefusesNewBatchesUntilItIsWritten) {
  const auto profile = core::ids::ProfileId::generate();
  hub->with([](FakeHubState& s) { return s.activity_script.assign({ActivityWrite::permanent}), 0; });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client->submit_activity_batch(time_batch(profile, 1)));
  ASSERT_TRUE(hub->await("activity"));
  ASSERT_TRUE(client->request<int>(StoreCommandKind::list_chats, [](StoreHub&) { return 0; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: an activity write failed and is held until the next flush\n");
  EXPECT_FALSE(client->submit_activity_batch(time_batch(profile, 1)));
  EXPECT_TRUE(client->submit_activity_batch(time_batch(core::ids::ProfileId::generate(), 1)));
  // A forced flush tries the held batch again; written, its key takes batches again.
  EXPECT_TRUE(client->flush_store());
  EXPECT_TRUE(client->submit_activity_batch(time_batch(profile, 1)));
}

}  // namespace activity_budget_test
}  // namespace nomvel::store::test_support
