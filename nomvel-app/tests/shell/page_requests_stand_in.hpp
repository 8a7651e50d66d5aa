#pragma once
// Page-request hooks for rigs that answer page requests without the rest of the shell: nothing is remembered, no
// link is handed over, and the tabs whose view was projected again are noted.

#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/page_requests.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::test_support {

struct ForgetfulDecisions : PageDecisionStore {
  bool remember_popup_site(core::ids::ProfileId, std::string_view) override { return false; }
  bool remember_external_app(core::ids::ProfileId, std::string_view, std::string_view) override { return false; }
  bool external_app_remembered(core::ids::ProfileId, std::string_view, std::string_view) override { return false; }
  std::optional<bool> download_decision(core::ids::ProfileId, std::string_view) override { return std::nullopt; }
  bool set_site_download_decision(core::ids::ProfileId, std::string_view, bool) override { return false; }
};

struct ClosedOpener : ExternalLinkOpener {
  bool open(std::string_view) override { return false; }
};

struct PageRequestsStandIn : PageRequestHooks {
  PageDecisionStore& decisions(ShellState&) override { return stored; }
  ExternalLinkOpener& opener() override { return links; }
  void project_tab_view(ShellState&, core::ids::ItemId item) override { projected.push_back(item); }
  bool is_work_pane_tab(const ShellState&, core::ids::ItemId) override { return false; }
  bool shows_browsing_content(const ShellState&) override { return true; }
  OperationAnswer open_url_in_new_tab(ShellState&, const url::Url&) override { return answers::kUnsupported; }

  ForgetfulDecisions stored;
  ClosedOpener links;
  std::vector<core::ids::ItemId> projected;
};

}  // namespace nomvel::app::test_support
