/*
 * Lets block tools read a canvas and read or replace the resources placed on it, naming them by
 * element id alone. submit_canvas_read starts a task that reads the canvas over the run's store
 * road and notes in the shared CanvasBlockResources which element shows which resource.
 * block_command_reply looks the element up there, sends the shell a call for that resource and
 * puts the reply back into element terms. A canvas read therefore has to note an element before a
 * command can find it.
 */
#include "nomvel/app/work_runtime/block_shell.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <utility>
#include <variant>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/core/work/environment.hpp"

namespace nomvel::app::work_runtime {

namespace {

namespace wl = work_lead;
namespace st = core::work::store;
namespace env = core::work::environment;
namespace res = core::resources;

// The view points into the command, so the command must outlive it; block_answer_of copies it into
// a string.
std::string_view element_of(const wl::BlockCommand& command) {
  return std::visit([](const auto& c) -> std::string_view { return c.id; }, command);
}

wl::block_reply::Refused refused(std::uint8_t kind) { return wl::block_reply::Refused{kind}; }

// Used for writes only: it keeps apart the refusals with a meaning of their own and gives the rest
// the general kind. A read's NotFound is handled in block_answer_of.
std::uint8_t write_refusal_kind(res::ResourceError error) {
  switch (error) {
    case res::ResourceError::Conflict:
      return wl::kBlockRefusedMoved;
    case res::ResourceError::NotFound:
      return wl::kBlockRefusedMissing;
    // The store could not tell whether the replacement was kept.
    case res::ResourceError::OutcomeUnknown:
      return wl::kBlockOutcomeUnknown;
    case res::ResourceError::Invalid:
    case res::ResourceError::Capacity:
    case res::ResourceError::Unavailable:
      break;
  }
  return kBlockCommandRefused;
}

// Reads the admitted canvas over the run's store road and answers the block tools' channel.
asio::awaitable<void> read_canvas(RunStoreServices road, core::ids::ProfileId profile, core::work::ids::WorkId work,
                                  core::work::ids::WorkEnvironmentId canvas,
                                  std::shared_ptr<CanvasBlockResources> resources,
                                  base::ReplySender<wl::CanvasReadReply> sender) {
  // The arguments of this coroutine come by value because it runs detached: the caller has
  // returned by the time the store answers, and a reference could dangle.
  const st::WorkStoreRequest request(st::WorkModelOrigin::StepExecution,
                                     st::request::Environment{env::call::Read{canvas}, {}});
  const auto reply = co_await wait_store_call(road, profile, request);
  sender.send(canvas_read_reply_of(work, reply, *resources));
}

}  // namespace

void CanvasBlockResources::note(std::string element, core::ids::ResourceId resource) {
  const std::scoped_lock lock(mutex_);
  // The read task and the commands share this map, hence the lock. A later read that shows another
  // resource under the same element replaces the entry.
  resources_.insert_or_assign(std::move(element), resource);
}

std::optional<core::ids::ResourceId> CanvasBlockResources::resource_of(std::string_view element) const {
  const std::scoped_lock lock(mutex_);
  const auto found = resources_.find(element);
  if (found == resources_.end()) return std::nullopt;
  return found->second;
}

wl::CanvasReadReply canvas_read_reply_of(core::work::ids::WorkId work,
                                         const std::expected<st::WorkStoreReply, WorkFailureV1>& reply,
                                         CanvasBlockResources& resources) {
  // A failed store call still yields a reply, so the waiting tools hear the failure code instead
  // of running into their time limit.
  if (!reply) return wl::canvas_reply::Failed{static_cast<std::uint8_t>(reply.error())};
  const auto* environment = std::get_if<st::reply::Environment>(&*reply);
  const auto* snapshot = environment ? std::get_if<env::reply::Snapshot>(&environment->reply) : nullptr;
  if (snapshot == nullptr) return wl::canvas_reply::Failed{static_cast<std::uint8_t>(WorkFailureV1::Invalid)};
  const env::WorkEnvironmentSnapshot& canvas = snapshot->snapshot;
  wl::CanvasView view;
  view.archived = canvas.lifecycle == core::work::WorkLifecycle::Archived;
  view.elements.reserve(canvas.elements.size());
  for (const env::WorkEnvironmentElement& element : canvas.elements) {
    const auto* placed = std::get_if<env::reference::Resource>(&element.reference);
    if (placed != nullptr) resources.note(element.id.to_string(), placed->resource);
    // An element without a resource is listed too, with false, but gets no note; a command naming
    // it is refused as missing unless an earlier read noted it.
    view.elements.push_back(wl::CanvasElementView{element.id.value(), placed != nullptr});
  }
  return wl::canvas_reply::Canvas{work.to_string(), canvas.id.to_string(), std::move(view)};
}

res::ResourceRecord block_view_of_record(res::ResourceRecord record, std::string_view element) {
  // The tools see the element's id in place of the resource's. They send it back in proposed.id,
  // where block_resource_call compares it with the id the command addresses.
  record.id = std::string(element);
  if (auto* object = std::get_if<res::content::Object>(&record.draft.content)) object->object.provenance.reset();
  return record;
}

// Judges the reply by the kind of command. Nullopt means the fate of a write cannot be stated, and
// block_command_reply passes it on as no reply. A reply naming another profile gives nullopt for a
// write but a plain refusal for a read, which changes nothing. For a write, Applied gives Written
// with the new record, and a Conflict error gives kBlockRefusedMoved.
std::optional<wl::BlockAnswer> block_answer_of(const wl::BlockCommand& command, std::string_view profile,
                                               const res::ResourceReply& reply) {
  const bool write = std::holds_alternative<wl::block_command::Write>(command);
  const std::string element(element_of(command));
  const auto* error = std::get_if<res::response::Error>(&reply.response);
  // A call the shell did not serve names no profile, and nothing was written.
  if (!reply.profile) return refused(kBlockCommandRefused);
  if (*reply.profile != profile) {
    if (write) return std::nullopt;
    return refused(kBlockCommandRefused);
  }
  if (!write) {
    if (const auto* read = std::get_if<res::response::Record>(&reply.response)) {
      return wl::block_reply::Read{element, block_view_of_record(read->record, element)};
    }
    if (error != nullptr && error->error == res::ResourceError::NotFound) return refused(wl::kBlockRefusedMissing);
    return refused(kBlockCommandRefused);
  }
  if (const auto* applied = std::get_if<res::response::Applied>(&reply.response)) {
    return wl::block_reply::Written{applied->request_id, element, block_view_of_record(applied->record, element)};
  }
  if (error != nullptr) return refused(write_refusal_kind(error->error));
  // An answer of another kind says nothing of what became of the write.
  return refused(wl::kBlockOutcomeUnknown);
}

// Turns an element command into a call on the resource behind it. Nullopt means the proposed
// record carries another id than the command addresses. The expected revision travels with the
// replacement, and a Conflict from the store comes back as kBlockRefusedMoved.
std::optional<res::ResourceCall> block_resource_call(const wl::BlockCommand& command, core::ids::ResourceId resource) {
  if (std::holds_alternative<wl::block_command::Read>(command)) return res::call::Get{resource.to_string()};
  const auto& write = std::get<wl::block_command::Write>(command);
  if (write.proposed.id != write.id) return std::nullopt;
  res::ResourceDraft draft = write.proposed.draft;
  if (auto* object = std::get_if<res::content::Object>(&draft.content)) object->object.provenance.reset();
  return res::call::Mutate{res::ResourceCommand{
      1, write.operation, res::intent::Replace{resource.to_string(), write.expected_revision, std::move(draft)}}};
}

StoreBlockShell::StoreBlockShell(RunStoreServices road, core::ids::ProfileId profile, asio::any_io_executor executor)
    : road_(std::move(road)), profile_(profile), executor_(std::move(executor)) {}

std::expected<base::ReplyReceiver<wl::CanvasReadReply>, std::uint8_t> StoreBlockShell::submit_canvas_read(
    core::work::ids::WorkId work, core::Ulid canvas) {
  // A run without an executor to wait on has no canvas to read.
  if (!executor_) return std::unexpected(kBlockCommandRefused);
  auto ends = base::make_reply<wl::CanvasReadReply>(*road_.clock);
  // The read waits on a task of its own: the tools bound their wait for the reply, and the road bounds the read.
  asio::co_spawn(executor_,
                 read_canvas(road_, profile_, work, core::work::ids::WorkEnvironmentId(canvas), resources_,
                             std::move(ends.sender)),
                 asio::detached);
  return std::move(ends.receiver);
}

asio::awaitable<std::optional<wl::BlockCommandReply>> StoreBlockShell::block_command_reply(core::work::ids::WorkId work,
                                                                                           wl::BlockCommand command) {
  // The command lives in the coroutine's frame across the wait, but profile_ is read again after
  // it, so the shell must outlive the call.
  const std::optional<core::ids::ResourceId> resource = resources_->resource_of(element_of(command));
  // Only an element a read of the admitted canvas showed leads to a resource.
  if (!resource) co_return wl::BlockCommandReply{work.to_string(), refused(wl::kBlockRefusedMissing)};
  std::optional<res::ResourceCall> call = block_resource_call(command, *resource);
  if (!call) co_return wl::BlockCommandReply{work.to_string(), refused(kBlockCommandRefused)};
  auto receiver = request_shell_kind_19(road_.shell, profile_, std::move(*call));
  const auto heard = co_await wait_for_reply_within<res::ResourceReply>(receiver, kRunStoreAnswerLimit);
  // No answer in time, or the slot dropped unanswered: whether a write was kept cannot be told.
  if (!heard) co_return std::nullopt;
  std::optional<wl::BlockAnswer> answer = block_answer_of(command, profile_.to_string(), *heard);
  if (!answer) co_return std::nullopt;
  co_return wl::BlockCommandReply{work.to_string(), std::move(*answer)};
}

}  // namespace nomvel::app::work_runtime
