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
};

}  // namespace nomvel::work_composition::seams
