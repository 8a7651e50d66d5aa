#pragma once
// Identifier types of the browser side. Their JSON readers are lenient: stored texts in lower case read as the same
// identifier and are written back in upper case.

#include "nomvel/core/identifier.hpp"

namespace nomvel::core::ids {

NOMVEL_DECLARE_ID(ProfileId, IdReading::Lenient, "", true);
NOMVEL_DECLARE_ID(SpaceId, IdReading::Lenient, "", false);
NOMVEL_DECLARE_ID(ItemId, IdReading::Lenient, "", false);
NOMVEL_DECLARE_ID(ResourceId, IdReading::Lenient, "", false);
NOMVEL_DECLARE_ID(DownloadId, IdReading::Lenient, "", false);
NOMVEL_DECLARE_ID(ClosedSessionId, IdReading::Lenient, "", false);
// Only ever shown in diagnostics.
NOMVEL_DECLARE_ID(ScriptId, IdReading::Canonical, "", true);
NOMVEL_DECLARE_ID(UserscriptId, IdReading::Canonical, "", true);

}  // namespace nomvel::core::ids
