// The account read gate against a scripted page reader: which requests reach the reader, which pages come back,
// and how each refusal leaves the gate.

#include "nomvel/app/work_account/account_read_gate.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/app/work_runtime/run_adapters.hpp"

namespace nomvel::app::work_account {
namespace account_read_gate_test {

// Fills each byte with `n`, so two identities are equal exactly when their numbers are, and a test
// can make a foreign one just by picking an unused number.
AccountId id(std::uint8_t n) {
  AccountId out{};
  out.fill(n);
  return out;
}

// The gate is built with these two. The numbers stay clear of the requests' 10 and 11 and of the
// replacements 50, 60 and 70, so a changed field can't match by chance.
const AccountId kGrant = id(1);
const AccountId kSession = id(2);
constexpr const char* kOrigin = "https://mail.example";

// With the default `n`, the request identity is `id(10)` and the second value `id(11)`. The cast
// is needed because `n + 1` is an int. The final 99 is the further word, which a page must echo.
AccountPageRequest request(std::uint8_t n = 10) {
  return AccountPageRequest{id(n), id(static_cast<std::uint8_t>(n + 1)), kGrant, 0, kAccountRequestKind, 99};
}

// The page that answers `r`.
AccountPageRecord page_for(const AccountPageRequest& r, std::uint64_t sequence = 1, std::uint64_t generation = 1,
                           std::uint8_t content = 5) {
  // Copies the request's four echoed fields, so an unmodified page is a correct answer. A test
  // then spoils one field and knows that a refusal comes from that field alone.
  return AccountPageRecord{kAccountPageKind, kSession, r.request, r.second,   r.grant,
                           r.further,        kOrigin,  sequence,  generation, id(content)};
}

// Hands out the queued answers in order and counts the calls. `front()` needs a non-empty queue,
// so a test has to queue one answer for each read it expects.
struct ScriptedReader : AccountPageReader {
  std::deque<AccountReadAnswer> answers;
  int reads = 0;
  AccountReadAnswer read_page(const AccountPageRequest&) override {
    ++reads;
    AccountReadAnswer next = answers.front();
    answers.pop_front();
    return next;
  }
};

// `reader` is declared before `gate` because members are initialized in declaration order and the
// gate's initializer uses it. `serve` queues the answer first. When the gate refuses a request
// before reading, that answer simply stays in the queue.
struct GateFixture {
  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
  AccountReadGate gate{kGrant, kSession, kOrigin, reader};
  AccountReadAnswer serve(const AccountPageRequest& r, AccountReadAnswer answer) {
    reader->answers.push_back(std::move(answer));
    return gate_account_read(gate, r);
  }
};

// The gate's constructor takes no request identity or second value, so the gate can only learn
// those from the first request it serves. Later requests have to repeat them.
TEST(AccountReadGate, RequestsOfAnotherSessionOrShapeCloseTheGate) {
  struct Row {
    const char* name;
    std::function<void(AccountPageRequest&)> change;
  };
  // Each row changes one field of a request that was just accepted, so the changed field is the
  // only possible cause of the refusal.
  const Row rows[] = {
      {"another request identity", [](AccountPageRequest& r) { r.request = id(50); }},
      {"another second value", [](AccountPageRequest& r) { r.second = id(50); }},
      {"another grant identity", [](AccountPageRequest& r) { r.grant = id(50); }},
      {"a flag byte other than 0", [](AccountPageRequest& r) { r.flags = 1; }},
      {"a kind other than 1", [](AccountPageRequest& r) { r.kind = 2; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GateFixture f;
    const AccountPageRequest first = request();
    // This served request comes first because it ties the gate to `id(10)` and `id(11)`. Without
    // it, the first two rows would have nothing to differ from.
    EXPECT_EQ(f.serve(first, page_for(first)), page_for(first));
    AccountPageRequest later = first;
    row.change(later);
    EXPECT_EQ(gate_account_read(f.gate, later), std::unexpected(kAccountGateMismatch));
    EXPECT_EQ(f.gate.state(), kAccountGateMismatch);
    // The count stays at 1, from the first request: the mismatch is found before the reader is
    // called.
    EXPECT_EQ(f.reader->reads, 1);
  }
  // A first request of a wrong shape never reaches the reader either.
  for (auto change : {+[](AccountPageRequest& r) { r.flags = 3; }, +[](AccountPageRequest& r) { r.kind = 0; },
                      +[](AccountPageRequest& r) { r.grant = id(9); }}) {
    // Flags, kind and grant are checked without any earlier request to compare with. The unary
    // plus in the list above turns each lambda into a function pointer, giving the list a single
    // element type.
    GateFixture f;
    AccountPageRequest r = request();
    change(r);
    EXPECT_EQ(gate_account_read(f.gate, r), std::unexpected(kAccountGateMismatch));
    EXPECT_EQ(f.reader->reads, 0);
  }
}

// Every row serves a good page first and then a second one with a change, because the order rules
// compare a page with the one before it.
TEST(AccountReadGate, PagesFromElsewhereOrOutOfOrderCloseTheGate) {
  const AccountPageRequest r = request();
  struct Row {
    const char* name;
    std::function<void(AccountPageRecord&)> change;
    std::uint8_t closed;  // 0: accepted
  };
  // The expected codes fall into two groups. A wrong origin, kind or session gives
  // `kAccountGateWrongPage`, while a wrong echo or a break in the order gives
  // `kAccountGateMismatch`.
  const Row rows[] = {
      {"another port", [](AccountPageRecord& p) { p.origin = "https://mail.example:8443"; }, kAccountGateWrongPage},
      {"another kind", [](AccountPageRecord& p) { p.kind = 2; }, kAccountGateWrongPage},
      {"no session identity", [](AccountPageRecord& p) { p.session = {}; }, kAccountGateWrongPage},
      {"another echoed request", [](AccountPageRecord& p) { p.echo_request = id(60); }, kAccountGateMismatch},
      {"another echoed second value", [](AccountPageRecord& p) { p.echo_second = id(60); }, kAccountGateMismatch},
      {"another echoed grant", [](AccountPageRecord& p) { p.echo_grant = id(60); }, kAccountGateMismatch},
      {"another echoed word", [](AccountPageRecord& p) { p.echo_further = 98; }, kAccountGateMismatch},
      {"a lower sequence number", [](AccountPageRecord& p) { p.sequence = 4; }, kAccountGateMismatch},
      {"the same generation, other content",
       [](AccountPageRecord& p) {
         // Moving from 5 to 6 satisfies the sequence rule, so the refusal can only come from
         // content `id(70)` replacing `id(5)` within generation 1.
         p.sequence = 6;
         p.content = id(70);
       },
       kAccountGateMismatch},
      {"the same page again", [](AccountPageRecord&) {}, 0},
      {"a later generation with other content",
       [](AccountPageRecord& p) {
         // The same new content is accepted here, because generation 2 replaces generation 1.
         // Content may change only together with its generation.
         p.sequence = 6;
         p.generation = 2;
         p.content = id(70);
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GateFixture f;
    // Starting at sequence 5 leaves room for the row that goes back to 4. Repeating 5 with the
    // same content is accepted, so the sequence may stand still but not fall.
    ASSERT_TRUE(f.serve(r, page_for(r, 5, 1, 5)));
    AccountPageRecord next = page_for(r, 5, 1, 5);
    row.change(next);
    const AccountReadAnswer answer = f.serve(r, next);
    // A row's code is expected twice, as the error returned and as the state the gate is left in.
    if (row.closed == 0) {
      EXPECT_EQ(answer, next);
      EXPECT_EQ(f.gate.state(), kAccountGateOpen);
    } else {
      EXPECT_EQ(answer, std::unexpected(row.closed));
      EXPECT_EQ(f.gate.state(), row.closed);
    }
  }
}

TEST(AccountReadGate, AClosedGateRefusesEverythingAndOnlyReaderKindsOfTwoOrMoreCloseIt) {
  const AccountPageRequest r = request();
  {
    GateFixture f;
    AccountPageRequest wrong = r;
    wrong.kind = 7;
    EXPECT_EQ(gate_account_read(f.gate, wrong), std::unexpected(kAccountGateMismatch));
    // This request is correct and has a page queued, yet it gets the code that closed the gate
    // earlier. The read count of 0 below shows the page was never fetched.
    EXPECT_EQ(f.serve(r, page_for(r)), std::unexpected(kAccountGateMismatch));
    EXPECT_EQ(f.reader->reads, 0);
  }
  {
    GateFixture f;
    // A reader failure of kind 1 is passed on but leaves the gate open, so the same request
    // succeeds on the next try.
    EXPECT_EQ(f.serve(r, std::unexpected<std::uint8_t>(1)), std::unexpected(1));
    EXPECT_EQ(f.gate.state(), kAccountGateOpen);
    EXPECT_EQ(f.serve(r, page_for(r)), page_for(r));
  }
  // 2 is the lowest kind that closes the gate, and 9 shows that a larger one is kept as it is,
  // both as the state and as the later answer.
  for (const std::uint8_t kind : {std::uint8_t{2}, std::uint8_t{9}}) {
    GateFixture f;
    EXPECT_EQ(f.serve(r, std::unexpected(kind)), std::unexpected(kind));
    EXPECT_EQ(f.gate.state(), kind);
    // A page is ready in case the gate reads again. The refusal and the unchanged count of 1 show
    // that it doesn't.
    f.reader->answers.push_back(page_for(r));
    EXPECT_EQ(gate_account_read(f.gate, r), std::unexpected(kind));
    EXPECT_EQ(f.reader->reads, 1);
  }
}

TEST(AccountReadGate, ThroughThePageReaderEveryRefusalIsTheMissingPageStateFault) {
  const AccountPageRequest r = request();
  auto reader = std::make_shared<ScriptedReader>();
  auto gate = std::make_shared<AccountReadGate>(kGrant, kSession, kOrigin, reader);
  GatedAccountPageReader gated(gate);
  // The order matters because both rounds share one gate. Kind 1 leaves it open, so the second
  // round still reaches the reader, and kind 2 then closes it.
  for (const std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(kind);
    // Plants a known fault site. If `before:1` is gone after the call, `read_page` has recorded a
    // site of its own.
    agent_controller::record_fault_site(agent_controller::FaultSite("before", 1));
    reader->answers.push_back(std::unexpected(kind));
    EXPECT_EQ(gated.read_page(r), std::unexpected(work_runtime::kMissingPageStateFault));
    EXPECT_NE(agent_controller::read_fault_site(), "before:1");
  }
  EXPECT_EQ(gate->state(), 2);
  // No answer is queued for this third call, so the fault has to come from the closed gate itself
  // and not from the reader.
  agent_controller::record_fault_site(agent_controller::FaultSite("before", 1));
  EXPECT_EQ(gated.read_page(r), std::unexpected(work_runtime::kMissingPageStateFault));
  EXPECT_NE(agent_controller::read_fault_site(), "before:1");

  // Closing belongs to the gate and not to the reader: a new gate over the same reader serves a
  // page. Both earlier answers have been taken by now, so this page is next in the queue.
  auto open = std::make_shared<AccountReadGate>(kGrant, kSession, kOrigin, reader);
  reader->answers.push_back(page_for(r));
  EXPECT_EQ(GatedAccountPageReader(open).read_page(r), page_for(r));
}

}  // namespace account_read_gate_test
}  // namespace nomvel::app::work_account
