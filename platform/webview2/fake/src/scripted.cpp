/*
 * Holds the answers that a test scripts in advance and the record of misuse that it reads
 * afterwards. The test registers routes, page answers and protocol handlers; the fake view later
 * looks them up by URL, expression or method name, and a lookup that misses yields a null pointer
 * or the text "null" instead of an error. Faults seen along the way go into the ledger, which sets
 * them against the ones the test declared. The ledger takes its mutex in each method, while the
 * other lookups take no lock.
 */
#include <re2/re2.h>

#include "nomvel/platform/webview2/fake/ledger.hpp"
#include "nomvel/platform/webview2/fake/scripted.hpp"

namespace nomvel::platform::webview2::fake {

// ---------------------------------------------------------------------------------------------------------------
// Ledger.

std::string_view fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::completed_twice: return "completed twice";
    case FaultKind::dropped_uncompleted: return "dropped uncompleted";
    case FaultKind::answered_twice: return "answered twice";
    case FaultKind::completion_dropped: return "completion dropped";
    case FaultKind::called_twice: return "called twice";
    case FaultKind::container_gone: return "container destroyed before the controller closed";
  }
  return "?";
}

void Ledger::record(std::string member, FaultKind kind) {
  std::lock_guard lock(mutex_);
  faults_.push_back(LedgerFault{std::move(member), kind});
}

std::vector<LedgerFault> Ledger::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void Ledger::expect(std::string member, FaultKind kind) {
  std::lock_guard lock(mutex_);
  expected_.push_back(LedgerFault{std::move(member), kind});
}

// Faults and declarations are matched one for one, so counts matter: a fault declared once but
// recorded twice leaves one line for the second, and one declared twice but recorded once leaves
// one "never seen" line. An empty result means that both lists agree, in whatever order they were
// filled.
std::vector<std::string> Ledger::unexpected() const {
  std::lock_guard lock(mutex_);
  std::vector<LedgerFault> open = expected_;
  std::vector<std::string> lines;
  for (const LedgerFault& fault : faults_) {
    const auto match = std::find(open.begin(), open.end(), fault);
    if (match != open.end()) {
      open.erase(match);
      continue;
    }
    lines.push_back(fault.member + ": " + std::string(fault_kind_name(fault.kind)));
  }
  for (const LedgerFault& missing : open) {
    lines.push_back("declared but never seen: " + missing.member + ": " + std::string(fault_kind_name(missing.kind)));
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------------------------
// FakeWeb.

void FakeWeb::add(Route route) {
  // The key is copied out first because the same call moves the route, its URL included, into the
  // map.
  std::string url = route.url;
  routes_.insert_or_assign(std::move(url), std::move(route));
}

void FakeWeb::remove(std::string_view url) {
  if (const auto found = routes_.find(url); found != routes_.end()) routes_.erase(found);
}

const Route* FakeWeb::find(std::string_view url) const {
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const auto found = routes_.find(url);
  return found == routes_.end() ? nullptr : &found->second;
}

// ---------------------------------------------------------------------------------------------------------------
// FakePage.

FakePage::FakePage() = default;
FakePage::~FakePage() = default;

void FakePage::answer(std::string expression, std::string json, std::string document) {
  exact_.push_back(Rule{std::move(expression), nullptr, std::move(json), std::move(document)});
}

void FakePage::forget(std::string_view expression) {
  std::erase_if(exact_, [&](const Rule& rule) { return rule.expression == expression; });
}

bool FakePage::answer_pattern(std::string_view pattern, std::string json, std::string document) {
  RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // A pattern that does not compile is reported to the caller and adds no rule.
  if (!compiled->ok()) return false;
  patterns_.push_back(Rule{std::string(pattern), std::move(compiled), std::move(json), std::move(document)});
  return true;
}

// Exact rules go before patterns, and within each list the earliest rule that applies wins. A
// second answer for the same expression and document therefore stays hidden until forget() removes
// the first.
std::string FakePage::evaluate(std::string_view expression, std::string_view document) const {
  const auto applies = [&](const Rule& rule) { return rule.document.empty() || rule.document == document; };
  for (const Rule& rule : exact_) {
    if (applies(rule) && rule.expression == expression) return rule.json;
  }
  const re2::StringPiece text(expression.data(), expression.size());
  for (const Rule& rule : patterns_) {
    // The whole expression must match: the pattern "a+" answers "aa" but not "baa".
    if (applies(rule) && RE2::FullMatch(text, *rule.pattern)) return rule.json;
  }
  return "null";
}

// ---------------------------------------------------------------------------------------------------------------
// FakeCdp.

void FakeCdp::on(std::string method, CdpHandler handler) { handlers_.insert_or_assign(std::move(method), std::move(handler)); }

const CdpHandler* FakeCdp::handler(std::string_view method) const {
  const auto found = handlers_.find(method);
  return found == handlers_.end() ? nullptr : &found->second;
}

}  // namespace nomvel::platform::webview2::fake
