#pragma once
// The declared JSON types of a component beside the types its golden registry dumps list: a type declared but
// missing from every dump is one the front-end's bindings are never generated for, and whose changes no review sees.
// A type is declared by a line `NOMVEL_JSON_TYPE(T);` of a public header; its registered name is the first text of
// the form "Name" (a capital letter, then letters and digits) in the statement that opens its definition (a line
// `NOMVEL_JSON_TYPE(T) {` of a source file), else T's last component. Types a source file declares for itself only
// (wire forms read from page helpers) have no header line and are not the contract's.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::platform::declared_types {

struct Declared {
  std::string name;
  std::string file;  // the header, relative to the headers folder
};

inline bool is_type_name(std::string_view text) {
  const auto byte = [](char c) { return static_cast<unsigned char>(c); };
  return !text.empty() && std::isupper(byte(text.front())) &&
         std::all_of(text.begin(), text.end(), [&](char c) { return std::isalnum(byte(c)) != 0; });
}

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& folder, std::string_view extension) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string last_component(std::string path) {
  if (const auto colons = path.rfind("::"); colons != std::string::npos) path.erase(0, colons + 2);
  return path;
}

constexpr std::string_view kMacro = "NOMVEL_JSON_TYPE(";

// The registered name of each type defined under `sources`, by its C++ name's last component.
inline std::map<std::string, std::string> registered_names(const std::filesystem::path& sources) {
  std::map<std::string, std::string> out;
  for (const auto& file : files_under(sources, ".cpp")) {
    const std::string text = read_whole(file);
    for (std::size_t at = text.find(kMacro); at != std::string::npos; at = text.find(kMacro, at + 1)) {
      if (at != 0 && text[at - 1] != '\n') continue;
      const std::size_t close = text.find(')', at);
      const std::size_t line_end = text.find('\n', at);
      if (close == std::string::npos || line_end == std::string::npos) continue;
      const std::string_view line(text.data() + at, line_end - at);
      if (!line.ends_with("{")) continue;
      const std::string cpp_name = last_component(text.substr(at + kMacro.size(), close - at - kMacro.size()));
      const std::size_t statement_end = std::min(text.find(';', line_end), text.size());
      std::string name = cpp_name;
      for (std::size_t q = text.find('"', line_end); q < statement_end; q = text.find('"', q + 1)) {
        const std::size_t end = text.find('"', q + 1);
        if (end == std::string::npos || end > statement_end) break;
        const std::string_view literal(text.data() + q + 1, end - q - 1);
        if (is_type_name(literal)) {
          name = std::string(literal);
          break;
        }
        q = end;
      }
      out.emplace(cpp_name, name);
    }
  }
  return out;
}

// Every type a public header under `headers` declares, by its registered name, in file and text order.
inline std::vector<Declared> declared_in(const std::filesystem::path& headers, const std::filesystem::path& sources) {
  const auto names = registered_names(sources);
  std::vector<Declared> out;
  for (const auto& file : files_under(headers, ".hpp")) {
    std::istringstream lines(read_whole(file));
    for (std::string line; std::getline(lines, line);) {
      const auto first = line.find_first_not_of(' ');
      if (first == std::string::npos || line.compare(first, kMacro.size(), kMacro) != 0) continue;
      if (!line.ends_with(");")) continue;
      const std::string cpp_name =
          last_component(line.substr(first + kMacro.size(), line.size() - 2 - first - kMacro.size()));
      const auto named = names.find(cpp_name);
      out.push_back({named == names.end() ? cpp_name : named->second,
                     std::filesystem::relative(file, headers).string()});
    }
  }
  return out;
}

// The last path component of every "type <path>" line of the dumps.
inline std::set<std::string> listed_in(const std::vector<std::filesystem::path>& dumps) {
  std::set<std::string> out;
  for (const auto& dump : dumps) {
    std::istringstream lines(read_whole(dump));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("type ")) continue;
      std::string path = line.substr(5);
      if (const auto space = path.find(' '); space != std::string::npos) path.erase(space);
      out.insert(last_component(std::move(path)));
    }
  }
  return out;
}

// "Name (header)" for each declared type that no dump lists; `component` is the component's folder.
inline std::vector<std::string> unlisted(const std::filesystem::path& component,
                                         const std::vector<std::filesystem::path>& dumps) {
  const auto listed = listed_in(dumps);
  std::vector<std::string> out;
  for (const auto& d : declared_in(component / "include", component / "src")) {
    if (!listed.contains(d.name)) out.push_back(d.name + " (" + d.file + ")");
  }
  return out;
}

}  // namespace nomvel::platform::declared_types
