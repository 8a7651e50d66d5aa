// The JSON of the resource call, of the bodies it carries and of its reply. Unknown keys are skipped throughout, so
// a newer front-end's additions never refuse a call, except beside the call's own tag under the front-end's reading
// rules, whose call tables are closed; a kept object read back from the store refuses them, as every
// stored Work record does. The writer leaves a key out only for a task's optional keys, a
// kept object's empty evidence and absent provenance, an absent media size and an absent kept-artifact title; every
// other optional value is written as null, so a row always has the same shape.

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::resources {

namespace {

using json::default_when_missing;
using json::null_when_none;
using json::omit_when_empty;
using json::omit_when_none;
using json::required;

// A variant's fields, with unknown keys skipped.
template <class V>
json::Fields<V>& skipping(json::Fields<V>& fields) {
  // The parameter is an lvalue reference, so this takes the result of a `.field(...)` chain and
  // not a bare `json::fields<V>()`. It changes the table in place and returns that same table for
  // `variant` to use. The reply's variants use it, since there an unknown key is skipped whoever
  // reads the text.
  return fields.ignore_unknown_keys();
}

// A variant of a stored body: the front-end's additions are skipped, and the store's own text, read back, must
// hold nothing the record does not have.
template <class V>
json::Fields<V>& stored(json::Fields<V>& fields) {
  // The rule set named here is what sets this apart from `skipping`. Without the argument the two
  // helpers would make the same call, and a stored body with a key the record lacks would no
  // longer be refused when read back.
  return fields.ignore_unknown_keys(json::Rules::WorkConventions);
}

// A variant without fields whose stored text holds the tag alone.
template <class V>
json::Fields<V>& tag_only(json::Fields<V>&& fields) {
  // A variant without fields has no `.field(...)` call to turn the temporary into an lvalue, so
  // this helper takes the temporary itself and gives it a name to return. The reference is valid
  // until the end of the full expression, which in a declaration runs through `.build()`. Kept in
  // a variable past that statement, it would dangle. No unknown-key rule is set here, unlike in
  // the other helpers.
  json::Fields<V>& held = fields;
  return held;
}

// A call or write variant's fields: the front-end's tables are closed; the other readers skip unknown keys.
template <class V>
json::Fields<V>& call_fields(json::Fields<V>& fields) {
  // The exception covers this one table, not the values inside it. Under the front-end's rules an
  // extra key beside `draft` in a create intent refuses the call, while an extra key inside the
  // draft is skipped, because ResourceDraft sets its own rule.
  return fields.ignore_unknown_keys_except(json::Rules::FrontEnd);
}

// The two fields that name a stored resource at the revision the caller last saw; a write's variant, closed to the
// front-end as the calls are.
template <class V>
json::Fields<V>& revision_guarded(json::Fields<V>&& fields) {
  // V needs members named `id` and `expected_revision`, or the template does not compile. Both
  // fields are added before the closing rule, and the returned table can be extended further:
  // RenameTaskList chains `title` after this call and Replace chains `draft`. As in `tag_only`,
  // the argument is a temporary, so the result must be used within the same full expression.
  return call_fields(fields.field("id", &V::id, required).field("expected_revision", &V::expected_revision, required));
}
}  // namespace

// ---- Kept objects and media files -----------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkObjectProvenance) {
  using P = WorkObjectProvenance;
  // All five keys are required, so provenance is whole or not there at all. Its absence is
  // expressed one level up, where WorkObjectV1 leaves out the `provenance` key. The first four
  // names are also the required fields of the PreserveArtifact intent; `review` is not part of
  // that call.
  static const auto& decl = json::record<P>(modules::kResources, "WorkObjectProvenance")
                                .field("objective", &P::objective, required)
                                .field("execution", &P::execution, required)
                                .field("artifact", &P::artifact, required)
                                .field("basis", &P::basis, required)
                                .field("review", &P::review, required)
                                .ignore_unknown_keys(json::Rules::WorkConventions)
                                .build();
  return decl;
}

// Compares every member, so two objects with equal data but different evidence or provenance are
// unequal. A member added to the type joins the comparison without a change here, and one whose
// type has no usable equality stops this line from compiling.
bool operator==(const WorkObjectV1&, const WorkObjectV1&) = default;

NOMVEL_JSON_TYPE(WorkObjectV1) {
  using O = WorkObjectV1;
  // An object with no evidence and no provenance is written with `version` and `data` alone.
  // Changing either omit rule would change the text of objects that lack those values.
  static const auto& decl = json::record<O>(modules::kResources, "WorkObjectV1")
                                .field("version", &O::version, required)
                                .field("data", &O::data, required)
                                .field("evidence", &O::evidence, omit_when_empty)
                                // Set by the program when it preserves an artifact; a call never supplies it.
                                .field("provenance", &O::provenance, omit_when_none)
                                .ignore_unknown_keys(json::Rules::WorkConventions)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MediaKind) {
  // The strings are variant names, which the rename rule turns into the written form: "Image"
  // becomes `image`, "Pdf" becomes `pdf` and "File" becomes `file`. These words are part of each
  // stored media asset, so a changed name here would no longer match text already written.
  static const auto& decl = json::enumeration<MediaKind>(modules::kResources, "MediaKind")
                                .rename_all(json::Rename::SnakeCase)
                                .value(MediaKind::Image, "Image")
                                .value(MediaKind::Pdf, "Pdf")
                                .value(MediaKind::File, "File")
                                .build();
  return decl;
}

namespace origin {
NOMVEL_JSON_TYPE(MediaOrigin) {
  // The tag sits in the same object as the variant's fields: an imported file has
  // `{"kind":"imported"}`, a fetched one has `kind`, `url` and `observed_at` side by side. A
  // variant here can therefore have no field of its own called `kind`.
  static const auto& decl =
      json::tagged_union<MediaOrigin>(modules::kResources, "MediaOrigin", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Imported>("Imported", {}, tag_only(json::fields<Imported>()))
          .variant<Fetched>("Fetched", {},
                            stored(json::fields<Fetched>()
                                         .field("url", &Fetched::url, required)
                                         .field("observed_at", &Fetched::observed_at, required)))
          .build();
  return decl;
}
}  // namespace origin

NOMVEL_JSON_TYPE(MediaAssetV1) {
  using A = MediaAssetV1;
  // This `kind` is the MediaKind and does not clash with the two tags of that name around it. In a
  // media body the outer object has `"kind":"media"`, the `asset` object inside has for instance
  // `"kind":"image"`, and the `origin` object inside that has `"kind":"fetched"`. `width` and
  // `height` are left out one by one, each when it has no value.
  static const auto& decl = json::record<A>(modules::kResources, "MediaAssetV1")
                                .field("version", &A::version, required)
                                .field("kind", &A::kind, required)
                                .field("mime", &A::mime, required)
                                .field("bytes", &A::bytes, required)
                                .field("digest", &A::digest, required)
                                .field("name", &A::name, required)
                                .field("origin", &A::origin, required)
                                .field("width", &A::width, omit_when_none)
                                .field("height", &A::height, omit_when_none)
                                .ignore_unknown_keys(json::Rules::WorkConventions)
                                .build();
  return decl;
}

// ---- Bodies ---------------------------------------------------------------------------------------------------

namespace content {
NOMVEL_JSON_TYPE(ResourceContent) {
  // The task variant mixes four rules, and each decides what old and new text looks like. A task
  // with nothing optional set is written with `details`, `description`, `completed`, `status`,
  // `assignee`, `origin` and `"due_date": null`, but without `due_time`, `context`, `sort_key` and
  // `work`. A key added later must not be `required`, or bodies stored before it existed would
  // stop loading. The other three variants each hold a single required value.
  static const auto& decl =
      json::tagged_union<ResourceContent>(modules::kResources, "ResourceContent", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Note>("Note", {}, stored(json::fields<Note>().field("document", &Note::document, required)))
          .variant<Task>(
              "Task",
              " Keys added after the first release are default when missing, so bodies\n written before they "
              "existed still load; a later binding added here does the same.",
              stored(json::fields<Task>()
                           .field("details", &Task::details, default_when_missing)
                           .field("description", &Task::description, required)
                           .field("completed", &Task::completed, required,
                                  " The persisted projection of `status` that the listing column and\n query filter "
                                  "are built from. `validate` keeps the two in step.")
                           .field("due_date", &Task::due_date, null_when_none)
                           .field("due_time", &Task::due_time, omit_when_none,
                                  " `HH:MM`, and only alongside a day: a time with no date is not a\n moment, and "
                                  "nothing could sort or show it.")
                           .field("status", &Task::status, default_when_missing)
                           .field("assignee", &Task::assignee, default_when_missing)
                           .field("origin", &Task::origin, default_when_missing)
                           .field("context", &Task::context, omit_when_none)
                           .field("sort_key", &Task::sort_key, omit_when_none,
                                  " Manual position within a section, honoured by the list's ordering.\n Opaque here: "
                                  "only the ordering of two keys matters, never their\n contents. No gesture writes "
                                  "one yet.")
                           .field("work", &Task::work, omit_when_none)))
          .variant<Object>("Object",
                           " A user-owned semantic object: a table, checklist, comparison, chart,\n document, or "
                           "findings, editable like a note.",
                           stored(json::fields<Object>().field("object", &Object::object, required)))
          .variant<Media>("Media",
                          " An imported or admitted file. Its bytes live in the profile's\n content-addressed media "
                          "store; this row is its provenance and shape, made\n only by the program after bounded "
                          "sniffing and decoding.",
                          stored(json::fields<Media>().field("asset", &Media::asset, required)))
          .build();
  return decl;
}
}  // namespace content

NOMVEL_JSON_TYPE(ResourceDraft) {
  using D = ResourceDraft;
  // One shape serves both directions: the create and replace intents carry a draft in, and
  // ResourceRecord carries one out. The body stays in its own object under `content`, so its
  // `kind` tag never meets the draft's keys. `related` must be present even when nothing is
  // related.
  static const auto& decl =
      json::record<D>(modules::kResources, "ResourceDraft")
          .field("title", &D::title, required)
          .field("pinned", &D::pinned, required)
          .field("content", &D::content, required)
          .field("related", &D::related, required,
                 " Same-profile resources, never permission grants or copied entities.")
          .ignore_unknown_keys(json::Rules::WorkConventions)
          .build();
  return decl;
}

// ---- The call -------------------------------------------------------------------------------------------------

namespace intent {
NOMVEL_JSON_TYPE(ResourceIntent) {
  // Which guard a write carries depends on what it can overwrite. Rename, delete, replace, trash
  // and restore go through `revision_guarded` and so must state the revision the caller last saw;
  // a replace carries a whole draft, which could otherwise wipe out a newer edit. UpdateTask sends
  // only the properties it sets, so it takes `expect` in place of a revision, and a call without
  // `expect` still reads. The two create intents name no existing row and have neither.
  static const auto& decl =
      json::tagged_union<ResourceIntent>(modules::kResources, "ResourceIntent", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<CreateTaskList>(
              "CreateTaskList", {},
              call_fields(json::fields<CreateTaskList>().field("title", &CreateTaskList::title, required)))
          .variant<RenameTaskList>(
              "RenameTaskList", {},
              revision_guarded(json::fields<RenameTaskList>()).field("title", &RenameTaskList::title, required))
          .variant<DeleteTaskList>("DeleteTaskList", {}, revision_guarded(json::fields<DeleteTaskList>()))
          .variant<Create>("Create", {}, call_fields(json::fields<Create>().field("draft", &Create::draft, required)))
          .variant<PreserveArtifact>("PreserveArtifact", {},
                                     call_fields(json::fields<PreserveArtifact>()
                                                  .field("objective", &PreserveArtifact::objective, required)
                                                  .field("execution", &PreserveArtifact::execution, required)
                                                  .field("artifact", &PreserveArtifact::artifact, required)
                                                  .field("basis", &PreserveArtifact::basis, required)
                                                  .field("title", &PreserveArtifact::title, omit_when_none)))
          .variant<Replace>("Replace", {}, revision_guarded(json::fields<Replace>()).field("draft", &Replace::draft, required))
          .variant<Trash>("Trash", {}, revision_guarded(json::fields<Trash>()))
          .variant<Restore>("Restore", {}, revision_guarded(json::fields<Restore>()))
          .variant<UpdateTask>("UpdateTask",
                               " Writes individual task properties onto the current revision, whatever\n it is, "
                               "after checking the `expect` preconditions against it.",
                               call_fields(json::fields<UpdateTask>()
                                            .field("id", &UpdateTask::id, required)
                                            .field("set", &UpdateTask::set, required)
                                            .field("expect", &UpdateTask::expect, default_when_missing)))
          .build();
  return decl;
}
}  // namespace intent

NOMVEL_JSON_TYPE(ResourceCommand) {
  using C = ResourceCommand;
  // The intent is nested under its own key because both it and the surrounding call are tagged
  // with `kind`. A trash call reads
  // `{"kind":"mutate","command":{"version":…,"request_id":…,"intent":{"kind":"trash","id":…,"expected_revision":…}}}`.
  // This level is closed to the front-end as well, so an extra key beside `request_id` refuses the
  // call.
  static const auto& decl = json::record<C>(modules::kResources, "ResourceCommand")
                                .field("version", &C::version, required)
                                .field("request_id", &C::request_id, required)
                                .field("intent", &C::intent, required)
                                .ignore_unknown_keys_except(json::Rules::FrontEnd)
                                .build();
  return decl;
}

namespace call {
NOMVEL_JSON_TYPE(ResourceCall) {
  // Mutate is the one variant that carries a command, and with it an intent; the request id of a
  // write is inside that command, while Acknowledge has `request_id` directly beside its tag.
  // `TaskOverview` here is the question, with the caller's `today`. The type of the same name in
  // namespace `response` is the answer, and both are tagged `task_overview`, so the namespace
  // decides which one a line means.
  static const auto& decl =
      json::tagged_union<ResourceCall>(modules::kResources, "ResourceCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Acknowledge>(
              "Acknowledge", {},
              call_fields(json::fields<Acknowledge>().field("request_id", &Acknowledge::request_id, required)))
          .variant<List>("List", {}, call_fields(json::fields<List>().field("query", &List::query, required)))
          .variant<ListTasks>("ListTasks", {},
                              call_fields(json::fields<ListTasks>().field("query", &ListTasks::query, required)))
          .variant<TaskOverview>(
              "TaskOverview",
              " Navigation counts and lists without a page of rows, for refreshing\n totals after a write whose "
              "record the caller already holds.",
              call_fields(json::fields<TaskOverview>().field("today", &TaskOverview::today, required)))
          .variant<Get>("Get", {}, call_fields(json::fields<Get>().field("id", &Get::id, required)))
          .variant<Mutate>(
              "Mutate", {},
              call_fields(json::fields<Mutate>().field("command", &Mutate::command, required).described_boxed()))
          .build();
  return decl;
}
}  // namespace call

// ---- The reply ------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(ResourceRecord) {
  using R = ResourceRecord;
  // The revision is text because a JavaScript number holds whole numbers exactly only up to
  // 9007199254740992: 9007199254740993 would come back as 9007199254740992, and a later
  // `expected_revision` would name the wrong revision. Unlike a ResourceSummary row, a record
  // carries the full draft with its body.
  static const auto& decl =
      json::record<R>(modules::kResources, "ResourceRecord")
          .field("id", &R::id, required)
          .field("revision", &R::revision, required, " Decimal string; never rounded through JavaScript's number type.")
          .field("created_at", &R::created_at, required)
          .field("updated_at", &R::updated_at, required)
          .field("trashed", &R::trashed, required)
          .field("draft", &R::draft, required)
          .ignore_unknown_keys()
          .build();
  return decl;
}

namespace response {
NOMVEL_JSON_TYPE(ResourceResponse) {
  // Acknowledged has no fields, so it is declared with `unit` and written as its tag alone. On the
  // last page `next` is written as null, not left out, in both Page and TaskPage. The two applied
  // variants differ: a task list comes back under `list` with the request id, while any other
  // write also reports `applied_revision` beside its `record`. An error is one more variant, so a
  // failed call keeps the same outer shape as a successful one.
  static const auto& decl =
      json::tagged_union<ResourceResponse>(modules::kResources, "ResourceResponse", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Acknowledged>("Acknowledged")
          .variant<Record>("Record", {}, skipping(json::fields<Record>().field("record", &Record::record, required)))
          .variant<Page>("Page", {},
                         skipping(json::fields<Page>()
                                      .field("items", &Page::items, required)
                                      .field("next", &Page::next, null_when_none)))
          .variant<TaskListApplied>("TaskListApplied", {},
                                    skipping(json::fields<TaskListApplied>()
                                                 .field("request_id", &TaskListApplied::request_id, required)
                                                 .field("list", &TaskListApplied::list, required)))
          .variant<TaskPage>("TaskPage", {},
                             skipping(json::fields<TaskPage>()
                                          .field("lists", &TaskPage::lists, required)
                                          .field("metadata", &TaskPage::metadata, required)
                                          .field("items", &TaskPage::items, required)
                                          .field("next", &TaskPage::next, null_when_none)
                                          .field("counts", &TaskPage::counts, required)))
          .variant<TaskOverview>("TaskOverview", {},
                                 skipping(json::fields<TaskOverview>()
                                              .field("lists", &TaskOverview::lists, required)
                                              .field("counts", &TaskOverview::counts, required)))
          .variant<Applied>("Applied", {},
                            skipping(json::fields<Applied>()
                                         .field("request_id", &Applied::request_id, required)
                                         .field("applied_revision", &Applied::applied_revision, required)
                                         .field("record", &Applied::record, required)))
          .variant<Error>("Error", {}, skipping(json::fields<Error>().field("error", &Error::error, required)))
          .build();
  return decl;
}
}  // namespace response

NOMVEL_JSON_TYPE(ResourceReply) {
  using R = ResourceReply;
  // The response keeps its own object, so its `kind` stays apart from the keys of the reply.
  // Without a profile, an acknowledgement reads
  // `{"profile":null,"response":{"kind":"acknowledged"}}`. Unknown keys are skipped here under
  // every rule, in contrast to ResourceCommand, which is closed to the front-end.
  static const auto& decl = json::record<R>(modules::kResources, "ResourceReply")
                                .field("profile", &R::profile, null_when_none)
                                .field("response", &R::response, required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

}  // namespace nomvel::core::resources
