#pragma once
// Whether the page assistant may read the page of one tab now, and if not, the one reason the panel shows. The cheap
// facts are gathered first; the model is asked for last, and only when nothing else refuses the page.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/policy.hpp"

namespace nomvel::page_assist {

// What the page port knows of a tab.
struct PageAssistTabFacts {
  std::optional<std::string> address;
  bool private_window = false;
  bool not_web = false;  // the page port marks the page as not a web page
  bool loading = false;
};

// What the model port answered for a reply: a model, none set up, or a failure to resolve one.
enum class PageModelAnswer : std::uint8_t { Model, NoModel, Failed };

// The parts of the host the check reads: the settings, page and model ports and the sensitive-site table.
class PageAvailabilitySources {
 public:
  virtual ~PageAvailabilitySources() = default;
  // Whether AI is switched on for the tab's page.
  virtual bool ai_enabled_for_page(const PageAssistTabFacts& tab) = 0;
  // Whether this platform can read pages at all.
  virtual bool page_reading_supported() = 0;
  // Whether a registrable site is one of the built-in sensitive site hosts.
  virtual bool is_sensitive_site_host(std::string_view site) = 0;
  // Whether the model port gives a model for a reply on the tab; the model itself is not kept here.
  virtual asio::awaitable<PageModelAnswer> model_for_reply(const PageAssistTabFacts& tab) = 0;
};

// Unavailable for a tab the page port does not know (and nothing is asked); otherwise `page_assist_fault` of the
// gathered facts. A missing model wins over a page still loading, so the model is asked when loading is the only
// reason left; a failure of the model port counts as no model (it is shown only when a reply asks for the model).
asio::awaitable<ipc::page_assist::PageAssistAvailabilityV1> page_assist_availability(
    PageAvailabilitySources& sources, std::optional<PageAssistTabFacts> tab);

}  // namespace nomvel::page_assist
