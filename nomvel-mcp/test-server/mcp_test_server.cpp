// A small MCP server over standard streams for the client's tests. Its behaviour comes from its arguments:
//   --tools N             N tools, "tool-0" …: every third has a title, the next one an annotations title only
//   --page N              N tools a page (default: all); --cursor repeat|empty|endless bends the next cursor
//   --init ok|silent|bad  how `initialize` is answered; --list ok|silent|error how "tools/list" is
//   --anonymous           no serverInfo; --title T a title in it
//   --stderr N            N bytes to standard error before anything else
//   --emit N              a line of N bytes ("a"), a line feed and then the line "after", before anything else
//   --report FILE         the environment, folder and process id written to FILE as JSON at start
//   --grandchild FILE     a child of its own that sleeps, its id in FILE; --session-child FILE the same after setsid
//   --ignore-eof          keep running when standard input closes
//   --log FILE            every message received appended to FILE, one a line
// "tools/call" of "echo" answers its "text" argument; any other tool is never answered.
// With "host SERVER PIDFILE" first it starts SERVER through the client's transport, writes the server's process id
// to PIDFILE and waits to be killed.

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/mcp/stdio_transport.hpp"
#include "nomvel/platform/process_job.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;

struct Options {
  int tools = 1;
  int page = 0;
  std::string cursor = "normal";
  std::string init = "ok";
  std::string list = "ok";
  bool anonymous = false;
  std::string title;
  long stderr_bytes = 0;
  long emit = -1;
  std::string report;
  std::string grandchild;
  std::string session_child;
  bool ignore_eof = false;
  std::string log;
};

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

void write_text(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  std::ofstream(partial) << text;
  std::filesystem::rename(partial, path);
}

void start_sleeper(const std::string& path, bool own_session) {
  const pid_t child = ::fork();
  if (child != 0) return;
  if (own_session) ::setsid();
  write_text(path, std::to_string(::getpid()));
  sleep_forever();
}

void send(const json& message) {
  std::cout << message.dump() << '\n' << std::flush;
}

json tool(int i) {
  json t{{"name", "tool-" + std::to_string(i)}, {"description", "Tool number " + std::to_string(i)},
         {"inputSchema", {{"type", "object"}}}};
  if (i % 3 == 0) t["title"] = "Tool " + std::to_string(i);
  if (i % 3 == 1) t["annotations"] = {{"title", "Annotated " + std::to_string(i)}, {"readOnlyHint", true}};
  return t;
}

json tools_page(const Options& o, const json& params) {
  const int page = o.page > 0 ? o.page : std::max(o.tools, 1);
  const int at = params.contains("cursor") ? std::stoi(params["cursor"].get<std::string>().substr(1)) : 0;
  json result{{"tools", json::array()}};
  for (int i = at; i < std::min(o.tools, at + page); ++i) result["tools"].push_back(tool(i));
  if (o.cursor == "repeat") {
    result["nextCursor"] = "p0";
  } else if (o.cursor == "empty") {
    result["nextCursor"] = "";
  } else if (o.cursor == "endless") {
    result["nextCursor"] = "p" + std::to_string(at + 1);
  } else if (at + page < o.tools) {
    result["nextCursor"] = "p" + std::to_string(at + page);
  }
  return result;
}

int host(const std::string& server, const std::string& pid_file) {
  asio::io_context io;
  auto transport = nomvel::mcp::spawn_stdio_mcp_server(io.get_executor(), {server, {"--ignore-eof"}, {}, {}});
  if (!transport) return 1;
  write_text(pid_file, std::to_string((*transport)->job().group()));
  sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "host") return host(args[1], args[2]);
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--tools") o.tools = std::stoi(value());
    else if (a == "--page") o.page = std::stoi(value());
    else if (a == "--cursor") o.cursor = value();
    else if (a == "--init") o.init = value();
    else if (a == "--list") o.list = value();
    else if (a == "--anonymous") o.anonymous = true;
    else if (a == "--title") o.title = value();
    else if (a == "--stderr") o.stderr_bytes = std::stol(value());
    else if (a == "--emit") o.emit = std::stol(value());
    else if (a == "--report") o.report = value();
    else if (a == "--grandchild") o.grandchild = value();
    else if (a == "--session-child") o.session_child = value();
    else if (a == "--ignore-eof") o.ignore_eof = true;
    else if (a == "--log") o.log = value();
  }
  if (!o.report.empty()) {
    json report{{"env", json::array()}, {"cwd", std::filesystem::current_path().string()}, {"pid", ::getpid()}};
    for (char** e = environ; *e != nullptr; ++e) report["env"].push_back(*e);
    write_text(o.report, report.dump());
  }
  if (!o.grandchild.empty()) start_sleeper(o.grandchild, false);
  if (!o.session_child.empty()) start_sleeper(o.session_child, true);
  if (o.stderr_bytes > 0) {
    const std::string block(65'536, 'e');
    for (long left = o.stderr_bytes; left > 0; left -= static_cast<long>(block.size())) {
      std::fwrite(block.data(), 1, std::min<long>(left, static_cast<long>(block.size())), stderr);
    }
    std::fflush(stderr);
  }
  if (o.emit >= 0) std::cout << std::string(static_cast<std::size_t>(o.emit), 'a') << "\nafter\n" << std::flush;

  std::string line;
  while (std::getline(std::cin, line)) {
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method")) continue;
    const std::string method = message["method"];
    if (!o.log.empty()) std::ofstream(o.log, std::ios::app) << line << '\n';
    if (!message.contains("id")) continue;
    const json id = message["id"];
    const json params = message.value("params", json::object());
    if (method == "initialize") {
      if (o.init == "silent") continue;
      if (o.init == "bad") {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"hello", 1}}}});
        continue;
      }
      json result{{"protocolVersion", params.value("protocolVersion", "")}, {"capabilities", {{"tools", json::object()}}}};
      if (!o.anonymous) {
        result["serverInfo"] = {{"name", "test-server"}, {"version", "1.0"}};
        if (!o.title.empty()) result["serverInfo"]["title"] = o.title;
      }
      result["clientSeen"] = params;  // lets a test read what the client announced
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    } else if (method == "tools/list") {
      if (o.list == "silent") continue;
      if (o.list == "error") {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "no listing today"}}}});
        continue;
      }
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", tools_page(o, params)}});
    } else if (method == "tools/call") {
      if (params.value("name", "") != "echo") continue;
      const std::string text = params.value("arguments", json::object()).value("text", "");
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
    } else {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  if (o.ignore_eof) sleep_forever();
  return 0;
}
