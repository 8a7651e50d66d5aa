#pragma once

#include <memory>
#include <string>

namespace nomvel::core::extensions {

// An immutable text shared between successive records, so that an unchanged title or URL is not copied again each
// time the records are rebuilt.
using SharedText = std::shared_ptr<const std::string>;

}  // namespace nomvel::core::extensions
