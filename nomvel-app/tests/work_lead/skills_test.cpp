#include "nomvel/app/work_lead/skills.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/run_skills.hpp"
#include "nomvel/platform/fakes.hpp"
#include "work_lead/lead_turns.hpp"

namespace work_lead_skills_test {

using namespace nomvel::app::work_lead;
using nomvel::ipc::work::personal::WorkSkillFaultV1;
using nomvel::platform::ScratchDirectory;
namespace fs = std::filesystem;

std::string document(std::string_view name, std::string_view description = "Does a thing.",
                     std::string_view extra = "", std::string_view body = "# Body\n\nText.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n" + std::string(extra) +
         "---\n" + std::string(body) + "\n";
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void write_skill(const fs::path& folder, std::string_view directory, std::string_view text) {
  write_file(folder / directory / "SKILL.md", text);
}

std::vector<std::string> names_of(const std::vector<Skill>& skills) {
  std::vector<std::string> names;
  for (const Skill& skill : skills) names.push_back(skill.name);
  return names;
}

TEST(WorkLeadSkillsTest, NamesFollowTheRule) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"a", true},   {"a--b", true}, {std::string(40, 'x'), true}, {"trip-planning", true}, {"x9", true},
      {"", false},   {std::string(41, 'x'), false}, {"-a", false}, {"a-", false}, {"A", false}, {"a_b", false},
      {"a b", false}, {"\xC3\xA9", false}};
  for (const auto& [name, valid] : rows) EXPECT_EQ(is_valid_skill_name(name), valid) << name;
}

TEST(WorkLeadSkillsTest, DocumentsParseOrGiveTheirFault) {
  // Exactly at the size limit and one byte past it; the body is padded so the text has the exact length.
  const std::string head = document("big", "Big.", "", "");
  std::string at_limit = head + std::string(kSkillDocumentMaxBytes - head.size(), 'b');
  ASSERT_EQ(at_limit.size(), kSkillDocumentMaxBytes);
  std::string past_limit = at_limit + "b";
  std::string cyrillic_200;
  for (int i = 0; i < 200; ++i) cyrillic_200 += "\xD0\xB6";

  struct Row {
    std::string label;
    std::string text;
    std::optional<WorkSkillFaultV1> fault;
  };
  const std::vector<Row> rows = {
      {"at the limit", at_limit, std::nullopt},
      {"past the limit", past_limit, WorkSkillFaultV1::TooLarge},
      {"byte-order mark", "\xEF\xBB\xBF" + document("a"), std::nullopt},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + document("a"), std::nullopt},
      {"no opening fence", "name: a\n---\nbody\n", WorkSkillFaultV1::NoFrontmatter},
      {"fence not alone on its line", "----\nname: a\ndescription: d\n---\nbody", WorkSkillFaultV1::NoFrontmatter},
      {"no closing fence", "---\nname: a\ndescription: d\nbody\n", WorkSkillFaultV1::NoFrontmatter},
      {"no name", "---\ndescription: d\n---\nbody", WorkSkillFaultV1::Name},
      {"bad name", document("A"), WorkSkillFaultV1::Name},
      {"no description", "---\nname: a\n---\nbody", WorkSkillFaultV1::Description},
      {"200 characters of another script", document("a", cyrillic_200), std::nullopt},
      {"201 characters", document("a", std::string(201, 'd')), WorkSkillFaultV1::Description},
      {"a tab in the description", document("a", "one\ttwo"), WorkSkillFaultV1::Description},
      {"a C1 control in the description", document("a", "one\xC2\x85two"), WorkSkillFaultV1::Description},
      {"role Lead", document("a", "d", "role: Lead\n"), WorkSkillFaultV1::Role},
      {"role before a bad name", document("A", "d", "role: boss\n"), WorkSkillFaultV1::Role},
      {"empty body", document("a", "d", "", "  \n\n"), WorkSkillFaultV1::Empty},
  };
  for (const Row& row : rows) {
    const auto parsed = parse_skill_document(row.text);
    if (row.fault) {
      ASSERT_FALSE(parsed.has_value()) << row.label;
      EXPECT_EQ(parsed.error(), *row.fault) << row.label;
    } else {
      ASSERT_TRUE(parsed.has_value()) << row.label << " fault " << static_cast<int>(parsed.error());
      EXPECT_FALSE(parsed->builtin) << row.label;
    }
  }
}

TEST(WorkLeadSkillsTest, FrontMatterValuesAreReadAsWritten) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += (i == 0 ? "" : ", ") + std::string("t") + std::to_string(i);
  struct Row {
    std::string label;
    std::string text;
    Skill expected;
  };
  const std::vector<Row> rows = {
      {"carriage returns throughout",
       "---\r\nname: \"crlf\"\r\ndescription: Line ends.\r\ntools: [a, b]\r\nrole: page\r\n---\r\n"
       "# Title\r\n\r\nText.\r\n",
       Skill{"crlf", "Line ends.", {"a", "b"}, "# Title\r\n\r\nText.", false, SkillRole::Page}},
      {"tools with an empty and a quoted entry", document("t", "d", "tools: [a, , \"b\"]\n"),
       Skill{"t", "d", {"a", "b"}, "# Body\n\nText.", false, std::nullopt}},
      {"30 tools keep 24", document("t", "d", "tools: [" + thirty + "]\n"),
       Skill{"t", "d", {}, "# Body\n\nText.", false, std::nullopt}},
      {"a key given twice keeps its last value", document("first", "d", "name: second\nrole: lead\nrole: light\n"),
       Skill{"second", "d", {}, "# Body\n\nText.", false, SkillRole::Light}},
      {"quoted description trimmed inside", document("q", "\"  Quoted. \""),
       Skill{"q", "Quoted.", {}, "# Body\n\nText.", false, std::nullopt}},
      {"lines without a colon and other keys are ignored", document("o", "d", "just words\nauthor: me\n"),
       Skill{"o", "d", {}, "# Body\n\nText.", false, std::nullopt}},
  };
  for (Row row : rows) {
    if (row.label == "30 tools keep 24") {
      for (int i = 0; i < 24; ++i) row.expected.tools.push_back("t" + std::to_string(i));
    }
    const auto parsed = parse_skill_document(row.text);
    ASSERT_TRUE(parsed.has_value()) << row.label;
    EXPECT_EQ(*parsed, row.expected) << row.label;
    EXPECT_FALSE(parsed->body.starts_with('\r')) << row.label;
  }
}

TEST(WorkLeadSkillsTest, FolderListingKeepsSixtyFourValidSkillsByName) {
  const ScratchDirectory scratch;
  const fs::path folder = scratch / "many";
  // Written in reverse so the order the system lists them in is not already the sorted one.
  for (int i = 69; i >= 0; --i) {
    const std::string name = "skill-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    write_skill(folder, "dir" + std::to_string(i), document(name));
  }
  const std::vector<Skill> skills = list_folder_skills(folder);
  ASSERT_EQ(skills.size(), kSkillFolderSkillsMax);
  EXPECT_EQ(skills.front().name, "skill-00");
  EXPECT_EQ(skills.back().name, "skill-63");
  EXPECT_TRUE(std::ranges::is_sorted(names_of(skills)));
}

TEST(WorkLeadSkillsTest, FolderListingSkipsWhatIsNotAPlainValidDocument) {
  const ScratchDirectory scratch;
  const fs::path folder = scratch / "skills";
  const fs::path elsewhere = scratch / "elsewhere";
  write_skill(folder, "good", document("good"));
  write_skill(folder, "twin-one", document("twin", "First."));
  write_skill(folder, "twin-two", document("twin", "Second."));
  write_skill(elsewhere, "linked", document("via-folder-link"));
  fs::create_directory_symlink(elsewhere / "linked", folder / "linked-folder");
  write_file(elsewhere / "target.md", document("via-file-link"));
  fs::create_directories(folder / "file-link");
  fs::create_symlink(elsewhere / "target.md", folder / "file-link" / "SKILL.md");
  fs::create_directories(folder / "folder-doc" / "SKILL.md");
  write_skill(folder, "too-big", document("too-big", "d", "", std::string(kSkillDocumentMaxBytes, 'x')));
  write_skill(folder, "not-utf8", document("not-utf8", "d", "", "\xFF\xFE body"));
  write_skill(folder, "refused", document("Refused"));
  write_file(folder / "loose-file", document("loose"));

  const std::vector<Skill> skills = list_folder_skills(folder);
  ASSERT_EQ(names_of(skills), (std::vector<std::string>{"good", "twin"}));
  EXPECT_TRUE(skills[1].description == "First." || skills[1].description == "Second.");
  EXPECT_TRUE(list_folder_skills(scratch / "missing").empty());
  EXPECT_EQ(read_skill_file(folder, "good"), document("good"));
  EXPECT_EQ(read_skill_file(folder, "linked-folder"), std::nullopt);
  EXPECT_EQ(read_skill_file(folder, "../elsewhere/linked"), std::nullopt);
}

TEST(WorkLeadSkillsTest, FolderListingStopsAfter128Directories) {
  const ScratchDirectory scratch;
  const fs::path folder = scratch / "crowded";
  // 200 directories, one valid skill each: whichever 128 the system lists first are the only ones looked at.
  for (int i = 0; i < 200; ++i) write_skill(folder, "d" + std::to_string(i), document("s" + std::to_string(i)));
  // Files among them are not counted as examined directories.
  for (int i = 0; i < 50; ++i) write_file(folder / ("f" + std::to_string(i)), "x");
  // All of whichever 128 are examined first are valid, so the list is full whatever the order.
  EXPECT_EQ(list_folder_skills(folder).size(), kSkillFolderSkillsMax);

  const fs::path sparse = scratch / "sparse";
  std::vector<std::string> order;
  for (int i = 0; i < 200; ++i) fs::create_directories(sparse / ("d" + std::to_string(i)));
  for (const auto& entry : fs::directory_iterator(sparse)) order.push_back(entry.path().filename().string());
  // The 129th directory the system lists holds the only skill: it is never examined.
  write_skill(sparse, order[kSkillFolderDirectoriesMax], document("late"));
  write_skill(sparse, order[kSkillFolderDirectoriesMax - 1], document("last-examined"));
  EXPECT_EQ(names_of(list_folder_skills(sparse)), std::vector<std::string>{"last-examined"});
}

TEST(WorkLeadSkillsTest, BuiltinSkillsParseInTheirOrder) {
  const std::vector<Skill> skills = compose_skill_list(std::nullopt, {});
  ASSERT_EQ(skills.size(), kBuiltinSkillCount);
  const std::vector<std::string> expected = {
      "trip-planning",        "system-design", "compare-and-choose", "research",        "explain-a-subject",
      "today-from-my-messages", "plan-my-day", "fix-a-bug",          "job-search",      "learning-path",
      "explain-code",         "map-a-project", "review-a-change",    "ui-teardown",     "moodboard",
      "competitor-landscape", "campaign-plan", "weekly-status",      "exam-prep",       "inbox-triage",
      "meeting-prep",         "market-map",    "pricing-research",   "investor-list",   "show-what-you-can-do"};
  EXPECT_EQ(names_of(skills), expected);
  for (const Skill& skill : skills) {
    EXPECT_TRUE(skill.builtin) << skill.name;
    EXPECT_FALSE(skill.role.has_value()) << skill.name;
    EXPECT_TRUE(skill.body.starts_with("# ")) << skill.name;
    EXPECT_NE(skill.body.find("\n## "), std::string::npos) << skill.name;
    if (skill.name == "research") continue;
    for (const std::string& tool : skill.tools) {
      EXPECT_NE(skill.body.find(tool), std::string::npos) << skill.name << " " << tool;
    }
  }
  EXPECT_EQ(skills[3].tools, (std::vector<std::string>{"web_search", "web_fetch", "start_part", "create", "finish"}));
  EXPECT_EQ(skills[3].description,
            "Find out what is true now about a subject from current sources and give a cited answer.");
  EXPECT_EQ(skills[3].body,
            "# Research\n\n## Gather\n\n"
            "- A page you can name that holds the answer (the official page, a pricing or docs page, the statistic's "
            "source) is read with web_fetch by its plain address first. Otherwise start with two to four focused "
            "web_search calls in one turn, each naming the subject and one question; your searches are few, so never "
            "search again in other words.\n"
            "- Read a page (web_fetch) only for a fact the search summaries lack or contradict; prefer the primary "
            "source (the company's own page, the paper, the official statistic).\n"
            "- Prices, availability or listings that only a site shows (stays, flights, a store's stock) come from a "
            "browser part with `search` fields (place and dates, from/to and dates, or a store query), never from "
            "search snippets.\n"
            "- For wide research with several threads (markets, regions, competitors), start research parts, one per "
            "thread, so page text stays out of your view; build the result from their digests.\n\n"
            "## Result\n\n"
            "- Pick the object by the shape of what you found: a **sheet** for comparable facts across several "
            "subjects, a **plot** for numbers over time or across subjects (with a basis naming the source), a "
            "**list** for findings that stand alone (requirements, risks, events), **picks** for things to choose "
            "between.\n"
            "- Every object cites its sources; each row or item names its source key.\n"
            "- The **reply**: a headline that answers the question, text with the key finding and its date, figures "
            "for the numbers that matter.\n"
            "- Say plainly what the sources do not establish.");
}

TEST(WorkLeadSkillsTest, APersonsSkillsReplaceOrJoinTheBuiltins) {
  const ScratchDirectory scratch;
  const fs::path home = scratch / "home";
  const fs::path root = home / ".local/share/nomvel";
  const nomvel::core::ids::ProfileId profile = nomvel::core::ids::ProfileId::generate();
  set_skills_root(root);
  const std::optional<fs::path> folder = skills_folder(profile);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, root / "skills" / profile.to_string());
  EXPECT_EQ(profile.to_string().size(), 26u);

  write_skill(*folder, "mine", document("research", "My own research."));
  write_skill(*folder, "new", document("zz-new", "Mine."));
  std::vector<Skill> skills = compose_skill_list(profile);
  ASSERT_EQ(skills.size(), kBuiltinSkillCount + 1);
  EXPECT_EQ(skills[3].name, "research");
  EXPECT_EQ(skills[3].description, "My own research.");
  EXPECT_FALSE(skills[3].builtin);
  EXPECT_EQ(skills.back().name, "zz-new");

  struct Row {
    std::string label;
    std::string disabled;
    bool own_research;
  };
  for (const Row& row :
       {Row{"own version", "research\n", true}, Row{"built-in version", "zz-new\r\nresearch", false}}) {
    if (!row.own_research) fs::remove_all(*folder / "mine");
    write_file(*folder / ".disabled", row.disabled);
    const std::vector<std::string> names = names_of(compose_skill_list(profile));
    EXPECT_EQ(std::ranges::count(names, "research"), 0) << row.label;
    EXPECT_EQ(names.size(), row.own_research ? kBuiltinSkillCount : kBuiltinSkillCount - 1) << row.label;
  }

  set_skills_root(scratch / "elsewhere");
  EXPECT_EQ(names_of(compose_skill_list(profile)), names_of(compose_skill_list(std::nullopt, {})));
}

TEST(WorkLeadSkillsTest, OfferedSkillsFollowTheRequest) {
  const std::vector<std::string> personal = {"today-from-my-messages", "plan-my-day", "weekly-status", "inbox-triage",
                                             "meeting-prep"};
  const auto offered = [&](std::string_view request, std::optional<std::string_view> kept = std::nullopt) {
    std::vector<std::string> kept_personal;
    for (const std::string& name : names_of(offered_skills(compose_skill_list(std::nullopt, {}), request, kept))) {
      if (std::ranges::find(personal, name) != personal.end()) kept_personal.push_back(name);
    }
    return kept_personal;
  };
  struct Row {
    std::string request;
    std::vector<std::string> kept;
  };
  const std::vector<Row> rows = {
      {"What's on my calendar?", {"weekly-status", "inbox-triage", "meeting-prep"}},
      {"Plan my day", personal},
      {"Find flights to Lisbon", {}},
      {"Flights to Dortmund", personal},
      {"Summarise the statuses", {}},
      {"Sort my todos", personal},
      {"WHAT IS UNREAD", personal},
      {"check GitHub", {"weekly-status", "inbox-triage", "meeting-prep"}},
  };
  for (const Row& row : rows) EXPECT_EQ(offered(row.request), row.kept) << row.request;
  EXPECT_FALSE(request_is_personal("statuses"));
  EXPECT_TRUE(request_is_personal("todos"));
  EXPECT_TRUE(request_is_personal("Écrire le status"));
  EXPECT_EQ(offered("Find flights to Lisbon", "plan-my-day"), std::vector<std::string>{"plan-my-day"});
  EXPECT_EQ(offered("What's on my calendar?", "today-from-my-messages"),
            (std::vector<std::string>{"today-from-my-messages", "weekly-status", "inbox-triage", "meeting-prep"}));
  // Everything else is offered whatever the request.
  EXPECT_EQ(offered_skills(compose_skill_list(std::nullopt, {}), "Find flights to Lisbon", std::nullopt).size(),
            kBuiltinSkillCount - personal.size());
}

TEST(WorkLeadSkillsTest, TheRunOffersThePersonsSkillsToTheLead) {
  const ScratchDirectory scratch;
  const nomvel::core::ids::ProfileId profile = nomvel::core::ids::ProfileId::generate();
  set_skills_root(scratch.path());
  const fs::path folder = *skills_folder(profile);
  write_skill(folder, "mine", document("plan-my-day", "My own day plan.", "", "# Mine\n\nMy way."));
  write_file(folder / ".disabled", "research\n");

  const std::vector<seams::LeadSkill> all = lead_run_skills(profile, "Find flights to Lisbon", false);
  ASSERT_EQ(all.size(), kBuiltinSkillCount - 1);
  EXPECT_EQ(all[5].name, "plan-my-day");
  EXPECT_EQ(all[5].text, "# Mine\n\nMy way.");
  EXPECT_EQ(all[5].description, "My own day plan.");
  EXPECT_EQ(lead_run_skills(profile, "Find flights to Lisbon", true).size(), kBuiltinSkillCount - 1 - 5);
  EXPECT_EQ(lead_run_skills(profile, "Find flights to Lisbon", true, "plan-my-day").size(), kBuiltinSkillCount - 1 - 4);

  // The lead's prompt lists them by name and description.
  const auto blocks = build_lead_system_prompt(lead_run_skills(profile, "Plan my day", true), "", "");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(blocks[1].text.find("\n- plan-my-day: My own day plan.\n"), std::string::npos);
  EXPECT_EQ(blocks[1].text.find("- research:"), std::string::npos);
}

}  // namespace work_lead_skills_test
