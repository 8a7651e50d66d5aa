#pragma once
// What the tests reach beyond the public operations: the file creation with a step run right after the file came
// into being, where a test puts the failure that the creation must settle, and the switch to the openat path of
// kernels without openat2.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/private_fs/native_storage.hpp"

namespace nomvel::private_fs::detail {

std::expected<FileNode, PrivateFsError> create_file_node(PrivateNamespace& ns, std::string_view name,
                                                         const std::function<void()>& after_create);

// The components of an absolute path, viewing into it; repeated "/" count as one. A relative path, "." or ".." is
// `Unsafe`.
std::expected<std::vector<std::string_view>, PrivateFsError> absolute_path_components(std::string_view path);

// For a caller that has just revalidated the namespace: the checks `admit_native_storage` makes of one node without
// the revalidations around them, and the opening of an existing file of the deepest folder with those checks
// (nothing when there is none). Failures quarantine.
std::expected<void, PrivateFsError> check_file_node(const FileNode& node, PrivateNamespace& ns);
std::expected<std::optional<FileNode>, PrivateFsError> find_file_node(PrivateNamespace& ns, std::string_view name);

// With false, every open goes through openat with O_NOFOLLOW, as on a kernel without openat2.
void use_openat2(bool enabled);

// The namespace's own opening and identity rules, for the folders of the path-located storage: "/" as this process
// sees it; a folder (an O_PATH descriptor unless `readable`) or a readable file opened by one name below a held
// folder, never through a link; the identity of a folder, or of a file with exactly one name; the kernel's name
// of an open object.
std::expected<platform::File, PrivateFsError> open_root_folder();
std::expected<platform::File, PrivateFsError> open_folder_at(int parent, std::string_view name, bool readable);
std::expected<platform::File, PrivateFsError> open_file_at(int parent, std::string_view name);
std::expected<NodeIdentity, PrivateFsError> folder_identity(int fd);
std::expected<NodeIdentity, PrivateFsError> file_identity(int fd);
std::expected<void, PrivateFsError> check_node_final_name(int fd, std::string_view expected);

}  // namespace nomvel::private_fs::detail
