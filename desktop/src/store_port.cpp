/*
 * Adapts the store client to the interface the application layer uses for storage. The constructor
 * takes over the client, and the methods work through it: they convert arguments to the store's
 * types, submit the request and translate the answer back, with the mappings gathered in the
 * helpers of the unnamed namespaces. Some methods hand back their result directly, and the time
 * and focus reads block on a reply to do so. Others take a completion, and where those return a
 * bool or code it tells how the submission went, while the outcome arrives through the completion.
 * Views and spans are copied into owned values where a request takes ownership of its data.
 */
#include "nomvel/desktop/store_port.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/work/work_changes.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/core/time_report.hpp"
#include "nomvel/core/work/store_request_work.hpp"
#include "nomvel/store/hub/application_settings.hpp"
#include "nomvel/store/hub/blocker.hpp"
#include "nomvel/store/hub/chats.hpp"
#include "nomvel/store/hub/deletion.hpp"
#include "nomvel/store/hub/favicons.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/hub/history_removal.hpp"
#include "nomvel/store/hub/page_permissions.hpp"
#include "nomvel/store/hub/profile_avatars.hpp"
#include "nomvel/store/hub/resources.hpp"
#include "nomvel/store/hub/search_queries.hpp"
#include "nomvel/store/hub/site_preferences.hpp"
#include "nomvel/store/hub/time.hpp"
#include "nomvel/store/session/session_commands.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::desktop {

namespace {

// Translates the store's failure for read_history_export_page. Invalid arguments become refused,
// so the caller can tell a bad query from a store that didn't answer.
app::HistoryPageReadFailure history_page_failure(store::HistoryPageFailure failure) {
  switch (failure) {
    case store::HistoryPageFailure::invalid_arguments:
      return app::HistoryPageReadFailure::refused;
    case store::HistoryPageFailure::unreachable:
      return app::HistoryPageReadFailure::unreachable;
    case store::HistoryPageFailure::timed_out:
      return app::HistoryPageReadFailure::timed_out;
    // A storage error is reported like a request that wasn't served; the application side sees no
    // difference between the two.
    case store::HistoryPageFailure::not_served:
    case store::HistoryPageFailure::storage:
      break;
  }
  return app::HistoryPageReadFailure::not_served;
}

// Keeps failure apart from an empty success: a removal that went through but matched nothing gives
// 0, a failed one gives no value.
std::optional<std::uint64_t> removed_count(store::HistoryRemoval removal) {
  if (!removal.ok) return std::nullopt;
  return removal.removed;
}

// An unknown profile and an unavailable store both leave the core without preferences to show.
app::SharedSitePreferences loaded_preferences(store::SitePreferencesLoad load) {
  if (auto* loaded = std::get_if<store::site_preferences_answer::Loaded>(&load)) return std::move(loaded->preferences);
  return nullptr;
}

// Translates the outcome of a save. Only Stored and StoredOther carry preferences; the other two
// results come with a null pointer, so callers must look at the result before using it.
app::BlockerSitesSaveAnswer save_answer(store::SitePreferencesSave save) {
  namespace answer = store::site_preferences_answer;
  using Result = app::BlockerSitesSaveResult;
  if (auto* saved = std::get_if<answer::Saved>(&save)) return {Result::Stored, std::move(saved->preferences)};
  // On a conflict the caller gets what the store holds instead of what it tried to save, and can
  // replace its own copy without another read.
  if (auto* conflict = std::get_if<answer::Conflict>(&save)) return {Result::StoredOther, std::move(conflict->stored)};
  // A commit whose outcome is unknown may have stored them: the core reads them again.
  if (std::holds_alternative<answer::CommitUnknown>(save)) return {Result::ReloadWanted, nullptr};
  return {Result::Refused, nullptr};
}

// The store's answers to a preference write and read as the shell's reply kinds. A profile the store has no
// preference for refuses the write; a failed read is one the shell may try again.
app::BlockerPreferenceReply preference_reply(core::ids::ProfileId profile, store::BlockerPreferenceUpdate update) {
  namespace kind = app::blocker_preference_reply;
  namespace answer = store::blocker_answer;
  // Builds the reply from the setting the store returned, so profile, revision and state all
  // describe the stored record and not the request.
  const auto stored = [](std::uint8_t k, const store::ProfileBlockerSetting& setting) {
    return app::BlockerPreferenceReply{k, setting.profile, static_cast<std::uint64_t>(setting.revision),
                                       static_cast<std::uint8_t>(setting.enabled ? 1 : 0)};
  };
  if (auto* updated = std::get_if<answer::Updated>(&update)) return stored(kind::kWritten, updated->preference);
  if (auto* conflict = std::get_if<answer::Conflict>(&update)) return stored(kind::kConflict, conflict->stored);
  if (std::holds_alternative<answer::Absent>(update)) return {kind::kRefused, profile, 0, 0};
  // Kept apart from kFailed: here the write may have landed, so the caller can't assume that the
  // old value still stands.
  if (std::holds_alternative<answer::Unknown>(update)) return {kind::kOutcomeUnknown, profile, 0, 0};
  // Reached by every update answer not matched above.
  return {kind::kFailed, profile, 0, 0};
}

// Answers to a read all carry the kind kRead; what happened is told by the last field. It holds 1
// or 0 for a setting that was found, and one of the two kRead codes below when there is none to
// give.
app::BlockerPreferenceReply preference_reply(core::ids::ProfileId profile, store::BlockerPreferenceRead read) {
  namespace kind = app::blocker_preference_reply;
  if (auto* setting = std::get_if<store::ProfileBlockerSetting>(&read)) {
    return {kind::kRead, setting->profile, static_cast<std::uint64_t>(setting->revision),
            static_cast<std::uint8_t>(setting->enabled ? 1 : 0)};
  }
  // Revision 0 fills the field where no setting was found; stored revisions start at 1.
  if (std::holds_alternative<store::blocker_answer::Absent>(read)) return {kind::kRead, profile, 0, kind::kReadNotFound};
  return {kind::kRead, profile, 0, kind::kReadTransient};
}

// The store's four answers as the shell reads them: a recovery that only a newer program can resolve stays a
// recovery; any other one is a session storage can set aside.
app::StoredSessionLoad stored_session_load(store::SessionLoadAnswer answer) {
  app::StoredSessionLoad load;
  if (auto* loaded = std::get_if<store::SessionLoaded>(&answer)) {
    load.kind = app::StoredSessionKind::session;
    load.session = std::move(loaded->session);
    // Set only when there is something to report, so a load without degraded profiles leaves the
    // field at its default.
    if (!loaded->degraded_profiles.empty()) load.degraded_profiles = std::move(loaded->degraded_profiles);
    // The store checked each revision against the registry's bounds (1 and up) when it loaded them.
    std::vector<app::StoredBlockerPreference> preferences;
    preferences.reserve(loaded->settings.size());
    for (const store::ProfileBlockerSetting& setting : loaded->settings) {
      preferences.push_back({setting.profile, static_cast<std::uint64_t>(setting.revision), setting.enabled});
    }
    // Assigned even when the list is empty, unlike the degraded profiles above.
    load.blocker_preferences = std::move(preferences);
  } else if (std::holds_alternative<store::NoSessionToRestore>(answer)) {
    load.kind = app::StoredSessionKind::none;
  } else if (auto* recovery = std::get_if<store::SessionNeedsRecovery>(&answer)) {
    // The reason has to be compared before it is moved into the result below. Only the exact text
    // kSessionNewerThanSupported leads to recovery_required; any other reason makes the session
    // unrestorable.
    load.kind = recovery->reason == app::kSessionNewerThanSupported ? app::StoredSessionKind::recovery_required
                                                                     : app::StoredSessionKind::unrestorable;
    load.reason = std::move(recovery->reason);
  }
  // An answer that matched none of the branches leaves here as a default-constructed load, with no
  // session and no reason set by this function.
  return load;
}

}  // namespace

namespace store_port_permissions {

// How the store's mutation of the page-permission catalog ended, as the shell reads a write.
app::PagePermissionWriteResult page_permission_written(const store::PagePermissionMutation& done) {
  using Refusal = store::PagePermissionRefusal;
  using Result = app::PagePermissionWriteResult;
  // A mutation that succeeded converts to true; error() may be read only after this check.
  if (done) return Result::Written;
  switch (done.error().refusal) {
    case Refusal::revision_conflict:
      return Result::CompetingChange;
    case Refusal::commit_unknown:
      return Result::OutcomeUnknown;
    case Refusal::mutation_failed:
      return Result::StorageFailed;
    // Catches the refusals that have no reply of their own, so one newly added to the store reads
    // as Refused until it gets a case here.
    default:
      return Result::Refused;
  }
}

}  // namespace store_port_permissions

using store_port_permissions::page_permission_written;

// The client is moved to the heap and owned by this port alone. The requests below go through this
// one instance.
StoreClientPort::StoreClientPort(store::StoreClient client)
    : client_(std::make_unique<store::StoreClient>(std::move(client))) {}

// Dropping the client lets the actor write what is still buffered and close the store.
StoreClientPort::~StoreClientPort() = default;

void StoreClientPort::run_resource_call(core::ids::ProfileId profile, core::resources::ResourceCall call,
                                        app::ResourceCallCompletion done) {
  store::submit_resource_call(*client_, profile, std::move(call), std::move(done));
}

void StoreClientPort::admit_media(core::ids::ProfileId profile, core::resources::MediaImportRequest admission,
                                  app::ResourceCallCompletion done) {
  store::import_media_resource(*client_, profile, std::move(admission), std::move(done));
}

// Submits a work document command and returns a code: the store's admission as a number, or
// kWorkGateUnanswerable when the reply can't take the answer. The context is consumed only on
// Accepted. After any other code the caller still holds it and has to answer it.
std::uint8_t StoreClientPort::store_work_request(core::ids::ProfileId profile,
                                                const core::work::store::WorkStoreRequest& request,
                                                app::WorkStoreReplyContext& context) {
  // Checked before the context is moved, so an early return leaves it untouched. This test is also
  // what permits the unchecked cast in the callback. A context without a reply passes: its command
  // runs and nobody is answered.
  if (context.reply && dynamic_cast<WorkStoreAnswerSink*>(context.reply.get()) == nullptr) {
    return app::kWorkGateUnanswerable;
  }
  // The context goes with the command, but stays the gate's to answer when the store refuses: the command that
  // holds it is then dropped unrun, and the context comes back.
  auto travelling = std::make_shared<app::WorkStoreReplyContext>(std::move(context));
  // A change that landed wakes the waits on its Work (a run's questions, decisions and steps) at once rather than
  // at their next look; a read or a refusal changed nothing.
  const std::optional<core::work::ids::WorkId> changed =
      travelling->mutating ? core::work::store::work_store_request_work(request) : std::nullopt;
  // The callback and this function share the travelling context, because which of them needs it is
  // known only once the store has admitted or refused the command.
  const auto admission = store::submit_work_document_command(
      *client_, profile, request, [travelling, changed](store::WorkCallAnswer answer) {
        // Waiters are woken before the reply goes out, and only when the command was mutating,
        // names a Work and didn't fail.
        if (changed && !store::work_call_failure(answer)) app::work::notify_work_change(*changed);
        // Moved out first, so the context passed to answered no longer holds the reply that is
        // being answered.
        auto reply = std::move(travelling->reply);
        if (reply) static_cast<WorkStoreAnswerSink&>(*reply).answered(std::move(answer), *travelling);
      });
  // After Accepted the context belongs to the callback and must not be touched here. After a
  // refusal the callback won't run, so moving the context back gives the caller its reply again.
  if (admission != store::WorkDocumentAdmission::Accepted) context = std::move(*travelling);
  return static_cast<std::uint8_t>(admission);
}

// Rebuilds each avatar from the stored revision, colour, symbol and style; the style is narrowed
// to the byte that ProfileAvatar packs.
std::vector<std::pair<core::ids::ProfileId, app::ProfileAvatar>> StoreClientPort::list_profile_avatars() {
  std::vector<std::pair<core::ids::ProfileId, app::ProfileAvatar>> avatars;
  for (const auto& stored : store::list_profile_avatars(*client_)) {
    avatars.emplace_back(stored.profile, app::ProfileAvatar::make(stored.revision, stored.color, stored.symbol,
                                                                  static_cast<std::uint8_t>(stored.style)));
  }
  return avatars;
}

// The outcome travels only through done, since the store call's own result is discarded. For an
// avatar with spare bits set, done(false) runs on the calling thread before this method returns.
void StoreClientPort::save_profile_avatar(core::ids::ProfileId profile, app::ProfileAvatar avatar,
                                          app::ProfilePhoto photo, std::move_only_function<void(bool)> done) {
  // Bits the stored record has no place for would be lost on the way: such a value is refused, not saved altered.
  if (avatar.spare_bits() != 0) return done(false);
  (void)store::save_profile_avatar(*client_,
                                   store::ProfileAvatar{profile, static_cast<store::AvatarStyle>(avatar.style()),
                                                        avatar.color(), avatar.symbol(), avatar.revision()},
                                   std::move(photo), std::move(done));
}

// The result of the submission is dropped, so respond is the caller's only source of an answer.
void StoreClientPort::read_profile_photo(
    core::ids::ProfileId profile, std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)> respond) {
  (void)store::read_profile_photo(*client_, profile, std::move(respond));
}

namespace {

// Waits for a store query that answers through a completion: none when the store refused it or dropped the
// completion unanswered.
template <class Answer, class Ask>
std::optional<Answer> wait_for_query(Ask ask) {
  // The reply carries an optional, so receiving yields two layers: the outer one is empty when the
  // completion was dropped, the inner one when the store answered with nothing. Both end as no
  // value.
  auto [sender, receiver] = base::make_reply<std::optional<Answer>>();
  const bool sent = ask([sender = std::move(sender)](std::optional<Answer> answer) mutable {
    sender.send(std::move(answer));
  });
  // A refused query won't be answered, so there is no point in waiting for it.
  if (!sent) return std::nullopt;
  // There is no deadline: the calling thread blocks until the completion is called or destroyed.
  // This must not run on the thread that has to deliver the answer.
  auto answer = receiver.recv_until(platform::Clock::time_point::max());
  return answer ? std::move(*answer) : std::nullopt;
}

app::StoredTimeTotals stored_totals(const store::TimeTotals& totals) { return {totals.browse_ms, totals.work_ms}; }

}  // namespace

// Blocks until the store has answered. No value means the query failed or was refused; a profile
// with nothing recorded can still give a report with empty lists.
std::optional<app::StoredTimeReport> StoreClientPort::read_time_report(core::ids::ProfileId profile,
                                                                       const core::TimeReportRequest& request) {
  auto report = wait_for_query<store::TimeReport>([&](auto done) {
    // The lambda runs at once inside wait_for_query, so capturing the profile and request by
    // reference is enough. The completion is move-only, hence the move.
    return store::query_time(*client_, profile, request, std::move(done));
  });
  if (!report) return std::nullopt;
  app::StoredTimeReport out;
  for (const auto& bucket : report->buckets) out.buckets.push_back(stored_totals(bucket));
  out.previous = stored_totals(report->previous);
  // Not const, so that each place's name and series can be moved out of the store's report instead
  // of copied. The order of the places is kept.
  for (auto& place : report->places) {
    out.places.push_back({std::move(place.place), place.spent_ms, place.opens, std::move(place.series)});
  }
  return out;
}

// Blocks like read_time_report. An empty list is a successful answer with no days in it; a failed
// query gives no value.
std::optional<std::vector<app::StoredFocusDay>> StoreClientPort::read_focus_days(std::int64_t start_day,
                                                                                std::uint32_t days) {
  auto stored = wait_for_query<std::vector<store::FocusDay>>([&](auto done) {
    return store::query_focus(*client_, start_day, days, std::move(done));
  });
  if (!stored) return std::nullopt;
  std::vector<app::StoredFocusDay> out;
  for (const auto& day : *stored) out.push_back({day.day, day.focused_ms, day.sessions, day.completed});
  return out;
}

// The returned bool is the store's own, passed on unchanged; no completion follows it.
bool StoreClientPort::record_time_batch(core::ids::ProfileId profile, const std::vector<core::TimeBucket>& batch,
                                        std::int64_t retain_from_hour) {
  return store::record_time_batch(*client_, profile, batch, retain_from_hour);
}

bool StoreClientPort::record_focus_session(const core::FocusFinished& record, std::int64_t day, bool completed) {
  return store::record_focus_session(*client_, store::FocusBatch{record, day, completed});
}

bool StoreClientPort::clear_time_records(core::ids::ProfileId profile, std::optional<std::int64_t> from_hour) {
  return store::clear_time_spent(*client_, profile, from_hour);
}

bool StoreClientPort::load_blocked_tallies(core::ids::ProfileId profile,
                                          std::move_only_function<void(std::optional<app::BlockedTallyDays>)> done) {
  // A missing record is passed on as no value, not as a row of zeros, so the caller can tell
  // "nothing loaded" from "nothing blocked".
  return store::request_read_blocker_statistics(
      *client_, profile,
      [done = std::move(done)](std::optional<core::blocker::BlockerStatistics> stored) mutable {
        if (!stored) return done(std::nullopt);
        done(app::BlockedTallyDays{stored->day, stored->days});
      });
}

// The ticket is finished with the save's result when the store calls back. It must not be null,
// because the callback uses it without a check.
bool StoreClientPort::save_blocked_tallies(core::ids::ProfileId profile, const app::BlockedTallyDays& tallies,
                                          std::shared_ptr<app::BlockedSaveTicket> ticket) {
  // Local day numbers stay far inside the stored 32-bit field for any clock this runs under.
  const core::blocker::BlockerStatistics statistics{static_cast<std::int32_t>(tallies.day), tallies.days};
  return store::request_save_blocker_statistics(*client_, profile, statistics,
                                                [ticket = std::move(ticket)](bool stored) { ticket->finish(stored); });
}

std::optional<std::vector<app::StoredSiteZoom>> StoreClientPort::list_site_zoom_levels(core::ids::ProfileId profile) {
  // The store answers a failed listing as no levels; the shell then starts the profile without any.
  std::vector<app::StoredSiteZoom> levels;
  for (auto& entry : store::list_zoom_levels(*client_, profile)) {
    levels.push_back({std::move(entry.site), entry.percent, entry.set_at});
  }
  // The optional returned here is never empty, so a caller can't learn from it that the listing
  // failed.
  return levels;
}

bool StoreClientPort::save_site_zoom_level(core::ids::ProfileId profile, std::string_view site,
                                           std::optional<std::uint16_t> percent, std::int64_t updated_at) {
  return store::save_zoom_level(*client_, profile, std::string(site), percent, updated_at);
}

std::optional<std::string> StoreClientPort::read_application_setting(std::string_view key) {
  return store::read_application_setting(*client_, key);
}

// Has three outcomes where read_application_setting has two: an error when the read failed, an
// empty optional when it succeeded without a value, and the value itself. Use this one where a
// failed read must not pass for a setting that was never written.
std::expected<std::optional<std::string>, app::ApplicationSettingReadFailure>
StoreClientPort::read_application_setting_value(std::string_view key) {
  auto read = store::read_application_setting_value(*client_, key);
  if (!read) return std::unexpected(app::ApplicationSettingReadFailure::failed);
  return std::move(*read);
}

bool StoreClientPort::write_application_setting(std::string_view key, std::string_view value) {
  return client_->write_application_setting(key, value);
}

// The result is that of the client's flush up to the deadline. It is the same call
// storage_durability_preflight makes, so it isn't limited to settings.
bool StoreClientPort::flush_application_settings(platform::Clock::time_point deadline) {
  return client_->flush_store_until(deadline);
}

// Copies the session and queues it with the client. Nothing is returned, so the caller doesn't
// learn from this call whether the snapshot was stored.
void StoreClientPort::save_session_snapshot(const core::BoundedSessionState& session) {
  // The record is copied field for field, never bounded again: one that fails the store's own check must be dropped
  // there, not mended on the way.
  core::BoundedSessionState copy;
  copy.profiles = session.profiles;
  copy.spaces = session.spaces;
  copy.items = session.items;
  copy.active_space = session.active_space;
  copy.active_item = session.active_item;
  // The split tree is cloned explicitly while the other fields are plainly assigned, so the queued
  // snapshot has its own tree. A session without splits leaves the field empty.
  if (session.splits) copy.splits = core::split_tree_clone(*session.splits);
  copy.recently_closed = session.recently_closed;
  client_->queue_session_snapshot(std::move(copy));
}

// Gives the profiles named in the deletion journal. No value means the journal couldn't be had,
// which differs from an empty list: there the journal was read and has no entries.
std::optional<std::vector<core::ids::ProfileId>> StoreClientPort::read_profile_deletion_journal() {
  auto journal = store::request_reconcile_deletion_journal(*client_);
  if (!journal) return std::nullopt;
  std::vector<core::ids::ProfileId> profiles;
  profiles.reserve(journal->size());
  // The flag stored beside each profile is ignored here; load_deletion_journal reads the same
  // journal and keeps it.
  for (const auto& [profile, native] : *journal) profiles.push_back(profile);
  return profiles;
}

std::optional<std::vector<app::DeletionJournalRecord>> StoreClientPort::load_deletion_journal() {
  auto journal = store::request_reconcile_deletion_journal(*client_);
  if (!journal) return std::nullopt;
  std::vector<app::DeletionJournalRecord> records;
  records.reserve(journal->size());
  // The flag becomes exactly 1 or 0, the byte form the record uses.
  for (const auto& [profile, native] : *journal) records.push_back({profile, static_cast<std::uint8_t>(native ? 1 : 0)});
  return records;
}

// The code returned is the store's enumerator as a number, so callers depend on those values:
// renumbering the store's enum changes what they read. The same holds for
// complete_profile_deletion.
std::uint8_t StoreClientPort::commit_profile_deletion(core::ids::ProfileId profile, core::BoundedSessionState session,
                                                      platform::Clock::time_point deadline) {
  return static_cast<std::uint8_t>(
      store::request_authorize_profile_deletion(*client_, profile, std::move(session), deadline));
}

std::uint8_t StoreClientPort::complete_profile_deletion(core::ids::ProfileId profile,
                                                        platform::Clock::time_point deadline) {
  return static_cast<std::uint8_t>(store::request_finalize_profile_deletion(*client_, profile, deadline));
}

app::StoredSessionLoad StoreClientPort::load_authoritative_session() {
  return stored_session_load(store::request_load_browser_session(*client_));
}

// No value means that the store couldn't resolve the recovery. Otherwise its answer goes through
// the same translation as a normal load, so the caller must handle every kind again and not assume
// a fresh session.
std::optional<app::StoredSessionLoad> StoreClientPort::set_session_aside() {
  auto aside = store::request_resolve_session_recovery(*client_);
  if (!aside) return std::nullopt;
  return stored_session_load(std::move(aside->answer));
}

std::expected<std::vector<app::HistoryPageVisit>, app::HistoryPageReadFailure>
StoreClientPort::read_history_export_page(core::ids::ProfileId profile, const app::HistoryPageQuery& query) {
  // The query's fields are passed by position, so their order has to match HistoryPageRequest:
  // text, since, before, limit.
  auto page = store::read_history_page(*client_, profile,
                                       store::HistoryPageRequest{query.text, query.since, query.before, query.limit});
  if (!page) return std::unexpected(history_page_failure(page.error()));
  std::vector<app::HistoryPageVisit> visits;
  visits.reserve(page->size());
  // The URL and title are moved out of the page, which is discarded afterwards; the order of the
  // visits is unchanged.
  for (auto& entry : *page) {
    visits.push_back({entry.id, std::move(entry.url), std::move(entry.title), entry.visited_at});
  }
  return visits;
}

// Returns how many visits were removed: 0 when none matched, no value when the removal failed.
std::optional<std::uint64_t> StoreClientPort::forget_history_urls(core::ids::ProfileId profile,
                                                                  const std::vector<std::string>& urls) {
  return removed_count(store::request_forget_history_urls(*client_, profile, urls));
}

std::optional<std::uint64_t> StoreClientPort::remove_history_visits(core::ids::ProfileId profile,
                                                                    std::optional<std::int64_t> since) {
  return removed_count(store::request_clear_history(*client_, profile, since));
}

// Gives no value both when the store has no icon and when no media type fits what it returned, so
// the caller needs only one fallback.
std::optional<app::StoredIcon> StoreClientPort::read_stored_icon(core::ids::ProfileId profile,
                                                                 std::string_view page_or_origin) {
  auto read = store::read_favicon_with_age(*client_, profile, std::string(page_or_origin));
  if (!read) return std::nullopt;
  // The store keeps icons in one pixel form only, so the key and the icon's size name its media type.
  const auto media_type = store::favicon_rgba_media_type(page_or_origin, read->icon.size());
  if (!media_type) return std::nullopt;
  return app::StoredIcon{std::string(*media_type), std::move(read->icon), read->age_seconds};
}

// The result can be shorter than the list of pages, because an icon without a media type is
// skipped. Match icons to pages by the returned key, not by position.
std::vector<app::StoredPageIcon> StoreClientPort::read_stored_icons(core::ids::ProfileId profile,
                                                                    const std::vector<std::string>& pages) {
  std::vector<app::StoredPageIcon> icons;
  for (store::KeyedFavicon& found : store::read_favicons(*client_, profile, pages)) {
    // Has to come before the push below, which moves both the key and the icon that this call
    // looks at.
    const auto media_type = store::favicon_rgba_media_type(found.key, found.icon.size());
    if (!media_type) continue;
    // The age is set to 0 for every icon in this list, so it says nothing about freshness;
    // read_stored_icon returns the stored age.
    icons.push_back({std::move(found.key), app::StoredIcon{std::string(*media_type), std::move(found.icon), 0}});
  }
  return icons;
}

std::vector<app::HistoryPageVisit> StoreClientPort::search_history_records(core::ids::ProfileId profile,
                                                                           std::string_view text,
                                                                           std::uint32_t limit) {
  std::vector<app::HistoryPageVisit> records;
  for (store::SuggestionEntry& entry : store::history_suggestions(*client_, profile, std::string(text), limit)) {
    // Suggestions supply no visit id, so each record gets 0 and can't be traced back to a single
    // visit by it. The suggestion's label takes the place of the title.
    records.push_back({0, std::move(entry.url), std::move(entry.label), entry.time});
  }
  return records;
}

// Asks the store to clear the profile's chats, handing on since; visits are removed through
// remove_history_visits. The result is discarded, so the caller gets no word of the outcome.
void StoreClientPort::begin_history_removal(core::ids::ProfileId profile, std::optional<std::int64_t> since) {
  (void)store::request_clear_chats(*client_, profile, since);
}

bool StoreClientPort::forget_stored_site(core::ids::ProfileId profile, std::string_view site,
                                         app::StoreDoneCompletion completion) {
  // Only the complete flag of the answer reaches the completion; the origins that were collected
  // aren't passed on.
  return store::collect_host_urls(
      *client_, profile, std::string(site),
      [completion = std::move(completion)](store::SiteOrigins found) mutable { completion(found.complete); });
}

void StoreClientPort::record_history_visit(core::ids::ProfileId profile, std::string_view url,
                                           std::string_view title) {
  client_->record_history_visit(profile, url, title);
}

bool StoreClientPort::update_history_title(core::ids::ProfileId profile, std::string_view url,
                                           std::string_view title) {
  return store::amend_visit_title(*client_, profile, std::string(url), std::string(title));
}

// True only for a proven stop. A refused stop and one that didn't finish both give false;
// terminate_storage makes the same request and tells them apart.
bool StoreClientPort::stop_storage_actor(platform::Clock::time_point deadline) {
  return client_->stop_storage_actor(deadline) == store::StopOutcome::stopped;
}

// Flushes the store without stopping it, so the port stays usable whatever the result.
bool StoreClientPort::storage_durability_preflight(platform::Clock::time_point deadline) {
  return client_->flush_store_until(deadline);
}

// Maps the stop to the application's three termination codes. Anything other than stopped or
// refused is reported as not proven, so doubt never counts as a finished stop.
std::uint8_t StoreClientPort::terminate_storage(platform::Clock::time_point deadline) {
  switch (client_->stop_storage_actor(deadline)) {
    case store::StopOutcome::stopped: return app::kStorageTerminationProven;
    case store::StopOutcome::refused: return app::kStorageTerminationRefused;
    case store::StopOutcome::not_stopped: break;
  }
  return app::kStorageTerminationNotProven;
}

bool StoreClientPort::dispose_session_backup(core::ids::ProfileId profile, app::StoreDoneCompletion completion) {
  return store::request_dispose_session_backup(*client_, profile, std::move(completion));
}

// The reply receives a null pointer when no preferences could be loaded, so it has to check before
// using them.
bool StoreClientPort::load_blocker_site_preferences(core::ids::ProfileId profile, app::BlockerSitesLoadReply reply) {
  return store::request_read_blocker_site_preferences(
      *client_, profile,
      [reply = std::move(reply)](store::SitePreferencesLoad load) mutable { reply(loaded_preferences(std::move(load))); });
}

// The preferences are handed over with the revision the caller expects. On a conflict the reply is
// StoredOther with the store's copy, and after an unknown commit it is ReloadWanted with no
// preferences.
bool StoreClientPort::save_blocker_site_preferences(core::ids::ProfileId profile, std::int64_t expected_revision,
                                                    app::SharedSitePreferences preferences,
                                                    app::BlockerSitesSaveReply reply) {
  return store::request_save_blocker_site_preferences(
      *client_, profile, expected_revision, std::move(preferences),
      [reply = std::move(reply)](store::SitePreferencesSave save) mutable { reply(save_answer(std::move(save))); });
}

// Returns false without calling the completion when the expected revision doesn't fit a signed
// 64-bit value: 9223372036854775807 is sent, 9223372036854775808 isn't. The check also keeps the
// cast below from changing the number.
bool StoreClientPort::write_blocker_preference(core::ids::ProfileId profile, std::uint64_t expected_revision,
                                               bool enabled, app::BlockerPreferenceCompletion completion) {
  // No stored revision is beyond the store's signed range, so such an expectation is not sent.
  if (expected_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  // The profile is captured separately because the answers for an absent setting, an unknown
  // outcome or a failure are turned into replies without a stored record to take it from.
  return store::send_set_profile_blocker_enabled(
      *client_, profile, static_cast<std::int64_t>(expected_revision), enabled,
      [profile, completion = std::move(completion)](store::BlockerPreferenceUpdate update) mutable {
        completion(preference_reply(profile, std::move(update)));
      });
}

bool StoreClientPort::read_blocker_preference(core::ids::ProfileId profile,
                                              app::BlockerPreferenceCompletion completion) {
  // The type of the store's answer selects the read version of preference_reply, so the completion
  // receives a reply of kind kRead.
  return store::send_reconcile_profile_blocker_preference(
      *client_, profile, [profile, completion = std::move(completion)](store::BlockerPreferenceRead read) mutable {
        completion(preference_reply(profile, std::move(read)));
      });
}

// The span is copied into an owned buffer for the store, so the caller may release the pixels once
// this returns. The result is discarded: a failed save isn't reported.
void StoreClientPort::put_favicon(core::ids::ProfileId profile, std::string_view key, std::string_view media_type,
                                  std::span<const std::uint8_t> bytes) {
  (void)store::save_favicon(*client_, profile, std::string(key), store::Bytes(bytes.begin(), bytes.end()),
                            media_type);
}

bool StoreClientPort::record_search_query(core::ids::ProfileId profile, std::string query, std::string url) {
  return store::record_search_query(*client_, profile, std::move(query), std::move(url));
}

void StoreClientPort::delete_favicon(core::ids::ProfileId profile, std::string_view key) {
  store::forget_page_favicon(*client_, profile, std::string(key));
}

std::optional<std::vector<std::string>> StoreClientPort::load_popup_sites(core::ids::ProfileId profile) {
  return store::popup_sites(*client_, profile);
}

bool StoreClientPort::save_popup_site(core::ids::ProfileId profile, std::string_view origin, bool allowed) {
  return store::set_popup_site(*client_, profile, std::string(origin), allowed);
}

// No value means that the sites couldn't be read; an empty list means that none are stored. Each
// origin is moved out of the store's list.
std::optional<std::vector<app::StoredDownloadSite>> StoreClientPort::load_download_sites(core::ids::ProfileId profile) {
  auto sites = store::download_sites(*client_, profile);
  if (!sites) return std::nullopt;
  std::vector<app::StoredDownloadSite> stored;
  for (store::DownloadSite& site : *sites) stored.push_back({std::move(site.origin), site.allowed});
  return stored;
}

// The decision has three states, true, false and none, and goes to the store as it is. Don't
// reduce it to a bool, or the call without a decision is lost.
bool StoreClientPort::save_download_site(core::ids::ProfileId profile, std::string_view origin,
                                         std::optional<bool> allowed) {
  return store::set_download_site(*client_, profile, std::string(origin), allowed);
}

// Each entry pairs an origin with a scheme, so an origin can appear more than once with different
// schemes.
std::optional<std::vector<app::StoredAppLinkSite>> StoreClientPort::load_app_link_sites(core::ids::ProfileId profile) {
  auto sites = store::app_link_sites(*client_, profile);
  if (!sites) return std::nullopt;
  std::vector<app::StoredAppLinkSite> stored;
  for (store::AppLinkSite& site : *sites) stored.push_back({std::move(site.origin), std::move(site.scheme)});
  return stored;
}

bool StoreClientPort::save_app_link_site(core::ids::ProfileId profile, std::string_view origin,
                                         std::string_view scheme, bool allowed) {
  return store::set_app_link_site(*client_, profile, std::string(origin), std::string(scheme), allowed);
}

bool StoreClientPort::load_page_permission_decisions(core::ids::ProfileId profile,
                                                     app::PagePermissionLoadReply reply) {
  return store::load_page_permissions(
      *client_, profile, [reply = std::move(reply)](store::PagePermissionLoad load) mutable {
        // On success the decisions are moved straight into the reply; on failure the reply gets an
        // error, so it is called exactly once per answer.
        if (load) {
          reply(std::move(*load));
        } else {
          // Only load_failed becomes ReadFailed. Every other failure is reported as
          // ProfileUnreadable, including one added to the store later.
          reply(std::unexpected(load.error() == store::PagePermissionLoadFailure::load_failed
                                    ? app::PagePermissionReadFailure::ReadFailed
                                    : app::PagePermissionReadFailure::ProfileUnreadable));
        }
      });
}

bool StoreClientPort::remember_page_permission_decisions(core::ids::ProfileId profile, std::int64_t revision,
                                                         std::span<const core::PagePermissionChange> changes,
                                                         app::PagePermissionWriteReply reply) {
  // The changes are copied into a container of their own for the request, so the caller's span
  // need only last for this call. The mutation's result reaches the reply through
  // page_permission_written.
  return store::mutate_page_permissions(
      *client_, profile, revision, {changes.begin(), changes.end()},
      [reply = std::move(reply)](store::PagePermissionMutation done) mutable { reply(page_permission_written(done)); });
}

bool StoreClientPort::save_page_permission_change(core::ids::ProfileId profile, std::int64_t revision,
                                                  const core::PagePermissionChange& change,
                                                  app::PagePermissionWriteReply reply) {
  // Wraps the one change in a span of length 1 that points at the caller's object. That is enough,
  // because the method called copies the span's contents before it returns.
  return remember_page_permission_decisions(profile, revision, std::span(&change, 1), std::move(reply));
}

}  // namespace nomvel::desktop
