#pragma once
// Questions to the page shown in a view: its outline, its selection, a picked item, a marked element, a page
// recipe's result. A question is a text of the page-query protocol ("Q1:...") run by the view's page reader, and the
// answer comes back once, as an optional text. These are the host's entries: which document a query may address,
// the query texts, the answers given without asking the page, and the pick binding some queries need. Every
// refusal answers at once, exactly once, with none (or its failure code), and queues nothing. UI thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class EngineHost;

inline constexpr std::uint64_t kMaxPageItemNumber = 9'999'999'999'999'999;
inline constexpr std::size_t kMaxMarkNameChars = 2'048;
// A structured request keeps the reader's channel for this long past the latest one.
inline constexpr std::chrono::seconds kPageRequestDeadline{15};

// The kinds of the protocol's texts.
inline constexpr std::uint8_t kQueryMarksStepless = 0;  // "Q1:marks:" with a recipe without steps
inline constexpr std::uint8_t kQueryMarksStepped = 1;   // "Q1:marks:" with 1 to 12 steps
inline constexpr std::uint8_t kQuerySelection = 2;
inline constexpr std::uint8_t kQueryOutline = 3;
inline constexpr std::uint8_t kQueryMark = 4;
inline constexpr std::uint8_t kQueryTouched = 5;
// "Q1:elements": the elements of the document, which the engine records for page recipes; asked of the page as it is.
inline constexpr std::uint8_t kQueryElements = 6;
inline constexpr std::uint8_t kQueryPick = 7;      // "Q1:pick:", "Q1:pickcancel", "Q1:pickclear:", "Q1:markfocus:"
inline constexpr std::uint8_t kQueryPickRead = 8;  // "Q1:pickread:", "Q1:picked"

inline constexpr std::string_view kSelectionQuery = "Q1:selection";
inline constexpr std::string_view kOutlineQuery = "Q1:outline";
inline constexpr std::string_view kTouchedQuery = "Q1:touched";
inline constexpr std::string_view kPageElementsQuery = "Q1:elements";
inline constexpr std::string_view kMarkQueryPrefix = "Q1:mark:";
inline constexpr std::string_view kPickQueryPrefix = "Q1:pick:";
inline constexpr std::string_view kPickReadQueryPrefix = "Q1:pickread:";
inline constexpr std::string_view kMarkFocusQueryPrefix = "Q1:markfocus:";
inline constexpr std::string_view kMarksQueryPrefix = "Q1:marks:";
// What the page answers a "Q1:pick:" whose picker started.
inline constexpr std::string_view kPickStartedAnswer = "1";

// The kind of a protocol text, by the table of query texts; none for a text that is not one of them.
std::optional<std::uint8_t> page_query_kind_of(std::string_view text);

// A view's page-reader channel: the reader, the epoch of the document the last pick (or stepped recipe) ran on,
// whether a query is being examined further up on this thread, and the deadline of structured requests.
struct PageQueryChannel {
  SharedPageReader reader;
  std::optional<std::uint64_t> bound_epoch;
  bool busy = false;
  std::optional<EngineInstant> deadline;
};

// The process-wide authorizer: given a committed URL, whether page queries on it are refused.
using PageQueryAuthorizer = std::function<bool(std::string_view url)>;
// Installs the authorizer (an empty one uninstalls) and ends every page glow of the thread. UI thread.
void set_page_query_authorizer(PageQueryAuthorizer authorizer);
bool page_query_authorizer_installed();

// The failure codes of the target check.
inline constexpr std::uint8_t kTargetNoDocument = 0;
inline constexpr std::uint8_t kTargetViewNotFound = 1;
inline constexpr std::uint8_t kTargetRefused = 2;  // another epoch, no authorizer, or refused by it
// A view without a page-reader channel (structured requests only).
inline constexpr std::uint8_t kTargetNoReader = 3;

// The committed URL of the view's document when it is the expected epoch's and the authorizer lets it be queried.
std::expected<std::string, std::uint8_t> query_target_document(EngineHost& host, ViewKey view,
                                                               std::uint64_t expected_epoch);

void run_page_query(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, PageQuery query,
                    PageQueryAnswer answer);
void query_page_outline(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, PageQueryAnswer answer);
void query_page_selection(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, PageQueryAnswer answer);
// Items 1 to 9,999,999,999,999,999; any other number is answered none at once. The answer is the item, the JSON
// object of the page's "P:" answer, or none (a document without a pick is answered none at once too).
void query_page_item(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, std::uint64_t item,
                     PageQueryAnswer answer);
// The name trimmed of Unicode white space, non-empty, at most 2,048 characters, without control characters other
// than tab and line feed; any other name is answered none at once.
void query_page_mark(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, std::string_view name,
                     PageQueryAnswer answer);

// Hands a structured request to the view's page reader. Refused at once with 0 (view not found), 2 (the target
// check failed otherwise) or 3 (no page-reader channel).
void submit_page_request(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, PageRequest request,
                         PageReadCallback reply);
// Ends the open structured request of that id with code 2, then lets the reader advance.
void cancel_page_request(EngineHost& host, ViewKey view, std::uint64_t request_id);

// The element picker's read: "Q1:pick:" with {"p": the next recipe counter, "r": flag}, registered as the view's
// page read (a displaced read is answered none). Refused at once with 1 (view not found) or 2.
void start_page_recipe_read(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, bool flag,
                            PageReadReply reply);
// "Q1:pick:" followed by {"p":counter,"r":flag}.
std::string recipe_pick_query(std::uint64_t counter, bool flag);
// The recipe counter's next value (1 first); none past 9,999,999,999,999,999.
std::optional<std::uint64_t> take_recipe_counter();

}  // namespace nomvel::engine
