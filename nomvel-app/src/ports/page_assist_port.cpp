/*
 * Turns page assist calls into text queries and posts them as jobs to the page engine. A tab id
 * that does not decode returns false before anything is posted; otherwise the result is that of
 * the post, and says nothing about what the page did with the query. Some calls carry the page
 * token of the caller, others find the page only when the job runs.
 */
#include "nomvel/app/ports/page_assist_port.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "nomvel/core/ulid.hpp"

namespace nomvel::app::page_assist {

std::optional<engine::EngineKey> decode_tab_id_text(std::string_view text) {
  return core::parse_identifier_text(text);
}

// Mark 3 with scrolling gives Q1:markfocus:{"n":3,"s":true}; without a mark, n is null.
std::string mark_focus_query(std::optional<std::uint8_t> mark, bool scroll) {
  std::string out = "Q1:markfocus:{\"n\":";
  out += mark ? std::to_string(*mark) : "null";
  out += scroll ? ",\"s\":true}" : ",\"s\":false}";
  return out;
}

std::string clear_marks_query() { return "Q1:marks:{\"m\":[],\"r\":false}"; }

std::string pick_clear_query(std::uint64_t pick) { return "Q1:pickclear:" + std::to_string(pick); }

std::string quote_mark_query(std::string_view quote) {
  // Dumping as JSON escapes quotes and line breaks in the text. The replace handler matters
  // because the default one throws on invalid UTF-8.
  return "Q1:mark:" + nlohmann::json(std::string(quote)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PageAssistDesktopPort::PageAssistDesktopPort(std::shared_ptr<engine::PageEngine> engine)
    : engine_(std::move(engine)) {}

bool PageAssistDesktopPort::focus_page_mark(std::string_view tab, engine::PageToken page,
                                            std::optional<std::uint8_t> mark, bool scroll) const {
  const auto key = decode_tab_id_text(tab);
  if (!key) return false;
  // The job owns its key and query, since the tab view may be gone by the time it runs. It is
  // mutable so that the query can be moved out.
  return engine_->post([key = *key, page, query = mark_focus_query(mark, scroll)](engine::PageEngine& e) mutable {
    e.run_page_query(key, page, std::move(query), nullptr);
  });
}

bool PageAssistDesktopPort::bring_quote_into_view(std::string_view tab, engine::PageToken page,
                                                  std::string_view quote) const {
  const auto key = decode_tab_id_text(tab);
  if (!key || quote.empty()) return false;
  return engine_->post([key = *key, page, query = quote_mark_query(quote)](engine::PageEngine& e) mutable {
    e.run_page_query(key, page, std::move(query), nullptr);
  });
}

bool PageAssistDesktopPort::clear_page_marks(std::string_view tab) const {
  const auto key = decode_tab_id_text(tab);
  if (!key) return false;
  return engine_->post([key = *key](engine::PageEngine& e) {
    // Looked up inside the job, so the query goes to the page the tab has then; without one there
    // is nothing to clear.
    const auto page = e.page_reader_lookup(key);
    if (!page) return;
    e.run_page_query(key, *page, clear_marks_query(), nullptr);
  });
}

bool PageAssistDesktopPort::clear_page_pick(std::string_view tab, std::uint64_t pick) const {
  const auto key = decode_tab_id_text(tab);
  // Pick numbers run from 1 to kMaxPickNumber; others are refused before posting.
  if (!key || pick == 0 || pick > kMaxPickNumber) return false;
  return engine_->post([key = *key, pick](engine::PageEngine& e) {
    const auto page = e.page_reader_lookup(key);
    if (!page) return;
    e.run_page_query(key, *page, pick_clear_query(pick), nullptr);
  });
}

bool PageAssistDesktopPort::cancel_page_pick(std::string_view tab) const {
  const auto key = decode_tab_id_text(tab);
  if (!key) return false;
  return engine_->post([key = *key](engine::PageEngine& e) {
    auto pending = e.take_pending_pick(key);
    if (!pending) return;
    // Whoever waits for the pick is answered with nothing, then the page that the pick was started
    // on gets the cancel query.
    if (pending->completion) pending->completion(std::nullopt);
    e.run_page_query(key, pending->token, std::string(kPickCancelQuery), nullptr);
  });
}

bool PageAssistDesktopPort::set_site_style(engine::EngineKey profile, std::string_view site,
                                           std::span<const std::byte> stylesheet) const {
  // Copies the bytes, so the caller's span need only last for this call.
  auto sheet = std::make_shared<const std::vector<std::byte>>(stylesheet.begin(), stylesheet.end());
  return engine_->post([profile, site = std::string(site), sheet = std::move(sheet)](engine::PageEngine& e) mutable {
    e.set_profile_site_style(profile, std::move(site), std::move(sheet));
  });
}

}  // namespace nomvel::app::page_assist
