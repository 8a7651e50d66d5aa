#pragma once
// Object kinds whose fields and checks come with their own families' code: the document-like report objects,
// diffs, drafts and projects, media and subjects.
// Each type holds its kind's place in the artifact data until its family fills it in; until then its check
// (see object_kinds.hpp) refuses every object of the kind rather than letting unchecked data through.

namespace nomvel::core::work {

#define NOMVEL_PENDING_OBJECT(name)                             \
  struct name {                                                 \
    friend bool operator==(const name&, const name&) = default; \
  }

NOMVEL_PENDING_OBJECT(WorkDiffData);
NOMVEL_PENDING_OBJECT(WorkDraftData);
NOMVEL_PENDING_OBJECT(WorkProjectData);
NOMVEL_PENDING_OBJECT(WorkMediaData);
NOMVEL_PENDING_OBJECT(WorkSubjectData);

#undef NOMVEL_PENDING_OBJECT

}  // namespace nomvel::core::work
