#include "nomvel/desktop/media_admit.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>

#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/work_models_hooks.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace env = core::work::environment;
namespace cwi = core::work::ids;

bool takes_illustration(const env::WorkEnvironmentElement& element) {
  return std::holds_alternative<env::reference::Link>(element.reference) ||
         std::holds_alternative<env::reference::Subject>(element.reference) ||
         std::holds_alternative<env::reference::Finding>(element.reference);
}

const env::WorkEnvironmentElement* canvas_element(const env::WorkEnvironmentSnapshot& canvas, cwi::WorkElementId id) {
  const auto found = std::ranges::find(canvas.elements, id, &env::WorkEnvironmentElement::id);
  return found == canvas.elements.end() ? nullptr : &*found;
}

const env::WorkEnvironmentElement* canvas_media_element(const env::WorkEnvironmentSnapshot& canvas,
                                                        std::string_view record) {
  const auto found = std::ranges::find_if(canvas.elements, [&](const env::WorkEnvironmentElement& element) {
    const auto* resource = std::get_if<env::reference::Resource>(&element.reference);
    return resource != nullptr && resource->resource.to_string() == record;
  });
  return found == canvas.elements.end() ? nullptr : &*found;
}

bool canvas_relates(const env::WorkEnvironmentSnapshot& canvas, cwi::WorkElementId a, cwi::WorkElementId b) {
  return std::ranges::any_of(canvas.relations, [&](const env::WorkRelation& relation) {
    return (relation.from == a && relation.to == b) || (relation.from == b && relation.to == a);
  });
}

std::string admitted_image_name(std::string_view address) {
  const auto parsed = url::parse(address);
  const std::string_view path = parsed ? parsed->path() : std::string_view();
  const std::string_view last = path.substr(std::min(path.size(), path.rfind('/') + 1));
  return last.empty() ? std::string("image") : std::string(last);
}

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

void announce_media_changed(const CommandCall& call, core::ids::ProfileId profile,
                            const core::resources::ResourceRecord& record) {
  const auto manager = call.context.app().manager;
  if (!manager) return;
  const ipc::desktop::ResourceChanged change{profile.to_string(), ipc::desktop::ResourceChangeKind::Media, record.id,
                                             record.revision};
  post_script_to_main(manager->state, dispatch_event_script(kResourceChangedEvent, json::write(change)));
}

std::string video_link_description(const agentic::provider_transport::VideoOembedRecord& record) {
  return record.title + "\n" + record.author_name;
}

namespace media_admit_detail {

CommandAnswer admit_refused(const AdmitRun& run, Refusal error) {
  base::write_work_diagnostic(run.line(MediaAdmitOutcome::Refused, error));
  return answer_value(ipc::MediaAdmitV1(ipc::media_admit::Refused{error}));
}

CommandAnswer admit_admitted(const AdmitRun& run, cwi::WorkElementId element) {
  base::write_work_diagnostic(run.line(MediaAdmitOutcome::Admitted, std::nullopt));
  return answer_value(ipc::MediaAdmitV1(ipc::media_admit::Admitted{element}));
}

asio::awaitable<std::optional<std::expected<cwi::WorkElementId, Refusal>>> place_media_once(
    MediaCanvas& canvas, core::ids::ProfileId profile, cwi::WorkEnvironmentId environment, cwi::WorkElementId subject,
    std::string record) {
  using Placed = std::optional<std::expected<cwi::WorkElementId, Refusal>>;
  auto current = co_await canvas.read_canvas_environment(profile, environment);
  if (!current) co_return current.error() == Refusal::Conflict ? Placed() : Placed(std::unexpected(current.error()));
  const auto* media = canvas_media_element(*current, record);
  if (media == nullptr) {
    const auto resource = core::ids::ResourceId::read_text(record);
    if (!resource) co_return Placed(std::unexpected(Refusal::OutcomeUnknown));
    auto added = co_await canvas.edit_canvas_environment(profile, environment, current->revision,
                                                         env::edit::Add{env::reference::Resource{*resource}, {}});
    if (!added) co_return added.error() == Refusal::Conflict ? Placed() : Placed(std::unexpected(added.error()));
    current = std::move(added);
    media = canvas_media_element(*current, record);
    if (media == nullptr) co_return Placed(std::unexpected(Refusal::OutcomeUnknown));
  }
  const cwi::WorkElementId placed = media->id;
  if (!canvas_relates(*current, placed, subject)) {
    const auto related = co_await canvas.edit_canvas_environment(
        profile, environment, current->revision, env::edit::Relate{placed, subject, env::WorkRelationKind::Supports});
    if (!related) co_return related.error() == Refusal::Conflict ? Placed() : Placed(std::unexpected(related.error()));
  }
  co_return Placed(placed);
}

asio::awaitable<CommandAnswer> media_admit_remote_body(const CommandCall& call) {
  return run_media_admit_remote<asio::steady_timer>(call);
}
asio::awaitable<CommandAnswer> link_describe_body(const CommandCall& call) {
  return run_link_describe<asio::steady_timer>(call);
}

}  // namespace media_admit_detail

AsyncCommandBody media_admit_body(std::string_view name) {
  if (name == "media_admit_remote") return &media_admit_detail::media_admit_remote_body;
  return name == "link_describe" ? &media_admit_detail::link_describe_body : nullptr;
}

}  // namespace nomvel::desktop
