#pragma once
// Whether a compound selector made only of ASCII letters, digits, "#", "-", "." and "_" reads as CSS and is written
// back byte for byte by the stylesheet's selector reader with combinators not allowed. On that alphabet the reader's
// verdict comes down to the identifier rules: the tag is a name written in lower case, each "#" is followed by a hash
// whose name is an identifier, each "." by an identifier, and every name is 1 to 64 characters. The full selector
// reader replaces this once the stylesheet reading is in this component.

#include <string_view>

namespace nomvel::page_assist {

bool compound_selector_reads_back(std::string_view selector);

}  // namespace nomvel::page_assist
