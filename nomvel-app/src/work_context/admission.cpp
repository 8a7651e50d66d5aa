/*
 * Turns the things placed on a work canvas into titled texts for a model, and has the core decide
 * whether the selected set may be disclosed. The builders take an answer that was already fetched,
 * such as a resource reply, an artifact or the shell's tab list, check that it fits the request,
 * and return an item or a failure. An item carries a token taken from the state of its source,
 * such as a revision or a hash. disclose_context then splits the items into selected and implicit
 * ones and returns them together with the admitted disclosure. No state is kept between calls.
 */
#include "nomvel/app/work_context/admission.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "nomvel/app/work_context/file_text.hpp"
#include "nomvel/app/work_lead/block_read.hpp"
#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/context_texts.hpp"
#include "nomvel/core/work/plain_text.hpp"

namespace nomvel::app::work_context {

namespace {

namespace cx = core::work::context;
namespace env = core::work::environment;
namespace res = core::resources;

// Items start out private and not implicit; page_context_item and decision_context_item each
// change one of these afterwards.
ContextItem item_of(core::work::ids::WorkElementId element, cx::WorkContextItemKind kind, std::string title,
                    std::string text, std::string token) {
  return ContextItem{
      element, kind, cx::WorkContextVisibility::Private, false, std::move(title), std::move(text), std::move(token)};
}

// A canvas block as the model is given blocks; the program's own captures never go with it.
std::string block_text(const res::ResourceRecord& record, const work_lead::BlockShape& shape,
                       const core::work::WorkArtifactDataV1& data) {
  // Goes through the written JSON form because the media keys are stripped from JSON. A failure in
  // either step gives an empty text and no error, so the item still appears with its title.
  auto written = core::work::write_work_artifact_data(data);
  if (!written) return {};
  auto value = nlohmann::json::parse(*written, nullptr, false);
  if (value.is_discarded()) return {};
  // Has to run before the value is moved into the block, or the captures would be described along
  // with the rest.
  work_lead::strip_media_keys(value);
  return work_lead::describe_block_for_model(
      work_lead::ModelBlock{std::string(shape.kind), record.id, record.revision, std::move(value)});
}

// Kind and text are chosen in the same visit, so they cannot disagree.
struct ResourceText {
  cx::WorkContextItemKind kind;
  std::string text;
};

// The visitor has one overload per kind of content and no catch-all, so a new kind does not
// compile until it is given a text here.
ResourceText resource_text(const res::ResourceRecord& record) {
  struct {
    const res::ResourceRecord& record;
    ResourceText operator()(const res::content::Note& note) const {
      return {cx::WorkContextItemKind::Note, res::note_document_plain_text(note.document.document)};
    }
    ResourceText operator()(const res::content::Task& task) const {
      // An unfinished task titled Buy milk becomes two lines, "Buy milk" and "open".
      return {cx::WorkContextItemKind::Task, record.draft.title + "\n" + (task.completed ? "completed" : "open")};
    }
    ResourceText operator()(const res::content::Object& object) const {
      // Data that has a block shape is described as a block; all other artifact data falls back to
      // its plain text.
      if (const auto shape = work_lead::block_shape(object.object.data)) {
        return {cx::WorkContextItemKind::Object, block_text(record, *shape, object.object.data)};
      }
      return {cx::WorkContextItemKind::Object, core::work::work_artifact_plain_text(object.object.data)};
    }
    ResourceText operator()(const res::content::Media& media) const {
      // Media gives only a header made from its name, MIME type and byte count. The contents go
      // through attached_media_of and stored_attached_bytes.
      return {cx::WorkContextItemKind::Object, attached_file_header(media.asset)};
    }
  } text{record};
  return std::visit(text, record.draft.content);
}

std::optional<core::ids::ItemId> tab_id(std::string_view text) {
  auto id = core::ids::ItemId::read_text(text);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// Checks the reply before the record: an error, an answer of another kind, then a reply for
// another profile are all refused before any content is read. A trashed record counts as not
// found.
ContextResult<ContextItem> resource_context_item(core::work::ids::WorkElementId element,
                                                 const res::ResourceReply& reply, core::ids::ProfileId profile) {
  if (const auto* error = std::get_if<res::response::Error>(&reply.response)) {
    return std::unexpected(error->error == res::ResourceError::NotFound ? WorkFailureV1::NotFound
                                                                        : WorkFailureV1::Unavailable);
  }
  const auto* found = std::get_if<res::response::Record>(&reply.response);
  if (found == nullptr) return std::unexpected(WorkFailureV1::Unavailable);
  if (reply.profile != profile.to_string()) return std::unexpected(WorkFailureV1::ProfileUnavailable);
  const res::ResourceRecord& record = found->record;
  if (record.trashed) return std::unexpected(WorkFailureV1::NotFound);
  auto text = resource_text(record);
  return item_of(element, text.kind, record.draft.title, std::move(text.text), record.revision);
}

// The asset's own kind is not consulted, so an image gets a header like any other file.
std::string attached_file_header(const res::MediaAssetV1& asset) {
  return attached_file_short_header(AttachedFile{asset.name, asset.mime, asset.bytes, AttachedFileKind::Other});
}

// None for an error reply, for content that is not media and for images. `found` may be null,
// which is why the second lookup tests it first.
std::optional<AttachedMedia> attached_media_of(const res::ResourceReply& reply) {
  const auto* found = std::get_if<res::response::Record>(&reply.response);
  const auto* media = found ? std::get_if<res::content::Media>(&found->record.draft.content) : nullptr;
  if (media == nullptr || media->asset.kind == res::MediaKind::Image) return std::nullopt;
  const res::MediaAssetV1& asset = media->asset;
  // Whatever is neither an image nor a PDF is treated as text.
  const AttachedFileKind kind = asset.kind == res::MediaKind::Pdf ? AttachedFileKind::Pdf : AttachedFileKind::Text;
  return AttachedMedia{AttachedFile{asset.name, asset.mime, asset.bytes, kind}, asset.digest};
}

// Accepts the bytes only if both their length and their SHA-256 match the record, so damaged
// contents look the same to the caller as missing ones. The length is compared first because
// hashing costs more, and the digest is compared without regard to case because hex may be written
// either way.
std::optional<std::string> stored_attached_bytes(work_context_media::ContextMediaStore& store,
                                                 core::ids::ProfileId profile, const AttachedMedia& media) {
  auto bytes = store.read_stored_media(profile, media.digest, media.file.size);
  if (!bytes || bytes->size() != media.file.size) return std::nullopt;
  if (!core::utf8::ascii_iequals(core::work::sha256_hex(*bytes), media.digest)) return std::nullopt;
  return bytes;
}

// The objective serves as both title and text. The token is the work's revision, so it changes
// with each new revision even if the wording stays the same.
ContextItem objective_context_item(core::work::ids::WorkElementId element,
                                   const core::work::runtime::WorkRuntimeProjection& work) {
  return item_of(element, cx::WorkContextItemKind::Objective, work.work.objective, work.work.objective,
                 std::to_string(work.work.revision.value()));
}

// A reference to the whole artifact gives its plain text; a subject, finding or source gives the
// one entry at its index. Other references are Invalid, and an index without an entry is NotFound.
// Parts carry the artifact's id as their token, so two parts of one artifact share it.
ContextResult<ContextItem> artifact_context_item(core::work::ids::WorkElementId element,
                                                 const env::WorkEnvironmentReference& reference,
                                                 const core::work::artifact::WorkArtifactV1& artifact) {
  namespace ref = env::reference;
  const std::string token = artifact.id.to_string();
  if (std::holds_alternative<ref::Artifact>(reference)) {
    return item_of(element, cx::WorkContextItemKind::Artifact, artifact.title,
                   core::work::work_artifact_plain_text(artifact.data), token);
  }
  std::optional<cx::WorkContextItemText> entry;
  // The subject branch relies on this starting value; the other two set their own.
  cx::WorkContextItemKind kind = cx::WorkContextItemKind::Subject;
  if (const auto* subject = std::get_if<ref::Subject>(&reference)) {
    entry = cx::subject_item_text(artifact.data, subject->index);
  } else if (const auto* finding = std::get_if<ref::Finding>(&reference)) {
    kind = cx::WorkContextItemKind::Finding;
    entry = cx::finding_item_text(artifact.data, finding->index);
  } else if (const auto* source = std::get_if<ref::Source>(&reference)) {
    kind = cx::WorkContextItemKind::Source;
    entry = cx::source_item_text(artifact.data, source->index);
  } else {
    return std::unexpected(WorkFailureV1::Invalid);
  }
  if (!entry) return std::unexpected(WorkFailureV1::NotFound);
  return item_of(element, kind, std::move(entry->name), std::move(entry->text), token);
}

// The token depends on the address alone: a new title leaves it as it is, while moving to another
// page changes it.
ContextItem page_context_item(core::work::ids::WorkElementId element, std::string title, std::string address,
                              cx::WorkContextVisibility visibility) {
  // The title is copied and not moved, because two arguments of the call use it and their order of
  // evaluation is not fixed.
  ContextItem item =
      item_of(element, cx::WorkContextItemKind::Tab, title, title + "\n" + address, core::work::sha256_hex(address));
  item.visibility = visibility;
  return item;
}

// All or nothing: one malformed entry refuses the whole answer. A tab may lack an address, but an
// address that is present has to be a string, so null is refused.
std::optional<std::vector<ShellTabRecord>> shell_tab_records(const ShellBytes& answer) {
  const auto document = nlohmann::json::parse(
      std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()), nullptr, false);
  // Covers invalid JSON too, since a discarded value is not an array.
  if (!document.is_array()) return std::nullopt;
  std::vector<ShellTabRecord> records;
  records.reserve(document.size());
  for (const auto& entry : document) {
    if (!entry.is_object()) return std::nullopt;
    const auto tab = entry.find("tab");
    const auto title = entry.find("title");
    if (tab == entry.end() || !tab->is_string() || title == entry.end() || !title->is_string()) return std::nullopt;
    ShellTabRecord record{tab->get<std::string>(), title->get<std::string>(), std::nullopt};
    if (const auto address = entry.find("address"); address != entry.end()) {
      if (!address->is_string()) return std::nullopt;
      record.address = address->get<std::string>();
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Unavailable means the shell's answer could not be understood; NotFound means that it was, but
// holds no such tab with an address.
ContextResult<ContextItem> open_tab_context_item(core::work::ids::WorkElementId element, core::ids::ItemId tab,
                                                 const ShellBytes& answer) {
  const auto records = shell_tab_records(answer);
  if (!records) return std::unexpected(WorkFailureV1::Unavailable);
  // A record whose tab text is not a valid id is passed over and does not fail the search.
  const auto found = std::ranges::find_if(*records, [&](const ShellTabRecord& record) {
    const auto id = tab_id(record.tab);
    return id && *id == tab;
  });
  // A tab without an address shows nothing a token could follow.
  if (found == records->end() || !found->address) return std::unexpected(WorkFailureV1::NotFound);
  return page_context_item(element, found->title, *found->address, cx::WorkContextVisibility::Private);
}

// Keeps the shell's order. The limit counts the tabs kept, so one without an address, or whose URL
// is turned down, takes up no place.
std::vector<cx::WorkContextTabV1> window_context_tabs(const std::vector<ShellTabRecord>& records) {
  std::vector<cx::WorkContextTabV1> tabs;
  for (const auto& record : records) {
    if (tabs.size() == core::work::context::kContextTabsMax) break;
    if (!record.address) continue;
    if (auto tab = cx::context_tab_from_url(record.title, *record.address)) tabs.push_back(std::move(*tab));
  }
  return tabs;
}

// Looks through each text field listed here, tokens and tab paths included. It only reports; the
// caller decides what follows. A text field added to either type has to be added here as well.
bool context_holds_private_key(const std::vector<ContextItem>& items, const std::vector<cx::WorkContextTabV1>& tabs) {
  const auto holds = [](std::string_view text) { return core::contains_private_key_block(text); };
  return std::ranges::any_of(
             items,
             [&](const ContextItem& item) { return holds(item.title) || holds(item.text) || holds(item.token); }) ||
         std::ranges::any_of(tabs, [&](const cx::WorkContextTabV1& tab) {
           return holds(tab.title) || holds(tab.host) || holds(tab.path);
         });
}

// Keeps the element, title and token of the item decided on, so the decision stays tied to the
// state it was made about, with the choice as its text. Being implicit, it reaches admission apart
// from the selected items. Its visibility is private, whatever the original had.
ContextItem decision_context_item(const ContextItem& decided, const std::string& choice) {
  ContextItem item = item_of(decided.element, cx::WorkContextItemKind::Decision, decided.title, choice, decided.token);
  item.implicit = true;
  return item;
}

// A reply of another kind, another canvas or profile, and a changed revision all give the same
// NotFound. If revision 7 is expected and the canvas is at 8, it is refused; with no expected
// revision, any passes.
ContextResult<env::WorkEnvironmentSnapshot> context_environment_of(const core::work::store::WorkStoreReply& reply,
                                                                   core::ids::ProfileId profile,
                                                                   core::work::ids::WorkEnvironmentId environment,
                                                                   std::optional<core::work::WorkRevision> expected) {
  const auto* answered = std::get_if<core::work::store::reply::Environment>(&reply);
  if (answered == nullptr) return std::unexpected(WorkFailureV1::NotFound);
  const auto* snapshot = std::get_if<env::reply::Snapshot>(&answered->reply);
  if (snapshot == nullptr) return std::unexpected(WorkFailureV1::NotFound);
  const auto& canvas = snapshot->snapshot;
  if (canvas.id != environment || canvas.profile != profile || (expected && canvas.revision != *expected)) {
    return std::unexpected(WorkFailureV1::NotFound);
  }
  return canvas;
}

ContextResult<AdmittedContext> disclose_context(const env::WorkEnvironmentSnapshot& environment,
                                                cx::WorkContextPurpose purpose,
                                                const cx::WorkContextSelectionV1& selection,
                                                std::vector<ContextItem> items,
                                                std::vector<cx::WorkContextTabV1> tabs) {
  std::vector<cx::WorkContextResolvedItem> resolved;
  std::vector<cx::WorkContextResolvedItem> implicit;
  // Texts are copied here because `items` itself is handed back to the caller in the result.
  for (const auto& item : items) {
    (item.implicit ? implicit : resolved)
        .push_back(
            cx::WorkContextResolvedItem{item.element, item.kind, item.title, item.token, item.text, item.visibility});
  }
  auto disclosure =
      cx::admit_work_context(environment.id, environment.revision, purpose, selection, resolved, implicit, tabs);
  // The error is carried over by its number and not by name, so the values on both sides have to
  // stay in step.
  if (!disclosure) return std::unexpected(static_cast<WorkFailureV1>(disclosure.error()));
  // Items and tabs are moved only now, after admission has read them.
  return AdmittedContext{std::move(*disclosure), std::move(items), std::move(tabs)};
}

namespace detail {

std::optional<ArtifactAddress> artifact_address(const env::WorkEnvironmentReference& reference) {
  // Picks references by their members and not by type: an alternative with an artifact, an
  // execution and an objective gives an address, and the others give none. A new alternative with
  // these three is picked up without a change here. The lambda states its return type because the
  // two branches return different ones.
  return std::visit(
      [](const auto& named) -> std::optional<ArtifactAddress> {
        if constexpr (requires {
                        named.artifact;
                        named.execution;
                        named.objective;
                      }) {
          return ArtifactAddress{named.objective, named.execution, named.artifact};
        } else {
          return std::nullopt;
        }
      },
      reference);
}

}  // namespace detail

}  // namespace nomvel::app::work_context
