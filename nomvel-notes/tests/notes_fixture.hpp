#pragma once
// A notes folder in a scratch directory, with the index beside it for the tests that need one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/notes/note_files.hpp"
#include "nomvel/notes/note_index.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::notes {

class NotesFolderTest : public ::testing::Test {
 protected:
  NotesFolderTest() { std::filesystem::create_directory(root()); }

  std::string root() const { return scratch_ / "Notes"; }
  NotesFolder folder() const { return NotesFolder{root()}; }
  std::string at(std::string_view path) const { return root() + "/" + std::string(path); }

  void put(std::string_view path, std::string_view bytes) const {
    std::filesystem::create_directories(std::filesystem::path(at(path)).parent_path());
    std::ofstream(at(path), std::ios::binary) << bytes;
  }
  std::string bytes_of(std::string_view path) const {
    std::ifstream in(at(path), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> names_in(std::string_view folder_path) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(at(folder_path))) {
      names.push_back(e.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  platform::ScratchDirectory scratch_;
};

class NotesIndexTest : public NotesFolderTest {
 protected:
  NotesIndexTest() : connection_(open_index()) {}

  std::string index_path() const { return scratch_ / "index.sqlite"; }
  store::Connection open_index() {
    auto opened = store::Connection::open(index_path());
    EXPECT_TRUE(opened);
    auto prepared = prepare_notes_index(*opened);
    EXPECT_TRUE(prepared) << prepared.error().display_text();
    return std::move(*opened);
  }
  // The file at `path` read and indexed as a new note.
  NoteRow index_new(std::string_view path, std::string_view id, bool in_trash = false, std::int64_t now = 0) {
    auto read = read_note_file(folder(), path);
    EXPECT_TRUE(read);
    const NoteRow fresh = build_note_row(std::string(id), path, *read).row;
    auto indexed = index_note(connection_, fresh, path, *read, in_trash, now);
    EXPECT_TRUE(indexed) << indexed.error().display_text();
    return *indexed;
  }
  std::vector<NoteRow> rows() {
    auto all = all_note_rows(connection_);
    EXPECT_TRUE(all);
    std::ranges::sort(*all, {}, &NoteRow::path);
    return *all;
  }
  std::int64_t count(std::string_view sql) {
    auto statement = connection_.prepare(sql);
    EXPECT_TRUE(statement);
    auto n = store::query_one_row(*statement, {}, [](const store::Row& r) { return r.read_i64(0); });
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  store::Connection connection_;
};

}  // namespace nomvel::notes
