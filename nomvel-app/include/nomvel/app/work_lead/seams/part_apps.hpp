#pragma once
// The app a browser or connection part concerns, as the program knows the web apps and the person's connections.
// Whether such a part works through the person's connection or on the app's website is settled from it before the
// part runs, asking the person only when neither the run nor the request already says.

#include <optional>
#include <string>

#include "nomvel/app/work_lead/parts.hpp"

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
  friend bool operator==(const PartAppFacts&, const PartAppFacts&) = default;
};

class PartApps {
 public:
  virtual ~PartApps() = default;
  // None when the part concerns no known app, when its task reads the app's public vendor pages, or when its site
  // is not the app's own.
  virtual std::optional<PartAppFacts> part_app(const PartRequest& request) = 0;
  // For a part that reads a known app's public vendor pages: what connecting the app takes, when the person has no
  // connection for it yet and one can be added; none otherwise.
  virtual std::optional<std::string> vendor_app_to_connect(const PartRequest&) { return std::nullopt; }
};

}  // namespace nomvel::app::work_lead::seams
