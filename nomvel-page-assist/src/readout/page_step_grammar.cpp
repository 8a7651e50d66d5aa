/*
 * Accepts an address only if it starts with http or https in any letter case, and if the part up
 * to the first slash, question mark or hash is not empty, has no @ and does not start with a
 * colon.
 */
#include "nomvel/page_assist/readout/page_step_grammar.hpp"

#include "nomvel/core/utf8.hpp"

namespace nomvel::page_assist {

bool is_web_page_url(std::string_view address) {
  const std::string head = core::utf8::ascii_lower(address.substr(0, 8));
  std::size_t scheme = 0;
  if (head.starts_with("https://")) {
    scheme = 8;
  } else if (head.starts_with("http://")) {
    scheme = 7;
  } else {
    return false;
  }
  const std::string_view rest = address.substr(scheme);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos && !authority.starts_with(':');
}

}  // namespace nomvel::page_assist
