/*
 * Reads and edits work canvases for the media commands and places a media record on a canvas next
 * to the element it supports. WorkStoreCanvas sends every read or edit as a work call, and
 * canvas_of_work_reply() turns the answer into a canvas snapshot or a resource error.
 * place_media_once() chains these: read, add the media if it is missing, relate it if it is
 * unrelated, with each edit naming the revision it was based on. A conflict comes back as an empty
 * result, so the caller can start over from a fresh read.
 */
#include "nomvel/desktop/media_admit.hpp"

#include "nomvel/desktop/event_projection.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>

#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/work_call.hpp"
#include "nomvel/desktop/work_models_hooks.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace env = core::work::environment;
namespace cwi = core::work::ids;

namespace {

// Several work failures share one resource error. There is no default label, so a compiler that
// warns about switches can point out a new enumerator; a value outside the list ends up as
// Unavailable.
core::resources::ResourceError media_canvas_error(ipc::work::WorkFailureV1 failure) {
  using ipc::work::WorkFailureV1;
  using core::resources::ResourceError;
  switch (failure) {
    case WorkFailureV1::Invalid:
    case WorkFailureV1::ReviewRequired: return ResourceError::Invalid;
    case WorkFailureV1::Capacity: return ResourceError::Capacity;
    case WorkFailureV1::Conflict: return ResourceError::Conflict;
    case WorkFailureV1::NotFound: return ResourceError::NotFound;
    case WorkFailureV1::OutcomeUnknown: return ResourceError::OutcomeUnknown;
    case WorkFailureV1::ProfileUnavailable:
    case WorkFailureV1::Unavailable:
    case WorkFailureV1::Shutdown: break;
  }
  return ResourceError::Unavailable;
}

// Holds no state of its own, so one instance can serve many calls. The methods pass `call` on by
// reference into a coroutine, so it has to stay alive until the awaitable finishes.
class WorkStoreCanvas final : public MediaCanvas {
 public:
  asio::awaitable<Canvas> read_canvas_environment(const CommandCall& call, core::ids::ProfileId profile,
                                                  cwi::WorkEnvironmentId environment) override {
    return submit(call, profile, env::call::Read{environment});
  }
  asio::awaitable<Canvas> edit_canvas_environment(const CommandCall& call, core::ids::ProfileId profile,
                                                  cwi::WorkEnvironmentId environment, core::work::WorkRevision expected,
                                                  env::WorkEnvironmentEdit edit) override {
    // Every edit gets a freshly generated command id, so trying again after a conflict is a new
    // command and not a repeat of the old one.
    return submit(call, profile,
                  env::call::Command{cwi::WorkCommandId::generate(),
                                     env::intent::Edit{environment, expected, std::move(edit)}});
  }

 private:
  static asio::awaitable<Canvas> submit(const CommandCall& call, core::ids::ProfileId profile,
                                        env::WorkEnvironmentCall request) {
    // Decided before the request is moved into the record below; afterwards its variant can no
    // longer be relied on.
    const bool changes = !std::holds_alternative<env::call::Read>(request);
    auto prepared = prepare_work_call_record(call, profile.to_string(),
                                             ipc::work::work_call::Environment{ipc::work::kWorkContractVersion,
                                                                               std::move(request)});
    // Nothing has been submitted at this point, so even a change can be reported as plainly
    // unavailable and not as unknown.
    if (!prepared) co_return std::unexpected(core::resources::ResourceError::Unavailable);
    auto heard = co_await submit_work_call_until_heard<asio::steady_timer>(*prepared, kMediaImportReplyLimit,
                                                                           platform::real_clock());
    // Unheard, a change may still have been made.
    if (!heard) {
      co_return std::unexpected(changes ? core::resources::ResourceError::OutcomeUnknown
                                        : core::resources::ResourceError::Unavailable);
    }
    co_return canvas_of_work_reply(work_call_reply(std::move(*heard)));
  }
};
}  // namespace

bool takes_illustration(const env::WorkEnvironmentElement& element) {
  return std::holds_alternative<env::reference::Link>(element.reference) ||
         std::holds_alternative<env::reference::Subject>(element.reference) ||
         std::holds_alternative<env::reference::Finding>(element.reference);
}

// The pointer leads into canvas.elements and is good only while that snapshot lives and is not
// replaced. Null means no element has the id.
const env::WorkEnvironmentElement* canvas_element(const env::WorkEnvironmentSnapshot& canvas, cwi::WorkElementId id) {
  const auto found = std::ranges::find(canvas.elements, id, &env::WorkEnvironmentElement::id);
  return found == canvas.elements.end() ? nullptr : &*found;
}

// Compares ids as text, so `record` must be spelled the way to_string() writes it. The pointer has
// the same lifetime as the one from canvas_element().
const env::WorkEnvironmentElement* canvas_media_element(const env::WorkEnvironmentSnapshot& canvas,
                                                        std::string_view record) {
  const auto found = std::ranges::find_if(canvas.elements, [&](const env::WorkEnvironmentElement& element) {
    const auto* resource = std::get_if<env::reference::Resource>(&element.reference);
    return resource != nullptr && resource->resource.to_string() == record;
  });
  return found == canvas.elements.end() ? nullptr : &*found;
}

// Direction and kind are both ignored: any relation between the two elements is enough for
// place_media_once() to add none.
bool canvas_relates(const env::WorkEnvironmentSnapshot& canvas, cwi::WorkElementId a, cwi::WorkElementId b) {
  return std::ranges::any_of(canvas.relations, [&](const env::WorkRelation& relation) {
    return (relation.from == a && relation.to == b) || (relation.from == b && relation.to == a);
  });
}

// With no slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole path. For
// "/a/cat.png" the last slash is at 2, so the name starts at 3 and is "cat.png". For "/a/" nothing
// is left, and the name falls back to "image", as it does for an address that does not parse.
std::string admitted_image_name(std::string_view address) {
  const auto parsed = url::parse(address);
  const std::string_view path = parsed ? parsed->path() : std::string_view();
  const std::string_view last = path.substr(std::min(path.size(), path.rfind('/') + 1));
  return last.empty() ? std::string("image") : std::string(last);
}

// The arguments are read by position, and the first bad one ends the reading with its own error.
// Without with_url the fourth is not looked at and `url` stays empty.
std::expected<CanvasArguments, CommandAnswer> read_canvas_arguments(const CommandCall& call, bool with_url) {
  CanvasArguments texts;
  std::string* slots[] = {&texts.profile, &texts.environment, &texts.element, &texts.url};
  for (std::size_t at = 0; at < (with_url ? 4u : 3u); ++at) {
    auto text = future_argument<std::string>(call, at);
    if (!text) return std::unexpected(std::move(text.error()));
    *slots[at] = std::move(*text);
  }
  return texts;
}

// Best effort: without a manager nothing is announced, and a failed notification does not change
// the command's answer.
void announce_media_changed(const CommandCall& call, core::ids::ProfileId profile,
                            const core::resources::ResourceRecord& record) {
  const auto manager = call.context.app().manager;
  if (!manager) return;
  ManagedStateProjectionHost host(manager->state);
  static_cast<void>(notify_media_changed(host, profile.to_string(), record.id, record.revision));
}

// A read answers with Snapshot and an edit with Applied, and both carry the canvas. An answer of
// another kind does not tell whether a change was made, so it becomes OutcomeUnknown.
MediaCanvas::Canvas canvas_of_work_reply(const ipc::work::WorkReplyV1& reply) {
  if (const auto* error = std::get_if<ipc::work::work_reply::Error>(&reply)) {
    return std::unexpected(media_canvas_error(error->error));
  }
  const auto* environment = std::get_if<ipc::work::work_reply::Environment>(&reply);
  if (environment == nullptr) return std::unexpected(core::resources::ResourceError::OutcomeUnknown);
  if (const auto* snapshot = std::get_if<env::reply::Snapshot>(&environment->reply)) return snapshot->snapshot;
  if (const auto* applied = std::get_if<env::reply::Applied>(&environment->reply)) return applied->snapshot;
  return std::unexpected(core::resources::ResourceError::OutcomeUnknown);
}

std::shared_ptr<MediaCanvas> work_store_canvas() { return std::make_shared<WorkStoreCanvas>(); }

void install_media_canvas(platform::host::ManagedState& state) { state.manage(work_store_canvas()); }

// The line break is there even if the author is empty.
std::string video_link_description(const agentic::provider_transport::VideoOembedRecord& record) {
  return record.title + "\n" + record.author_name;
}


namespace media_admit_detail {

// A refusal is an ordinary answer value that carries its reason, not a failed command. The
// diagnostic line is written first.
CommandAnswer admit_refused(const AdmitRun& run, Refusal error) {
  base::write_work_diagnostic(run.line(MediaAdmitOutcome::Refused, error));
  return answer_value(ipc::MediaAdmitV1(ipc::media_admit::Refused{error}));
}

CommandAnswer admit_admitted(const AdmitRun& run, cwi::WorkElementId element) {
  base::write_work_diagnostic(run.line(MediaAdmitOutcome::Admitted, std::nullopt));
  return answer_value(ipc::MediaAdmitV1(ipc::media_admit::Admitted{element}));
}

// An empty optional means a revision conflict and asks for another run; an error is final; a value
// is the placed element. Running again is harmless to work already done: if the add went through
// but the relation conflicted, the next run finds the media on the canvas and only relates it.
asio::awaitable<std::optional<std::expected<cwi::WorkElementId, Refusal>>> place_media_once(
    const CommandCall& call, MediaCanvas& canvas, core::ids::ProfileId profile, cwi::WorkEnvironmentId environment,
    cwi::WorkElementId subject, std::string record) {
  using Placed = std::optional<std::expected<cwi::WorkElementId, Refusal>>;
  auto current = co_await canvas.read_canvas_environment(call, profile, environment);
  if (!current) co_return current.error() == Refusal::Conflict ? Placed() : Placed(std::unexpected(current.error()));
  const auto* media = canvas_media_element(*current, record);
  if (media == nullptr) {
    // Text that is not a resource id cannot be added, and it is refused before any edit is sent.
    const auto resource = core::ids::ResourceId::read_text(record);
    if (!resource) co_return Placed(std::unexpected(Refusal::OutcomeUnknown));
    auto added = co_await canvas.edit_canvas_environment(call, profile, environment, current->revision,
                                                         env::edit::Add{env::reference::Resource{*resource}, {}});
    if (!added) co_return added.error() == Refusal::Conflict ? Placed() : Placed(std::unexpected(added.error()));
    // The edit's answer replaces the snapshot: it contains the new element's id and the revision
    // the relation below has to name. With the old revision that second edit would be based on a
    // canvas that no longer exists.
    current = std::move(added);
    media = canvas_media_element(*current, record);
    if (media == nullptr) co_return Placed(std::unexpected(Refusal::OutcomeUnknown));
  }
  const cwi::WorkElementId placed = media->id;
  if (!canvas_relates(*current, placed, subject)) {
    // The relation runs from the media to the subject: the media supports the subject.
    const env::edit::Relate relate{placed, subject, env::WorkRelationKind::Supports};
    const auto related =
        co_await canvas.edit_canvas_environment(call, profile, environment, current->revision, relate);
    if (!related) co_return related.error() == Refusal::Conflict ? Placed() : Placed(std::unexpected(related.error()));
  }
  co_return Placed(placed);
}

// Binds the templated run to the Asio steady timer, which gives the command table a plain function
// to point to.
asio::awaitable<CommandAnswer> media_admit_remote_body(const CommandCall& call) {
  return run_media_admit_remote<asio::steady_timer>(call);
}
asio::awaitable<CommandAnswer> link_describe_body(const CommandCall& call) {
  return run_link_describe<asio::steady_timer>(call);
}

}  // namespace media_admit_detail

// Names match exactly, and any other name gives null, so the caller has to check before calling.
AsyncCommandBody media_admit_body(std::string_view name) {
  if (name == "media_admit_remote") return &media_admit_detail::media_admit_remote_body;
  return name == "link_describe" ? &media_admit_detail::link_describe_body : nullptr;
}

}  // namespace nomvel::desktop
