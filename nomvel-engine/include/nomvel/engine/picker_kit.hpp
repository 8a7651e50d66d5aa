#pragma once
// The page-script kit every element picker of the program is built on, so that the content blocker's picker (in the
// page world) and the page assistant's (in its isolated world) describe, outline and address a chosen element the
// same way. The text declares one frozen `pickerKit`: `make`, `words`, `capital`, `describe`, `candidate`, `session`,
// `layer` and the `NAMES` table. It is plain ASCII, meant to be placed in front of the script that uses it.

#include <string_view>

namespace nomvel::engine {

std::string_view picker_kit_script();

}  // namespace nomvel::engine
