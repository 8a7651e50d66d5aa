#pragma once
// What the tests reach beyond the public operations: the file creation with a step run right after the file came
// into being, where a test puts the failure that the creation must settle.

#include <functional>

#include "nomvel/private_fs/native_storage.hpp"

namespace nomvel::private_fs::detail {

std::expected<FileNode, PrivateFsError> create_file_node(PrivateNamespace& ns, std::string_view name,
                                                         const std::function<void()>& after_create);

}  // namespace nomvel::private_fs::detail
