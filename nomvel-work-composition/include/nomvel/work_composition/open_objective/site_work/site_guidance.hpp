#pragma once
// The built-in guidance for a few outside sites that a model gets wrong on its own: mail, chat, issue and calendar
// apps answer from their lists, and travel and stay searches go far better through their results addresses than
// through date pickers. Each text begins with a line break, so it is appended to the site-work prompt as it is.

#include <optional>
#include <string>
#include <string_view>

namespace nomvel::work_composition::open_objective {

// The guidance for the host of a site task's start address, or none for no host or a host without guidance. The
// host is compared with its trailing dots removed and its ASCII letters lower-cased. Web-app hosts match exactly,
// the issue tracker's and notes service's domains with their subdomains, and the travel sites by one of their host
// labels (so a country domain of the site matches, a longer label holding the same letters does not).
std::optional<std::string_view> site_guidance_for_host(std::optional<std::string> host);

}  // namespace nomvel::work_composition::open_objective
