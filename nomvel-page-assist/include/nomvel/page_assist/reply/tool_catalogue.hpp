#pragma once
// The nine tools the page assistant's model may call: what the model is told of them, the reader that turns a call's
// arguments into a typed call or refuses it whole, the name a call is logged under, and the text `list_tabs` answers.
// All pure: the reply's working state reaches the tab listing through the two functions it is given.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/page_assist/readout/page_step_grammar.hpp"

namespace nomvel::page_assist {

inline constexpr std::size_t kToolItemsMost = 12;
inline constexpr std::size_t kToolItemMetaMost = 4;
inline constexpr std::size_t kToolTargetsMost = 8;
inline constexpr std::size_t kToolStepsMost = 8;
inline constexpr std::size_t kToolHandOffTabsMost = 8;
inline constexpr std::size_t kToolAddressChars = 2'048;
inline constexpr std::size_t kToolStylesheetBytes = 24'576;
inline constexpr std::size_t kListedTabsMost = 60;
inline constexpr std::size_t kAllowedAddressesMost = 4'096;

// The nine definitions in the order the model is shown them; the strict option stays off.
std::vector<agentic::provider_transport::LeadToolDefinition> page_assist_tool_catalogue();

namespace tool_call {
struct ListTabs {
  bool operator==(const ListTabs&) const = default;
};
struct ReadPage {
  std::string tab;
  bool operator==(const ReadPage&) const = default;
};
struct ShownItem {
  std::optional<std::string> ref;
  std::string title;
  std::vector<std::string> meta;  // 0 to 4
  bool operator==(const ShownItem&) const = default;
};
struct ShowItems {
  std::vector<ShownItem> items;  // 1 to 12
  bool operator==(const ShowItems&) const = default;
};
struct OpenTabs {
  std::vector<std::string> targets;  // 1 to 8
  bool operator==(const OpenTabs&) const = default;
};
struct GoTo {
  std::string target;
  bool new_tab = false;
  bool operator==(const GoTo&) const = default;
};
struct Act {
  std::vector<PageStep> steps;  // 1 to 8
  bool operator==(const Act&) const = default;
};
struct InspectStyle {
  std::string page;
  bool operator==(const InspectStyle&) const = default;
};
struct Restyle {
  std::string page;
  std::string summary;
  std::string css;  // as the model sent it
  bool operator==(const Restyle&) const = default;
};
struct HandOff {
  std::string title;
  std::string summary;
  std::vector<std::string> tabs;  // 0 to 8 handles
  std::optional<std::string> task;
  std::optional<std::string> note;
  std::optional<std::string> repository;
  std::optional<std::string> folder;
  bool operator==(const HandOff&) const = default;
};
}  // namespace tool_call

using PageAssistToolCall =
    std::variant<tool_call::ListTabs, tool_call::ReadPage, tool_call::ShowItems, tool_call::OpenTabs, tool_call::GoTo,
                 tool_call::Act, tool_call::InspectStyle, tool_call::Restyle, tool_call::HandOff>;

// The typed call, or none when any rule of the tool fails (no partial call, no reason). The name is compared exactly.
std::optional<PageAssistToolCall> read_tool_arguments(std::string_view name, const nlohmann::json& arguments);

// The name itself when it is one of the nine, "unknown" otherwise.
std::string_view tool_name_for_log(std::string_view name);

// One open tab of the reply's space, as the space port lists it.
struct PageAssistListedTab {
  std::string id;
  std::string title;
  std::optional<std::string> address;
};

// What listing the tabs touches of the reply's working state.
struct PageAssistTabListing {
  // The tab's handle in the reply's tab list ("t2"), registering it when new.
  std::function<std::string(std::string_view tab)> register_tab_handle;
  // The tab was shown to the model, under its site (else its host, else "?").
  std::function<void(std::string key)> note_listed_tab;
};

// The `list_tabs` result: at most 60 lines `t1 · host · "title"`, or "No tabs are open in this Space.". Every web
// page address among the tabs joins `allowed_addresses` while it holds fewer than 4,096.
std::string list_tabs_text(std::span<const PageAssistListedTab> tabs, std::set<std::string>& allowed_addresses,
                           const PageAssistTabListing& listing);

}  // namespace nomvel::page_assist
