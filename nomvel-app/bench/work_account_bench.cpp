/*
 * Times the gate as it takes the answers of a 1,000-page session, with a reader that makes them up
 * in memory. Reader and gate are made anew in each iteration, so the sequence starts again at 1
 * and their construction is part of the time.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "nomvel/app/work_account/account_read_gate.hpp"

namespace {

namespace account_bench = nomvel::app::work_account;

// A reader that answers the request with the next page of one session, as a signed-in read of many pages does.
struct AccountBenchReader : account_bench::AccountPageReader {
  std::uint64_t sequence = 0;
  account_bench::AccountReadAnswer read_page(const account_bench::AccountPageRequest& r) override {
    ++sequence;
    account_bench::AccountId content{};
    // Just the low byte of the sequence is kept: neighbouring pages differ, but page 257 has the
    // same content as page 1.
    content[0] = static_cast<std::uint8_t>(sequence);
    return account_bench::AccountPageRecord{1,         account_bench::AccountId{2}, r.request, r.second, r.grant,
                                            r.further, "https://mail.example",      sequence,  sequence, content};
  }
};

void BM_GateAccountReadPerPageOfAThousandPageSession(benchmark::State& state) {
  const account_bench::AccountPageRequest request{
      account_bench::AccountId{7}, account_bench::AccountId{8}, account_bench::AccountId{1}, 0, 1, 99};
  for (auto _ : state) {
    auto reader = std::make_shared<AccountBenchReader>();
    // The second id and the address are the same values that the reader writes into its records.
    account_bench::AccountReadGate gate{account_bench::AccountId{1}, account_bench::AccountId{2},
                                        "https://mail.example", reader};
    for (int page = 0; page < 1000; ++page) {
      auto answer = account_bench::gate_account_read(gate, request);
      if (!answer) state.SkipWithError("the session was refused");
      benchmark::DoNotOptimize(answer);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GateAccountReadPerPageOfAThousandPageSession)->Unit(benchmark::kMicrosecond);

}  // namespace
