#pragma once
// What the tests reach beyond the public operations: the file creation with a step run right after the file came
// into being, where a test puts the failure that the creation must settle, and the switch to the openat path of
// kernels without openat2.

#include <functional>

#include "nomvel/private_fs/native_storage.hpp"

namespace nomvel::private_fs::detail {

std::expected<FileNode, PrivateFsError> create_file_node(PrivateNamespace& ns, std::string_view name,
                                                         const std::function<void()>& after_create);

// With false, every open goes through openat with O_NOFOLLOW, as on a kernel without openat2.
void use_openat2(bool enabled);

}  // namespace nomvel::private_fs::detail
