/*
 * Starts a pick on a page and routes its answer to the waiting reply. start_page_recipe_read
 * checks the target document, takes a number, files the read under the view and that number, and
 * only then runs the query. The order matters: the answer finds its read by the same pair, so the
 * read must be filed before an answer can come.
 */
#include <atomic>
#include <utility>

#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::engine {

// Numbers start at 1 and are shared by all views and threads of the process, so no two reads get
// the same one. Past kMaxPageItemNumber none is given.
std::optional<std::uint64_t> take_recipe_counter() {
  static std::atomic<std::uint64_t> next{1};
  const auto value = next.fetch_add(1);
  if (value == 0 || value > kMaxPageItemNumber) return std::nullopt;
  return value;
}

std::string recipe_pick_query(std::uint64_t counter, bool flag) {
  std::string text(kPickQueryPrefix);
  json::Writer writer(text);
  writer.begin_object();  // keys in sorted order
  writer.key("p");
  writer.unsigned_integer(counter);
  writer.key("r");
  writer.boolean(flag);
  writer.end_object();
  return text;
}

void start_page_recipe_read(EngineHost& host, ViewKey view, std::uint64_t expected_epoch, bool flag,
                            PageReadReply reply) {
  // Borrows reply, so it may be called only until reply is moved into begin_page_read.
  const auto refuse = [&reply](std::uint8_t code) {
    if (reply && *reply) (*reply)(std::unexpected(code));
  };
  if (const auto target = query_target_document(host, view, expected_epoch); !target) {
    return refuse(target.error() == kTargetViewNotFound ? kPageReadOwnerChanged : kPageReadFailed);
  }
  const auto counter = take_recipe_counter();
  if (!counter) return refuse(kPageReadFailed);

  std::string text = recipe_pick_query(*counter, flag);
  if (auto displaced = begin_page_read(view, *counter, expected_epoch, std::move(reply))) {
    end_page_read(std::move(*displaced), std::unexpected(kPageReadNone));
  }
  run_page_query(host, view, expected_epoch, PageQuery{std::move(text), kQueryPick},
                 [view, request_id = *counter](std::optional<std::string> answer) {
                   // A picker that started is asked how it stands until the person picks or cancels.
                   if (answer == std::optional<std::string>(kPickStartedAnswer) &&
                       post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                           [view, request_id](EngineHost& host) {
                                             confirm_page_pick(host, view, request_id);
                                           })) {
                     // The read stays pending and confirm_page_pick carries it on; finishing it
                     // here would hand out the start notice as the result.
                     return;
                   }
                   finish_page_read(view, request_id,
                                    answer ? PageReadResult(std::move(*answer)) : std::unexpected(kPageReadNone));
                 });
}

}  // namespace nomvel::engine
