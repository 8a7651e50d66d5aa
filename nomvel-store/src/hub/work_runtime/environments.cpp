// The environments table with its selection, command receipts and checkpoint receipts. A stored row is trusted for
// nothing: its texts are capped in the statement, read back, checked and compared with the columns that repeat them.
// Commands and checkpoints are answered from their receipts when repeated, so a front-end retry is always safe.
#include "nomvel/store/hub/work_environments.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "hub/work_rows.hpp"
#include "nomvel/core/work/environment_checks.hpp"
#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/store/hub/work_document.hpp"

namespace nomvel::store {

// The special members and the comparison are defaulted out of line, so their bodies are generated
// once here and the header need only declare them. A member added to the outcome is picked up by
// copying, moving and == without a change in this block.
WorkEnvironmentOutcome::WorkEnvironmentOutcome() = default;
WorkEnvironmentOutcome::WorkEnvironmentOutcome(const WorkEnvironmentOutcome&) = default;
WorkEnvironmentOutcome::WorkEnvironmentOutcome(WorkEnvironmentOutcome&&) noexcept = default;
WorkEnvironmentOutcome& WorkEnvironmentOutcome::operator=(const WorkEnvironmentOutcome&) = default;
WorkEnvironmentOutcome& WorkEnvironmentOutcome::operator=(WorkEnvironmentOutcome&&) noexcept = default;
WorkEnvironmentOutcome::~WorkEnvironmentOutcome() = default;
bool operator==(const WorkEnvironmentOutcome&, const WorkEnvironmentOutcome&) = default;

namespace work_environment_rows {

namespace work = core::work;
namespace env = core::work::environment;
using env::WorkEnvironmentSnapshot;
using work_rows::refusal_or;

// The cast to BLOB makes length() count bytes; on text it would count characters, and a text of
// many multi-byte characters could pass the cap while being far larger. A value over its cap comes
// back as NULL, so the oversized text is not handed over, yet load_work_environment can still tell
// that the row exists.
constexpr std::string_view kLoadSql =
    "SELECT CASE WHEN length(CAST(body AS BLOB)) <= 262144 THEN body END, "
    "CASE WHEN length(CAST(view AS BLOB)) <= 65536 THEN view END, "
    "CASE WHEN length(CAST(space_id AS BLOB)) = 26 THEN space_id END, revision, view_revision "
    "FROM work_environments WHERE id = ?1";
// Matches on the id alone, with no revision condition. Staleness must therefore be settled before
// this runs, as command() does by comparing edit.expected with the loaded revision; the statement
// itself would overwrite whatever is there.
constexpr std::string_view kUpdateSql =
    "UPDATE work_environments SET space_id = ?2, revision = ?3, view_revision = ?4, body = ?5, view = ?6 "
    "WHERE id = ?1";
constexpr std::string_view kInsertSql =
    "INSERT INTO work_environments(id, space_id, revision, view_revision, body, view) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kCountSql = "SELECT count(*) FROM work_environments";
// The conflict on space_id turns a second selection in a space into a replacement, so a space has
// at most one selected environment and selecting the same one again is harmless.
constexpr std::string_view kSelectSql =
    "INSERT INTO work_environment_selection(space_id, environment_id) VALUES (?1, ?2) "
    "ON CONFLICT(space_id) DO UPDATE SET environment_id = excluded.environment_id";
// Deletes by environment and not by space: an archived environment is no longer selected anywhere,
// and archiving one that was not selected deletes nothing and is no error.
constexpr std::string_view kUnselectSql = "DELETE FROM work_environment_selection WHERE environment_id = ?1";
constexpr std::string_view kSelectedSql =
    "SELECT CASE WHEN length(CAST(environment_id AS BLOB)) = 26 THEN environment_id END "
    "FROM work_environment_selection WHERE space_id = ?1";
// One page in id order. ?2 is the last id already seen and is excluded; NULL starts at the
// beginning. There is no condition on the lifecycle, so archived environments are listed too.
constexpr std::string_view kListSql =
    "SELECT CASE WHEN length(CAST(id AS BLOB)) = 26 THEN id END FROM work_environments "
    "WHERE space_id = ?1 AND (?2 IS NULL OR id > ?2) ORDER BY id LIMIT ?3";
// EXISTS yields one row holding 0 or 1 even for an unknown id, so a missing resource shows in the
// flag and not as a missing row. A trashed resource counts as missing.
constexpr std::string_view kResourceSql =
    "SELECT EXISTS(SELECT 1 FROM user_resources WHERE id = ?1 AND trashed = 0)";
constexpr std::string_view kFindReceiptSql =
    "SELECT digest, CASE WHEN length(CAST(environment_id AS BLOB)) = 26 THEN environment_id END, revision, "
    "view_revision FROM work_environment_commands WHERE command_id = ?1";
// The table name and the cap that make_room_for_receipt works with. The insert below repeats the
// table name twice, in the statement and in the sequence macro, so a renamed table has to be
// changed in all of these places.
constexpr work_rows::WorkReceiptTable kReceipts =
    NOMVEL_WORK_RECEIPT_TABLE("work_environment_commands", env::kEnvironmentReceiptsMax);
constexpr std::string_view kInsertReceiptSql =
    "INSERT INTO work_environment_commands(command_id, digest, environment_id, revision, view_revision, sequence) "
    "VALUES (?1, ?2, ?3, ?4, ?5, " NOMVEL_WORK_RECEIPT_NEXT_SEQUENCE("work_environment_commands") ")";
// A checkpoint carries no command id. The environment and the view revision it expected identify
// it, so a retry, which expects the same revision, finds the receipt of its first sending.
constexpr std::string_view kFindCheckpointSql =
    "SELECT digest, applied_revision FROM work_environment_checkpoints "
    "WHERE environment_id = ?1 AND expected_revision = ?2";
// Keeps the 63 receipts with the highest expected revisions and makes room for the one about to be
// inserted, 64 in all. With receipts for 1 to 64 stored and a checkpoint expecting 65, the row for
// 1 goes, 2 to 64 stay and 65 is added.
constexpr std::string_view kPruneCheckpointsSql =
    "DELETE FROM work_environment_checkpoints WHERE environment_id = ?1 AND expected_revision NOT IN "
    "(SELECT expected_revision FROM work_environment_checkpoints WHERE environment_id = ?1 "
    "ORDER BY expected_revision DESC LIMIT 63)";
constexpr std::string_view kInsertCheckpointSql =
    "INSERT INTO work_environment_checkpoints(environment_id, expected_revision, digest, applied_revision) "
    "VALUES (?1, ?2, ?3, ?4)";
// An objective over 8192 bytes is read as NULL: the summary then goes on without its text, while
// the Work still counts as found and its time is still used.
constexpr std::string_view kSummaryWorkSql =
    "SELECT CASE WHEN length(CAST(objective AS BLOB)) <= 8192 THEN objective END, updated_unix_ms "
    "FROM works WHERE id = ?1";
// Oldest approval first, which is what makes "first" in summarize() mean the earliest execution.
// The inner query gives the title of one artifact whose kind is reply or answer, or NULL when the
// execution has none.
constexpr std::string_view kSummaryExecutionsSql =
    "SELECT json_extract(body, '$.spec.request'), json_extract(body, '$.title'), "
    "(SELECT json_extract(a.value, '$.title') FROM json_each(body, '$.artifacts') a "
    "WHERE json_extract(a.value, '$.data.kind') IN ('reply', 'answer') LIMIT 1), approved_unix_ms "
    "FROM work_executions WHERE work_id = ?1 ORDER BY approved_unix_ms";
// The statements hold their limits as literal text, such as LIMIT 63, which cannot follow a
// changed constant. This check stops the build instead, so that constant and statement are changed
// together.
static_assert(env::kEnvironmentsMax == 512 && env::kEnvironmentReceiptsMax == 8192 &&
              env::kCheckpointsKeptPerEnvironment == 63);

// Statement failures of reads are storage failures here too: nothing an environment row holds is read by type.
WorkStoreResult<std::int64_t> count_rows(Connection& connection, std::string_view sql) {
  // count(*) returns a row for an empty table as well, so finding no row here is a fault of the
  // store and is reported as one.
  return work_rows::one_row(connection, sql, {}, WorkStoreRefusal::StorageFailure,
                            [](const Row& row) { return work_rows::column(row.read_i64(0)); });
}

// Turns the text of an id column into an id. NULL, which the statements above give for a text of
// the wrong length, and a text that is not canonical are both damage in the table, hence
// StorageFailure and not NotFound.
template <class Id>
WorkStoreResult<Id> stored_id(const std::optional<std::string>& text) {
  if (!text) return std::unexpected(WorkStoreRefusal::StorageFailure);
  const auto id = Id::parse_canonical(*text);
  if (!id) return std::unexpected(WorkStoreRefusal::StorageFailure);
  return *id;
}

// Without a row the space simply has no selection, and the result is a success holding an empty
// optional. A row with a malformed id is a StorageFailure, so callers can keep the two apart.
WorkStoreResult<std::optional<work::ids::WorkEnvironmentId>> selected_in(Connection& connection,
                                                                   core::ids::SpaceId space) {
  const std::string space_text = space.to_string();
  const Param params[] = {space_text};
  std::optional<work::ids::WorkEnvironmentId> selected;
  NOMVEL_WORK_TRY(read, work_rows::for_each_row(connection, kSelectedSql, params,
                                                [&](const Row& row) -> WorkStoreResult<void> {
                                                  NOMVEL_WORK_TRY(text, work_rows::column(row.read_optional_text(0)));
                                                  NOMVEL_WORK_TRY(id, stored_id<work::ids::WorkEnvironmentId>(*text));
                                                  selected = *id;
                                                  return {};
                                                }));
  return selected;
}

// The artifact a reference names, from the Work's stored executions.
WorkStoreResult<work::artifact::WorkArtifactV1> referenced_artifact(Connection& connection,
                                                                     core::ids::ProfileId profile, work::ids::WorkId w,
                                                                     work::ids::WorkExecutionId execution,
                                                                     work::ids::WorkArtifactId artifact) {
  // The lookup goes through the snapshot of the whole Work. If that cannot be loaded, its own
  // refusal is passed on; an unknown execution and an artifact that the execution does not hold
  // both end in the NotFound at the bottom.
  NOMVEL_WORK_TRY(snapshot, load_work_snapshot(connection, profile, w, work::ids::WorkRuntimeSessionId{}));
  for (const auto& fact : snapshot->executions) {
    if (fact.id != execution) continue;
    for (const auto& a : fact.artifacts)
      if (a.id == artifact) return a;
  }
  return std::unexpected(WorkStoreRefusal::NotFound);
}

// How many items of the referenced kind the artifact holds: subjects of the three kinds that keep them, findings,
// and the source entries of an evidence collection.
std::size_t subject_count(const work::WorkArtifactDataV1& data) {
  // A kind of artifact that keeps no subjects counts as 0, and the index check in
  // check_environment_reference then refuses whatever index is asked for. A matrix with three
  // subjects accepts the indexes 0 to 2 and refuses 3.
  if (const auto* c = std::get_if<work::WorkEvidenceCollectionData>(&data)) return c->subjects.size();
  if (const auto* m = std::get_if<work::WorkComparisonMatrixData>(&data)) return m->subjects.size();
  if (const auto* f = std::get_if<work::WorkFindingsData>(&data)) return f->subjects.size();
  return 0;
}
std::size_t finding_count(const work::WorkArtifactDataV1& data) {
  const auto* f = std::get_if<work::WorkFindingsData>(&data);
  return f ? f->items.size() : 0;
}
std::size_t source_count(const work::WorkArtifactDataV1& data) {
  const auto* c = std::get_if<work::WorkEvidenceCollectionData>(&data);
  return c ? c->entries.size() : 0;
}

// One line of text: white-space runs as single spaces, at most 160 characters, trimmed.
std::string summary_line(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool space = false;
  for (std::size_t i = 0; i < text.size() && chars < kSummaryTextChars;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // White space is only remembered here and written when a visible character follows. At the
      // start out is still empty, so nothing is remembered; at the end nothing follows, so nothing
      // is written. "  a \n b " becomes "a b", which counts as three characters.
      space = !out.empty();
      ++i;
      continue;
    }
    if (space) {
      out += ' ';
      ++chars;
      space = false;
      // The joining space counts towards the limit too. When it takes the last place the loop has
      // to stop here, or the character below would make the line one too long.
      if (chars == kSummaryTextChars) break;
    }
    // A whole UTF-8 sequence at a time, so that a character is never cut.
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The lead byte announces the length: 0xC3 two bytes, 0xE2 three, 0xF0 four, and a stray
    // continuation byte such as 0x80 passes as one. The cap matters for a text that ends inside a
    // sequence: i then lands on text.size() and not beyond it.
    length = std::min(length, text.size() - i);
    out.append(text.substr(i, length));
    ++chars;
    i += length;
  }
  return out;
}

// A missing text and one of white space alone are treated alike, so a caller that gets false may
// dereference the optional.
bool is_blank(const std::optional<std::string>& text) {
  return !text || std::ranges::all_of(*text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Builds the list entry of an environment from the Works placed in it, in element order. Each
// distinct Work that is still stored adds its requests and its times; the first such Work also
// decides the name. An environment without placed Works gets no name, no requests and touched_ms
// 0.
WorkStoreResult<env::WorkEnvironmentSummary> summarize(Connection& connection, const WorkEnvironmentSnapshot& e) {
  env::WorkEnvironmentSummary summary;
  summary.id = e.id;
  summary.space = e.space;
  summary.title = e.title;
  summary.lifecycle = e.lifecycle;
  summary.revision = e.revision;
  // An area alone is enough to make an environment count as not empty, even when no element is
  // placed.
  summary.empty = e.elements.empty() && e.areas.empty();
  std::int64_t touched = 0;
  std::vector<work::ids::WorkId> seen;
  bool named = false;
  for (const auto& element : e.elements) {
    const auto* placed = std::get_if<env::reference::Objective>(&element.reference);
    // Elements that refer to something other than an objective add nothing. A Work placed twice is
    // read once, so its requests are not offered again.
    if (!placed || std::ranges::find(seen, placed->objective) != seen.end()) continue;
    seen.push_back(placed->objective);
    const std::string work_text = placed->objective.to_string();
    const Param params[] = {work_text};
    std::optional<std::string> objective;
    bool found = false;
    NOMVEL_WORK_TRY(work_row, work_rows::for_each_row(connection, kSummaryWorkSql, params,
                                                      [&](const Row& row) -> WorkStoreResult<void> {
                                                        NOMVEL_WORK_TRY(text, work_rows::column(row.read_optional_text(0)));
                                                        NOMVEL_WORK_TRY(updated, work_rows::column(row.read_i64(1)));
                                                        objective = std::move(*text);
                                                        touched = std::max(touched, *updated);
                                                        found = true;
                                                        return {};
                                                      }));
    // A placed Work that is no longer stored is skipped and does not fail the summary. Because
    // this comes before the naming below, the next Work that is found can still give the name.
    if (!found) continue;
    bool any_execution = false;
    std::optional<std::string> first_title;
    std::optional<std::string> first_reply;
    NOMVEL_WORK_TRY(executions, work_rows::for_each_row(
                                    connection, kSummaryExecutionsSql, params,
                                    [&](const Row& row) -> WorkStoreResult<void> {
                                      NOMVEL_WORK_TRY(request, work_rows::column(row.read_optional_text(0)));
                                      NOMVEL_WORK_TRY(title, work_rows::column(row.read_optional_text(1)));
                                      NOMVEL_WORK_TRY(reply, work_rows::column(row.read_optional_text(2)));
                                      NOMVEL_WORK_TRY(approved, work_rows::column(row.read_i64(3)));
                                      // Has to run before any_execution is set: the reply is taken
                                      // from the earliest execution alone, even if it is NULL
                                      // there. The title is looser, being the first one in any
                                      // execution that is not blank. With titles NULL and "Plan B"
                                      // the name becomes "Plan B", whatever the first reply was.
                                      if (!any_execution) first_reply = *reply;
                                      any_execution = true;
                                      if (!first_title && !is_blank(*title)) first_title = *title;
                                      if (!is_blank(*request)) add_summary_request(summary.requests, **request);
                                      touched = std::max(touched, *approved);
                                      return {};
                                    }));
    // The objective stands in for a request only while the Work has no execution at all.
    // Executions whose requests are blank do not bring it back.
    if (!any_execution && objective) add_summary_request(summary.requests, *objective);
    if (!named) {
      // Set whether or not a name comes out, so a Work without a usable title or reply leaves the
      // name unset and later Works do not fill it.
      named = true;
      const std::optional<std::string>& name = first_title ? first_title : first_reply;
      if (!is_blank(name)) summary.name = summary_line(*name);
    }
  }
  // The stored times are signed and the summary's is not. Without the lower bound a stored -1
  // would turn into an enormous time; it becomes 0.
  summary.touched_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(touched, 0));
  return summary;
}

// Reads a 32-byte digest column; anything else fails the comparison.
bool same_digest(const Bytes& stored, const work::Sha256Digest& digest) {
  return stored.size() == digest.size() && std::ranges::equal(stored, digest);
}

// One call on one connection, for one profile. The methods are const and keep nothing between
// them, so the state lives in the tables. They also undo nothing: when a later step is refused
// after a write, the earlier write goes away only if the caller rolls its transaction back.
struct Call {
  Connection& connection;
  core::ids::ProfileId profile;
  WorkEnvironmentAdmission admission;

  WorkStoreResult<WorkEnvironmentOutcome> open(const env::call::Open& c) const {
    NOMVEL_WORK_TRY(e, load_work_environment(connection, profile, c.id));
    // An archived environment must not become the selection, because list() takes an archived
    // selection for damage and refuses the whole page.
    if (e->lifecycle == work::WorkLifecycle::Archived) return std::unexpected(WorkStoreRefusal::Conflict);
    NOMVEL_WORK_TRY(selected, select_work_environment(connection, *e));
    WorkEnvironmentOutcome out;
    out.reply = env::reply::Snapshot{std::move(*e)};
    // The environment's row is not written and its revision stays; the change reported here is the
    // selection. It is reported even when this environment was selected already.
    out.changed = true;
    return out;
  }

  // Unlike open(), this accepts an archived environment, leaves the selection alone and does not
  // report a change.
  WorkStoreResult<WorkEnvironmentOutcome> read(const env::call::Read& c) const {
    NOMVEL_WORK_TRY(e, load_work_environment(connection, profile, c.id));
    WorkEnvironmentOutcome out;
    out.reply = env::reply::Snapshot{std::move(*e)};
    return out;
  }

  WorkStoreResult<WorkEnvironmentOutcome> list(const env::call::List& c) const {
    // A space that was not admitted is answered like one that does not exist.
    if (!admission.space) return std::unexpected(WorkStoreRefusal::NotFound);
    const std::string space_text = c.space.to_string();
    const std::optional<std::string> after = c.after ? std::optional(c.after->to_string()) : std::nullopt;
    // Asks for one row more than the page shows, to learn whether another page follows. With a
    // limit of 20 and 21 rows back, 20 are shown and next is the twentieth id; the following page
    // begins after it, at the twenty-first. Exactly 20 rows back mean that this was the last page.
    const Param params[] = {space_text, after, std::int64_t{c.limit} + 1};
    // The ids are collected first and the environments loaded afterwards, so that the further
    // reads do not run inside the loop over the listing statement.
    std::vector<std::optional<std::string>> ids;
    NOMVEL_WORK_TRY(read, work_rows::for_each_row(connection, kListSql, params,
                                                  [&](const Row& row) -> WorkStoreResult<void> {
                                                    NOMVEL_WORK_TRY(id, work_rows::column(row.read_optional_text(0)));
                                                    ids.push_back(std::move(*id));
                                                    return {};
                                                  }));
    env::reply::Page page;
    const std::size_t shown = std::min<std::size_t>(ids.size(), c.limit);
    for (std::size_t i = 0; i < shown; ++i) {
      NOMVEL_WORK_TRY(id, stored_id<work::ids::WorkEnvironmentId>(ids[i]));
      NOMVEL_WORK_TRY(e, load_work_environment(connection, profile, *id));
      NOMVEL_WORK_TRY(summary, summarize(connection, *e));
      page.works.push_back(std::move(*summary));
    }
    // The page can be empty while more rows exist, namely with a limit of 0, and back() on an
    // empty page would be undefined behaviour.
    if (ids.size() > c.limit && !page.works.empty()) page.next = page.works.back().id;
    NOMVEL_WORK_TRY(selected, selected_in(connection, c.space));
    if (*selected) {
      NOMVEL_WORK_TRY(e, load_work_environment(connection, profile, **selected));
      // Opening refuses archived environments and archiving removes the selection, so a selected
      // one that is archived or belongs to another space contradicts what this code writes. It is
      // reported as a storage failure and not quietly dropped from the page.
      if (e->space != c.space || e->lifecycle == work::WorkLifecycle::Archived) {
        return std::unexpected(WorkStoreRefusal::StorageFailure);
      }
      page.selected = e->id;
    }
    WorkEnvironmentOutcome out;
    out.reply = std::move(page);
    return out;
  }

  WorkStoreResult<WorkEnvironmentOutcome> command(const env::call::Command& c) const {
    // The digest is taken over the intent without the command id. The id finds the receipt, and
    // the digest then tells a true repeat from another request sent under the same id.
    NOMVEL_WORK_TRY(digest, refusal_or(env::work_environment_command_digest(c.intent)));
    const std::string command_text = c.command.to_string();
    const Param find[] = {command_text};
    struct Receipt {
      Bytes digest;
      std::optional<std::string> environment;
      std::int64_t revision = 0;
      std::int64_t view_revision = 0;
    };
    std::optional<Receipt> receipt;
    NOMVEL_WORK_TRY(found, work_rows::for_each_row(connection, kFindReceiptSql, find,
                                                   [&](const Row& row) -> WorkStoreResult<void> {
                                                     NOMVEL_WORK_TRY(d, work_rows::column(row.read_bytes(0)));
                                                     NOMVEL_WORK_TRY(id, work_rows::column(row.read_optional_text(1)));
                                                     NOMVEL_WORK_TRY(r, work_rows::column(row.read_i64(2)));
                                                     NOMVEL_WORK_TRY(v, work_rows::column(row.read_i64(3)));
                                                     receipt = Receipt{std::move(*d), std::move(*id), *r, *v};
                                                     return {};
                                                   }));
    WorkEnvironmentOutcome out;
    if (receipt) {
      // The same command id with a different intent is refused before anything of the old receipt
      // is given away.
      if (!same_digest(receipt->digest, *digest)) return std::unexpected(WorkStoreRefusal::Conflict);
      NOMVEL_WORK_TRY(id, stored_id<work::ids::WorkEnvironmentId>(receipt->environment));
      const auto revision = work::WorkRevision::from_value(receipt->revision);
      const auto view_revision = work::WorkRevision::from_value(receipt->view_revision);
      // The revisions come from the table and are checked before use: a value that is no revision,
      // or is not above zero, means a damaged receipt.
      if (!revision || !view_revision || receipt->revision <= 0 || receipt->view_revision <= 0) {
        return std::unexpected(WorkStoreRefusal::StorageFailure);
      }
      NOMVEL_WORK_TRY(e, load_work_environment(connection, profile, *id));
      // The revisions are those the command reached when it was applied, while the environment is
      // the one stored now. A command applied at revision 5 and repeated when the environment
      // stands at 8 is answered with 5 and the snapshot of 8. Nothing is written and no change is
      // reported.
      out.reply = env::reply::Applied{c.command, *revision, *view_revision, true, std::move(*e)};
      return out;
    }

    WorkEnvironmentSnapshot changed;
    if (const auto* create = std::get_if<env::intent::Create>(&c.intent)) {
      if (!admission.space) return std::unexpected(WorkStoreRefusal::NotFound);
      NOMVEL_WORK_TRY(fresh, refusal_or(env::new_work_environment(work::ids::WorkEnvironmentId::generate(), profile,
                                                                 create->space, create->title)));
      // The row is stored before it is selected, and a full table refuses in this step, so a
      // refused creation does not touch the selection. A new environment becomes the selected one
      // of its space at once.
      NOMVEL_WORK_TRY(stored, store_work_environment(connection, *fresh, WorkEnvironmentWrite::Insert));
      NOMVEL_WORK_TRY(selected, select_work_environment(connection, *fresh));
      changed = std::move(*fresh);
    } else {
      const auto& edit = std::get<env::intent::Edit>(c.intent);
      NOMVEL_WORK_TRY(current, load_work_environment(connection, profile, edit.id));
      // An edit made against an older state is refused, so that it cannot overwrite what came in
      // between: expecting 4 while 5 is stored is a Conflict. The view's revision is not compared
      // here.
      if (current->revision != edit.expected) return std::unexpected(WorkStoreRefusal::Conflict);
      // An added element brings a reference that the store has to confirm. This happens before the
      // edit is applied, so an element pointing at nothing is not written; other edits skip the
      // lookup.
      if (const auto* add = std::get_if<env::edit::Add>(&edit.edit)) {
        NOMVEL_WORK_TRY(checked, check_environment_reference(connection, profile, add->reference, admission));
      }
      // One new id of each kind is generated before the edit is looked into, whichever edit it is,
      // so the function that applies it receives its ids from here.
      NOMVEL_WORK_TRY(edited, refusal_or(env::apply_environment_edit(*current, edit.edit,
                                                                     work::ids::WorkElementId::generate(),
                                                                     work::ids::WorkAreaId::generate(),
                                                                     work::ids::WorkRelationId::generate())));
      NOMVEL_WORK_TRY(stored, store_work_environment(connection, *edited, WorkEnvironmentWrite::Update));
      // Keeps the rule that an archived environment is not selected, which list() depends on. No
      // other environment is selected in its place.
      if (edited->lifecycle == work::WorkLifecycle::Archived) {
        const std::string id_text = edited->id.to_string();
        const Param params[] = {id_text};
        NOMVEL_WORK_TRY(unselected, work_rows::execute(connection, kUnselectSql, params));
      }
      changed = std::move(*edited);
    }
    // A full table gives up its oldest receipts rather than refusing every later command for good; an evicted
    // command sent again then meets its own expected revision and is refused as stale.
    NOMVEL_WORK_TRY(room, work_rows::make_room_for_receipt(connection, kReceipts));
    const std::string id_text = changed.id.to_string();
    const Param insert[] = {command_text, std::span<const std::uint8_t>(*digest), id_text, changed.revision.value(),
                            changed.view.revision.value()};
    NOMVEL_WORK_TRY(inserted, work_rows::execute(connection, kInsertReceiptSql, insert));
    // Both revisions are copied out before changed is moved into the reply, so they are not read
    // from an object that has been moved from.
    const work::WorkRevision revision = changed.revision;
    const work::WorkRevision view_revision = changed.view.revision;
    out.reply = env::reply::Applied{c.command, revision, view_revision, false, std::move(changed)};
    out.changed = true;
    return out;
  }

  // Saves the view on its own track of revisions. The receipt for the expected revision is looked
  // up first; if there is one, it decides the answer and nothing is written. Otherwise the view is
  // applied, the environment stored, older receipts pruned and a new receipt left.
  WorkStoreResult<WorkEnvironmentOutcome> checkpoint(const env::call::Checkpoint& c) const {
    NOMVEL_WORK_TRY(e, load_work_environment(connection, profile, c.id));
    NOMVEL_WORK_TRY(digest, refusal_or(env::work_environment_checkpoint_digest(c.expected, c.view)));
    const std::string id_text = c.id.to_string();
    const Param find[] = {id_text, c.expected.value()};
    std::optional<env::WorkCheckpointReceipt> receipt;
    NOMVEL_WORK_TRY(found, work_rows::for_each_row(connection, kFindCheckpointSql, find,
                                                   [&](const Row& row) -> WorkStoreResult<void> {
                                                     NOMVEL_WORK_TRY(d, work_rows::column(row.read_bytes(0)));
                                                     NOMVEL_WORK_TRY(applied, work_rows::column(row.read_i64(1)));
                                                     env::WorkCheckpointReceipt r;
                                                     // The size has to be checked before the copy: the
                                                     // destination has a fixed length, and a longer
                                                     // column would be written past its end.
                                                     if (d->size() != r.digest.size()) {
                                                       return std::unexpected(WorkStoreRefusal::StorageFailure);
                                                     }
                                                     std::ranges::copy(*d, r.digest.begin());
                                                     r.applied_revision = *applied;
                                                     receipt = r;
                                                     return {};
                                                   }));
    // The reply and the receipt both take the revision right after the expected one: a checkpoint
    // expecting 7 is applied as 8.
    const work::WorkRevision applied = *c.expected.next();  // the digest refuses an expected revision at the top
    WorkEnvironmentOutcome out;
    if (receipt) {
      // The receipt is weighed against the digest of this view and against the view revision
      // stored now. Another view for the same expected revision is a Conflict. A replay returns
      // the environment as it stands now, which may have moved on since the checkpoint.
      switch (env::answer_from_checkpoint_receipt(*receipt, *digest, c.expected, e->view.revision)) {
        case env::CheckpointReplay::OtherView:
          return std::unexpected(WorkStoreRefusal::Conflict);
        case env::CheckpointReplay::Damaged:
          return std::unexpected(WorkStoreRefusal::StorageFailure);
        case env::CheckpointReplay::Replay:
          out.reply = env::reply::Checkpointed{c.expected, applied, true, std::move(*e)};
          return out;
      }
    }
    // Also reached when the receipt of an old checkpoint has been pruned. Such a repeat is no
    // longer recognised and is handled like a new checkpoint with the revision it expects.
    NOMVEL_WORK_TRY(saved, refusal_or(env::apply_environment_checkpoint(*e, c.expected, c.view)));
    NOMVEL_WORK_TRY(stored, store_work_environment(connection, *saved, WorkEnvironmentWrite::Update));
    const Param prune[] = {id_text};
    NOMVEL_WORK_TRY(pruned, work_rows::execute(connection, kPruneCheckpointsSql, prune));
    const Param insert[] = {id_text, c.expected.value(), std::span<const std::uint8_t>(*digest), applied.value()};
    NOMVEL_WORK_TRY(inserted, work_rows::execute(connection, kInsertCheckpointSql, insert));
    out.reply = env::reply::Checkpointed{c.expected, applied, false, std::move(*saved)};
    out.changed = true;
    return out;
  }
};

}  // namespace work_environment_rows

WorkStoreResult<WorkEnvironmentOutcome> apply_work_environment_call(
    Connection& connection, core::ids::ProfileId profile, const core::work::environment::WorkEnvironmentCall& call,
    WorkEnvironmentAdmission admission) {
  using namespace work_environment_rows;
  // The call is checked as a whole before it is dispatched, so the methods of Call start from one
  // that passed and do not repeat these checks.
  NOMVEL_WORK_TRY(valid, work_rows::accepted_or(env::environment_call_is_valid(call)));
  const Call run{connection, profile, admission};
  return std::visit(
      [&](const auto& c) -> WorkStoreResult<WorkEnvironmentOutcome> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, env::call::Open>) {
          return run.open(c);
        } else if constexpr (std::is_same_v<C, env::call::Read>) {
          return run.read(c);
        } else if constexpr (std::is_same_v<C, env::call::List>) {
          return run.list(c);
        } else if constexpr (std::is_same_v<C, env::call::Command>) {
          return run.command(c);
        } else {
          // A new kind of call stops the build here until it gets a branch of its own, and so
          // cannot end up as a checkpoint by accident.
          static_assert(std::is_same_v<C, env::call::Checkpoint>);
          return run.checkpoint(c);
        }
      },
      call);
}

WorkStoreResult<core::work::environment::WorkEnvironmentSnapshot> load_work_environment(
    Connection& connection, core::ids::ProfileId profile, core::work::ids::WorkEnvironmentId id) {
  using namespace work_environment_rows;
  const std::string id_text = id.to_string();
  const Param params[] = {id_text};
  // No row gives NotFound, which separates an unknown environment from one that is stored but
  // cannot be used.
  return work_rows::one_row(
      connection, kLoadSql, params, WorkStoreRefusal::NotFound,
      [&](const Row& row) -> WorkStoreResult<WorkEnvironmentSnapshot> {
        NOMVEL_WORK_TRY(body, work_rows::column(row.read_optional_text(0)));
        NOMVEL_WORK_TRY(view, work_rows::column(row.read_optional_text(1)));
        NOMVEL_WORK_TRY(space_text, work_rows::column(row.read_optional_text(2)));
        NOMVEL_WORK_TRY(revision, work_rows::column(row.read_i64(3)));
        NOMVEL_WORK_TRY(view_revision, work_rows::column(row.read_i64(4)));
        // NULL is what the statement gives for a text over its cap, so this is reported as
        // Capacity. It comes before the space is parsed: a row with an oversized body and a
        // malformed space id is refused for its size.
        if (!*body || !*view) return std::unexpected(WorkStoreRefusal::Capacity);
        NOMVEL_WORK_TRY(space, stored_id<core::ids::SpaceId>(*space_text));
        // The columns travel with the two texts, so the reader can hold what the texts say about
        // id, space and revisions against them; a difference arrives below as Mismatch.
        const env::StoredWorkEnvironment stored{id, *space, *revision, *view_revision, **body, **view};
        auto read = env::read_stored_work_environment(stored, profile);
        if (read) return std::move(*read);
        switch (read.error()) {
          case env::StoredEnvironmentFault::TooLarge:
            return std::unexpected(WorkStoreRefusal::Capacity);
          case env::StoredEnvironmentFault::Refused:
            return std::unexpected(WorkStoreRefusal::Invalid);
          // An unreadable text and one that contradicts its columns both mean damage, and leave
          // the switch for the StorageFailure below.
          case env::StoredEnvironmentFault::Unreadable:
          case env::StoredEnvironmentFault::Mismatch:
            break;
        }
        return std::unexpected(WorkStoreRefusal::StorageFailure);
      });
}

WorkStoreResult<void> store_work_environment(Connection& connection,
                                             const core::work::environment::WorkEnvironmentSnapshot& environment,
                                             WorkEnvironmentWrite write) {
  using namespace work_environment_rows;
  // The texts are produced before the table is touched, so an environment that cannot be written
  // is refused without a statement having run.
  NOMVEL_WORK_TRY(texts, refusal_or(env::write_work_environment_texts(environment)));
  if (write == WorkEnvironmentWrite::Insert) {
    // Only an insert can make the table grow. The count covers the table as a whole and not one
    // space: with 511 rows the insert goes ahead and makes 512, with 512 it is refused. An update
    // of a full table still works.
    NOMVEL_WORK_TRY(count, count_rows(connection, kCountSql));
    if (*count >= static_cast<std::int64_t>(env::kEnvironmentsMax)) {
      return std::unexpected(WorkStoreRefusal::Capacity);
    }
  }
  const std::string id_text = environment.id.to_string();
  const std::string space_text = environment.space.to_string();
  const Param params[] = {id_text, space_text, environment.revision.value(), environment.view.revision.value(),
                          texts->body, texts->view};
  NOMVEL_WORK_TRY(changed, work_rows::execute(connection, write == WorkEnvironmentWrite::Insert ? kInsertSql : kUpdateSql,
                                              params));
  // An update whose id is not in the table changes no row and would otherwise pass for a success.
  if (*changed != 1) return std::unexpected(WorkStoreRefusal::Conflict);
  return {};
}

// Does not look at the lifecycle or at whether the row exists. The callers here see to both:
// open() has loaded the environment and refused an archived one, and command() has just inserted
// it.
WorkStoreResult<void> select_work_environment(Connection& connection,
                                              const core::work::environment::WorkEnvironmentSnapshot& environment) {
  using namespace work_environment_rows;
  const std::string space_text = environment.space.to_string();
  const std::string id_text = environment.id.to_string();
  const Param params[] = {space_text, id_text};
  NOMVEL_WORK_TRY(written, work_rows::execute(connection, kSelectSql, params));
  return {};
}

WorkStoreResult<void> check_environment_reference(Connection& connection, core::ids::ProfileId profile,
                                                  const core::work::environment::WorkEnvironmentReference& reference,
                                                  WorkEnvironmentAdmission admission) {
  using namespace work_environment_rows;
  namespace ref = env::reference;
  // Shared by the three references that point at one entry inside an artifact. The artifact is
  // found first, then the index is held against the count for that kind of entry, so a reference
  // to an entry past the end is refused as NotFound.
  const auto item = [&](const auto& r, std::size_t (*count)(const work::WorkArtifactDataV1&)) -> WorkStoreResult<void> {
    NOMVEL_WORK_TRY(artifact, referenced_artifact(connection, profile, r.objective, r.execution, r.artifact));
    if (r.index >= count(artifact->data)) return std::unexpected(WorkStoreRefusal::NotFound);
    return {};
  };
  return std::visit(
      [&](const auto& r) -> WorkStoreResult<void> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ref::Resource>) {
          // An admitted resource is accepted without a look at user_resources; the table is asked
          // only when the caller has not settled the matter.
          if (admission.resource) return {};
          const std::string id_text = r.resource.to_string();
          const Param params[] = {id_text};
          NOMVEL_WORK_TRY(exists, work_rows::one_row(connection, kResourceSql, params, WorkStoreRefusal::NotFound,
                                                     [](const Row& row) { return work_rows::column(row.read_flag(0)); }));
          if (!*exists) return std::unexpected(WorkStoreRefusal::NotFound);
          return {};
        } else if constexpr (std::is_same_v<R, ref::Objective>) {
          // Loading the document is the check itself: a Work that cannot be loaded for this
          // profile passes its refusal on, and the loaded document is dropped.
          NOMVEL_WORK_TRY(found, load_work_document(connection, profile, r.objective));
          return {};
        } else if constexpr (std::is_same_v<R, ref::Artifact>) {
          NOMVEL_WORK_TRY(found, referenced_artifact(connection, profile, r.objective, r.execution, r.artifact));
          return {};
        } else if constexpr (std::is_same_v<R, ref::Subject>) {
          return item(r, subject_count);
        } else if constexpr (std::is_same_v<R, ref::Finding>) {
          return item(r, finding_count);
        } else if constexpr (std::is_same_v<R, ref::Source>) {
          return item(r, source_count);
        } else if constexpr (std::is_same_v<R, ref::Folder>) {
          // A folder widens what later runs may read: only one the person approved may be placed.
          if (!admission.folder) return std::unexpected(WorkStoreRefusal::NotFound);
          return {};
        } else {
          // Kinds of reference without a branch above are accepted without a lookup. A new kind
          // that needs one must get its own branch, because nothing stops the build here.
          return {};
        }
      },
      reference);
}

void add_summary_request(std::vector<std::string>& requests, std::string_view request) {
  using namespace work_environment_rows;
  // Once the list is full, further requests are dropped without an error, so the ones that came
  // first stay.
  if (requests.size() >= kSummaryRequestsMax) return;
  std::string line = summary_line(request);
  // The comparison is made on the shortened line, not on the raw text: "a  b" and "a b" are one
  // request, and so are two long texts that agree over the length that is kept.
  if (line.empty() || std::ranges::find(requests, line) != requests.end()) return;
  requests.push_back(std::move(line));
}

}  // namespace nomvel::store
