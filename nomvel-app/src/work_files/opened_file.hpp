#pragma once
// The steps the Git metadata reads share with the granted-file layer: opening one file below a held folder, reading
// it to a bound, and listing a held folder.

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_results.hpp"
#include "nomvel/app/work_files/native_access.hpp"

namespace nomvel::app::work_files::detail {

// The file `name` of the folder `parent` holds, checked to be the file `path` names: never a link, never a second
// name of a file elsewhere (`PathNotAvailable`), a regular file (`NotAFile`), and, when read, opened without waiting
// on a FIFO.
struct OpenedFile {
  GrantedFileMetadata metadata;
  platform::File attributes;
  platform::File read;
};
Result<OpenedFile> open_file_in(int parent, const std::string& path, const std::string& name, bool for_read);

// Reads at most limit + 1 bytes, so that a file that grew past its size since it was measured still fails
// (`OverReadLimit`); a file no longer at `path` after the read is `PathNotAvailable`.
Result<std::string> read_bounded(GrantedFile& file, std::size_t limit, std::string_view path);

// The entries of a held folder, read from a descriptor of its own so that the path is never looked up again.
class FolderListing {
 public:
  explicit FolderListing(DIR* dir) : dir_(dir, &::closedir) {}
  int fd() const { return ::dirfd(dir_.get()); }
  // The next name other than "." and ".."; none at the end.
  Result<std::optional<std::string_view>> next();

 private:
  std::unique_ptr<DIR, decltype(&::closedir)> dir_;
};
Result<FolderListing> open_folder_listing(int folder);

}  // namespace nomvel::app::work_files::detail
