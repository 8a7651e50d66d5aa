/*
 * Finds a newer release through the configured feeds and leaves a verified staging file in
 * updates.pending for the install step. check_for_update spawns run_check on the HTTP executor and
 * blocks until it answers with status JSON. run_check claims the Checking phase, runs check_steps
 * and turns an error into a log line and the Failed phase. Updates is shared state: the status
 * fields are written under mutex, pending under pending_mutex, and the retained location is copied
 * under retained_mutex.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <charconv>
#include <filesystem>
#include <limits>
#include <future>
#include <nlohmann/json.hpp>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/pending_update.hpp"
#include "nomvel/desktop/updater.hpp"
#include "nomvel/http/client.hpp"

namespace nomvel::desktop {

namespace feed_check {

constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::chrono::seconds kReadGapLimit{60};
// Given to each feed request separately, so three feeds get 30 seconds each rather than sharing
// one allowance.
constexpr std::chrono::seconds kFeedLimit{30};
constexpr std::chrono::seconds kDownloadLimit{900};
constexpr std::size_t kRedirectLimit = 5;

using Outcome = std::expected<std::string, std::string>;
std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Builds a fresh client per call and may return null, which both callers turn into an error. The
// optional prepare_client hook runs before any request is sent.
std::unique_ptr<http::HttpClient> make_client(const ReleaseFeedParts& parts) {
  http::ClientOptions options;
  options.user_agent = "Nomvel/" + parts.updates->running_version;
  options.connect_limit = kConnectLimit;
  options.read_gap_limit = kReadGapLimit;
  options.schemes = http::AllowedSchemes::HttpsOnly;
  auto client = http::HttpClient::create(http::process_http_executor(), std::move(options));
  if (client && parts.prepare_client) parts.prepare_client(*client);
  return client;
}

http::Request get_request(std::string url, std::chrono::seconds limit) {
  http::Request request;
  request.url = std::move(url);
  request.request_limit = limit;
  // Every hop goes through the client again, so it is https like the first; a chain longer than five is answered
  // as the redirect it stopped at, which the status check refuses.
  request.redirects = [](std::span<const std::string> visited, std::string_view next) {
    return visited.size() <= kRedirectLimit && next.starts_with("https://");
  };
  return request;
}

// A missing member and one of another type both come back empty, so a numeric "version": 2 is
// refused in fetch_release just as an absent one is.
std::string text_member(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The release named by the first feed that answers; the message of the last failure otherwise.
asio::awaitable<std::expected<ReleaseRecord, std::string>> fetch_release(http::HttpClient& client,
                                                                         const std::vector<std::string>& feeds) {
  // Survives only when the list is empty; otherwise each failed feed overwrites it.
  std::string last = "update feed is unavailable";
  for (const auto& feed : feeds) {
    auto response = co_await client.send(get_request(feed, kFeedLimit));
    if (!response) {
      last = "update feed request failed: " + std::string(http::failure_kind_name(response.error().kind));
      continue;
    }
    if (response->status() != 200) {
      last = "update feed answered status " + std::to_string(response->status());
      continue;
    }
    // The feed's record is what a retained release keeps as its metadata, so it has that bound.
    auto body = co_await http::read_body_within(*response, kRetainedMetadataLimit);
    if (!body) {
      last = body.error().too_long ? "update feed exceeds the size limit" : "update feed was interrupted";
      continue;
    }
    // With exceptions off, malformed text yields a discarded value, which is not an object, so one
    // test covers bad JSON as well as arrays and plain values.
    const auto record = nlohmann::json::parse(*body, nullptr, false);
    if (!record.is_object()) {
      last = "update feed is not a JSON object";
      continue;
    }
    // The last member is written out again from the parsed value, so spacing and key order in the
    // feed do not alter it. The retained copy is later written and looked up with this text.
    ReleaseRecord release{text_member(record, "version"), text_member(record, "notes"), text_member(record, "url"),
                          text_member(record, "signature"), record.dump()};
    if (release.version.empty() || release.download_url.empty() || release.signature.empty()) {
      last = "update feed names no version, download or signature";
      continue;
    }
    co_return release;
  }
  co_return std::unexpected(std::move(last));
}

std::optional<std::uint64_t> declared_length(const http::Response& response) {
  const auto values = response.field_values("Content-Length");
  if (values.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto text = values.front();
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  // A length that overflows or is not wholly digits becomes the largest value, so download refuses
  // it: "12abc" stops at 'a' and counts as too long. An absent header gives no value and leaves
  // the running total as the bound.
  if (error != std::errc{} || end != text.data() + text.size()) return std::numeric_limits<std::uint64_t>::max();
  return length;
}

// Streams the download into a staging file within the payload limit.
asio::awaitable<std::expected<StagingFile, std::string>> download(const ReleaseFeedParts& parts,
                                                                  const std::string& url) {
  auto client = make_client(parts);
  if (!client) co_return fail("update transport is unavailable");
  auto response = co_await client->send(get_request(url, kDownloadLimit));
  if (!response) co_return fail("update download failed");
  if (response->status() < 200 || response->status() > 299) co_return fail("update server refused the download");
  if (const auto length = declared_length(*response); length && *length > kUpdatePayloadLimit) {
    co_return fail("update download exceeds the size limit");
  }
  auto staged = co_await run_blocking_job([] { return StagingFile::create(); });
  if (!staged) co_return fail("update staging failed");
  if (!*staged) co_return std::unexpected(staged->error());
  StagingFile file = std::move(**staged);
  std::size_t total = 0;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return fail("update download was interrupted");
    if (!*chunk) break;
    total += (*chunk)->size();
    // Counted before the write, so the chunk that crosses the limit does not reach the file.
    if (total > kUpdatePayloadLimit) co_return fail("update download exceeds the size limit");
    if (auto wrote = file.write(**chunk); !wrote) co_return std::unexpected(wrote.error());
  }
  // Each chunk went to the file with write(2): nothing is left in a buffer of ours to flush.
  co_return file;
}

// Holds parts by reference, so run_check must keep its copy alive until this finishes. An error
// return leaves the phase where it was, and run_check then sets Failed.
asio::awaitable<Outcome> check_steps(const ReleaseFeedParts& parts) {
  Updates& updates = *parts.updates;
  auto client = make_client(parts);
  if (!client) co_return fail("update transport is unavailable");
  auto release = co_await fetch_release(*client, updates.updater_endpoints);
  client.reset();
  if (!release) co_return std::unexpected(release.error());
  const auto newer = is_newer_version(release->version, updates.running_version);
  if (!newer) co_return fail("update feed names an invalid version");
  std::optional<std::string> retained;
  {
    std::lock_guard lock(updates.retained_mutex);
    // Copied under the lock so that the file work below runs without holding it.
    retained = updates.retained_location;
  }
  // Equal versions count as not newer: a feed naming 1.4.0 while 1.4.0 runs ends as UpToDate.
  if (!*newer) {
    // Whatever was retained is older than what runs: a failure to delete it is of no consequence.
    std::error_code ignored;
    if (retained) std::filesystem::remove(*retained, ignored);
    set_update_status(updates, UpdatePhase::UpToDate);
    co_return update_status_json(updates);
  }
  // Ties the address to a configured repository and to the named version, so 1.5.0 must sit under
  // a v1.5.0 path segment. It comes before the retained copy is considered, so reuse is held to it
  // too.
  if (!is_expected_download_location(updates.updater_pairs, release->download_url, release->version)) {
    co_return fail("release metadata names an unexpected download location");
  }
  set_update_status(updates, UpdatePhase::Downloading);
  const std::string key = updates.updater_public_key;
  if (key.empty()) co_return fail("update verification key is unavailable");

  auto reason = UpdateRetryReason::None;
  std::optional<StagingFile> staged;
  if (retained) {
    // The job owns copies of what it reads. A retained copy that cannot be read back or does not
    // verify gives an empty inner optional and falls through to the download; a job that did not
    // complete ends the check.
    auto reused = co_await run_blocking_job([path = *retained, raw = release->raw_json, key, sig = release->signature]()
                                                -> std::optional<StagingFile> {
      auto payload = read_retained_update(path, raw);
      if (!payload || !*payload) return std::nullopt;
      auto staging = verify_and_stage_update(**payload, key, sig);
      return staging ? std::optional<StagingFile>(std::move(*staging)) : std::nullopt;
    });
    if (!reused) co_return fail("retained update verification did not complete");
    if (*reused) {
      staged = std::move(**reused);
      reason = UpdateRetryReason::PreviousInstallIncomplete;
    }
  }
  if (!staged) {
    auto downloaded = co_await download(parts, release->download_url);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    // Shared so that the job and this coroutine refer to the same staging file, which is moved
    // back out once verified.
    auto pending = std::make_shared<PendingUpdate>(PendingUpdate{*release, key, std::move(*downloaded)});
    auto verified = co_await run_blocking_job([pending] { return verify_staged_update(*pending); });
    if (!verified) co_return fail("update verification did not complete");
    if (!*verified) co_return std::unexpected(verified->error());
    staged = std::move(pending->staged);
  }
  if (parts.write_setting) {
    parts.write_setting(kUpdateHighlightsSetting, update_highlights_record(release->version, release->notes));
  }
  {
    std::lock_guard lock(updates.pending_mutex);
    // Published before the Ready status below, so an install that follows Ready finds it.
    updates.pending = std::make_shared<PendingUpdate>(PendingUpdate{*release, key, std::move(*staged)});
  }
  set_update_status(updates, UpdatePhase::Ready, release->version, reason);
  co_return update_status_json(updates);
}

// Takes parts by value, so the coroutine frame owns what check_steps refers to while suspended.
asio::awaitable<std::string> run_check(ReleaseFeedParts parts) {
  if (auto standing = begin_update_check(*parts.updates)) co_return std::move(*standing);
  auto outcome = co_await check_steps(parts);
  if (outcome) co_return std::move(*outcome);
  base::write_log_line(std::string(kUpdateLogPrefix) + outcome.error());
  set_update_status(*parts.updates, UpdatePhase::Failed);
  co_return update_status_json(*parts.updates);
}

}  // namespace feed_check

// An empty result means the phase is now Checking and the caller must run the check; a string is
// the standing status and means no check starts. The test and the change share one lock, so of two
// simultaneous callers in Idle just one proceeds.
std::optional<std::string> begin_update_check(Updates& updates) {
  // Compared as exact text, so this line has to change together with the JSON that
  // update_status_json writes for this state.
  if (const auto standing = update_status_json(updates); standing == R"({"state":"unavailable"})") return standing;
  {
    std::lock_guard lock(updates.mutex);
    switch (updates.phase.value_or(UpdatePhase::Idle)) {
      case UpdatePhase::Idle:
      case UpdatePhase::UpToDate:
      case UpdatePhase::ManualInstall:
      case UpdatePhase::Failed:
        updates.phase = UpdatePhase::Checking;
        return std::nullopt;
      case UpdatePhase::Checking:
      case UpdatePhase::Downloading:
      case UpdatePhase::Ready:
      case UpdatePhase::Installing:
        break;
    }
  }
  return update_status_json(updates);
}

// Replaces all three fields under one lock, so a reader holding it cannot see the new phase beside
// the old version.
void set_update_status(Updates& updates, UpdatePhase phase, std::string version, UpdateRetryReason reason) {
  std::lock_guard lock(updates.mutex);
  updates.phase = phase;
  updates.version = std::move(version);
  updates.retry_reason = reason;
}

ReleaseFeedChecker::ReleaseFeedChecker(ReleaseFeedParts parts) : parts_(std::move(parts)) {}

// A thread that the HTTP executor needs for running the coroutine must not call this, as it would
// wait for itself.
std::string ReleaseFeedChecker::check_for_update() {
  std::promise<std::string> answer;
  auto future = answer.get_future();
  asio::co_spawn(http::process_http_executor(), feed_check::run_check(parts_),
                 [&answer, updates = parts_.updates](std::exception_ptr failure, std::string status) {
                   // An exception bypasses the error handling in run_check. Without the change to
                   // Failed the phase could stay at Checking, and begin_update_check would turn
                   // away later checks.
                   if (failure) {
                     base::write_log_line(std::string(kUpdateLogPrefix) + "update check did not complete");
                     set_update_status(*updates, UpdatePhase::Failed);
                     status = update_status_json(*updates);
                   }
                   answer.set_value(std::move(status));
                 });
  return future.get();
}

}  // namespace nomvel::desktop
