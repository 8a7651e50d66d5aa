#pragma once
// The models Work offers: the 29 built-in rows with their prices and each provider's default per role, what the
// providers listed, how a profile's choice is written and read back (and priced when it names a model of the
// OpenAI-compatible endpoint), and which model a role really runs with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_models/models_state.hpp"

namespace nomvel::app::work_models {

// US dollars per million tokens to millionths of a dollar: times 1,000,000 plus 0.5, truncated; below 0 is 0 (as
// is a value that is no number), beyond 64 bits the largest value.
std::uint64_t price_from_dollars(double dollars);

// The catalogue's own price of a provider's model, for the model listing; none for a model it does not hold.
std::optional<WorkModelPrice> builtin_model_price(ProviderKind provider, std::string_view model_id);
// The provider's built-in default model id for a role; none for decision and for compatible.
std::optional<std::string_view> builtin_default_model_id(ProviderKind provider, WorkModelRole role);

// The built-in entries that the listing rule keeps, then the compatible endpoint's listed models (free while its
// base is local and they came without a price).
std::vector<WorkModelEntry> model_catalogue(const LockedModels& locked);
// The profile's choice as it reads back now, priced by the rules of the compatible endpoint; none for no choice or
// an unreadable one.
std::optional<WorkModelEntry> chosen_model_for_role(const LockedModels& locked, core::ids::ProfileId profile,
                                                    WorkModelRole role);
std::optional<WorkModelEntry> default_model_for_provider(const LockedModels& locked, ProviderKind provider,
                                                         WorkModelRole role);
// The model that runs: a choice that still resolves, else the lead's provider's default (or the lead itself), else
// the first usable provider's default.
std::optional<WorkModelEntry> effective_model_for_role(const LockedModels& locked, core::ids::ProfileId profile,
                                                       WorkModelRole role);
// Chooses a catalogue or listed model for the role (none clears the choice): 13, 7 for the decision role, an
// unknown id or a role the model may not serve, 3 for a refused write.
std::uint8_t choose_model(WorkModels& models, core::ids::ProfileId profile, WorkModelRole role,
                          std::optional<std::string_view> id);
// After a provider's key was stored or tested valid: its defaults for the roles the profile has no usable choice for.
void fill_default_role_choices(WorkModels& models, core::ids::ProfileId profile, ProviderKind provider);

}  // namespace nomvel::app::work_models
