#pragma once
// The program's data folder as the Work side sees it. The Work lead's data root may be replaced (a later hand-over
// wins); the file layer's private root is fixed by its first assignment, so that no later caller can move the folder
// the file tools keep to themselves.

#include <filesystem>
#include <optional>

namespace nomvel::app::work_roots {

void set_work_lead_data_root(std::filesystem::path folder);
std::optional<std::filesystem::path> work_lead_data_root();

// Whether this call set the root; every call after the first has no effect.
bool set_work_files_private_root(std::filesystem::path folder);
std::optional<std::filesystem::path> work_files_private_root();

}  // namespace nomvel::app::work_roots
