// The word rules over a page's worth of controls: 512 labels matched against a list of 32 reject phrases (built
// once), and the e-mail addresses of 4 KB of page text.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "allocations.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace {

namespace oo = nomvel::work_composition::open_objective;
using work_composition_bench::allocations_so_far;
using work_composition_bench::count_allocations;

// The size is fixed by hand: with fewer than 32 initialisers the rest would be empty phrases, and
// with more the array would not compile. Some phrases contain others, as "reject all" contains
// "reject".
constexpr std::array<std::string_view, 32> kRejectPhrases{
    "reject",
    "reject all",
    "decline",
    "refuse",
    "deny",
    "necessary only",
    "only necessary",
    "necessary cookies only",
    "essential only",
    "only essential",
    "continue without accepting",
    "odrzuć",
    "odrzuć wszystkie",
    "tylko niezbędne",
    "alle ablehnen",
    "ablehnen",
    "nur notwendige",
    "tout refuser",
    "refuser",
    "continuer sans accepter",
    "rechazar todo",
    "rechazar",
    "solo necesarias",
    "rifiuta tutto",
    "rifiuta",
    "solo necessari",
    "use necessary cookies only",
    "manage and reject",
    "disagree",
    "do not accept",
    "no thanks",
    "opt out",
};

// Each of the 8 labels comes up 64 times. Only "Continue without accepting" holds a listed phrase,
// and only when case is ignored, so the other 448 labels have none to find.
std::vector<std::string> page_labels() {
  const std::array<std::string_view, 8> labels{
      " Accept all cookies", " Add to cart", " Read more about our partners", " Zamknij",
      " Manage preferences", " Search",      " Continue without accepting",   " Sign in to your account",
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 512; ++i) out.emplace_back(labels[i % labels.size()]);
  return out;
}

void BM_ContainsListedPhrase(benchmark::State& state) {
  // Built ahead of the loop and of the allocation count, so the figures cover matching alone.
  const oo::PhraseList reject(kRejectPhrases);
  const std::vector<std::string> labels = page_labels();
  const std::size_t before = allocations_so_far();
  for (auto _ : state) {
    for (const std::string& label : labels) benchmark::DoNotOptimize(oo::contains_listed_phrase(label, reject));
  }
  count_allocations(state, before);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(labels.size()));
}
BENCHMARK(BM_ContainsListedPhrase)->Unit(benchmark::kMicrosecond);

void BM_EmailAddressesIn(benchmark::State& state) {
  std::string text;
  // A pair of sentences takes about 117 bytes, so the text needs some 35 of them. The numbers wrap
  // at 20, so the first names come up twice, and the team address stands in every whole pair.
  for (int i = 0; text.size() < 4096; ++i) {
    text += "Reply to <Person" + std::to_string(i % 20) + "@Mail.Example.org>, or write (team@example.net); see ";
    text += "https://example.com/contact?x=1 for the rest. ";
  }
  // The last pair runs past the limit, so it is cut midway to give exactly 4096 bytes.
  text.resize(4096);
  const std::size_t before = allocations_so_far();
  for (auto _ : state) benchmark::DoNotOptimize(oo::email_addresses_in(text));
  count_allocations(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EmailAddressesIn)->Unit(benchmark::kMicrosecond);

}  // namespace
