/*
 * Declares the JSON form of the evidence, policy and record types of a work run, and checks one
 * page read before it is kept. Each declaration binds fixed key names to struct members or
 * enumerators and states what an absent value does: a required key, an omitted key, a null, or a
 * default. The small types are named as members of the larger ones, so a record such as a file
 * record nests its evidence under one key. The declarations settle shape alone; rules between
 * values live in check_page_evidence here and in the execution checks that walk these records.
 */
#include "nomvel/core/work/execution_evidence.hpp"

#include "nomvel/core/hosts.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core::work {

namespace {
// Each declaration passes one of these two paths along with its type name. The path does not
// follow the C++ namespace: WorkCommandRecordV1 sits in the runtime namespace yet uses kLocal,
// while WorkFileKindV1 sits outside it and uses kRuntime. Moving a type in C++ is therefore no
// reason to change its path.
constexpr std::string_view kRuntime = "nomvel_core::work::runtime";
constexpr std::string_view kLocal = "nomvel_core::work::runtime::local";
}  // namespace

// The names given are the enumerator spellings, and the snake case rule turns them into the
// written form, so Directory becomes directory. A new enumerator needs its own value line here to
// have a declared name.
NOMVEL_JSON_TYPE(WorkFileKindV1) {
  using K = WorkFileKindV1;
  // The static reference is set up on the first call and reused afterwards. C++ guarantees that
  // this first setup runs once even when threads arrive together, and the other declarations here
  // rely on the same pattern.
  static const auto& decl = json::enumeration<K>(kRuntime, "WorkFileKindV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(K::Directory, "Directory")
                                .value(K::Text, "Text")
                                .value(K::Binary, "Binary")
                                .value(K::Search, "Search")
                                .value(K::Written, "Written")
                                .value(K::Moved, "Moved")
                                .value(K::Deleted, "Deleted")
                                .build();
  return decl;
}

// All three numbers are required together. A file step without a line range leaves out the whole
// lines object in WorkFileEvidenceV1 instead of sending a partial one.
NOMVEL_JSON_TYPE(WorkFileLinesV1) {
  static const auto& decl = json::record<WorkFileLinesV1>(kLocal, "WorkFileLinesV1")
                                .field("first", &WorkFileLinesV1::first, json::required)
                                .field("last", &WorkFileLinesV1::last, json::required)
                                .field("total", &WorkFileLinesV1::total, json::required)
                                .build();
  return decl;
}

// The digest is always present and may be empty, while before_digest, after_digest and lines
// vanish when they hold nothing. A reader must therefore test for the key with those three, and
// for an empty string with digest.
NOMVEL_JSON_TYPE(WorkFileEvidenceV1) {
  using E = WorkFileEvidenceV1;
  static const auto& decl =
      json::record<E>(kRuntime, "WorkFileEvidenceV1",
                      " What one file step disclosed, bounded and never the whole file system.")
          .field("path", &E::path, json::required)
          .field("name", &E::name, json::required)
          .field("kind", &E::kind, json::required)
          .field("bytes", &E::bytes, json::required)
          .field("digest", &E::digest, json::required, " Hex SHA-256 of the file bytes; empty for directories and searches.")
          .field("text", &E::text, json::required, " The excerpt, listing, hits or applied diff shown to the agent.")
          .field("truncated", &E::truncated, json::required)
          .field("before_digest", &E::before_digest, json::omit_when_none)
          .field("after_digest", &E::after_digest, json::omit_when_none)
          .field("lines", &E::lines, json::omit_when_none)
          .build();
  return decl;
}

// The exit and signal keys stay in the object and carry null when there is no value, unlike the
// omitted keys of the file evidence. A reader can count on both keys being there.
NOMVEL_JSON_TYPE(WorkCommandEvidenceV1) {
  using E = WorkCommandEvidenceV1;
  static const auto& decl = json::record<E>(kLocal, "WorkCommandEvidenceV1")
                                .field("cwd", &E::cwd, json::required)
                                .field("command", &E::command, json::required)
                                .field("exit", &E::exit, json::null_when_none)
                                .field("signal", &E::signal, json::null_when_none)
                                .field("elapsed_ms", &E::elapsed_ms, json::required)
                                .field("bytes", &E::bytes, json::required)
                                .field("digest", &E::digest, json::required)
                                .field("text", &E::text, json::required)
                                .field("truncated", &E::truncated, json::required)
                                .build();
  return decl;
}

// Carries the result keys of WorkCommandEvidenceV1 without its cwd, command, text and truncated.
// The shared keys keep the same names and the same null rule for exit and signal, so a change to
// one type's keys should be weighed against the other.
NOMVEL_JSON_TYPE(WorkCommandOutcomeV1) {
  using O = WorkCommandOutcomeV1;
  static const auto& decl = json::record<O>(kLocal, "WorkCommandOutcomeV1")
                                .field("exit", &O::exit, json::null_when_none)
                                .field("signal", &O::signal, json::null_when_none)
                                .field("elapsed_ms", &O::elapsed_ms, json::required)
                                .field("bytes", &O::bytes, json::required)
                                .field("digest", &O::digest, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkCommandClassV1) {
  using C = WorkCommandClassV1;
  static const auto& decl = json::enumeration<C>(kLocal, "WorkCommandClassV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(C::Read, "Read")
                                .value(C::Write, "Write")
                                .value(C::Ask, "Ask")
                                .build();
  return decl;
}

// Multiword names show the effect of the rename rule: ProjectExecution is written as
// project_execution and OutsideRoots as outside_roots. Changing an enumerator's string here
// changes the stored and transmitted value.
NOMVEL_JSON_TYPE(WorkCommandReasonV1) {
  using R = WorkCommandReasonV1;
  static const auto& decl = json::enumeration<R>(kLocal, "WorkCommandReasonV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(R::Inspection, "Inspection")
                                .value(R::ProjectExecution, "ProjectExecution")
                                .value(R::FileChange, "FileChange")
                                .value(R::UnknownProgram, "UnknownProgram")
                                .value(R::Network, "Network")
                                .value(R::Destructive, "Destructive")
                                .value(R::Privilege, "Privilege")
                                .value(R::OutsideRoots, "OutsideRoots")
                                .value(R::ShellSyntax, "ShellSyntax")
                                .build();
  return decl;
}

// The scope decides which consent the agent checks look for. With None a write command leans on an
// already approved folder; with Folder or Command the step itself needs a positive decision before
// it may succeed or carry evidence.
NOMVEL_JSON_TYPE(WorkCommandApprovalScopeV1) {
  using S = WorkCommandApprovalScopeV1;
  static const auto& decl = json::enumeration<S>(kLocal, "WorkCommandApprovalScopeV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(S::None, "None")
                                .value(S::Folder, "Folder")
                                .value(S::Command, "Command")
                                .build();
  return decl;
}

// The root is required even when the scope is None, because check_agent_execution compares it with
// the approved folders for a write command. The comparison is of exact text, so the root must be
// spelled the same in the policy and in the approval.
NOMVEL_JSON_TYPE(WorkCommandPolicyV1) {
  using P = WorkCommandPolicyV1;
  // The member is class_ because class is a C++ keyword; the JSON key keeps the plain word.
  static const auto& decl = json::record<P>(kLocal, "WorkCommandPolicyV1")
                                .field("class", &P::class_, json::required)
                                .field("reason", &P::reason, json::required)
                                .field("scope", &P::scope, json::required)
                                .field("root", &P::root, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkCommandOutputV1) {
  using O = WorkCommandOutputV1;
  // A missing elapsed_ms is filled with a default, so an object without that key can still be
  // read, whereas text, bytes and truncated must be present.
  static const auto& decl =
      json::record<O>(kLocal, "WorkCommandOutputV1")
          .field("elapsed_ms", &O::elapsed_ms, json::default_when_missing,
                 " Present with output only after the process starts; excludes approval time.")
          .field("text", &O::text, json::required)
          .field("bytes", &O::bytes, json::required)
          .field("truncated", &O::truncated, json::required)
          .build();
  return decl;
}

// Every key may be left out, so an empty object is a valid shape. Presence is enforced later by
// step kind: check_agent_execution refuses a command step that has no policy, although this
// declaration lets it through.
NOMVEL_JSON_TYPE(WorkLocalStepV1) {
  using L = WorkLocalStepV1;
  static const auto& decl =
      json::record<L>(kLocal, "WorkLocalStepV1")
          .field("page_title", &L::page_title, json::omit_when_none,
                 " Observed public title for a read step's URL, retained after settlement.")
          .field("policy", &L::policy, json::omit_when_none)
          .field("output", &L::output, json::omit_when_none)
          .field("proposal", &L::proposal, json::omit_when_none)
          .field("before_digest", &L::before_digest, json::omit_when_none)
          .field("folder", &L::folder, json::omit_when_none,
                 " A folder question's known starting path; absent for a choose-any-folder picker.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkFileReplacementV1) {
  using F = WorkFileReplacementV1;
  // The key new is a C++ keyword and maps to the member new_. Both texts are required, so a
  // deletion is expressed with an empty new text and not by leaving the key out.
  static const auto& decl = json::record<F>(kLocal, "WorkFileReplacementV1")
                                .field("old", &F::old, json::required)
                                .field("new", &F::new_, json::required)
                                .build();
  return decl;
}

namespace runtime {

// The id names the evidence, while node and attempt tie it to the run. The agent checks demand
// that both match the run's single attempt and that a command step names this id.
NOMVEL_JSON_TYPE(WorkCommandRecordV1) {
  using R = WorkCommandRecordV1;
  static const auto& decl = json::record<R>(kLocal, "WorkCommandRecordV1")
                                .field("id", &R::id, json::required)
                                .field("node", &R::node, json::required)
                                .field("attempt", &R::attempt, json::required)
                                .field("command", &R::command, json::required)
                                .build();
  return decl;
}

// An approval stands only while some step backs it: check_agent_execution looks for a positively
// decided step with folder scope and the same root text.
NOMVEL_JSON_TYPE(WorkFolderApprovalV1) {
  using A = WorkFolderApprovalV1;
  static const auto& decl =
      json::record<A>(kLocal, "WorkFolderApprovalV1")
          .field("root", &A::root, json::required)
          .field("at", &A::at, json::required, " Unix seconds as decimal text, without a JavaScript integer precision loss.")
          .build();
  return decl;
}


// Same envelope as the command record, with the evidence under file. Its id shares one number
// space with the other evidence records and the artifacts, so an id used in any of those lists may
// not appear here again.
NOMVEL_JSON_TYPE(WorkFileRecordV1) {
  using R = WorkFileRecordV1;
  static const auto& decl = json::record<R>(kRuntime, "WorkFileRecordV1")
                                .field("id", &R::id, json::required)
                                .field("node", &R::node, json::required)
                                .field("attempt", &R::attempt, json::required)
                                .field("file", &R::file, json::required)
                                .build();
  return decl;
}

// Only the URL is required; the other keys take defaults when missing. Reading such an object
// succeeds, but check_page_evidence still compares bytes, text and truncated, so leaving out one
// of them can fail there.
NOMVEL_JSON_TYPE(WorkPageEvidenceV1) {
  using E = WorkPageEvidenceV1;
  static const auto& decl =
      json::record<E>(kRuntime, "WorkPageEvidenceV1")
          .field("url", &E::url, json::required, " Where the read ended, after its redirects.")
          .field("title", &E::title, json::default_when_missing)
          .field("text", &E::text, json::default_when_missing, " The opening of the page's visible text.")
          .field("truncated", &E::truncated, json::default_when_missing)
          .field("bytes", &E::bytes, json::default_when_missing, " The length of the whole text the read kept.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPageRecordV1) {
  using R = WorkPageRecordV1;
  static const auto& decl = json::record<R>(kRuntime, "WorkPageRecordV1")
                                .field("id", &R::id, json::required)
                                .field("node", &R::node, json::required)
                                .field("attempt", &R::attempt, json::required)
                                .field("page", &R::page, json::required)
                                .build();
  return decl;
}

// Accepts a page only if its address, its texts and its size figures agree. The tests run from the
// cheap length test to the parsed URL, so an overlong address is refused before it is parsed.
WorkCheck check_page_evidence(const WorkPageEvidenceV1& page) {
  if (page.url.size() > kPageEvidenceUrlBytes) return kInvalid;
  const auto parsed = url::parse(page.url);
  // The test order matters, since parsed may be dereferenced only after it is known to hold a
  // value. A URL without a host, or with an empty one, names no site and is refused.
  if (!parsed || !parsed->has_host() || parsed->host().empty()) return kInvalid;
  // A page of this computer has no certificate to show: one the person let Work read may be kept over http.
  if (parsed->scheme() != "https" && !(parsed->scheme() == "http" && is_this_computer_url(*parsed))) return kInvalid;
  // An empty title passes without the limit check. A title with content must stay within its byte
  // limit and on one line.
  if (!page.title.empty()) {
    NOMVEL_WORK_CHECK(check_text_limit(page.title, kPageEvidenceTitleBytes));
    if (page.title.find('\n') != std::string::npos) return kInvalid;
  }
  if (!page.text.empty()) NOMVEL_WORK_CHECK(check_text_limit(page.text, kPageEvidenceTextBytes));
  // Here bytes is the full length and text the kept opening, so truncated must say exactly whether
  // something was cut. With 4000 bytes of text, bytes of 9000 needs truncated true, bytes of 4000
  // needs it false, and bytes of 3999 is refused. An empty text with bytes of 0 is fine when
  // truncated is false.
  if (page.bytes < page.text.size() || page.truncated != (page.bytes > page.text.size())) return kInvalid;
  return kAccepted;
}

// A missing ranking is more than a display matter: search_usage_agrees then expects the charged
// tokens to equal the search's own tokens, and with a ranking it expects the sum of both.
NOMVEL_JSON_TYPE(WorkProviderSearchRecordV1) {
  using R = WorkProviderSearchRecordV1;
  static const auto& decl =
      json::record<R>(kRuntime, "WorkProviderSearchRecordV1",
                      " Original provider attribution committed with its attempt's outputs. This\n carries no native "
                      "browser reference or authority to open its source URLs.")
          .field("id", &R::id, json::required)
          .field("node", &R::node, json::required)
          .field("attempt", &R::attempt, json::required)
          .field("evidence", &R::evidence, json::required)
          .field("ranking", &R::ranking, json::omit_when_none)
          .build();
  return decl;
}

}  // namespace runtime

}  // namespace nomvel::core::work
