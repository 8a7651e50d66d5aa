#pragma once
// The block tools' way to the person's canvas and blocks. The canvas is the Work environment the request's context
// names, read over the run's store road; a block is a resource of the profile that an element of that canvas places,
// read and replaced through the shell's resource call. The tools know a block by its element's identifier: this is
// the one place that turns an element into the resource it places, and a resource is reached only through an element
// the canvas read showed, so no identifier from a model can name another of the person's resources.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/app/work_runtime/store_road.hpp"
#include "nomvel/core/resource_answers.hpp"

namespace nomvel::app::work_runtime {

// A block command the shell or the store refused for a reason other than a missing block or a moved revision: nothing
// was written.
inline constexpr std::uint8_t kBlockCommandRefused = 3;

// The resources the canvas's elements place, by element identifier text. An element never changes what it places,
// so an entry once seen stays true; the map only grows, bounded by the elements one canvas holds.
class CanvasBlockResources {
 public:
  void note(std::string element, core::ids::ResourceId resource);
  std::optional<core::ids::ResourceId> resource_of(std::string_view element) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, core::ids::ResourceId, std::less<>> resources_;
};

// The canvas read's reply for the block tools: every element with whether it places a resource, which alone can hold
// a block; the placed resources are noted in `resources`. A failure, or a reply that holds no environment snapshot,
// is the failed reply.
work_lead::CanvasReadReply canvas_read_reply_of(
    core::work::ids::WorkId work, const std::expected<core::work::store::WorkStoreReply, WorkFailureV1>& reply,
    CanvasBlockResources& resources);

// A stored resource as the block tools see it: named by its element, and without the provenance that only the system
// sets (a replaced object may not carry it, so an edited block no longer claims to be the artifact it was kept from).
core::resources::ResourceRecord block_view_of_record(core::resources::ResourceRecord record, std::string_view element);

// The answer to a block command from the resource call's reply: nothing when the reply names another profile than the
// run's, for a write whose outcome then cannot be told.
std::optional<work_lead::BlockAnswer> block_answer_of(const work_lead::BlockCommand& command, std::string_view profile,
                                                      const core::resources::ResourceReply& reply);

// The resource call that serves the command on the resource the element places: a read of it, or its replacement at
// the expected revision under the operation's identifier, so that the store answers a repeated write from its receipt.
// None for a write whose proposed block is not the element's, which must never be written under it.
std::optional<core::resources::ResourceCall> block_resource_call(const work_lead::BlockCommand& command,
                                                                 core::ids::ResourceId resource);

// The program's shell port of the block tools for one run.
class StoreBlockShell final : public work_lead::BlockShellPort {
 public:
  StoreBlockShell(RunStoreServices road, core::ids::ProfileId profile, asio::any_io_executor executor);
  std::expected<base::ReplyReceiver<work_lead::CanvasReadReply>, std::uint8_t> submit_canvas_read(
      core::work::ids::WorkId work, core::Ulid canvas) override;
  asio::awaitable<std::optional<work_lead::BlockCommandReply>> block_command_reply(
      core::work::ids::WorkId work, work_lead::BlockCommand command) override;

 private:
  RunStoreServices road_;
  core::ids::ProfileId profile_;
  asio::any_io_executor executor_;
  std::shared_ptr<CanvasBlockResources> resources_ = std::make_shared<CanvasBlockResources>();
};

}  // namespace nomvel::app::work_runtime
