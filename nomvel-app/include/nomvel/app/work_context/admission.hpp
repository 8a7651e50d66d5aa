#pragma once
// The context a Work request runs with: the person's selection on the Work's canvas, resolved element by element
// into bounded texts, with the person's recorded decisions and, with consent, the open tabs of the window. Every
// admission reads the canvas, the resources, the Work and the tabs anew, so a selection that went stale is refused
// rather than silently updated, and the disclosure the person is shown before dispatch is exactly what the run
// later receives. Nothing is disclosed in part: the admission answers the whole disclosure or one failure value.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/work_context/run_services.hpp"
#include "nomvel/app/work_context_media/media.hpp"
#include "nomvel/app/work_runtime/store_road.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/store_gate.hpp"

namespace nomvel::app::work_context {

using work_runtime::WorkFailureV1;
template <class T>
using ContextResult = std::expected<T, WorkFailureV1>;

// The shell's answers for resources and tabs are awaited no longer than a store answer is; the caller's own limit
// (the run's deadline, the preview's 10 s) may end the admission sooner.
inline constexpr std::chrono::seconds kContextShellAnswerLimit{10};

// One element as resolved for the model: the text is the body it will see, the token what the selection's token
// must still equal.
struct ContextItem {
  core::work::ids::WorkElementId element;
  core::work::context::WorkContextItemKind kind = core::work::context::WorkContextItemKind::Note;
  core::work::context::WorkContextVisibility visibility = core::work::context::WorkContextVisibility::Private;
  bool implicit = false;
  std::string title;
  std::string text;
  std::string token;
  friend bool operator==(const ContextItem&, const ContextItem&) = default;
};

// The manifest with what it was computed from: the items as resolved (implicit ones last) and the listed tabs.
struct AdmittedContext {
  core::work::context::WorkContextDisclosureV1 disclosure;
  std::vector<ContextItem> items;
  std::vector<core::work::context::WorkContextTabV1> tabs;
};

// ---- The pieces of a resolution (work_context/admission.cpp) ----

// A resource as the shell answered its `Get`: of the profile (else `ProfileUnavailable`), not removed (else
// `NotFound`); a note's plain text, a task's title and state, a canvas block as the model sees blocks, a kept Work
// object's plain text, a file's short header. A shell refusal: `NotFound` when the resource is gone, else
// `Unavailable`.
ContextResult<ContextItem> resource_context_item(core::work::ids::WorkElementId element,
                                                 const core::resources::ResourceReply& reply,
                                                 core::ids::ProfileId profile);
// "{name} ({type}, {size} bytes)".
std::string attached_file_header(const core::resources::MediaAssetV1& asset);
// The attached file whose text the model is given, when the answer is of one: a document, or another stored file,
// which counts as text when its bytes are UTF-8 without control characters. A picture is none: its header says all.
struct AttachedMedia {
  AttachedFile file;
  std::string digest;
};
std::optional<AttachedMedia> attached_media_of(const core::resources::ResourceReply& reply);
// The file's stored bytes, only when they are exactly the ones its record describes (size and SHA-256): a file
// changed or damaged in the store is read as one that is not there.
std::optional<std::string> stored_attached_bytes(work_context_media::ContextMediaStore& store,
                                                 core::ids::ProfileId profile, const AttachedMedia& media);
// The Work's objective, its revision as decimal text the token.
ContextItem objective_context_item(core::work::ids::WorkElementId element,
                                   const core::work::runtime::WorkRuntimeProjection& work);
// An artifact, or the subject, finding or source at the reference's index within it (none there: `NotFound`); the
// artifact's identifier is the token.
ContextResult<ContextItem> artifact_context_item(core::work::ids::WorkElementId element,
                                                 const core::work::environment::WorkEnvironmentReference& reference,
                                                 const core::work::artifact::WorkArtifactV1& artifact);
// A page card: its title, a line break and its address; the token the address's hex SHA-256.
ContextItem page_context_item(core::work::ids::WorkElementId element, std::string title, std::string address,
                              core::work::context::WorkContextVisibility visibility);
// The open-tab JSON the shell answers kinds 142 and 143 with: each entry's tab, title and address; none when the
// answer does not read.
struct ShellTabRecord {
  std::string tab;
  std::string title;
  std::optional<std::string> address;
};
std::optional<std::vector<ShellTabRecord>> shell_tab_records(const ShellBytes& answer);
// The tab of kind 142's answer for `tab` (none listed: `NotFound`; an answer that does not read: `Unavailable`).
ContextResult<ContextItem> open_tab_context_item(core::work::ids::WorkElementId element, core::ids::ItemId tab,
                                                 const ShellBytes& answer);
// The window's tabs as the disclosure lists them: https pages only, title, host and path.
std::vector<core::work::context::WorkContextTabV1> window_context_tabs(const std::vector<ShellTabRecord>& records);
// Whether any title, text or token of an item, or any text of a tab, holds a private key block.
bool context_holds_private_key(const std::vector<ContextItem>& items,
                               const std::vector<core::work::context::WorkContextTabV1>& tabs);
// The decision about an element as an implicit item: the element's title, the choice as its text.
ContextItem decision_context_item(const ContextItem& decided, const std::string& choice);
// The environment the read answered, when it is the selection's at the expected revision (none expected: any);
// else `NotFound`.
ContextResult<core::work::environment::WorkEnvironmentSnapshot> context_environment_of(
    const core::work::store::WorkStoreReply& reply, core::ids::ProfileId profile,
    core::work::ids::WorkEnvironmentId environment, std::optional<core::work::WorkRevision> expected);
// The disclosure builder over the resolved items and the tabs; its refusal as the failure of the same number.
ContextResult<AdmittedContext> disclose_context(const core::work::environment::WorkEnvironmentSnapshot& environment,
                                                core::work::context::WorkContextPurpose purpose,
                                                const core::work::context::WorkContextSelectionV1& selection,
                                                std::vector<ContextItem> items,
                                                std::vector<core::work::context::WorkContextTabV1> tabs);

// ---- The reads ----

// The Work as stored (a read of its runtime projection); an answer for another Work is `NotFound`.
template <class Timer = asio::steady_timer>
asio::awaitable<ContextResult<core::work::runtime::WorkRuntimeProjection>> read_context_work(
    const work_runtime::RunStoreServices& services, core::ids::ProfileId profile, core::work::ids::WorkId work) {
  auto read = co_await work_runtime::await_store_call<Timer>(services, profile, work);
  if (!read) co_return std::unexpected(read.error());
  if (read->work.id != work) co_return std::unexpected(WorkFailureV1::NotFound);
  co_return std::move(*read);
}

// The artifact of the Work's execution that the element names, or none when the Work holds no such artifact.
template <class Timer = asio::steady_timer>
asio::awaitable<ContextResult<std::optional<core::work::artifact::WorkArtifactV1>>> read_work_element(
    const work_runtime::RunStoreServices& services, core::ids::ProfileId profile, core::work::ids::WorkId work,
    core::work::ids::WorkExecutionId execution, core::work::ids::WorkArtifactId artifact) {
  auto read = co_await read_context_work<Timer>(services, profile, work);
  if (!read) co_return std::unexpected(read.error());
  for (auto& fact : read->executions) {
    if (fact.id != execution) continue;
    for (auto& held : fact.artifacts) {
      if (held.id == artifact) co_return std::optional(std::move(held));
    }
  }
  co_return std::optional<core::work::artifact::WorkArtifactV1>{};
}

namespace detail {

// What an artifact reference names, whichever of the four kinds it is.
struct ArtifactAddress {
  core::work::ids::WorkId work;
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkArtifactId artifact;
};
std::optional<ArtifactAddress> artifact_address(const core::work::environment::WorkEnvironmentReference& reference);

}  // namespace detail

// One selected element, resolved by what it points at. An element of a kind that carries no context is `Invalid`.
template <class Timer = asio::steady_timer>
asio::awaitable<ContextResult<ContextItem>> resolve_context_item(
    const work_runtime::RunStoreServices& services, core::ids::ProfileId profile,
    const core::work::environment::WorkEnvironmentElement& element) {
  namespace ref = core::work::environment::reference;
  const auto id = element.id;
  if (const auto* resource = std::get_if<ref::Resource>(&element.reference)) {
    auto receiver = request_shell_kind_19(
        services.shell, profile,
        core::resources::ResourceCall(core::resources::call::Get{resource->resource.to_string()}));
    auto reply =
        co_await wait_for_reply_within<core::resources::ResourceReply, Timer>(receiver, kContextShellAnswerLimit);
    if (!reply) co_return std::unexpected(WorkFailureV1::Unavailable);
    auto item = resource_context_item(id, *reply, profile);
    if (!item) co_return item;
    auto media = attached_media_of(*reply);
    auto store = media ? work_runtime::provider_in_slot(work_context_media::context_media_store_slot()) : nullptr;
    // Without the media store the file keeps its short header.
    if (store) {
      auto pool = store->blocking_pool();
      AttachedFile file = media->file;
      item->text = co_await work_context_media::read_context_media_from<Timer>(
          std::move(file),
          [store = std::move(store), profile, media = std::move(*media)] {
            return stored_attached_bytes(*store, profile, media);
          },
          std::move(pool));
    }
    co_return item;
  }
  if (const auto* objective = std::get_if<ref::Objective>(&element.reference)) {
    auto work = co_await read_context_work<Timer>(services, profile, objective->objective);
    if (!work) co_return std::unexpected(work.error());
    co_return objective_context_item(id, *work);
  }
  if (const auto address = detail::artifact_address(element.reference)) {
    auto artifact =
        co_await read_work_element<Timer>(services, profile, address->work, address->execution, address->artifact);
    if (!artifact) co_return std::unexpected(artifact.error());
    if (!*artifact) co_return std::unexpected(WorkFailureV1::NotFound);
    co_return artifact_context_item(id, element.reference, **artifact);
  }
  if (const auto* link = std::get_if<ref::Link>(&element.reference)) {
    co_return page_context_item(id, link->title, link->url, core::work::context::WorkContextVisibility::Public);
  }
  if (const auto* browser = std::get_if<ref::Browser>(&element.reference)) {
    auto receiver = request_tabs_by_item(services.shell, profile, {browser->tab});
    auto answer = co_await wait_for_reply_within<ShellBytes, Timer>(receiver, kContextShellAnswerLimit);
    if (!answer) co_return std::unexpected(WorkFailureV1::Unavailable);
    co_return open_tab_context_item(id, browser->tab, *answer);
  }
  co_return std::unexpected(WorkFailureV1::Invalid);
}

// The selection's context for `purpose`: checked, resolved against the canvas at `expected` (none: the canvas as it
// stands), with the decisions unless the read is public or the request resolves blocks, with the window's tabs only
// under consent, screened for private keys, then disclosed.
template <class Timer = asio::steady_timer>
asio::awaitable<ContextResult<AdmittedContext>> admit_work_context(
    const work_runtime::RunStoreServices& services, core::ids::ProfileId profile,
    core::work::context::WorkContextSelectionV1 selection, core::work::context::WorkContextPurpose purpose,
    std::optional<core::work::WorkRevision> expected = std::nullopt) {
  namespace cx = core::work::context;
  namespace st = core::work::store;
  namespace env = core::work::environment;
  if (const auto checked = cx::selection_is_valid(selection); !checked) {
    co_return std::unexpected(static_cast<WorkFailureV1>(checked.refusal()));
  }
  const st::WorkStoreRequest read(st::WorkModelOrigin::RunLoop,
                                  st::request::Environment{env::call::Read{selection.environment}, {}});
  auto answered = co_await work_runtime::wait_store_call<Timer>(services, profile, read);
  if (!answered) co_return std::unexpected(answered.error());
  auto environment = context_environment_of(*answered, profile, selection.environment, expected);
  if (!environment) co_return std::unexpected(environment.error());

  const auto element_of = [&](core::work::ids::WorkElementId id) -> const env::WorkEnvironmentElement* {
    for (const auto& element : environment->elements) {
      if (element.id == id) return &element;
    }
    return nullptr;
  };
  std::vector<ContextItem> items;
  items.reserve(selection.items.size());
  for (const auto& selected : selection.items) {
    const auto* element = element_of(selected.element);
    if (element == nullptr) co_return std::unexpected(WorkFailureV1::NotFound);
    auto item = co_await resolve_context_item<Timer>(services, profile, *element);
    if (!item) co_return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }

  if (purpose != cx::WorkContextPurpose::PublicRead && !selection.blocks) {
    const std::size_t selected = items.size();
    for (const auto& decision : environment->decisions) {
      const auto* element = element_of(decision.element);
      // A decision outlives nothing: without its element there is nothing it is about.
      if (element == nullptr) continue;
      const ContextItem* decided = nullptr;
      for (std::size_t i = 0; i < selected; ++i) {
        if (items[i].element == decision.element) decided = &items[i];
      }
      if (decided != nullptr) {
        items.push_back(decision_context_item(*decided, decision.choice));
        continue;
      }
      auto resolved = co_await resolve_context_item<Timer>(services, profile, *element);
      if (!resolved) co_return std::unexpected(resolved.error());
      items.push_back(decision_context_item(*resolved, decision.choice));
    }
  }

  std::vector<cx::WorkContextTabV1> tabs;
  if (selection.tabs) {
    auto receiver = request_shell_kind_143(services.shell, profile.value().hi, profile.value().lo);
    auto answer = co_await wait_for_reply_within<ShellBytes, Timer>(receiver, kContextShellAnswerLimit);
    if (!answer) co_return std::unexpected(WorkFailureV1::Unavailable);
    const auto records = shell_tab_records(*answer);
    if (!records) co_return std::unexpected(WorkFailureV1::Unavailable);
    tabs = window_context_tabs(*records);
    std::vector<std::string> hosts;
    hosts.reserve(tabs.size());
    for (const auto& tab : tabs) hosts.push_back(tab.host);
    const auto hints = co_await query_signed_in_hints<Timer>(profile, std::move(hosts));
    for (std::size_t i = 0; i < tabs.size(); ++i) tabs[i].signed_in = hints[i] == SignedInHint::SignedIn;
  }

  if (context_holds_private_key(items, tabs)) co_return std::unexpected(WorkFailureV1::Unavailable);
  co_return disclose_context(*environment, purpose, selection, std::move(items), std::move(tabs));
}

// The body of the context preview: the admission, run once more when it asks for review, so that a preview racing a
// change the person just made shows the state that change left.
template <class Timer = asio::steady_timer>
asio::awaitable<ContextResult<AdmittedContext>> preview_work_context(
    const work_runtime::RunStoreServices& services, core::ids::ProfileId profile,
    core::work::context::WorkContextSelectionV1 selection, core::work::context::WorkContextPurpose purpose) {
  auto first = co_await admit_work_context<Timer>(services, profile, selection, purpose);
  if (first || first.error() != WorkFailureV1::ReviewRequired) co_return first;
  co_return co_await admit_work_context<Timer>(services, profile, std::move(selection), purpose);
}

}  // namespace nomvel::app::work_context
