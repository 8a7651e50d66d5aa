#pragma once
// The answers of the site-icon prober as the shell takes them: kind 147 for a site-icon job (the profile, the origin,
// the icon or none), kind 148 for a page-icon job.

#include <optional>
#include <string>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"

namespace nomvel::app {

ShellMessage site_icon_probed_message(core::ids::ProfileId profile, std::string origin, std::optional<StoredIcon> icon);
ShellMessage page_icon_probed_message(PageProbeAnswer answer);

}  // namespace nomvel::app
