#pragma once
// The vault's byte layouts use the base's little-endian writer and reader.
#include "nomvel/base/le_bytes.hpp"

namespace nomvel::vault {

using base::ByteReader;
using base::put_bytes;
using base::put_text16;
using base::put_u16;
using base::put_u32;
using base::put_u64;

}  // namespace nomvel::vault
