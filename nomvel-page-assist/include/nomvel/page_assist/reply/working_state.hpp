#pragma once
// A running reply's working state (the pages it read, its cites, the tabs and sites it named), and the tracker that
// shows an act call's steps in the reply and reports them to the model. Pure: the host keeps the state under its mutex
// and hands it here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/outline.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"
#include "nomvel/page_assist/stream/cites.hpp"

namespace nomvel::page_assist {

inline constexpr std::size_t kStepLabelChars = 120;

// A page read in a reply; the page at index i has the letters of index i.
struct ReadPage {
  std::string tab;
  std::string address;
  std::uint64_t generation = 0;  // the page reader's generation the readout was made on
  PageReadout readout;           // its site, host, title, text and passages
  // The nodes the readout was made of: the act's step checks and labels read them by passage number.
  std::vector<PageNode> nodes;
};

struct ReplyWorkingState {
  // In reading order.
  std::vector<ReadPage> pages;
  CiteRegistry cites;
  // Tab ids in their order of entry: the tab at 1-based position n has the handle "t{n}".
  std::vector<std::string> tabs;
  // (tab id, site text): the sites the reply has seen.
  std::set<std::pair<std::string, std::string>> known_sites;
  // 1 when some site of the conversation could not be named by its registrable domain.
  std::uint8_t flag = 0;
  // The tab the reply works in: the attached page's, or one it opened or acted in.
  std::optional<std::string> working_tab;
  // The outline of a page read, by page index, fetched once per reply.
  std::map<std::size_t, PageOutline> outlines;
};

// The tab's handle, entering the tab when it is new.
std::string register_tab_handle(ReplyWorkingState& state, std::string_view tab);
// The tab of a handle: the trimmed text is "t", an optional "+" and digits naming a position of the tab list.
std::optional<std::string> resolve_tab_handle(const ReplyWorkingState& state, std::string_view handle);
// Adds the pair; true when it was new.
bool note_address(ReplyWorkingState& state, std::string_view tab, std::string_view site);
// The known site texts other than `key`, sorted, each once.
std::vector<std::string> known_addresses_for(const ReplyWorkingState& state, std::string_view key);

// The steps block of one act call. The tracker reaches the reply through `StepsTracker::Reply`; a gone reply answers
// no sites and flag 2, and drops what is published.
class StepsTracker {
 public:
  struct Reply {
    std::function<std::vector<std::string>(std::string_view key)> known_addresses_for;
    std::function<std::uint8_t()> reply_flag;
    std::function<void(std::uint16_t block, const ipc::page_assist::block::Steps& steps)> publish;
  };
  // One step as the act prepared it: its label, and the text it types when it types one.
  struct Planned {
    std::string label;
    std::optional<std::string> typed;
  };
  // `key` and `site` name the acting page's site (its bare host, as its readout carries it).
  StepsTracker(std::vector<Planned> steps, std::uint16_t block, std::string key, std::string site, Reply reply);

  void set_step(std::size_t index, std::string_view label, std::optional<std::uint8_t> category,
                ipc::page_assist::PageAssistStepStateV1 state);
  // Code 0 page_changed, 1 unsuitable, 2 refused, 3 no_effect; the later steps are skipped.
  void fail_step(std::size_t index, std::uint8_t code);
  void skip_steps_from(std::size_t index);
  void publish_steps();
  // "label — outcome", a line per step.
  std::string steps_result_text() const;

  const std::vector<ipc::page_assist::PageAssistStepV1>& steps() const { return steps_; }

 private:
  std::vector<ipc::page_assist::PageAssistStepV1> steps_;
  std::vector<std::string> raw_labels_;
  std::vector<std::optional<std::string>> typed_;
  std::uint16_t block_;
  std::string key_;
  std::string site_;
  Reply reply_;
};

}  // namespace nomvel::page_assist
