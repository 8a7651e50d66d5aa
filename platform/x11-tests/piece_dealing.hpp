#pragma once
// The X session's cases dealt into pieces of about equal measured time, so that pieces run side by side end together.
// GoogleTest's own shards deal the cases out one by one, whatever each takes: a piece that drew the cases waiting
// out a real half minute ran minutes longer than its neighbour.

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace nomvel::platform::x11_pieces {

// One case as GoogleTest names it: "Suite.Case" (parameterised: "Prefix/Suite/0.Case/1").
struct Case {
  std::string suite;
  std::string name;
};

// A case's measured seconds by its full name, read from lines "<Suite.Case> <seconds>"; a line starting with '#',
// a blank line and a line that does not parse are left out.
std::map<std::string, double> read_case_seconds(std::istream& in);

// The cases dealt into `pieces` pieces (at least one), each piece's full case names in the order given. A suite is
// one unit, so that the browser its cases share starts once in one piece, unless its cases together take more than
// a quarter of a piece's share: its cases are then units of their own. Units go, longest first, to the piece with
// the least time so far (ties to the lower piece). A case not measured counts as the median of those measured (a
// second when none is). The same cases and times always give the same deal.
std::vector<std::vector<std::string>> deal(const std::vector<Case>& cases, const std::map<std::string, double>& seconds,
                                           std::size_t pieces);

}  // namespace nomvel::platform::x11_pieces

namespace nomvel::platform::x11_pieces {

// Where NOMVEL_X11_PIECES is set, narrows GoogleTest's filter to the cases of piece NOMVEL_X11_PIECE (0-based) of
// that many, dealt by the seconds in the file NOMVEL_X11_CASE_SECONDS. A filter given on the command line or in
// GTEST_FILTER wins: nothing is dealt then (a helper process started with "-*" runs no case). False, after saying
// why on standard error, when a value is missing, not a number or out of range, or the file cannot be read.
bool keep_dealt_piece();

// The arguments of a run of `failed` alone: those given, without their filter and report (the first run's report
// stays: a second would replace it with the failed cases' alone), and a filter of the failed cases.
std::vector<std::string> arguments_for_again(const std::vector<std::string>& given,
                                             const std::vector<std::string>& failed);

// After a dealt piece's run (NOMVEL_X11_PIECES set) whose cases failed: runs the failed cases once more in a process
// of its own, in place of this one, and never more than once (NOMVEL_X11_AGAIN marks the second run). The cases drive
// real browsers and programs on cores that builds share, and a case starved past a time limit says nothing of the
// code, while a fault fails both runs; once more for the failed cases alone rather than the whole piece. Returns
// `status` when there is nothing to run again (or the run could not be started). `given`: the arguments as the
// process got them, before GoogleTest took its flags out.
int run_failed_again(const std::vector<std::string>& given, int status);

}  // namespace nomvel::platform::x11_pieces
