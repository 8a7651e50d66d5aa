// The block shell's translations between the block tools and the person's canvas and resources: what a canvas read
// shows, which resource a block command reaches, and what the tools are told of each answer.

#include "nomvel/app/work_runtime/block_shell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace work_runtime_block_shell_test {

using namespace nomvel;
namespace wl = app::work_lead;
namespace wr = app::work_runtime;
namespace env = core::work::environment;
namespace st = core::work::store;
namespace res = core::resources;
namespace ids = core::work::ids;
using ipc::work::WorkFailureV1;

const ids::WorkId kWork(core::Ulid{8, 1});
const core::ids::ResourceId kResource(core::Ulid{8, 2});
const ids::WorkElementId kElement(core::Ulid{8, 3});
const std::string kProfile = core::format_ulid(core::Ulid{8, 4});

res::ResourceRecord checklist() {
  core::work::WorkListData list;
  core::work::WorkListItemV1 item;
  item.title = "Milk";
  list.items.push_back(std::move(item));
  res::ResourceRecord record;
  record.id = kResource.to_string();
  record.revision = "3";
  record.draft.title = "Errands";
  res::WorkObjectV1 object{1, std::move(list), {}, std::nullopt};
  object.provenance = res::WorkObjectProvenance{ids::WorkId(core::Ulid{8, 5}), ids::WorkExecutionId(core::Ulid{8, 6}),
                                                ids::WorkArtifactId(core::Ulid{8, 7}), res::basis::Original{}};
  record.draft.content = res::content::Object{std::move(object)};
  return record;
}

TEST(BlockShell, ACanvasReadShowsWhichElementsPlaceAResourceAndRemembersWhichResourceEachPlaces) {
  env::WorkEnvironmentSnapshot canvas;
  canvas.id = ids::WorkEnvironmentId(core::Ulid{8, 9});
  canvas.lifecycle = core::work::WorkLifecycle::Archived;
  canvas.elements.push_back({kElement, env::reference::Resource{kResource}, std::nullopt});
  const ids::WorkElementId link(core::Ulid{8, 10});
  canvas.elements.push_back({link, env::reference::Link{"https://example.com/", "Example"}, std::nullopt});
  wr::CanvasBlockResources resources;
  const std::expected<st::WorkStoreReply, WorkFailureV1> read =
      st::WorkStoreReply(st::reply::Environment{env::WorkEnvironmentReply(env::reply::Snapshot{canvas})});
  const wl::CanvasReadReply reply = wr::canvas_read_reply_of(kWork, read, resources);
  const auto* shown = std::get_if<wl::canvas_reply::Canvas>(&reply);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->work, kWork.to_string());
  EXPECT_EQ(shown->canvas, canvas.id.to_string());
  ASSERT_TRUE(shown->view);
  EXPECT_TRUE(shown->view->archived);
  ASSERT_EQ(shown->view->elements.size(), 2u);
  EXPECT_TRUE(shown->view->elements[0].holds_object);
  EXPECT_FALSE(shown->view->elements[1].holds_object);
  EXPECT_EQ(resources.resource_of(kElement.to_string()), std::optional(kResource));
  EXPECT_EQ(resources.resource_of(link.to_string()), std::nullopt);

  // A failed read, or a reply that holds no snapshot, shows no canvas.
  wr::CanvasBlockResources none;
  EXPECT_TRUE(std::holds_alternative<wl::canvas_reply::Failed>(
      wr::canvas_read_reply_of(kWork, std::unexpected(WorkFailureV1::OutcomeUnknown), none)));
  const std::expected<st::WorkStoreReply, WorkFailureV1> page =
      st::WorkStoreReply(st::reply::Environment{env::WorkEnvironmentReply(env::reply::Page{})});
  EXPECT_TRUE(std::holds_alternative<wl::canvas_reply::Failed>(wr::canvas_read_reply_of(kWork, page, none)));
}

TEST(BlockShell, AWriteReplacesTheElementsResourceAtTheExpectedRevisionUnderItsOperationAndNothingElse) {
  res::ResourceRecord proposed = wr::block_view_of_record(checklist(), kElement.to_string());
  const wl::block_command::Write write{kElement.to_string(), "3", proposed, "01JBLOCKWRITE0000000000000"};
  const auto call = wr::block_resource_call(write, kResource);
  ASSERT_TRUE(call);
  const auto* mutate = std::get_if<res::call::Mutate>(&*call);
  ASSERT_NE(mutate, nullptr);
  EXPECT_EQ(mutate->command.request_id, "01JBLOCKWRITE0000000000000");
  const auto* replace = std::get_if<res::intent::Replace>(&mutate->command.intent);
  ASSERT_NE(replace, nullptr);
  EXPECT_EQ(replace->id, kResource.to_string());
  EXPECT_EQ(replace->expected_revision, "3");
  EXPECT_EQ(replace->draft, proposed.draft);
  // The store takes the replacement: the system's provenance is not the tools' to write.
  EXPECT_TRUE(res::resource_call_is_valid(*call));

  // A proposed block that is not the element's is never written under it.
  proposed.id = core::format_ulid(core::Ulid{8, 11});
  EXPECT_EQ(wr::block_resource_call(wl::block_command::Write{kElement.to_string(), "3", proposed, "op"}, kResource),
            std::nullopt);
  const auto read = wr::block_resource_call(wl::block_command::Read{kElement.to_string()}, kResource);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<res::call::Get>(*read).id, kResource.to_string());
}

TEST(BlockShell, EachResourceAnswerTellsTheToolsWhatBecameOfTheirCommand) {
  const wl::BlockCommand read = wl::block_command::Read{kElement.to_string()};
  const wl::BlockCommand write =
      wl::block_command::Write{kElement.to_string(), "3", checklist(), "01JBLOCKWRITE0000000000000"};
  const auto error = [](res::ResourceError e) { return res::ResourceResponse(res::response::Error{e}); };
  struct Case {
    const char* name;
    const wl::BlockCommand* command;
    std::optional<std::string> profile;
    res::ResourceResponse response;
    std::optional<std::uint8_t> refused;  // none: the answer is a record, or nothing when absent below
    bool no_answer = false;
  };
  const std::string other = core::format_ulid(core::Ulid{8, 12});
  const Case cases[] = {
      {"a read of a missing block", &read, kProfile, error(res::ResourceError::NotFound), wl::kBlockRefusedMissing},
      {"a read the store could not serve", &read, kProfile, error(res::ResourceError::Unavailable),
       wr::kBlockCommandRefused},
      {"a read the shell did not serve", &read, std::nullopt, error(res::ResourceError::Unavailable),
       wr::kBlockCommandRefused},
      {"a read answered for another profile", &read, other, res::response::Record{checklist()},
       wr::kBlockCommandRefused},
      {"a write at a moved revision", &write, kProfile, error(res::ResourceError::Conflict), wl::kBlockRefusedMoved},
      {"a write of a removed block", &write, kProfile, error(res::ResourceError::NotFound), wl::kBlockRefusedMissing},
      {"a write the store cannot tell about", &write, kProfile, error(res::ResourceError::OutcomeUnknown),
       wl::kBlockOutcomeUnknown},
      {"a write over capacity", &write, kProfile, error(res::ResourceError::Capacity), wr::kBlockCommandRefused},
      {"a write the shell did not serve", &write, std::nullopt, error(res::ResourceError::Unavailable),
       wr::kBlockCommandRefused},
      {"a write answered with a read", &write, kProfile, res::response::Record{checklist()}, wl::kBlockOutcomeUnknown},
      {"a write answered for another profile", &write, other, error(res::ResourceError::Conflict), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = wr::block_answer_of(*c.command, kProfile, res::ResourceReply{c.profile, c.response});
    if (c.no_answer) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer);
    const auto* refusal = std::get_if<wl::block_reply::Refused>(&*answer);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, *c.refused);
  }

  // A record reaches the tools named by its element, without the system's provenance.
  const auto got =
      wr::block_answer_of(read, kProfile, res::ResourceReply{kProfile, res::response::Record{checklist()}});
  ASSERT_TRUE(got);
  const auto* block = std::get_if<wl::block_reply::Read>(&*got);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->id, kElement.to_string());
  EXPECT_EQ(block->record, wr::block_view_of_record(checklist(), kElement.to_string()));
  EXPECT_FALSE(std::get<res::content::Object>(block->record.draft.content).object.provenance);
  const auto applied = wr::block_answer_of(
      write, kProfile,
      res::ResourceReply{kProfile, res::response::Applied{"01JBLOCKWRITE0000000000000", "4", checklist()}});
  ASSERT_TRUE(applied);
  const auto* written = std::get_if<wl::block_reply::Written>(&*applied);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->operation, "01JBLOCKWRITE0000000000000");
  EXPECT_EQ(written->id, kElement.to_string());
  EXPECT_EQ(written->stored.id, kElement.to_string());
}

}  // namespace work_runtime_block_shell_test
