#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "nomvel/app/work_lead/skills.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_lead;

// What every run start pays for the person's skills: the built-ins parsed and a full folder of 64 skills, each a
// document at the size limit, read from disk and parsed, nothing cached between runs.
void BM_ComposeSkillListFullFolder(benchmark::State& state) {
  const nomvel::platform::ScratchDirectory scratch;
  const std::filesystem::path folder = scratch / "skills";
  for (int i = 0; i < static_cast<int>(kSkillFolderSkillsMax); ++i) {
    const std::string name = "skill-" + std::to_string(100 + i);
    std::string text = "---\nname: " + name + "\ndescription: A person's own guide.\ntools: [create, finish]\n---\n# ";
    text.resize(kSkillDocumentMaxBytes, 'x');
    std::filesystem::create_directories(folder / name);
    std::ofstream(folder / name / "SKILL.md", std::ios::binary) << text;
  }
  std::size_t skills = 0;
  for (auto _ : state) {
    const std::vector<Skill> list = compose_skill_list(folder, {});
    skills = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["skills"] = static_cast<double>(skills);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kSkillFolderSkillsMax * kSkillDocumentMaxBytes));
}
BENCHMARK(BM_ComposeSkillListFullFolder)->Unit(benchmark::kMicrosecond);

}  // namespace
