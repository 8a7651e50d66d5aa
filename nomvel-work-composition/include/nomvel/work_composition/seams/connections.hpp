#pragma once
// What site work asks of Work connections and models. The application implements it and hands it in, so this
// component never links the application for the handful of address questions it has.

#include <optional>
#include <string>
#include <string_view>

namespace nomvel::work_composition::seams {

class Connections {
 public:
  virtual ~Connections() = default;

  // The host of an address text, or none when the text is no address or names no host.
  virtual std::optional<std::string> host_of_url_text(std::string_view address) const = 0;

  // The registrable domain of a public web address, lower-cased (the host where the suffix list names none); none
  // when the text is no such address or has no host.
  virtual std::optional<std::string> registrable_site_of_url(std::string_view address) const = 0;

  // The display name of the known app that serves a site or host, else the given text itself.
  virtual std::string app_display_name_for_host(std::string_view site) const = 0;
};

}  // namespace nomvel::work_composition::seams
