#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "curl_transfer.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::desktop {

namespace {

struct CurlMultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

// One endpoint's request and what it has received so far.
struct LocalProbe {
  CurlEasy easy;
  BoundedBody answer{kMaxLocalListingBytes};
};

void init_curl_once() {
  static std::once_flag once;
  // Plain HTTP only: no TLS library is set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_NOTHING); });
}

CurlEasy local_probe_request(const std::string& url, LocalProbe& probe) {
  CurlEasy easy(curl_easy_init());
  if (!easy) return easy;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Only plain HTTP to the loopback address: no proxy from the environment, no redirect elsewhere.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kLocalProbeConnectLimit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kLocalProbeLimit.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep_bounded_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &probe.answer);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &probe);
  return easy;
}

}  // namespace

std::string local_server_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

std::vector<LocalServerEndpoint> local_server_endpoints(std::uint16_t ollama_port, std::uint16_t lm_studio_port) {
  using core::work::model::WorkLocalServerKindV1;
  return {{WorkLocalServerKindV1::Ollama, local_server_base(ollama_port)},
          {WorkLocalServerKindV1::LmStudio, local_server_base(lm_studio_port)}};
}

std::optional<std::uint32_t> local_listing_models(std::string_view body) {
  json::Reader reader(body, json::persisted);
  if (!reader.begin_object("a listing")) return std::nullopt;
  std::optional<std::uint32_t> models;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::End) break;
    if (step == json::Reader::Step::Fail) return std::nullopt;
    if (key != "data") {
      if (!reader.skip_value()) return std::nullopt;
      continue;
    }
    if (!reader.begin_array("a list of models")) return std::nullopt;
    std::uint32_t count = 0;
    for (bool first_model = true;; first_model = false) {
      const auto element = reader.next_element(first_model);
      if (element == json::Reader::Step::End) break;
      if (element == json::Reader::Step::Fail || !reader.skip_value()) return std::nullopt;
      ++count;
    }
    reader.leave();
    models = count;
  }
  reader.leave();
  if (!reader.finish()) return std::nullopt;
  return models;
}

namespace {

std::vector<core::work::model::WorkLocalServerV1> probe_on_this_thread(std::span<const LocalServerEndpoint> endpoints) {
  init_curl_once();
  std::vector<core::work::model::WorkLocalServerV1> found;
  CurlMulti multi(curl_multi_init());
  if (!multi) return found;
  std::vector<std::unique_ptr<LocalProbe>> probes;
  for (const LocalServerEndpoint& endpoint : endpoints) {
    auto probe = std::make_unique<LocalProbe>();
    probe->easy = local_probe_request(endpoint.base + "/models", *probe);
    if (probe->easy) curl_multi_add_handle(multi.get(), probe->easy.get());
    probes.push_back(std::move(probe));
  }
  // Every request runs at once; each ends by its own time limit.
  int running = 0;
  do {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) break;
  } while (running > 0);
  std::vector<bool> answered(probes.size(), false);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE || message->data.result != CURLE_OK) continue;
    long status = 0;
    curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (probes[i]->easy.get() == message->easy_handle) answered[i] = status >= 200 && status < 300;
    }
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (probes[i]->easy) curl_multi_remove_handle(multi.get(), probes[i]->easy.get());
    if (!answered[i] || probes[i]->answer.too_long) continue;
    if (const auto models = local_listing_models(probes[i]->answer.body)) {
      found.push_back({endpoints[i].kind, endpoints[i].base, *models});
    }
  }
  return found;
}

}  // namespace

std::vector<core::work::model::WorkLocalServerV1> probe_local_servers(
    std::span<const LocalServerEndpoint> endpoints) {
  // The transfer library keeps per-thread state of its crypto library (seeded randomness) that is freed only when
  // the thread ends: the probes run on a thread of their own, not on a pool thread that lives as long as the process.
  std::vector<core::work::model::WorkLocalServerV1> found;
  std::thread([&] { found = probe_on_this_thread(endpoints); }).join();
  return found;
}

}  // namespace nomvel::desktop
