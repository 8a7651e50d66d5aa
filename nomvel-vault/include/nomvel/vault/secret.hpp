#pragma once
// The vault's secrets are the platform's wiped texts and buffers (see nomvel/platform/secret.hpp).
#include "nomvel/platform/secret.hpp"

namespace nomvel::vault {

using platform::SecretBytes;
using platform::SecretText;
using platform::wipe_bytes;
using platform::wipe_text;
using platform::wiping_memory;

}  // namespace nomvel::vault
