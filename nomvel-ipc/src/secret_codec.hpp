#pragma once
// How a secret text crosses: read into its own block of wiping memory (the reader's, or the process's when the
// reader names none) and described as the text it is.

#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::json {

template <>
struct ValueCodec<ipc::SecretText> {
  static bool read(Reader& r, ipc::SecretText& v) {
    std::string_view text;
    if (!r.read_string_view(text)) return false;
    v = ipc::SecretText(text, r.memory() ? r.memory() : &ipc::secret_memory());
    return true;
  }
  static void write(Writer& w, const ipc::SecretText& v) { w.string(v.view()); }
  static TypeRef describe(Registry&) { return TypeRef::string(); }
};

}  // namespace nomvel::json
