/*
 * Checks the field rules of media and subject objects by handing run_fault_cases a valid base
 * object and a list of edits. Each row names the fault expected after its edit, or nullopt where
 * the object must still pass. A fault carries a rule number and a field name, and a measured one
 * also the limit and the size found. The test for oversized urls calls validate_work_object_fields
 * itself, so that it can look at the check and rule of the verdict as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/artifact.hpp"
#include "work/object_cases.hpp"
#include "work/repeat.hpp"

namespace work_media_objects_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::testing_util;
using K = WorkFieldFaultKind;
using Kind = WorkMediaKindV1;
using Provider = WorkMediaProviderV1;

// A video on a matching provider host, with every field filled. The rows below change one or two
// fields, so the provider rule stays satisfied unless a row touches the provider, the medium or
// the url.
WorkMediaData base_media() {
  return {Kind::Video, "https://www.youtube.com/watch?v=abc", "Keynote", Provider::Youtube,
          "https://img.example.com/poster.jpg", "12:04", 90};
}

TEST(MediaObject, Faults) {
  // Builds an edit that sets provider and url together. The returned lambda holds its own copies,
  // since it runs after this call has ended and the parameters are gone.
  const auto video = [](Provider p, std::string url) {
    return [p, url](WorkMediaData& m) {
      m.provider = p;
      m.url = url;
    };
  };
  // Host matching ignores case and accepts subdomains, but only at a dot: "notyoutube.com" merely
  // ends in the right letters, and "youtube.com.example.net" merely begins with them. The
  // 5000-byte url (20 + 4980) also has a host foreign to the provider, yet rule 111 is expected,
  // so the url is judged before the provider. A length fault reports limit and size, such as 80
  // and 81, while a line break reports 0 as its size.
  run_fault_cases<WorkMediaData>(base_media(), {
      {"base", [](auto&) {}, std::nullopt},
      {"only a url", [](auto& m) { m = {Kind::Image, "https://example.com/a.png", {}, {}, {}, {}, {}}; }, std::nullopt},
      {"a plain http url", [](auto& m) { m.url = "http://www.youtube.com/watch?v=abc"; }, rule_fault(111, "url")},
      {"a url of 5000 bytes", [](auto& m) { m.url = "https://example.com/" + repeat("a", 4980); }, rule_fault(111, "url")},
      {"the short-link host", video(Provider::Youtube, "https://youtu.be/abc"), std::nullopt},
      {"the embedding host", video(Provider::Youtube, "https://www.youtube-nocookie.com/embed/abc"), std::nullopt},
      {"the main host itself", video(Provider::Youtube, "https://youtube.com/watch?v=abc"), std::nullopt},
      {"a host in upper case", video(Provider::Youtube, "https://M.YOUTUBE.COM/watch?v=abc"), std::nullopt},
      {"a look-alike host", video(Provider::Youtube, "https://notyoutube.com/watch?v=abc"),
       rule_fault(112, "provider")},
      {"the provider's name under another domain", video(Provider::Youtube, "https://youtube.com.example.net/w"),
       rule_fault(112, "provider")},
      {"the other provider's host", video(Provider::Youtube, "https://vimeo.com/1"), rule_fault(112, "provider")},
      {"a vimeo player", video(Provider::Vimeo, "https://player.vimeo.com/video/1"), std::nullopt},
      {"vimeo on a youtube host", video(Provider::Vimeo, "https://youtu.be/abc"), rule_fault(112, "provider")},
      {"a youtube image", [](auto& m) { m.medium = Kind::Image; }, rule_fault(112, "provider")},
      {"a youtube audio", [](auto& m) { m.medium = Kind::Audio; }, rule_fault(112, "provider")},
      {"a file anywhere", video(Provider::File, "https://cdn.example.org/talk.mp4"), std::nullopt},
      {"no provider anywhere", [](auto& m) { m.provider.reset(); m.url = "https://cdn.example.org/t.mp4"; },
       std::nullopt},
      {"a title of 81 characters", [](auto& m) { m.title = repeat("t", 81); },
       measured_fault(K::Length, 113, "title", 80, 81)},
      {"a title on two lines", [](auto& m) { m.title = "a\nb"; }, measured_fault(K::LineBreak, 113, "title", 80, 0)},
      {"a poster over http", [](auto& m) { m.poster = "http://img.example.com/p.jpg"; }, rule_fault(114, "poster")},
      {"a duration of 17 characters", [](auto& m) { m.duration = repeat("d", 17); },
       measured_fault(K::Length, 115, "duration", 16, 17)},
      {"a start of a day", [](auto& m) { m.start_secs = 86400; }, std::nullopt},
      {"a start past a day", [](auto& m) { m.start_secs = 86401; }, rule_fault(115, "start_secs")},
  });
}

TEST(MediaObject, AnOversizedUrlIsRefusedForCapacityFirst) {
  // Also an image on a provider: the url's size is refused before anything else is looked at.
  for (const std::size_t bytes : {32769u, 40000u}) {
    auto media = base_media();
    // An image on this provider breaks rule 112, as the table above shows. Setting it here proves
    // that the size check wins over that fault.
    media.medium = Kind::Image;
    // The prefix is 24 bytes, so filling with bytes - 24 gives exactly the wanted size. The
    // assertion below catches a prefix edited without changing that number.
    media.url = "https://www.youtube.com/" + repeat("a", bytes - 24);
    ASSERT_EQ(media.url.size(), bytes);
    const auto verdict = validate_work_object_fields(media, 0, false);
    EXPECT_EQ(verdict.check, kCapacity);
    EXPECT_EQ(verdict.rule, 1);
    // This has to stop the test rather than only record a failure, because the next line
    // dereferences the fault.
    ASSERT_TRUE(verdict.fault);
    // The capacity fault carries rule 1 and names no field, unlike the url faults under rule 111.
    EXPECT_EQ(*verdict.fault, make_work_field_fault(K::Rule, 1));
  }
}

WorkSubjectData base_subject() {
  WorkSubjectData s;
  s.noun = "Pull request";
  s.reference = "#4211";
  s.title = "Retry uploads on timeout";
  s.state = WorkSubjectStateV1{"Open", WorkSubjectToneV1::Active};
  // Two people are needed because one row edits the entry at index 1. The single label below
  // matters too: a label pushed after it lands at index 1, which is where its fault is expected.
  s.people = {{"Author", "Ana"}, {"Reviewer", "Ben"}};
  s.facts = {{"Files", "3"}};
  s.labels = {"bug"};
  // Inline bold and code are allowed in a summary. The table refuses list items, headings and
  // links.
  s.summary = "Adds **one** retry to `upload()`.";
  s.url = "https://git.example.com/a/b/pull/4211";
  return s;
}

TEST(SubjectObject, Faults) {
  const auto at0 = FieldIndexes::of(0);
  const auto at1 = FieldIndexes::of(1);
  // A list that is too long is reported on the plain name ("people", limit 4, found 5), while a
  // bad entry is reported on "people[]" with its index. A role may have 20 characters and a name
  // 40, though both report rule 127. For a summary, K::Length doesn't always mean too long: "- x"
  // is refused with size 3 and the link text with size 23, both well under 400, because their
  // markup isn't allowed. A blank value counts as empty, with size 0.
  run_fault_cases<WorkSubjectData>(base_subject(), {
      {"base", [](auto&) {}, std::nullopt},
      {"no optional fields", [](auto& s) {
         // Noun, title and url keep their base values, so this row shows that those three are
         // enough.
         s.reference.reset();
         s.state.reset();
         s.people.clear();
         s.facts.clear();
         s.labels.clear();
         s.summary.reset();
       }, std::nullopt},
      {"a noun of 25 characters", [](auto& s) { s.noun = repeat("n", 25); }, measured_fault(K::Length, 123, "noun", 24, 25)},
      {"a reference on two lines", [](auto& s) { s.reference = "#1\n#2"; },
       measured_fault(K::LineBreak, 124, "reference", 48, 0)},
      {"an empty title", [](auto& s) { s.title = ""; }, measured_fault(K::Empty, 125, "title", 160, 0)},
      {"a state label of 21 characters", [](auto& s) { s.state->label = repeat("l", 21); },
       measured_fault(K::Length, 126, "state", 20, 21)},
      {"four people", [](auto& s) { s.people.resize(4, s.people[0]); }, std::nullopt},
      {"five people", [](auto& s) { s.people.resize(5, s.people[0]); }, measured_fault(K::Items, 127, "people", 4, 5)},
      {"a role of 21 characters", [](auto& s) { s.people[0].label = repeat("r", 21); },
       measured_fault(K::Length, 127, "people[]", 20, 21, at0)},
      {"a name of 41 characters", [](auto& s) { s.people[1].value = repeat("n", 41); },
       measured_fault(K::Length, 127, "people[]", 40, 41, at1)},
      {"seven facts", [](auto& s) { s.facts.resize(7, s.facts[0]); }, measured_fault(K::Items, 128, "facts", 6, 7)},
      {"a blank fact value", [](auto& s) { s.facts[0].value = " "; }, measured_fault(K::Empty, 128, "facts[]", 40, 0, at0)},
      {"seven labels", [](auto& s) { s.labels.resize(7, "x"); }, measured_fault(K::Items, 129, "labels", 6, 7)},
      {"a label of 25 characters", [](auto& s) { s.labels.push_back(repeat("l", 25)); },
       measured_fault(K::Length, 129, "labels[]", 24, 25, at1)},
      {"a summary that is a list item", [](auto& s) { s.summary = "- x"; },
       measured_fault(K::Length, 130, "summary", 400, 3)},
      {"a summary that is a heading", [](auto& s) { s.summary = "## Plan"; },
       measured_fault(K::Length, 130, "summary", 400, 7)},
      {"a summary with a link", [](auto& s) { s.summary = "See https://example.com"; },
       measured_fault(K::Length, 130, "summary", 400, 23)},
      {"a summary on two lines", [](auto& s) { s.summary = "One.\nTwo."; },
       measured_fault(K::LineBreak, 130, "summary", 400, 0)},
      {"a summary of 400 characters", [](auto& s) { s.summary = repeat("s", 400); }, std::nullopt},
      {"a summary of 401 characters", [](auto& s) { s.summary = repeat("s", 401); },
       measured_fault(K::Length, 130, "summary", 400, 401)},
      {"a url with credentials", [](auto& s) { s.url = "https://a:b@git.example.com/"; }, rule_fault(131, "url")},
      {"a url without https", [](auto& s) { s.url = "git.example.com/a/b"; }, rule_fault(131, "url")},
  });
}

}  // namespace
