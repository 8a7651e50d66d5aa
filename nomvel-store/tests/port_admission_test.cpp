// The admissions of the Work document command and of the resource calls: the answer given at once for each refusal,
// the in-flight limit of 4, and a share given back on every path.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "actor_fixture.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/store/hub/application_settings.hpp"

namespace nomvel::store {
namespace port_admission_test {

using namespace std::chrono_literals;
using test_support::ActorTest;
using Admission = WorkDocumentAdmission;
using core::resources::ResourceError;
using core::resources::ResourceResponse;
using ResourceCallback = std::move_only_function<void(ResourceResponse)>;

constexpr std::uint8_t kChecked = static_cast<std::uint8_t>(Admission::Accepted);

class PortAdmission : public ActorTest {
 protected:
  Admission submit(std::uint8_t check = kChecked) {
    std::optional<CommandWork> slot = note("work document");
    return client->submit_work_document(check, slot);
  }
  // The error a resource command's callback got at once, or nothing when it was queued (the actor answers it
  // NotFound later). Every answer, at once or later, counts in `calls`.
  std::optional<ResourceError> resource() {
    const int before = calls.load();
    std::optional<ResourceError> answered;
    client->submit_resource_command<ResourceResponse, ResourceCallback>(
        StoreCommandKind::resource_request,
        [h = hub](StoreHub&, ResourceCallback& callback) {
          callback(core::resources::response::Error{ResourceError::NotFound});
          h->record("resource");
        },
        [this, &answered, before](ResourceResponse response) {
          const auto* error = std::get_if<core::resources::response::Error>(&response);
          // Only an answer given before the submit returns is written back; the actor's come later.
          if (calls.fetch_add(1) == before && error && error->error != ResourceError::NotFound) {
            answered = error->error;
          }
        },
        core::resources::response::Error{ResourceError::Capacity}, core::resources::response::Error{ResourceError::Unavailable});
    return answered;
  }

  std::atomic<int> calls = 0;
};

TEST_F(PortAdmission, AWorkDocumentCommandIsAnsweredAtOnceForEachRefusal) {
  // The Work record check's refusals pass through unchanged.
  for (std::uint8_t code = 0; code <= 8; ++code) EXPECT_EQ(static_cast<std::uint8_t>(submit(code)), code);

  auto& gate = block_actor();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(submit(), Admission::Accepted);
  // An empty slot gives its share back: the fourth is still admitted, the fifth is not.
  std::optional<CommandWork> empty;
  EXPECT_EQ(client->submit_work_document(kChecked, empty), Admission::Unavailable);
  EXPECT_EQ(submit(), Admission::Accepted);
  EXPECT_EQ(submit(), Admission::Busy);
  gate.release();
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(hub->take_events().size(), 4u);

  // A full channel is Busy, and the command's share comes back.
  auto& full = block_actor();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client->send(StoreCommandKind::save_favicon, {}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(submit(), Admission::Busy);
  full.release();
  ASSERT_TRUE(client->flush_store());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(submit(), Admission::Accepted);
  ASSERT_TRUE(client->flush_store());
}

// A stop holds the lifecycle lock only while it changes the flags: the admission never waits for it, and a client
// that is stopping or stopped is Closed. (A lock left poisoned is Unavailable: the stop tests show it.)
TEST_F(PortAdmission, AStopInProgressAndAStoppedClientAreClosed) {
  auto& gate = block_actor();
  std::optional<StopOutcome> stopped;
  std::thread stopper([&] { stopped = client->stop_storage_actor(clock.now() + 10s); });
  ASSERT_TRUE(clock.await_waiters(1));  // the stop waits for the shutdown's answer
  EXPECT_EQ(submit(), Admission::Closed);
  gate.release();
  stopper.join();
  ASSERT_EQ(stopped, StopOutcome::stopped);
  EXPECT_EQ(submit(), Admission::Closed);
}

TEST_F(PortAdmission, AFifthResourceCallIsCapacityAndAnUnqueuedOneUnavailable) {
  auto& gate = block_actor();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(resource(), std::nullopt);
  EXPECT_EQ(resource(), ResourceError::Capacity);
  EXPECT_EQ(calls, 1);
  gate.release();
  ASSERT_TRUE(hub->await("resource", 4));
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(calls, 5);  // each queued call answered once by the actor
  EXPECT_EQ(resource(), std::nullopt);  // admitted again once the others finished
  ASSERT_TRUE(client->flush_store());

  // A command that cannot be queued answers Unavailable and gives its share back each time.
  auto& full = block_actor();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client->send(StoreCommandKind::save_favicon, {}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(resource(), ResourceError::Unavailable);
  full.release();
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(calls, 11);
}

TEST_F(PortAdmission, AReadBehind256QueuedCommandsAnswersItsDefaultWithoutWaiting) {
  auto& gate = block_actor();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client->send(StoreCommandKind::save_favicon, {}));
  const auto start = clock.now();
  EXPECT_EQ(read_application_setting(*client, "ui.theme"), std::nullopt);
  EXPECT_EQ(clock.now(), start);
  gate.release();
}

}  // namespace port_admission_test
}  // namespace nomvel::store
