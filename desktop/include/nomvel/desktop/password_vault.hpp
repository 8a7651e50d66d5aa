#pragma once
// The password vault's place in the program: its service, started once by set-up and kept in the managed state,
// where the vault's command finds it. Nothing else reaches the vault's folder.
#include <expected>
#include <memory>
#include <string>

#include "nomvel/platform/host/application.hpp"

namespace nomvel::engine {
class EnginePort;
}

namespace nomvel::desktop {

// Creates "passwords" under the application-data folder, starts the thread "password-vault" on it and keeps its
// `vault::PasswordService`, whose main-thread handle posts to the application's UI loop. A folder that cannot be
// made or is not a directory itself, or a thread that cannot start, is a failed set-up.
std::expected<void, std::string> start_password_vault(platform::host::Application& app,
                                                      const std::string& app_data_folder,
                                                      std::weak_ptr<engine::EnginePort> page_engine = {});

// The page engine the vault's command reads a tab's waiting save offer from, on the UI thread.
struct PasswordPageEngine {
  std::weak_ptr<engine::EnginePort> engine;
};

}  // namespace nomvel::desktop
