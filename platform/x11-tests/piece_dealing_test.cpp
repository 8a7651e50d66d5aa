// The dealing of the X session's cases into pieces of about equal measured time. Pure: no case here needs the X
// session.

#include "piece_dealing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace piece_dealing_test {

using nomvel::platform::x11_pieces::Case;
using nomvel::platform::x11_pieces::deal;
using nomvel::platform::x11_pieces::keep_dealt_piece;
using nomvel::platform::x11_pieces::read_case_seconds;
using Pieces = std::vector<std::vector<std::string>>;

struct DealCase {
  const char* what;
  std::vector<Case> cases;
  std::map<std::string, double> seconds;
  std::size_t pieces;
  Pieces expected;
};

TEST(PieceDealing, DealsByMeasuredTimeKeepingSmallSuitesWhole) {
  const std::vector<DealCase> table{
      // Dealt one by one, the two half-minute cases would share the first piece.
      {"long cases apart",
       {{"Program", "a"}, {"Program", "b"}, {"Program", "c"}, {"Program", "d"}},
       {{"Program.a", 30}, {"Program.b", 2}, {"Program.c", 30}, {"Program.d", 2}},
       2,
       {{"Program.a", "Program.b"}, {"Program.c", "Program.d"}}},
      // A suite within a quarter of a piece's share stays whole, its cases in their order, beside the split one.
      {"a small suite whole",
       {{"Big", "a"}, {"Big", "b"}, {"Small", "x"}, {"Small", "y"}, {"Big", "c"}},
       {{"Big.a", 40}, {"Big.b", 40}, {"Big.c", 4}, {"Small.x", 1}, {"Small.y", 1}},
       2,
       {{"Big.a", "Big.c"}, {"Big.b", "Small.x", "Small.y"}}},
      // Not measured: the median of the measured (5), dealt beside the other five-second case.
      {"an unmeasured case as the median",
       {{"S", "a"}, {"S", "b"}, {"S", "c"}, {"S", "new"}},
       {{"S.a", 10}, {"S.b", 5}, {"S.c", 1}},
       2,
       {{"S.a", "S.c"}, {"S.b", "S.new"}}},
      // More pieces than cases: the rest are empty, and each case runs once.
      {"more pieces than cases", {{"S", "a"}, {"T", "b"}}, {{"S.a", 3}, {"T.b", 3}}, 3, {{"S.a"}, {"T.b"}, {}}},
      {"no pieces asked: one", {{"S", "a"}}, {}, 0, {{"S.a"}}},
      // Parameterised names keep their parts.
      {"parameterised names",
       {{"Browser/Conformance/0", "Opens"}, {"Full", "Screen/F11"}},
       {{"Browser/Conformance/0.Opens", 8}, {"Full.Screen/F11", 8}},
       2,
       {{"Browser/Conformance/0.Opens"}, {"Full.Screen/F11"}}},
  };
  for (const auto& c : table) EXPECT_EQ(deal(c.cases, c.seconds, c.pieces), c.expected) << c.what;
}

// Every case lands in exactly one piece, and the pieces' measured times end within the longest case of each other.
TEST(PieceDealing, EveryCaseRunsOnceAndThePiecesEndTogether) {
  std::vector<Case> cases;
  std::map<std::string, double> seconds;
  double longest = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string suite = "Suite" + std::to_string(i % 7 == 0 ? i : i % 5);
    cases.push_back({suite, "case" + std::to_string(i)});
    const double figure = 1 + (i * 37 % 41) + (i % 50 == 0 ? 35 : 0);
    seconds[suite + ".case" + std::to_string(i)] = figure;
    longest = std::max(longest, figure);
  }
  for (const std::size_t pieces : {2u, 5u, 8u}) {
    const Pieces dealt = deal(cases, seconds, pieces);
    ASSERT_EQ(dealt.size(), pieces);
    std::vector<std::string> all;
    std::vector<double> load;
    for (const auto& piece : dealt) {
      all.insert(all.end(), piece.begin(), piece.end());
      load.push_back(std::accumulate(piece.begin(), piece.end(), 0.0,
                                     [&](double sum, const std::string& name) { return sum + seconds.at(name); }));
    }
    std::ranges::sort(all);
    std::vector<std::string> given;
    for (const auto& c : cases) given.push_back(c.suite + "." + c.name);
    std::ranges::sort(given);
    EXPECT_EQ(all, given) << pieces << " pieces";
    const auto [low, high] = std::ranges::minmax(load);
    EXPECT_LE(high - low, longest) << pieces << " pieces";
    // The same input deals the same way.
    EXPECT_EQ(deal(cases, seconds, pieces), dealt);
  }
}

TEST(PieceDealing, ReadsMeasuredSecondsAndLeavesOutWhatDoesNotParse) {
  std::istringstream in(
      "# measured on two cores\n"
      "Program.A 31.5\n"
      "\n"
      "Program.B 2\n"
      "Program.C\n"
      "Program.D -4\n"
      "Program.E 3s\n"
      "Program.F nan\n"
      "Full/Screen.X/1 7.25 extra\n");
  EXPECT_EQ(read_case_seconds(in),
            (std::map<std::string, double>{{"Program.A", 31.5}, {"Program.B", 2}, {"Full/Screen.X/1", 7.25}}));
}

// The piece's own variables as the process was given them, put back as they were: this binary runs as a dealt piece
// itself, and its failed cases run again only while NOMVEL_X11_PIECES is still set when its cases have ended.
class KeptEnvironment {
 public:
  KeptEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      kept_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  KeptEnvironment(const KeptEnvironment&) = delete;
  KeptEnvironment& operator=(const KeptEnvironment&) = delete;
  ~KeptEnvironment() {
    for (const auto& [name, value] : kept_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"NOMVEL_X11_PIECES", "NOMVEL_X11_PIECE", "NOMVEL_X11_CASE_SECONDS"};
  std::vector<std::pair<const char*, std::optional<std::string>>> kept_;
};

// The dealt piece from the environment narrows the filter to the cases of this very binary; a filter already given
// (a helper process's "-*") is kept, and a piece out of range is refused.
class DealtPiece : public ::testing::Test {
 protected:
  void SetUp() override {
    kept_environment_.emplace();
    kept_filter_ = GTEST_FLAG_GET(filter);
    file_ = std::filesystem::temp_directory_path() / ("nomvel-pieces-" + std::to_string(::getpid()) + ".txt");
    // The binary's other cases count as the median: a thousandth of a second.
    std::ofstream(file_) << "PieceDealing.DealsByMeasuredTimeKeepingSmallSuitesWhole 100\n"
                         << "Gone.First 0.001\nGone.Second 0.001\nGone.Third 0.001\n";
    ::setenv("NOMVEL_X11_CASE_SECONDS", file_.c_str(), 1);
  }
  void TearDown() override {
    GTEST_FLAG_SET(filter, kept_filter_);
    kept_environment_.reset();
    std::filesystem::remove(file_);
  }
  std::optional<KeptEnvironment> kept_environment_;
  std::string kept_filter_;
  std::filesystem::path file_;
};

TEST_F(DealtPiece, NarrowsTheFilterKeepsAGivenOneAndRefusesAPieceOutOfRange) {
  ::setenv("NOMVEL_X11_PIECES", "2", 1);
  ::setenv("NOMVEL_X11_PIECE", "0", 1);
  GTEST_FLAG_SET(filter, "*");
  ASSERT_TRUE(keep_dealt_piece());
  // The hundred-second case fills the first piece alone; the second holds every other case of the binary.
  EXPECT_EQ(GTEST_FLAG_GET(filter), "PieceDealing.DealsByMeasuredTimeKeepingSmallSuitesWhole");
  ::setenv("NOMVEL_X11_PIECE", "1", 1);
  GTEST_FLAG_SET(filter, "*");
  ASSERT_TRUE(keep_dealt_piece());
  const std::string second = GTEST_FLAG_GET(filter);
  EXPECT_EQ(second.find("PieceDealing.DealsByMeasuredTimeKeepingSmallSuitesWhole"), std::string::npos);
  EXPECT_NE(second.find("DealtPiece.NarrowsTheFilterKeepsAGivenOneAndRefusesAPieceOutOfRange"), std::string::npos);

  GTEST_FLAG_SET(filter, "-*");
  ASSERT_TRUE(keep_dealt_piece());
  EXPECT_EQ(GTEST_FLAG_GET(filter), "-*");

  GTEST_FLAG_SET(filter, "*");
  for (const char* piece : {"2", "", "-1", "one"}) {
    ::setenv("NOMVEL_X11_PIECE", piece, 1);
    EXPECT_FALSE(keep_dealt_piece()) << '"' << piece << '"';
  }
  ::setenv("NOMVEL_X11_PIECE", "0", 1);
  ::setenv("NOMVEL_X11_CASE_SECONDS", (file_.string() + ".missing").c_str(), 1);
  EXPECT_FALSE(keep_dealt_piece());
}

// A case of the dealing leaves the piece it runs in as it found it: its variables set as the piece was given them,
// so that the piece's failed cases still run again once its cases have ended.
TEST(DealtPieceCases, LeaveThePiecesOwnVariablesAsThePieceWasGivenThem) {
  struct Run : DealtPiece {
    void TestBody() override {}
    using DealtPiece::SetUp;
    using DealtPiece::TearDown;
  };
  const KeptEnvironment process;
  ::setenv("NOMVEL_X11_PIECES", "6", 1);
  ::setenv("NOMVEL_X11_PIECE", "3", 1);
  ::unsetenv("NOMVEL_X11_CASE_SECONDS");
  {
    Run run;
    run.SetUp();
    ::setenv("NOMVEL_X11_PIECES", "2", 1);
    ::setenv("NOMVEL_X11_PIECE", "1", 1);
    run.TearDown();
  }
  ASSERT_NE(std::getenv("NOMVEL_X11_PIECES"), nullptr);
  EXPECT_STREQ(std::getenv("NOMVEL_X11_PIECES"), "6");
  ASSERT_NE(std::getenv("NOMVEL_X11_PIECE"), nullptr);
  EXPECT_STREQ(std::getenv("NOMVEL_X11_PIECE"), "3");
  EXPECT_EQ(std::getenv("NOMVEL_X11_CASE_SECONDS"), nullptr);
}

// The failed cases' run keeps the other flags, drops the piece's filter and the report the first run wrote, and names
// the failed cases alone.
TEST(PieceDealing, TheFailedCasesRunAgainUnderTheGivenFlagsAlone) {
  using nomvel::platform::x11_pieces::arguments_for_again;
  EXPECT_EQ(arguments_for_again({"tests", "--gtest_brief=1", "--gtest_filter=A.*", "--gtest_output=xml:piece0.xml"},
                                {"A.b", "Full/Screen.X/1"}),
            (std::vector<std::string>{"tests", "--gtest_brief=1", "--gtest_filter=A.b:Full/Screen.X/1"}));
  EXPECT_EQ(arguments_for_again({"tests"}, {"A.b"}), (std::vector<std::string>{"tests", "--gtest_filter=A.b"}));
}

}  // namespace piece_dealing_test
