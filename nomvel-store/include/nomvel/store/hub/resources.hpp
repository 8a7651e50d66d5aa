#pragma once
// The user's resources as the storage actor serves them: a resource call handed to the resources handler, a media
// import (the bytes analysed, stored under their digest and recorded as a media resource under the request id, or
// the earlier import of the same fetched media answered again), the listing of a profile's notes and their deletion.
// A profile that is not registered yet may be one the pending session registers, so the call, the import and the
// listing commit that session first; the deletion does not. None of these commands writes a log line: every failure
// is its answer.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"

namespace nomvel::store {

class StoreClient;
class StoreHub;

using core::resources::MediaImportOrigin;
using core::resources::MediaImportRequest;

using NoteResources = std::optional<std::vector<core::resources::ResourceRecord>>;

// ---- Handlers (the storage actor's thread) ----

// The handler's answer; `Error` `Unavailable` for a profile that is not registered after the pending session.
core::resources::ResourceResponse run_resource_request(StoreHub& hub, core::ids::ProfileId profile,
                                                       const core::resources::ResourceCall& call);
// The media resource, new or the one already stored for the same fetched media (same address or same digest); or
// `Error` with `Invalid` (request id, profile gone, unreadable media), `Capacity` (media too large), `Unavailable`
// (no registered profile, no media folder, the profile's database refused, bytes that do not match the fetcher's
// digest, the media file not written) or `OutcomeUnknown` (the write failed).
core::resources::ResourceResponse run_import_media_resource(StoreHub& hub, core::ids::ProfileId profile,
                                                            const MediaImportRequest& request);
// The profile's readable notes in id order (empty when it has none); none when the profile or its database refused
// or the listing failed.
NoteResources run_list_note_resources(StoreHub& hub, core::ids::ProfileId profile);
// Deletes the notes among `ids` with their receipts, all or nothing; true when it committed. An id that names no
// note changes nothing, its receipts included.
bool run_delete_note_resources(StoreHub& hub, core::ids::ProfileId profile, std::span<const std::string> ids);

// ---- Request operations (any thread) ----

using ResourceCallback = std::move_only_function<void(core::resources::ResourceResponse)>;

// Each calls `done` exactly once: with the store's answer, or at once with `Error` carrying `Invalid` (a call the
// validator refuses), `Capacity` (four resource commands in flight) or `Unavailable` (not queued).
void submit_resource_call(StoreClient& client, core::ids::ProfileId profile, core::resources::ResourceCall call,
                          ResourceCallback done);
void import_media_resource(StoreClient& client, core::ids::ProfileId profile, MediaImportRequest request,
                           ResourceCallback done);
// Whether the command was queued; `done` is called exactly once, at once with none (false) when it was not.
bool read_note_resources(StoreClient& client, core::ids::ProfileId profile,
                         std::move_only_function<void(NoteResources)> done);
bool delete_note_resources(StoreClient& client, core::ids::ProfileId profile, std::vector<std::string> ids,
                           std::move_only_function<void(bool)> done);

}  // namespace nomvel::store
