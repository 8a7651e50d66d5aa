#pragma once
// Access lists in the kernel's attribute form, for the tests that hand them to the checks or put them on disk.

#include <initializer_list>
#include <string>

#include "nomvel/private_fs/security.hpp"

namespace nomvel::private_fs::test_support {

inline void append_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::string acl_bytes(std::initializer_list<AclEntry> entries, std::uint32_t version = 2) {
  std::string out;
  append_le(out, version, 4);
  for (const AclEntry& e : entries) {
    append_le(out, static_cast<std::uint16_t>(e.tag), 2);
    append_le(out, e.permissions, 2);
    append_le(out, e.id, 4);
  }
  return out;
}

// The list of a folder with mode 0750 plus one named user: owner rwx, `user` with `permissions`, group r-x.
inline std::string acl_with_user(std::uint32_t user, std::uint16_t permissions) {
  constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
  return acl_bytes({{AclTag::user_obj, 7, kUndefined},
                    {AclTag::user, permissions, user},
                    {AclTag::group_obj, 5, kUndefined},
                    {AclTag::mask, 7, kUndefined},
                    {AclTag::other, 0, kUndefined}});
}

}  // namespace nomvel::private_fs::test_support
