// The run's sources and seen addresses: what a run has read or been shown, and the keys by which it cites them.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = ::nomvel::core::utf8;

// Every slash at the end goes, not just one, so "a/b//" and "a/b" come out equal, and an address
// of slashes alone comes out empty. The result points into the caller's bytes.
std::string_view run_sources_without_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return address;
}

bool run_sources_is_https_address(std::string_view text) {
  const std::optional<url::Url> parsed = url::parse(text);
  return parsed && parsed->scheme() == "https";
}

// Ends the process, because a counter that started again would hand out a key that already cites
// another source.
[[noreturn]] void run_sources_counter_overflowed() {
  base::write_log_line("work: source counter overflowed");
  std::abort();
}

// The words of a text split on Unicode white space; a byte that does not decode belongs to its word.
template <class F>
void run_sources_for_each_word(std::string_view text, F&& f) {
  std::size_t word_begin = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = u8::next(text, pos);
    // Stepping one byte from the remembered start guarantees progress wherever the failed decode
    // left pos.
    if (!c) {
      pos = at + 1;
      continue;
    }
    if (u8::is_white_space(*c)) {
      // Two spaces in a row put the second exactly at word_begin, so no empty word is passed on.
      if (at > word_begin) f(text.substr(word_begin, at - word_begin));
      word_begin = pos;
    }
  }
  // The last word has no white space after it to trigger the call above.
  if (text.size() > word_begin) f(text.substr(word_begin));
}

}  // namespace

// The pair of read_id and item decides the key: a repeated call gets the key of the held source,
// and its address argument is then ignored. With the counter at 4, a new pair gets "s5".
std::string mint_source_key(WorkRunHandle& run, cw::ids::WorkArtifactId read_id, std::uint16_t item,
                            std::optional<std::string> address) {
  std::optional<std::string> key = run.with_core([&](WorkRunCore& core) -> std::optional<std::string> {
    for (const RunSource& source : core.sources) {
      if (source.read_id == read_id && source.item == item) return source.key;
    }
    // Tested before the increment so the counter cannot wrap; the empty result carries the failure
    // out, and the abort happens outside the callback.
    if (core.source_counter == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++core.source_counter;
    std::string minted = "s" + std::to_string(core.source_counter);
    // The front is the entry to drop when the list is full. The counter does not go back, so a
    // dropped key is not given to another source; the same read cited again gets a new one.
    if (core.sources.size() >= kRunSourcesKept) core.sources.erase(core.sources.begin());
    core.sources.push_back(RunSource{read_id, item, std::nullopt, std::move(address), minted});
    return minted;
  });
  if (!key) run_sources_counter_overflowed();
  return std::move(*key);
}

std::string mint_page_source_key(WorkRunHandle& run, const FoundPageRecord& record,
                                 std::optional<std::string> address) {
  std::string key = mint_source_key(run, record.read_id, record.item, std::move(address));
  // An excluded or oversized record still gets its key for citing, but this call attaches no copy.
  if (record.excluded || record.captured_text.size() > kPageRecordCopyMaxBytes) return key;
  // The copy is made before the lock; a source pushed out meanwhile simply does not get it.
  FoundPageRecord copy = record;
  run.with_core([&](WorkRunCore& core) {
    for (RunSource& source : core.sources) {
      // Found again by key, since positions may have shifted between the two with_core calls.
      if (source.key == key) {
        source.page_record = std::move(copy);
        return;
      }
    }
  });
  return key;
}

// Returns copies, and just of sources that had a page record attached; a source with a key alone
// is left out.
std::vector<RunSource> run_sources(WorkRunHandle& run) {
  return run.with_core([](WorkRunCore& core) {
    std::vector<RunSource> out;
    for (const RunSource& source : core.sources) {
      if (source.page_record) out.push_back(source);
    }
    return out;
  });
}

// White space round the key is ignored, so " s5 " finds "s5"; an unknown or dropped key gives
// nothing.
std::optional<RunSource> source_for_key(WorkRunHandle& run, std::string_view key) {
  const std::string_view wanted = u8::trim_white_space(key);
  return run.with_core([&](WorkRunCore& core) -> std::optional<RunSource> {
    for (const RunSource& source : core.sources) {
      if (source.key == wanted) return source;
    }
    return std::nullopt;
  });
}

bool refresh_run_source(WorkRunHandle& run, cw::ids::WorkArtifactId read_id, std::uint16_t item) {
  return run.with_core([&](WorkRunCore& core) {
    const auto held = std::ranges::find_if(
        core.sources, [&](const RunSource& source) { return source.read_id == read_id && source.item == item; });
    if (held == core.sources.end()) return false;
    // Moves the held source to the back, furthest from the end that mint_source_key drops from: a,
    // b, c, d with b held becomes a, c, d, b. Its key stays the same.
    std::rotate(held, held + 1, core.sources.end());
    return true;
  });
}

std::optional<seams::StoredSource> stored_source_in_work(const cw::runtime::WorkRuntimeProjection& work,
                                                         cw::ids::WorkArtifactId read_id, std::uint16_t item) {
  for (const cw::runtime::WorkExecutionFact& execution : work.executions) {
    // A page, file or command read holds one thing, so item 1 is the one number that names it.
    if (item == 1) {
      for (const auto& page : execution.page_evidence) {
        if (page.id == read_id) return seams::StoredSource{page.page.url};
      }
      for (const auto& file : execution.file_evidence) {
        if (file.id == read_id) return seams::StoredSource{"file://" + file.file.path};
      }
      for (const auto& command : execution.command_evidence) {
        if (command.id == read_id) return seams::StoredSource{"file://" + command.command.cwd};
      }
    }
    for (const auto& search : execution.provider_evidence) {
      if (search.id != read_id) continue;
      const auto& citations = search.evidence.citations;
      // Citations count from 1: of three, item 3 is citations[2], while 0 and 4 give nothing.
      // Refusing 0 also keeps item - 1 from going below the first.
      if (item == 0 || item > citations.size()) return std::nullopt;
      return seams::StoredSource{citations[item - 1].url};
    }
  }
  return std::nullopt;
}

void remember_page_url(WorkRunHandle& run, std::string_view text) {
  if (!run_sources_is_https_address(text)) return;
  run.with_core([&](WorkRunCore& core) {
    auto& seen = core.seen_addresses;
    // Compared byte for byte, and a repeat keeps its old place in the queue for dropping.
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) return;
    if (seen.size() >= kSeenAddressesKept) seen.erase(seen.begin());
    seen.emplace_back(text);
  });
}

void remember_addresses_in_text(WorkRunHandle& run, std::string_view text) {
  constexpr std::string_view kPunctuation = ".,;:!?";
  run_sources_for_each_word(text, [&](std::string_view word) {
    while (!word.empty() && kPunctuation.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kPunctuation.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    if (word.starts_with("https://")) remember_page_url(run, word);
  });
}

// Slashes at the end are levelled on both sides; the rest must match exactly. Sources without an
// address are skipped.
bool is_known_page(WorkRunHandle& run, std::string_view address) {
  const std::string_view wanted = run_sources_without_trailing_slashes(address);
  return run.with_core([&](WorkRunCore& core) {
    for (const RunSource& source : core.sources) {
      if (source.address && run_sources_without_trailing_slashes(*source.address) == wanted) return true;
    }
    return std::any_of(core.seen_addresses.begin(), core.seen_addresses.end(), [&](const std::string& seen) {
      return run_sources_without_trailing_slashes(seen) == wanted;
    });
  });
}

bool is_bare_site_home(std::string_view address, std::string_view site) {
  const std::optional<url::Url> parsed = url::parse(address);
  if (!parsed || parsed->scheme() != "https") return false;
  if (parsed->path() != "" && parsed->path() != "/") return false;
  if (parsed->query() || parsed->fragment() || parsed->port()) return false;
  if (!parsed->username().empty() || !parsed->password().empty()) return false;
  const std::string_view host = parsed->host();
  return host == site || (host.starts_with("www.") && host.substr(4) == site);
}

}  // namespace nomvel::app::work_lead
