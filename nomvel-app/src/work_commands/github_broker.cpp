/*
 * Answers one HTTP request from the gh command line tool over a Unix socket with a JSON body
 * supplied through a channel, then returns what gh printed if it is the same JSON.
 * run_github_broker first sets up the listener, the socket's mode and gh's config, then runs gh
 * and the server side by side. The two sides share the ended flag, which either raises on failure
 * so that the other stops. The token ties them together: gh is given it in the URL, and the server
 * accepts no request line without it. After the run, the work copy is closed whatever the outcome.
 */
#include "nomvel/app/work_commands/github_broker.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/json_structure.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_commands {

namespace {

using BrokerJsonResult = std::expected<nlohmann::json, RunnerFailure>;

// The listener and the connection are non-blocking, so these codes mean "nothing yet" or
// "interrupted". Callers sleep and try again on them and treat any other errno as a failure.
bool broker_retry_errno(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

std::string broker_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Letters, digits and hyphens only. A continuation line that starts with a space therefore fails
// too, since the space falls inside what would be its name.
bool broker_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Text that does not decode counts as a control character, so the loop ends at the first malformed
// sequence. Tab is let through because it is legal white space within a header value.
bool broker_line_has_control(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto c = core::utf8::next(line, pos);
    if (!c) return true;
    if (*c != U'\t' && core::utf8::is_control(*c)) return true;
  }
  return false;
}

std::optional<nlohmann::json> broker_parse_json(std::string_view text) {
  // A text too deep or not balanced would not parse either; refused here, nothing recurses through it.
  if (!core::json_structure_within(text, kBrokerJsonDepthMax)) return std::nullopt;
  // The false turns exceptions off: a syntax error gives a discarded value, which becomes an empty
  // optional for the caller.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The body's checks, in the order their failures rank.
BrokerJsonResult broker_check_body(std::string_view body) {
  // Size goes first, so an oversized body is refused before anything scans it. A body that is both
  // too long and malformed therefore reports OverLimit, not OperationFailed.
  if (body.size() > kBrokerBodyBytesMax) return std::unexpected(RunnerFailure::OverLimit);
  if (!core::utf8::is_valid(body)) return std::unexpected(RunnerFailure::OperationFailed);
  if (core::contains_private_key_block(body)) return std::unexpected(RunnerFailure::CredentialWithheld);
  auto parsed = broker_parse_json(body);
  if (!parsed) return std::unexpected(RunnerFailure::OperationFailed);
  // Escapes in the text can spell a key block the raw bytes do not show.
  if (core::contains_private_key_block(parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    return std::unexpected(RunnerFailure::CredentialWithheld);
  }
  return std::move(*parsed);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> github_cli_environment() {
  return {{"GH_TOKEN", std::string(kGitHubCliPlaceholderToken)},
          {"GH_ENTERPRISE_TOKEN", std::string(kGitHubCliPlaceholderToken)},
          {"GH_PROMPT_DISABLED", "1"},
          {"GH_NO_UPDATE_NOTIFIER", "1"},
          {"GH_NO_EXTENSION_UPDATE_NOTIFIER", "1"},
          {"GH_TELEMETRY", "false"},
          {"DO_NOT_TRACK", "1"},
          {"NO_COLOR", "1"},
          {"LC_ALL", "C"},
          {"TZ", "UTC"}};
}

// The three home variables all name the copy's home, the directory where write_github_cli_config
// puts config.yml. gh looks for its config in GH_CONFIG_DIR, so pointing that elsewhere would make
// it miss the socket setting and try the network address instead.
std::vector<std::pair<std::string, std::string>> github_cli_run_environment(const ProtectedWorkCopy& copy) {
  auto environment = github_cli_environment();
  for (const char* name : {"HOME", "USERPROFILE", "GH_CONFIG_DIR"}) environment.emplace_back(name, copy.home());
  for (const char* name : {"TMP", "TEMP"}) environment.emplace_back(name, copy.tmp());
  environment.emplace_back("PATH", std::string(kGitHubCliPath));
  environment.emplace_back("SystemRoot", std::string(kGitHubCliSystemRoot));
  return environment;
}

std::string make_broker_token() {
  const core::Ulid id = core::new_ulid();
  // Two 64-bit halves at 16 hex digits each, plus the terminator. The zero padding keeps the
  // length at 32: hi = 1 and lo = 255 give fifteen zeros and 1, then fourteen zeros and ff.
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(id.hi),
                static_cast<unsigned long long>(id.lo));
  return std::string(text, 32);
}

// The length is counted in bytes of the body as sent. Connection: close tells the client not to
// reuse the connection, as only one request is served.
std::string broker_response_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

// Takes the whole of what was received, not just a first line, and accepts it only as one complete
// GET without a body.
bool check_broker_request_head(std::string_view received, std::string_view token, std::uint16_t port) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  if (!core::utf8::is_valid(received) || !received.ends_with(kEnd)) return false;
  // The first blank line must also be the last four bytes. Anything after it, such as a body or a
  // second request, makes the two positions differ and the request is refused.
  if (received.find(kEnd) != received.size() - kEnd.size()) return false;
  std::string_view head = received.substr(0, received.size() - kEnd.size());

  std::vector<std::string_view> lines;
  // The last piece has no line break after it and is still pushed, so lines holds at least one
  // entry and front() below is valid even for an empty head.
  for (std::size_t start = 0;;) {
    const std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  // An exact match, including case, single spaces and version. A query string after the token or
  // HTTP/1.0 is refused.
  if (lines.front() != "GET /" + std::string(token) + " HTTP/1.1") return false;

  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::size_t hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !broker_header_name(line.substr(0, colon))) return false;
    if (broker_line_has_control(line)) return false;
    const std::string name = broker_lower(line.substr(0, colon));
    const std::string_view value = core::utf8::trim_white_space(line.substr(colon + 1));
    if (name == "host") {
      if (++hosts > 1 || value != host) return false;
    } else if (name == "transfer-encoding") {
      // Any transfer encoding would announce a body, so its value is not looked at. Content-Length
      // is tolerated when it is exactly 0.
      return false;
    } else if (name == "content-length" && value != "0") {
      return false;
    }
  }
  // The loop has ruled out a second Host; this rules out a request with none.
  return hosts == 1;
}

bool broker_json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using Kind = nlohmann::json::value_t;
  // The parser gives a non-negative integer the unsigned kind and a negative one the signed kind: both are integers.
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_unsigned = a.type() == Kind::number_unsigned;
    const bool b_unsigned = b.type() == Kind::number_unsigned;
    if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
    const nlohmann::json& signed_one = a_unsigned ? b : a;
    const nlohmann::json& unsigned_one = a_unsigned ? a : b;
    const std::int64_t value = signed_one.get<std::int64_t>();
    // The sign is tested before the cast. Without that, -1 would turn into 18446744073709551615
    // and equal the unsigned integer of that value.
    return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
  }
  // Integers were settled above, so here 1 and 1.0 differ: one is an integer kind, the other a
  // float.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Kind::object: {
      // Equal sizes plus every key of a found in b means the key sets are the same, so one pass is
      // enough and key order plays no part.
      if (a.size() != b.size()) return false;
      for (auto item = a.begin(); item != a.end(); ++item) {
        const auto other = b.find(item.key());
        if (other == b.end() || !broker_json_equal(item.value(), *other)) return false;
      }
      return true;
    }
    case Kind::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!broker_json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Kind::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

std::expected<platform::File, RunnerFailure> open_broker_listener(std::string_view socket_path) {
  // The path must be absolute and longer than a lone slash. An embedded zero byte is refused
  // because the kernel would take the path to end there and bind a different name.
  if (!core::utf8::is_valid(socket_path) || socket_path.size() < 2 || socket_path.front() != '/' ||
      socket_path.size() > kBrokerSocketPathBytesMax || socket_path.find('\0') != std::string_view::npos) {
    return std::unexpected(RunnerFailure::CopyUnsafe);
  }
  platform::File socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.is_open()) return std::unexpected(RunnerFailure::StartFailed);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the address was zero-filled and one byte must remain as
  // terminator. With the 108-byte field of Linux, a path of 107 bytes fits and one of 108 does
  // not.
  if (socket_path.size() >= sizeof address.sun_path) return std::unexpected(RunnerFailure::CopyUnsafe);
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // bind creates the socket file and fails if the name already exists, so a leftover file ends in
  // StartFailed and is not replaced.
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd(), 1) != 0) {
    return std::unexpected(RunnerFailure::StartFailed);
  }
  return socket;
}

// Must run after open_broker_listener, since the socket file does not exist before bind.
RunnerFailure secure_broker_socket(GitHubBrokerRun& run) {
  const std::string expected = run.copy.root() + "/" + std::string(kBrokerSocketName);
  // The socket must be the expected name directly under the copy's root, because the code below
  // opens it by that fixed name and not by socket_path. Comparing components ignores differences
  // in how the two paths are spelled.
  if (run.copy.root().empty() || run.socket_path.find('\0') != std::string::npos ||
      work_files::split_components(run.socket_path) != work_files::split_components(expected)) {
    return RunnerFailure::CopyUnsafe;
  }
  // The root is opened once and the socket is then looked up relative to this descriptor, so a
  // later swap of the root's path cannot redirect the lookup. O_NOFOLLOW refuses a symbolic link
  // as the last component.
  platform::File root(::open(run.copy.root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.is_open() || apply_file_security(root.fd(), 0700) != RunnerFailure::Done) return RunnerFailure::NotPrepared;
  // A socket cannot be opened for reading; its path handle is what its mode is set through.
  platform::File socket(::openat(root.fd(), kBrokerSocketName.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // The link and type check is made on both sides of the mode change, so a file that gained a
  // second name in between is noticed.
  if (!socket.is_open() || is_single_link_unix_socket(socket.fd()) != RunnerFailure::Done ||
      apply_file_security(socket.fd(), 0600) != RunnerFailure::Done ||
      is_single_link_unix_socket(socket.fd()) != RunnerFailure::Done) {
    return RunnerFailure::NotPrepared;
  }
  // The handle stays open for the run, so run_github_cli_process can check the same file again
  // once gh has ended.
  run.socket_file = std::move(socket);
  return RunnerFailure::Done;
}

RunnerFailure write_github_cli_config(const ProtectedWorkCopy& copy, std::string_view socket_path) {
  // A single-quoted YAML scalar: only its own quote needs doubling, and no control character may appear.
  std::string quoted = "'";
  for (const char c : socket_path) {
    // The cast matters: where char is signed, the bytes of a non-ASCII path are negative and would
    // all count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return RunnerFailure::NotPrepared;
    quoted += c;
    // The quote was already added once, so this makes it two: /a'b is written as '/a''b'.
    if (c == '\'') quoted += '\'';
  }
  quoted += "'";
  platform::File home(::open(copy.home().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (copy.root().empty() || !home.is_open()) return RunnerFailure::NotPrepared;
  // O_TRUNC discards an earlier config.yml, so the file holds nothing but the one setting.
  platform::File config(::openat(home.fd(), "config.yml", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!config.is_open() || !config.write_all("http_unix_socket: " + quoted + "\n")) return RunnerFailure::NotPrepared;
  return RunnerFailure::Done;
}

// Serves exactly one connection and returns the parsed body. keep_going is asked before each
// sleep, so a wait at any stage can be ended by the time limit or by gh's failure.
asio::awaitable<BrokerJsonResult> handle_broker_connection(const platform::File& listener, std::string token,
                                                           std::uint16_t port, BrokerArrivedSender arrived,
                                                           BrokerBodyReceiver body, RunSleep sleep,
                                                           BrokerKeepGoing keep_going) {
  platform::File connection;
  while (!connection.is_open()) {
    connection = platform::File(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.is_open()) break;
    if (!broker_retry_errno(errno)) co_return std::unexpected(RunnerFailure::OperationFailed);
    if (const auto go = keep_going(); go != RunnerFailure::Done) co_return std::unexpected(go);
    co_await sleep(kBrokerRetry);
  }

  std::string buffer;
  for (;;) {
    char piece[kBrokerReadBytes];
    const ssize_t got = ::recv(connection.fd(), piece, sizeof piece, 0);
    if (got < 0 && broker_retry_errno(errno)) {
      if (const auto go = keep_going(); go != RunnerFailure::Done) co_return std::unexpected(go);
      co_await sleep(kBrokerRetry);
      continue;
    }
    // Zero means the client closed before its head was complete. The cap is tested before
    // appending, so buffer never grows past kBrokerHeadBytesMax.
    if (got <= 0 || buffer.size() + static_cast<std::size_t>(got) > kBrokerHeadBytesMax) {
      co_return std::unexpected(RunnerFailure::OperationFailed);
    }
    buffer.append(piece, static_cast<std::size_t>(got));
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
  }
  if (!check_broker_request_head(buffer, token, port)) co_return std::unexpected(RunnerFailure::OperationFailed);

  // Signalled only once the head has passed, so the other end of the channel does not learn of a
  // request that was refused. If nobody is left to receive it, no body can come and the run stops.
  if (!arrived.send(std::monostate{})) co_return std::unexpected(RunnerFailure::ProcessStopped);
  std::optional<BrokerBody> answer;
  while (!answer) {
    auto taken = body.try_recv();
    if (taken) {
      answer = std::move(*taken);
      break;
    }
    if (taken.error() == base::ReplyError::Closed) co_return std::unexpected(RunnerFailure::ProcessStopped);
    if (const auto go = keep_going(); go != RunnerFailure::Done) co_return std::unexpected(go);
    co_await sleep(kBrokerRetry);
  }
  // The supplier may send a failure in place of a body; it is passed on unchanged and the client
  // gets no response.
  if (!*answer) co_return std::unexpected(answer->error());
  const std::string& bytes = **answer;
  // Checked before the first byte goes out, so a body that fails never reaches gh, not even in
  // part.
  auto parsed = broker_check_body(bytes);
  if (!parsed) co_return std::unexpected(parsed.error());

  const std::string head = broker_response_head(bytes.size());
  for (std::string_view left : {std::string_view(head), std::string_view(bytes)}) {
    while (!left.empty()) {
      // send may take fewer bytes than offered: if 4096 of 10000 are taken, the loop goes on with
      // the remaining 5904. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE
      // would by default end the whole process.
      const ssize_t sent = ::send(connection.fd(), left.data(), left.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        left.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent == 0 || !broker_retry_errno(errno)) co_return std::unexpected(RunnerFailure::OperationFailed);
      if (const auto go = keep_going(); go != RunnerFailure::Done) co_return std::unexpected(go);
      co_await sleep(kBrokerRetry);
    }
  }
  // Ends the sending direction after the queued bytes, so the client sees a clean end of stream.
  if (::shutdown(connection.fd(), SHUT_WR) != 0) co_return std::unexpected(RunnerFailure::OperationFailed);
  co_return std::move(*parsed);
}

asio::awaitable<BrokerJsonResult> serve_github_broker(platform::File listener, std::string token, BrokerRunEnded& ended,
                                                      BrokerArrivedSender arrived, BrokerBodyReceiver body,
                                                      RunSleep sleep, platform::Clock& clock) {
  const auto start = clock.now();
  const auto limit = start + kBrokerServeLimit;
  auto next_tick = start + kBrokerServeTick;
  // The limit and the tick are looked at in an order that changes at random, so neither always wins a tie.
  const BrokerKeepGoing keep_going = [&]() -> RunnerFailure {
    const unsigned first = fair_wait_first_branch(2);
    for (unsigned step = 0; step < 2; ++step) {
      const auto now = clock.now();
      // If first is 1, step 0 looks at the tick and step 1 at the limit; if it is 0, the other way
      // round. Both are looked at in either case unless one of them returns.
      if ((first + step) % 2 == 0) {
        if (now >= limit) return RunnerFailure::OverLimit;
      } else if (now >= next_tick) {
        // Counted from now and not from the missed tick, so a long sleep does not lead to a burst
        // of overdue ticks.
        next_tick = now + kBrokerServeTick;
        if (ended.load(std::memory_order_acquire)) return RunnerFailure::OperationFailed;
      }
    }
    return RunnerFailure::Done;
  };
  auto served = co_await handle_broker_connection(listener, std::move(token), kBrokerPort, std::move(arrived),
                                                  std::move(body), sleep, keep_going);
  listener.close();
  // gh watches this flag through also_stop. It is left alone on success, because gh still has to
  // read the response, print it and exit.
  if (!served) ended.store(true, std::memory_order_release);
  co_return served;
}

asio::awaitable<CommandResult> run_github_cli_process(GitHubBrokerRun& run, std::string token, BrokerRunEnded& ended) {
  // Stands if there is no profile: gh is then not started, yet the flag is still raised below so
  // that the server does not wait out its full limit.
  CommandResult result = std::unexpected(RunnerFailure::NotPrepared);
  if (run.profile) {
    ConfinedProgram gh;
    gh.program = run.gh_program;
    // The config sends the connection to the Unix socket, so this address serves to form the
    // request line and the Host header. Its port must agree with kBrokerPort, or
    // check_broker_request_head refuses the request.
    gh.arguments = {"api", "--method", "GET", "http://127.0.0.1:1/" + token};
    gh.environment = github_cli_run_environment(run.copy);
    gh.missing = std::nullopt;
    gh.container = &*run.profile;
    gh.also_stop = &ended;
    result = co_await run_confined_program(
        WorkCopyRunContext{run.copy, *run.clock.stop_flag(), run.clock, true, run.seams}, std::move(gh));
  }
  // A finished run counts only if the socket is still the same kind of file with a single link;
  // otherwise its output is dropped.
  if (result &&
      (!run.socket_file.is_open() || is_single_link_unix_socket(run.socket_file.fd()) != RunnerFailure::Done)) {
    result = std::unexpected(RunnerFailure::NotPrepared);
  }
  if (!result || result->exit_code != 0) ended.store(true, std::memory_order_release);
  co_return result;
}

// Call only after gh has ended, as the confined program holds a pointer to the profile freed here.
// The result speaks for the work copy alone.
RunnerFailure close_broker_run(GitHubBrokerRun& run) {
  run.socket_file.close();
  run.profile.reset();
  return close_work_copy(run.copy);
}

asio::awaitable<std::expected<std::string, RunnerFailure>> run_github_broker(GitHubBrokerRun& run,
                                                                             BrokerArrivedSender arrived,
                                                                             BrokerBodyReceiver body) {
  using Answer = std::expected<std::string, RunnerFailure>;
  // The steps sit in an inner coroutine so that each early return still passes through the rearm
  // and the close below.
  const auto decide = [&]() -> asio::awaitable<Answer> {
    if (const auto go = run.clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
    auto listener = open_broker_listener(run.socket_path);
    if (!listener) co_return std::unexpected(listener.error());
    if (const auto secured = secure_broker_socket(run); secured != RunnerFailure::Done) {
      co_return std::unexpected(secured);
    }
    if (const auto written = write_github_cli_config(run.copy, run.socket_path); written != RunnerFailure::Done) {
      co_return std::unexpected(written);
    }
    if (const auto go = run.clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
    run.clock.suspend();
    const std::string token = make_broker_token();

    using namespace asio::experimental::awaitable_operators;
    // Lives in this coroutine's frame and is passed by reference to both sides, which is sound
    // because the && below waits for the two of them.
    BrokerRunEnded ended{false};
    platform::Clock& clock = run.seams.clock ? *run.seams.clock : platform::real_clock();
    const RunSleep sleep = run.seams.sleep ? run.seams.sleep : steady_run_sleep();
    // The operator cancels the other side when one throws, but failures here are returned as
    // values. The ended flag is what carries those across.
    auto [printed, served] = co_await (
        run_github_cli_process(run, token, ended) &&
        serve_github_broker(std::move(*listener), token, ended, std::move(arrived), std::move(body), sleep, clock));
    // The order decides which failure is reported when several occur. An unconfirmed exit outranks
    // all, then a requested stop, then the server's error. If the server hits its limit and gh is
    // stopped for it, the caller sees OverLimit and not gh's failure.
    if (!printed && printed.error() == RunnerFailure::ExitUnconfirmed) co_return std::unexpected(printed.error());
    if (run.clock.stop_flag()->is_set()) co_return std::unexpected(RunnerFailure::ProcessStopped);
    if (!served) co_return std::unexpected(served.error());
    if (!printed) co_return std::unexpected(printed.error());
    if (printed->exit_code != 0) co_return std::unexpected(RunnerFailure::OperationFailed);
    const auto echoed = broker_parse_json(printed->output);
    // Compared as values, so gh may change white space or key order, but a changed, missing or
    // extra value fails the run.
    if (!echoed || !broker_json_equal(*echoed, *served)) co_return std::unexpected(RunnerFailure::OperationFailed);
    co_return std::move(printed->output);
  };
  Answer answer = co_await decide();
  run.clock.rearm();
  const RunnerFailure closed = close_broker_run(run);
  // These two already say that something may have been left behind, so the result of the close
  // does not replace them.
  if (!answer &&
      (answer.error() == RunnerFailure::ExitUnconfirmed || answer.error() == RunnerFailure::CleanupUnconfirmed)) {
    co_return answer;
  }
  // A failed close overrides everything else, even a good answer, whose text is then not returned.
  if (closed != RunnerFailure::Done) co_return std::unexpected(closed);
  co_return answer;
}

}  // namespace nomvel::app::work_commands
