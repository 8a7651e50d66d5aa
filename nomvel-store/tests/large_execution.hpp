#pragma once
// The compact text of one execution record holding every list it may carry, sized by its number of steps and
// artifacts: steps of buffered kinds (file edits, held site steps, connection calls, reads) with measurements, and
// artifacts with their data. Written as the record writer writes it, so reading and writing it again gives the
// same bytes.

#include <cstddef>
#include <string>

namespace nomvel::store::test_support {

inline constexpr const char* kLargeExecutionId = "01J9ZQ0000000000000000EXEC";

inline std::string large_execution_json(std::size_t steps, std::size_t artifacts) {
  const std::string exec = kLargeExecutionId;
  const std::string node = "01J9ZQ0000000000000000N0DE";
  const std::string attempt = "01J9ZQ0000000000000000ATT1";
  const std::string step = "01J9ZQ0000000000000000STEP";
  const std::string artifact = "01J9ZQ0000000000000000ART0";
  const std::string limits =
      R"({"model_tokens":4000,"cost_micro_usd":1000000,"operations":30,"timeout_seconds":900,"max_workers":2})";
  const std::string owner = R"("id":")" + artifact + R"(","node":")" + node + R"(","attempt":")" + attempt + R"(")";
  std::string t = R"({"authorization":"reviewed_plan","id":")" + exec + R"(","approved_revision":"3",)" +
                  R"("spec":{"plan_revision":"2","limits":)" + limits + R"(,"nodes":[{"node":")" + node +
                  R"(","parent":null,"capability":{"kind":"synthesize"},"limits":)" + limits +
                  R"(}],"request":"Plan a week in Rome"},"status":"running","attempts":[{"id":")" + attempt +
                  R"(","node":")" + node + R"(","status":"running","usage":null}],"artifacts":[)";
  for (std::size_t i = 0; i < artifacts; ++i) {
    if (i) t += ',';
    t += R"({"version":1,"id":")" + artifact + R"(","execution":")" + exec + R"(","node":")" + node +
         R"(","attempt":")" + attempt + R"(","output":"answer","title":"Trains )" + std::to_string(i) +
         R"(","data":{"kind":"reply","headline":"Two options","text":"**Cheapest** first, then the fast one with )"
         R"(a change in Florence; both leave from Termini.","points":["9:10 direct","11:40 with a change"]},)"
         R"("evidence":[],"review":"mechanical","presentation":"automatic"})";
  }
  t += R"(],"provider_evidence":[{)" + owner +
       R"(,"evidence":{"version":1,"provider":"open_ai","model":"m","response_model":"m-1","response_id":"r",)"
       R"("search_call_id":"s","answer":"a","citations":[],"actual_input_tokens":1,"actual_output_tokens":2}}],)"
       R"("file_evidence":[{)" + owner +
       R"(,"file":{"path":"/p/a","name":"a","kind":"text","bytes":3,"digest":"d","text":"abc","truncated":false}}],)"
       R"("command_evidence":[{)" + owner +
       R"(,"command":{"cwd":"/p","command":"ls","exit":0,"signal":null,"elapsed_ms":2,"bytes":4,"digest":"d",)"
       R"("text":"a\nb\n","truncated":false}}],"folder_approvals":[{"root":"/p","at":"1712345678"}],)"
       R"("user_artifacts":[{"artifact":")" + artifact +
       R"(","revision":"1","decision":"accepted","edited_data":null,"evidence":[]}],)"
       R"("intervention":{"kind":"human_takeover"},"steps":[)";
  static const char* const kinds[] = {
      R"({"kind":"edit_file","path":"/p/notes.md","old":"old line","new":"new line","replacements":[{"old":"a",)"
      R"("new":"b"}],"decision":true})",
      R"({"kind":"confirm","confirm":{"site":"chat.example.com","category":"communication",)"
      R"("headline":"Send to #design as you?","action":"press Send","text":"Hello","facts":[{"label":"To",)"
      R"("value":"#design"}],"decision":"approved"}})",
      R"({"kind":"call","call":{"service":"github","tool":"github_issue","verb":"issue","target":"#12"}})",
      R"({"kind":"read","url":"https://example.com/trains","goal":"Find the fares"})",
  };
  for (std::size_t i = 0; i < steps; ++i) {
    if (i) t += ',';
    t += R"({"id":")" + step + R"(","turn":)" + std::to_string(i % 256) + R"(,"kind":)" + kinds[i % 4] +
         R"(,"status":"succeeded","usage":{"model_tokens":1200,"cost_micro_usd":300,"operations":1,)"
         R"("accounting":"exact"},"note":"Read the fares page","measurements":{"settled_revision":"8",)"
         R"("outcome":{"kind":"completed"},"wall_millis":1500,"decision_calls":2,"emulation_calls":0,)"
         R"("planner_calls":3,"native_actions":4,"model_tokens":1200,"cost_micro_usd":300,"cost_basis":"exact"}})";
  }
  t += R"(],"accounts":[{"host":"mail.example.com","pages_used":1,"pages":3}],"parts":[{"id":")" + step +
       R"(","title":"Stay","helper":"browser","goal":"Find a flat","state":"running","started_ms":"1"}],)"
       R"("inputs":[{"kind":"skill","label":"Travel","count":2}],"title":"Rome"})";
  return t;
}

}  // namespace nomvel::store::test_support
