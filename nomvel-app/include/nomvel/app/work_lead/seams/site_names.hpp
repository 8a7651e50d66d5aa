#pragma once
// The two site lookups the run handle needs to note the sites a person names: the known apps a text names, and the
// registrable site of an address. Both lists are kept elsewhere; the handle holds whichever the program gives it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_lead::seams {

class SiteNames {
 public:
  virtual ~SiteNames() = default;
  // The hosts of the known apps that the text names, without repeats.
  virtual std::vector<std::string> known_app_hosts_in_text(std::string_view text) = 0;
  // The host's registrable domain, lower-cased (the lower-cased host where the public-suffix list gives none);
  // nothing when the text is not an address with a host.
  virtual std::optional<std::string> registrable_site_of_url(std::string_view url) = 0;
};

}  // namespace nomvel::app::work_lead::seams
