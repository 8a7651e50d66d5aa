/*
 * Deals GoogleTest cases into pieces by measured time and, after a failed run, starts the failed
 * ones again. Before the run, the measured seconds and the registered cases go through the deal,
 * and one piece's names become GoogleTest's filter. Nothing is exchanged between pieces: each
 * process works out the whole deal itself, so they must share the binary, the seconds file and the
 * piece count. After the run, the failures are read from GoogleTest's results and the process
 * replaces itself. The environment variables carry the state from one process to the next.
 */
#include "piece_dealing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string_view>

namespace nomvel::platform::x11_pieces {

std::map<std::string, double> read_case_seconds(std::istream& in) {
  std::map<std::string, double> seconds;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string name;
    std::string figure;
    // Fields past the second are ignored: "Full/Screen.X/1 7.25 extra" reads as 7.25.
    if (!(fields >> name >> figure)) continue;
    double value = 0;
    const auto [end, error] = std::from_chars(figure.data(), figure.data() + figure.size(), value);
    // The figure must be used up to its end, so "3s" is left out. Written as !(value >= 0) the
    // test also drops "nan", which compares false with everything and would upset the sort by
    // time.
    if (error != std::errc() || end != figure.data() + figure.size() || !(value >= 0)) continue;
    // A name that comes twice keeps its last figure.
    seconds[name] = value;
  }
  return seconds;
}

namespace {

struct Unit {
  double seconds = 0;
  std::vector<std::size_t> cases;  // indexes into the cases given
};

double median_of(const std::map<std::string, double>& seconds) {
  if (seconds.empty()) return 1.0;
  std::vector<double> values;
  values.reserve(seconds.size());
  for (const auto& [name, value] : seconds) values.push_back(value);
  std::ranges::sort(values);
  // With an even count the two middle values are averaged: 2, 2, 30, 30 gives 16, while 1, 5, 10
  // gives 5.
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

std::vector<std::vector<std::string>> deal(const std::vector<Case>& cases, const std::map<std::string, double>& seconds,
                                           std::size_t pieces) {
  // Zero pieces would leave no load to choose the least from, and would divide by zero in the
  // share.
  pieces = std::max<std::size_t>(pieces, 1);
  const double unmeasured = median_of(seconds);
  std::vector<double> cost(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto found = seconds.find(cases[i].suite + "." + cases[i].name);
    cost[i] = found != seconds.end() ? found->second : unmeasured;
  }
  const double share = std::accumulate(cost.begin(), cost.end(), 0.0) / static_cast<double>(pieces);

  // The suites in the order their first case comes.
  std::vector<std::string> suite_order;
  // The map iterates by name, hence the separate list of suites in given order.
  std::map<std::string, Unit> suites;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto [at, added] = suites.try_emplace(cases[i].suite);
    if (added) suite_order.push_back(cases[i].suite);
    at->second.seconds += cost[i];
    at->second.cases.push_back(i);
  }
  std::vector<Unit> units;
  for (const auto& suite : suite_order) {
    Unit& whole = suites[suite];
    // For costs of 84 and 2 in two pieces the share is 43 and the limit 10.75: the first suite is
    // split, the second stays whole. Moving out of the map is fine because each suite is visited
    // once.
    if (whole.seconds <= share / 4) {
      units.push_back(std::move(whole));
      continue;
    }
    for (const std::size_t i : whole.cases) units.push_back(Unit{cost[i], {i}});
  }
  // Longest first; among equals the one given first, so that the deal never depends on the sort's whims.
  std::ranges::sort(units, [](const Unit& a, const Unit& b) {
    // A unit has at least one case and its first index is its lowest. No two units share a case,
    // so no two compare equal.
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.cases.front() < b.cases.front();
  });

  std::vector<double> load(pieces, 0.0);
  std::vector<std::vector<std::size_t>> dealt(pieces);
  for (const Unit& unit : units) {
    // min_element gives the first of equal minima, which is what sends ties to the lower piece.
    const auto least = static_cast<std::size_t>(std::ranges::min_element(load) - load.begin());
    load[least] += unit.seconds;
    dealt[least].insert(dealt[least].end(), unit.cases.begin(), unit.cases.end());
  }
  std::vector<std::vector<std::string>> names(pieces);
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    // Units arrived by length; sorting the indexes brings back the given order within the piece.
    std::ranges::sort(dealt[piece]);
    for (const std::size_t i : dealt[piece]) names[piece].push_back(cases[i].suite + "." + cases[i].name);
  }
  return names;
}

namespace {

// Reads a whole unsigned number. Null, empty text, a sign, trailing characters and a value too
// large for size_t all give nullopt.
std::optional<std::size_t> count_from(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits = text;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// Belongs between InitGoogleTest, which reads the flags and registers the parameterised cases, and
// RUN_ALL_TESTS, which applies the filter.
bool keep_dealt_piece() {
  const char* pieces_text = std::getenv("NOMVEL_X11_PIECES");
  if (pieces_text == nullptr || GTEST_FLAG_GET(filter) != "*") return true;
  const auto pieces = count_from(pieces_text);
  const auto piece = count_from(std::getenv("NOMVEL_X11_PIECE"));
  // The upper bound also keeps the index into the deal below valid.
  if (!pieces || *pieces == 0 || !piece || *piece >= *pieces) {
    std::cerr << "NOMVEL_X11_PIECE must name one of NOMVEL_X11_PIECES pieces (0-based)\n";
    return false;
  }
  const char* file = std::getenv("NOMVEL_X11_CASE_SECONDS");
  std::ifstream in(file != nullptr ? file : "");
  if (!in) {
    std::cerr << "NOMVEL_X11_CASE_SECONDS names no readable file of the cases' seconds\n";
    return false;
  }
  std::vector<Case> cases;
  const auto& unit_test = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit_test.total_test_suite_count(); ++s) {
    const auto& suite = *unit_test.GetTestSuite(s);
    for (int c = 0; c < suite.total_test_count(); ++c) cases.push_back({suite.name(), suite.GetTestInfo(c)->name()});
  }
  const auto dealt = deal(cases, read_case_seconds(in), *pieces);
  std::string filter;
  for (const auto& name : dealt[*piece]) filter += (filter.empty() ? "" : ":") + name;
  // An empty piece runs nothing, rather than everything.
  GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
  return true;
}

std::vector<std::string> arguments_for_again(const std::vector<std::string>& given,
                                             const std::vector<std::string>& failed) {
  std::vector<std::string> again;
  for (const auto& argument : given) {
    if (argument.starts_with("--gtest_filter=") || argument.starts_with("--gtest_output=")) continue;
    again.push_back(argument);
  }
  std::string filter;
  for (const auto& name : failed) filter += (filter.empty() ? "" : ":") + name;
  again.push_back("--gtest_filter=" + filter);
  return again;
}

int run_failed_again(const std::vector<std::string>& given, int status) {
  if (status == 0 || std::getenv("NOMVEL_X11_PIECES") == nullptr || std::getenv("NOMVEL_X11_AGAIN") != nullptr) {
    return status;
  }
  std::vector<std::string> failed;
  const auto& unit_test = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit_test.total_test_suite_count(); ++s) {
    const auto& suite = *unit_test.GetTestSuite(s);
    for (int c = 0; c < suite.total_test_count(); ++c) {
      const auto& info = *suite.GetTestInfo(c);
      // Cases outside the filter have not run, so this collects from the present piece alone.
      if (info.should_run() && info.result()->Failed()) failed.push_back(std::string(suite.name()) + "." + info.name());
    }
  }
  // A failure outside the cases (the X session's set-up) is not a case to run again.
  if (failed.empty()) return status;
  std::vector<std::string> again = arguments_for_again(given, failed);
  std::cout << "x11: " << failed.size() << " failed case(s) run once more:";
  for (const auto& name : failed) std::cout << ' ' << name;
  std::cout << std::endl;
  // execv drops whatever is still buffered in this process, so the first run's output has to be
  // flushed before it.
  std::fflush(nullptr);
  ::setenv("NOMVEL_X11_AGAIN", "1", 1);
  // The report named in the environment is the first run's too.
  ::unsetenv("GTEST_OUTPUT");
  // execv wants a null-terminated array of char*. The pointers lead into the strings of `again`,
  // which must not change from here on.
  std::vector<char*> pointers;
  for (auto& argument : again) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  ::execv("/proc/self/exe", pointers.data());
  // Reached only when execv failed; otherwise the second run's exit code becomes that of the
  // process.
  std::cerr << "x11: the failed cases could not be run again\n";
  return status;
}

}  // namespace nomvel::platform::x11_pieces
