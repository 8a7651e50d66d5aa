// The user-resource commands of the storage actor and their request operations.

#include "nomvel/store/hub/resources.hpp"

#include <algorithm>

#include "hub_try.hpp"
#include "nomvel/core/call_texts.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/hub/work_runtime.hpp"
#include "nomvel/store/media/record_media.hpp"
#include "nomvel/store/port_requests.hpp"
#include "nomvel/store/resource_reads.hpp"
#include "nomvel/store/resource_requests.hpp"
#include "nomvel/store/store_hub.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace resources = core::resources;
using core::ids::ProfileId;
using resources::ResourceError;
using resources::ResourceResponse;

namespace user_resource_commands {

ResourceResponse failure(ResourceError error) { return resources::response::Error{error}; }

// The profile is registered, perhaps by the session the actor still holds pending, which is committed first.
bool admitted_after_commit(HubProfileAccess& access, ProfileId profile) {
  // The plain check comes first, so a profile that is already registered does not cause the
  // pending session to be committed.
  if (access.profile_is_registered(profile)) return true;
  // Registration is asked again after the commit, because a successful commit does not by itself
  // show that the session held this profile.
  return access.commit_pending_session() && access.profile_is_registered(profile);
}

// Without hub state the real clock stands in, so a caller gets a usable reference in either case.
platform::Clock& hub_clock(StoreHub& hub) {
  StoreHubState* state = hub.hub_state();
  return state != nullptr ? *state->clock : platform::real_clock();
}

// The artifact as the Work's executions in the profile's database record it.
WorkArtifactFinder work_artifact_finder(Connection& db) {
  // The finder keeps a reference to the connection, not a copy, so it must not be called once that
  // connection is gone. A failed load and an unknown artifact both give nothing.
  return [&db](const core::work::ids::WorkId& work, const core::work::ids::WorkExecutionId& execution,
               const core::work::ids::WorkArtifactId& artifact) -> std::optional<core::work::artifact::WorkArtifactV1> {
    auto executions = load_work_executions(db, work);
    if (!executions) return std::nullopt;
    for (const auto& record : *executions) {
      // The artifact id is looked up only inside the execution that was named. The same id
      // recorded under another execution of the Work does not count.
      if (record.fact.id != execution) continue;
      const auto& artifacts = record.fact.artifacts;
      auto found = std::find_if(artifacts.begin(), artifacts.end(), [&](const auto& a) { return a.id == artifact; });
      if (found != artifacts.end()) return *found;
    }
    return std::nullopt;
  };
}

// A match on either the url or the digest is enough, so media fetched again from another address
// is still found by its digest. Trashed resources and media of any other origin kind are left out,
// and of several matches the one with the highest id is taken.
constexpr std::string_view kEarlierFetchSql =
    "SELECT id FROM user_resources WHERE kind='media' AND trashed=0 AND "
    "json_extract(body,'$.content.asset.origin.kind')='fetched' AND "
    "(json_extract(body,'$.content.asset.origin.url')=?1 OR json_extract(body,'$.content.asset.digest')=?2) "
    "ORDER BY id DESC LIMIT 1";

// The readable media resource of an earlier import of the same fetched media; none when there is none, or it
// cannot be read, so that the import goes ahead.
std::optional<resources::ResourceRecord> earlier_fetch(Connection& db, const MediaImportOrigin& origin) {
  auto statement = db.prepare_cached(kEarlierFetchSql);
  if (!statement) return std::nullopt;
  auto id = query_one_row(*statement, {Param(origin.url), Param(origin.digest)},
                          [](const Row& row) { return row.read_text(0); });
  // A failed query and an empty result both end here, as the caller treats them alike.
  if (!id) return std::nullopt;
  auto record = read_user_resource(db, *id);
  if (!record || !*record) return std::nullopt;
  return std::move(**record);
}

// An import without an origin stays without one. Otherwise the url and the time of observation go
// on to the analysis, while the digest stays behind in the request for the caller to compare.
std::optional<resources::origin::Fetched> fetched_of(const MediaImportRequest& request) {
  if (!request.origin) return std::nullopt;
  return resources::origin::Fetched{request.origin->url, request.origin->observed_at};
}

// Only a size refusal keeps a meaning of its own, Capacity; the other refusals become Invalid.
ResourceError analysis_refusal(RecordMediaRefusal refusal) {
  return refusal == RecordMediaRefusal::TooLarge ? ResourceError::Capacity : ResourceError::Invalid;
}

}  // namespace user_resource_commands

namespace urc = user_resource_commands;

// Runs on the storage actor: admits the profile, gathers the clock and the artifact finder into a
// context, and leaves the call itself to the handler.
ResourceResponse run_resource_request(StoreHub& hub, ProfileId profile, const resources::ResourceCall& call) {
  HubProfileAccess* access = hub.profile_access();
  if (access == nullptr || !urc::admitted_after_commit(*access, profile)) {
    return urc::failure(ResourceError::Unavailable);
  }
  // The artifact finder reads the same profile database the handler writes, on this thread only.
  auto connection = access->check_profile_storage_writable(profile);
  // A connection that cannot be had does not end the request here. The handler still runs, with an
  // empty finder, and receives the profile access to judge the storage itself.
  WorkArtifactFinder finder = connection ? urc::work_artifact_finder(**connection) : WorkArtifactFinder{};
  const ResourceRequestContext context{urc::hub_clock(hub), std::move(finder)};
  return handle_resource_call(*access, profile, call, context);
}

// Imports media in a fixed order: checks, analysis of the bytes, search for an earlier import,
// file, record. Failures before the last step are answered as Invalid, Capacity or Unavailable, as
// the record has not been attempted yet.
ResourceResponse run_import_media_resource(StoreHub& hub, ProfileId profile, const MediaImportRequest& request) {
  HubProfileAccess* access = hub.profile_access();
  if (access == nullptr || !urc::admitted_after_commit(*access, profile)) {
    return urc::failure(ResourceError::Unavailable);
  }
  if (!core::is_request_id_text(request.request_id) || !access->profile_is_registered(profile)) {
    return urc::failure(ResourceError::Invalid);
  }
  StoreHubState* state = hub.hub_state();
  if (state == nullptr || !state->data_dir || state->media_dir.empty()) {
    return urc::failure(ResourceError::Unavailable);
  }
  // The bytes are analysed before the database is touched, so media that is refused costs no query
  // and leaves no file behind.
  auto asset = analyse_record_media(request.bytes, request.name, urc::fetched_of(request));
  if (!asset) return urc::failure(urc::analysis_refusal(asset.error()));
  auto connection = access->check_profile_storage_writable(profile);
  if (!connection) return urc::failure(ResourceError::Unavailable);
  Connection& db = **connection;
  if (request.origin) {
    // An earlier import of the same fetched media is answered with its existing record. Nothing is
    // written on this path, so the title and the pinned flag of the new request have no effect on
    // it.
    if (auto earlier = urc::earlier_fetch(db, *request.origin)) return resources::response::Record{std::move(*earlier)};
  }
  // The digest announced with the origin must equal the one computed from the bytes. On a
  // difference the import stops before the file is written.
  if (request.origin && request.origin->digest != asset->digest) return urc::failure(ResourceError::Unavailable);
  // The file is written before the record that names its digest, so a stored record does not point
  // to a file that was still to come.
  if (!write_record_media(state->media_dir, profile, asset->digest, request.bytes)) {
    return urc::failure(ResourceError::Unavailable);
  }
  resources::ResourceDraft draft;
  // An empty title falls back to the name found by the analysis. This must be read before the
  // asset is moved into the content two lines below.
  draft.title = request.title.empty() ? asset->name : request.title;
  draft.pinned = request.pinned;
  draft.content = resources::content::Media{std::move(*asset)};
  const resources::ResourceCommand command{1, request.request_id, resources::intent::Create{std::move(draft)}};
  // The second member is an empty finder: this import passes no way to look up Work artifacts.
  const ResourceRequestContext context{urc::hub_clock(hub), {}};
  auto applied = apply_resource_request(db, profile, command, context);
  // An error at this step does not tell whether the record was stored, hence OutcomeUnknown and
  // not Unavailable, which the earlier steps use when nothing was recorded.
  return applied ? std::move(*applied) : urc::failure(ResourceError::OutcomeUnknown);
}

// No value means that the notes could not be listed; an empty vector means that there are none to
// give.
NoteResources run_list_note_resources(StoreHub& hub, ProfileId profile) {
  HubProfileAccess* access = hub.profile_access();
  if (access == nullptr || !urc::admitted_after_commit(*access, profile)) return std::nullopt;
  auto connection = access->check_profile_storage_writable(profile);
  if (!connection) return std::nullopt;
  Connection& db = **connection;
  // There is no test of the trashed flag here, unlike in the search for an earlier fetch, so
  // trashed notes are listed too.
  auto statement = db.prepare_cached("SELECT id FROM user_resources WHERE kind='note' ORDER BY id");
  if (!statement) return std::nullopt;
  // The ids are gathered first, in a block of their own. The cursor ends with that block, before
  // the records are read one by one through the same connection.
  std::vector<std::string> ids;
  {
    auto cursor = RowCursor::bind(*statement, {});
    if (!cursor) return std::nullopt;
    for (;;) {
      auto id = next_mapped_row(*cursor, [](const Row& row) { return row.read_text(0); });
      // A failure while listing ids gives up the whole answer, since the rest of the list would be
      // unknown.
      if (!id) return std::nullopt;
      if (!*id) break;
      ids.push_back(std::move(**id));
    }
  }
  std::vector<resources::ResourceRecord> notes;
  for (const auto& id : ids) {
    // A row gone since the listing is skipped; one that fails to read drops only its own entry.
    auto record = read_user_resource(db, id);
    if (record && *record) notes.push_back(std::move(**record));
  }
  return notes;
}

// Deletes the named notes in one transaction. With the ids of a note, of a media resource and of
// nothing at all, the note goes, the other two are passed over, and the answer is true. An empty
// list also commits and gives true.
bool run_delete_note_resources(StoreHub& hub, ProfileId profile, std::span<const std::string> ids) {
  HubProfileAccess* access = hub.profile_access();
  // A pending session is not committed here, so a profile that only such a session would register
  // gets false.
  if (access == nullptr || !access->profile_is_registered(profile)) return false;
  auto connection = access->check_profile_storage_writable(profile);
  if (!connection) return false;
  auto transaction = begin_store_transaction(**connection);
  if (!transaction) return false;
  Connection& db = transaction->connection();
  auto is_note = db.prepare_cached("SELECT EXISTS(SELECT 1 FROM user_resources WHERE id=?1 AND kind='note')");
  if (!is_note) return false;
  for (const auto& id : ids) {
    // The receipts go only with their note: an id that names another kind of resource keeps its receipts, so a
    // repeated request of that resource is still recognised and never applied twice. The receipts go first, as
    // they refer to the row.
    auto note = query_one_row(*is_note, {Param(id)}, [](const Row& row) { return row.read_flag(0); });
    // A failed query must not be taken for "not a note": it ends the call before the commit, along
    // with the deletions made so far.
    if (!note) return false;
    if (!*note) continue;
    if (!db.execute("DELETE FROM user_resource_receipts WHERE resource_id=?1", {Param(id)})) return false;
    if (!db.execute("DELETE FROM user_resources WHERE id=?1 AND kind='note'", {Param(id)})) return false;
  }
  // True is given only once the commit has succeeded; the deletions before it are not yet a
  // result.
  return transaction->commit().has_value();
}

// Hands the call to the actor and returns; the answer arrives through the callback.
void submit_resource_call(StoreClient& client, ProfileId profile, resources::ResourceCall call,
                          ResourceCallback done) {
  // A malformed call is answered at once, from within this function, and takes no place among the
  // actor's commands.
  if (!resources::resource_call_is_valid(call)) return done(urc::failure(ResourceError::Invalid));
  client.submit_resource_command<ResourceResponse, ResourceCallback>(
      app_store_port_row(port_position::kSubmitResourceCall).kind,
      [profile, call = std::move(call)](StoreHub& hub, ResourceCallback& reply) {
        reply(run_resource_request(hub, profile, call));
      },
      std::move(done), urc::failure(ResourceError::Capacity), urc::failure(ResourceError::Unavailable));
}

// Nothing is checked before the command is submitted: the request id and the bytes are judged on
// the actor. The request is moved into the command, so the media bytes need not be copied for it.
void import_media_resource(StoreClient& client, ProfileId profile, MediaImportRequest request,
                           ResourceCallback done) {
  client.submit_resource_command<ResourceResponse, ResourceCallback>(
      app_store_port_row(port_position::kImportMediaResource).kind,
      [profile, request = std::move(request)](StoreHub& hub, ResourceCallback& reply) {
        reply(run_import_media_resource(hub, profile, request));
      },
      std::move(done), urc::failure(ResourceError::Capacity), urc::failure(ResourceError::Unavailable));
}

// The last argument is the fallback answer. It equals the one for a failed listing, so the
// callback need not tell the two apart.
bool read_note_resources(StoreClient& client, ProfileId profile, std::move_only_function<void(NoteResources)> done) {
  return send_port_callback<NoteResources>(
      client, port_position::kReadNoteResources,
      [profile](StoreHub& hub) { return run_list_note_resources(hub, profile); }, std::move(done), std::nullopt);
}

// The ids are owned by the command, and the actor sees them as a span that is valid while the
// command runs.
bool delete_note_resources(StoreClient& client, ProfileId profile, std::vector<std::string> ids,
                           std::move_only_function<void(bool)> done) {
  return send_port_callback<bool>(
      client, port_position::kDeleteNoteResources,
      [profile, ids = std::move(ids)](StoreHub& hub) { return run_delete_note_resources(hub, profile, ids); },
      std::move(done), false);
}

}  // namespace nomvel::store
