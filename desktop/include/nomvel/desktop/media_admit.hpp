#pragma once
// The bodies of `media_admit_remote` and `link_describe`: a public image fetched, kept in the profile's media store
// and placed on a Work canvas beside the element it illustrates; and a video link on a canvas named by the video's
// title and author. Both read and edit the canvas optimistically through `MediaCanvas`: an edit of a canvas that
// changed since it was read is a "conflict", and the placement tries again, three times in all.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/agentic/policy/image_policy.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/desktop/chrome_futures.hpp"
#include "nomvel/desktop/media_operations.hpp"
#include "nomvel/desktop/public_media.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

inline constexpr int kMediaPlacementAttempts = 3;
inline constexpr std::string_view kMediaAdmitRequestPrefix = "media-admit-";
inline constexpr std::string_view kMediaImportRequestPrefix = "media-import-";
inline constexpr std::string_view kResourceChangedEvent = "nomvel:resource-changed";
inline constexpr std::string_view kMediaStoreUnexpected = "media: the store answered without a record";

// A Work canvas as the media commands see it. Each call answers within 8 seconds: the canvas after it, or a
// resource error kind ("conflict" for an edit at a revision that is no longer the canvas's).
class MediaCanvas {
 public:
  using Canvas = std::expected<core::work::environment::WorkEnvironmentSnapshot, core::resources::ResourceError>;
  virtual ~MediaCanvas() = default;
  // `call` is the invoke the canvas is read or edited for: its caller's admission holds for these calls too.
  virtual asio::awaitable<Canvas> read_canvas_environment(const CommandCall& call, core::ids::ProfileId profile,
                                                          core::work::ids::WorkEnvironmentId environment) = 0;
  virtual asio::awaitable<Canvas> edit_canvas_environment(const CommandCall& call, core::ids::ProfileId profile,
                                                          core::work::ids::WorkEnvironmentId environment,
                                                          core::work::WorkRevision expected,
                                                          core::work::environment::WorkEnvironmentEdit edit) = 0;
};

// The canvas in Work storage, read and edited through the shell's Work gate as the person's own environment calls
// (the invoke's admission under "work_call"); an edit goes as a command of a fresh identifier at the revision read.
std::shared_ptr<MediaCanvas> work_store_canvas();
// A Work reply as the canvas's answer: the environment after the call, or the failure as a resource error kind.
MediaCanvas::Canvas canvas_of_work_reply(const ipc::work::WorkReplyV1& reply);

// Managed state: another address of the same image that is better fetched first (a larger rendition a CDN serves),
// or none. Without it, the image networks' bounded renditions (`agentic::rewrite_image_cdn_url`) are preferred.
struct PreferredImageAddress {
  std::function<std::optional<std::string>(std::string_view address)> rewrite;
};

// The elements an illustration may be placed beside: a link, a subject and a finding.
bool takes_illustration(const core::work::environment::WorkEnvironmentElement& element);
// The element of the canvas with that identifier, or none.
const core::work::environment::WorkEnvironmentElement* canvas_element(
    const core::work::environment::WorkEnvironmentSnapshot& canvas, core::work::ids::WorkElementId element);
// The media element already standing for the stored record, or none.
const core::work::environment::WorkEnvironmentElement* canvas_media_element(
    const core::work::environment::WorkEnvironmentSnapshot& canvas, std::string_view record);
// Whether a relation joins the two elements, either way round.
bool canvas_relates(const core::work::environment::WorkEnvironmentSnapshot& canvas, core::work::ids::WorkElementId a,
                    core::work::ids::WorkElementId b);
// The file name an admitted image is offered under: the last segment of its address's path, else "image".
std::string admitted_image_name(std::string_view address);

// "nomvel:resource-changed" to "main": the media change of the profile, with the new record's id and revision.
void announce_media_changed(const CommandCall& call, core::ids::ProfileId profile,
                            const core::resources::ResourceRecord& record);

// The arguments of the canvas commands in their reading order; `url` only for the image admission. A missing or
// mistyped one is the frame's rejection.
struct CanvasArguments {
  std::string profile;
  std::string environment;
  std::string element;
  std::string url;
};
std::expected<CanvasArguments, CommandAnswer> read_canvas_arguments(const CommandCall& call, bool with_url);

// What storage made of media bytes: the record, a refusal, an answer that is neither (its text), or no answer.
struct MediaStoreUnanswered {};
using MediaStoreOutcome =
    std::variant<core::resources::ResourceRecord, core::resources::ResourceError, std::string, MediaStoreUnanswered>;

template <class Timer>
asio::awaitable<MediaStoreOutcome> store_media_resource(const CommandCall& call, const app::ShellActorHandle& shell,
                                                        core::ids::ProfileId profile,
                                                        core::resources::MediaImportRequest request) {
  auto receiver = app::request_media_admission(window_scoped_shell(call, shell), profile, std::move(request));
  auto reply = co_await app::wait_for_reply_within<core::resources::ResourceReply, Timer>(receiver,
                                                                                           kMediaImportReplyLimit);
  if (!reply) co_return MediaStoreUnanswered{};
  if (auto* record = std::get_if<core::resources::response::Record>(&reply->response)) {
    co_return std::move(record->record);
  }
  // Bytes stored for the first time make a record, which the store answers as its creation; only bytes it already
  // held answer as the earlier record.
  if (auto* created = std::get_if<core::resources::response::Applied>(&reply->response)) {
    co_return std::move(created->record);
  }
  if (const auto* error = std::get_if<core::resources::response::Error>(&reply->response)) co_return error->error;
  co_return std::string(kMediaStoreUnexpected);
}

// ---- media_admit_remote -------------------------------------------------------------------------------------------

namespace media_admit_detail {

namespace res = core::resources;
namespace env = core::work::environment;
using Refusal = res::ResourceError;

// What the admission logs of its run, kept as it goes.
struct AdmitRun {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<PublicFetchFailure> fetch;
  std::uint64_t bytes = 0;
  std::string line(MediaAdmitOutcome outcome, std::optional<Refusal> error) const {
    return media_admit_log_line(outcome, error, fetch, bytes,
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started));
  }
};

CommandAnswer admit_refused(const AdmitRun& run, Refusal error);
CommandAnswer admit_admitted(const AdmitRun& run, core::work::ids::WorkElementId element);

// One placement attempt: the media element added unless it stands, then the relation unless it stands. None
// (go again) after a conflict.
asio::awaitable<std::optional<std::expected<core::work::ids::WorkElementId, Refusal>>> place_media_once(
    const CommandCall& call, MediaCanvas& canvas, core::ids::ProfileId profile,
    core::work::ids::WorkEnvironmentId environment,
    core::work::ids::WorkElementId subject, std::string record);

}  // namespace media_admit_detail

template <class Timer>
asio::awaitable<CommandAnswer> run_media_admit_remote(const CommandCall& call) {
  using namespace media_admit_detail;
  AdmitRun run;
  const auto texts = read_canvas_arguments(call, true);
  if (!texts) co_return texts.error();
  const auto expected = &texts->profile;
  const auto environment_text = &texts->environment;
  const auto element_text = &texts->element;
  const auto address = &texts->url;
  const auto opening_refused = [](Refusal error) {
    return answer_value(ipc::MediaAdmitV1(ipc::media_admit::Refused{error}));
  };
  if (!admit_open_browser_future(call)) co_return opening_refused(Refusal::Unavailable);
  const auto profile_ulid = core::parse_canonical_ulid(*expected);
  if (!profile_ulid) co_return opening_refused(Refusal::Invalid);
  const core::ids::ProfileId profile(*profile_ulid);

  const auto environment_ulid = core::parse_canonical_ulid(*environment_text);
  const auto subject_ulid = core::parse_canonical_ulid(*element_text);
  if (!environment_ulid || !subject_ulid || !agentic::is_public_image_url(*address)) {
    co_return admit_refused(run, Refusal::Invalid);
  }
  const core::work::ids::WorkEnvironmentId environment(*environment_ulid);
  const core::work::ids::WorkElementId subject(*subject_ulid);
  const auto services = installed_state<AppServices>(call);
  const auto canvas = installed_state<MediaCanvas>(call);
  if (!services || !canvas) co_return admit_refused(run, Refusal::Unavailable);

  const auto read = co_await canvas->read_canvas_environment(call, profile, environment);
  if (!read) co_return admit_refused(run, read.error());
  const auto* target = canvas_element(*read, subject);
  if (target == nullptr) co_return admit_refused(run, Refusal::NotFound);
  if (!takes_illustration(*target)) co_return admit_refused(run, Refusal::Invalid);

  const auto routing = installed_state<PublicClientRouting>(call);
  const auto client = make_media_client(routing ? routing->set_up : PublicClientSetUp{});
  if (!client) {
    run.fetch = PublicFetchFailure::Unavailable;
    co_return admit_refused(run, Refusal::Unavailable);
  }
  const auto preferred = installed_state<PreferredImageAddress>(call);
  auto fetched = co_await fetch_admitted_image(
      *client, *address,
      preferred && preferred->rewrite ? preferred->rewrite(*address) : agentic::rewrite_image_cdn_url(*address));
  if (!fetched) {
    run.fetch = fetched.error();
    co_return admit_refused(run, fetched.error() == PublicFetchFailure::TooLarge ? Refusal::Capacity
                                                                                 : Refusal::Unavailable);
  }
  run.bytes = fetched->bytes.size();

  res::MediaImportRequest request;
  request.request_id = std::string(kMediaAdmitRequestPrefix) + core::new_time_ordered_id();
  request.bytes = std::move(fetched->bytes);
  request.name = admitted_image_name(*address);
  auto stored = co_await store_media_resource<Timer>(call, services->shell, profile, std::move(request));
  if (const auto* error = std::get_if<Refusal>(&stored)) co_return admit_refused(run, *error);
  if (std::holds_alternative<MediaStoreUnanswered>(stored)) co_return admit_refused(run, Refusal::OutcomeUnknown);
  if (const auto* text = std::get_if<std::string>(&stored)) {
    base::write_work_diagnostic(run.line(MediaAdmitOutcome::Unknown, Refusal::OutcomeUnknown));
    co_return failure_text(*text);
  }
  const auto& record = std::get<res::ResourceRecord>(stored);
  announce_media_changed(call, profile, record);
  if (!core::is_canonical_id_text(record.id)) co_return admit_refused(run, Refusal::OutcomeUnknown);

  for (int attempt = 0; attempt < kMediaPlacementAttempts; ++attempt) {
    auto placed = co_await place_media_once(call, *canvas, profile, environment, subject, record.id);
    if (!placed) continue;
    if (!*placed) co_return admit_refused(run, placed->error());
    co_return admit_admitted(run, **placed);
  }
  co_return admit_refused(run, Refusal::Conflict);
}

// ---- link_describe ------------------------------------------------------------------------------------------------

// The text a described video link carries: its title, a line feed and its author.
std::string video_link_description(const agentic::provider_transport::VideoOembedRecord& record);

template <class Timer>
asio::awaitable<CommandAnswer> run_link_describe(const CommandCall& call) {
  namespace env = core::work::environment;
  const auto texts = read_canvas_arguments(call, false);
  if (!texts) co_return texts.error();
  const auto expected = &texts->profile;
  const auto environment_text = &texts->environment;
  const auto element_text = &texts->element;
  const CommandAnswer refused = answer_value(false);
  if (!admit_open_browser_future(call)) co_return refused;
  const auto profile = core::parse_canonical_ulid(*expected);
  const auto environment_ulid = core::parse_canonical_ulid(*environment_text);
  const auto element_ulid = core::parse_canonical_ulid(*element_text);
  const auto canvas = installed_state<MediaCanvas>(call);
  if (!profile || !environment_ulid || !element_ulid || !canvas) co_return refused;
  const core::work::ids::WorkEnvironmentId environment(*environment_ulid);
  const core::work::ids::WorkElementId element(*element_ulid);

  const auto read = co_await canvas->read_canvas_environment(call, core::ids::ProfileId(*profile), environment);
  if (!read) co_return refused;
  const auto* found = canvas_element(*read, element);
  const auto* link = found ? std::get_if<env::reference::Link>(&found->reference) : nullptr;
  if (link == nullptr) co_return refused;
  const auto address = url::parse(link->url);
  if (!address) co_return refused;
  const auto id = agentic::provider_transport::video_id_from_url(link->url);
  const auto lookup = id ? agentic::provider_transport::video_oembed_lookup(*id) : std::nullopt;
  if (!lookup) co_return refused;

  const auto routing = installed_state<PublicClientRouting>(call);
  const auto client = make_link_client(kLinkDescribeLimit, routing ? routing->set_up : PublicClientSetUp{});
  if (!client) co_return refused;
  const auto record = co_await fetch_video_oembed(*client, *lookup);
  if (!record) co_return refused;
  const auto edited = co_await canvas->edit_canvas_environment(
      call, core::ids::ProfileId(*profile), environment, read->revision,
      env::edit::NameLink{element, video_link_description(*record)});
  co_return answer_value(edited.has_value());
}

}  // namespace nomvel::desktop
