#pragma once
// Whether a profile may have a view built outside the tab flow (a work or extension page): never a private profile,
// nor one the host blocks, and only with the persistence class it was first seen with.

#include <cstdint>
#include <expected>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_construction.hpp"

namespace nomvel::engine {

// The refusal flags: 1 for a private profile or a persistence-class mismatch, 0 for a blocked profile.
inline constexpr std::uint8_t kAdmissionBlocked = 0;
inline constexpr std::uint8_t kAdmissionPrivate = 1;

std::expected<ViewKey, std::uint8_t> admit_profile_for_view(ProfileStorageKind storage, ViewKey profile,
                                                            ViewConstructionTables& tables, const ViewKeySet& blocked);

}  // namespace nomvel::engine
