/*
 * Streams a network resource out of the browser into a caller's callbacks. load_through_frame asks
 * for the resource and gets a stream handle, then read_next fetches one chunk after another until
 * the end of the stream or a failure. Both share one LoadState, kept alive by the pending reply
 * callbacks, and its end() settles the outcome once. offered_file_name is separate and works on
 * the address text alone.
 */
#include "frame_loads.hpp"

#include <nlohmann/json.hpp>

#include "downloads.hpp"
#include "nomvel/platform/cdp/base64.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

struct LoadState {
  cdp::Connection* connection = nullptr;
  std::string session;
  std::string stream;
  FrameLoad load;
  bool ended = false;

  // Dropped unanswered (the browser went away with its connection): failed, and nothing more is sent.
  ~LoadState() {
    if (!ended && load.done) load.done(false);
  }
  // The first call wins. The stream is empty until the browser has granted one, so an earlier
  // failure sends no IO.close.
  void end(bool complete) {
    if (ended) return;
    ended = true;
    if (!stream.empty()) connection->send(session, "IO.close", Json{{"handle", stream}}.dump(), [](cdp::Reply) {});
    if (load.done) std::exchange(load.done, nullptr)(complete);
  }
};

void read_next(std::shared_ptr<LoadState> state) {
  state->connection->send(
      state->session, "IO.read", Json{{"handle", state->stream}, {"size", kFrameLoadChunkBytes}}.dump(),
      [state](cdp::Reply reply) {
        // Parsing without exceptions turns a malformed reply into a discarded value, which the
        // is_object() test then treats as a failure.
        const Json answer = Json::parse(reply.result, nullptr, false);
        if (!reply.ok || !answer.is_object()) return state->end(false);
        const std::string data = answer.value("data", "");
        std::optional<std::string> bytes = data;
        if (answer.value("base64Encoded", false)) bytes = cdp::bytes_of_base64(data);
        // An empty chunk is not passed on. The data goes out before the eof test, since the last
        // reply may carry both.
        if (!bytes || (!bytes->empty() && !state->load.chunk(*bytes))) return state->end(false);
        if (answer.value("eof", false)) return state->end(true);
        // The next read is sent only after this chunk was taken, which keeps the chunks in order.
        read_next(state);
      });
}

}  // namespace

void load_through_frame(cdp::Connection& connection, std::string session, std::string frame_id, std::string url,
                        FrameLoad load) {
  auto state = std::make_shared<LoadState>();
  state->connection = &connection;
  state->session = std::move(session);
  state->load = std::move(load);
  const Json params{{"frameId", std::move(frame_id)},
                    {"url", std::move(url)},
                    {"options", {{"disableCache", false}, {"includeCredentials", true}}}};
  connection.send(state->session, "Network.loadNetworkResource", params.dump(), [state](cdp::Reply reply) {
    const Json answer = Json::parse(reply.result, nullptr, false);
    const Json resource = answer.is_object() ? answer.value("resource", Json::object()) : Json::object();
    if (!reply.ok || !resource.value("success", false) || !resource.contains("stream")) return state->end(false);
    state->stream = resource.value("stream", "");
    read_next(state);
  });
}

std::string offered_file_name(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return safe_file_name("");
  url = url.substr(url.find("//") + 2);
  // Cut before the last slash is sought: host/a.png?u=x/y gives a.png, where the uncut text would
  // give y.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.find('/');
  // The host alone names nothing.
  if (slash == std::string_view::npos) return safe_file_name("");
  return safe_file_name(url.substr(url.rfind('/') + 1));
}

}  // namespace nomvel::platform::webview2::chromium
