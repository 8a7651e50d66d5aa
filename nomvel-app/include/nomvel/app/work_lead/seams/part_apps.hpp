#pragma once
// The app a browser or connection part concerns, as the program knows the web apps and the person's connections.
// Whether such a part works through the person's connection or on the app's website is settled from it before the
// part runs, asking the person only when neither the run nor the request already says.

#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/work/parts.hpp"

namespace nomvel::app::work_lead::seams {

struct PartAppFacts {
  // The app's name as people call it.
  std::string app;
  // The registrable site of the app's web host, and that host; none when the app has no web host.
  std::optional<std::string> web_site;
  std::optional<std::string> web_host;
  // The person's connection for the app, by its name.
  std::optional<std::string> connection;
  // What connecting the app takes, as the Connect need names it; none when the app offers no connection.
  std::optional<std::string> connect_description;
};

class PartApps {
 public:
  virtual ~PartApps() = default;
  // None when the part concerns no known app, when its task reads the app's public vendor pages, or when its site
  // is not the app's own.
  virtual std::optional<PartAppFacts> part_app(core::work::parts::WorkHelperV1 helper,
                                               const std::optional<std::string>& site, std::string_view title,
                                               std::string_view goal) = 0;
};

}  // namespace nomvel::app::work_lead::seams
