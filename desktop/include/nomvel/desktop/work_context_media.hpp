#pragma once
// Where the session's context admissions read attached files from: the profile folders of the program's media
// folder, by the digest the file's record names, on a blocking pool (the process's, in the program).

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "nomvel/app/work_context_media/media.hpp"

namespace nomvel::desktop {

std::shared_ptr<app::work_context_media::ContextMediaStore> folder_context_media(std::string media_folder,
                                                                                 asio::any_io_executor pool);

// Installs the store over `media_folder` in the process's slot, its reads on the process's blocking pool.
void install_context_media(std::string media_folder);

}  // namespace nomvel::desktop
