#pragma once
// What the page helper `__nomvel_content_style_v1__` answers, read by the engine that never trusts it: the
// inspection report (the page's token, URL and subscription fingerprint) and the generic pull batch (the class and
// id tokens the page met). A batch becomes the apply script on the "blocker-styles" thread, charged against the
// process-wide style script budget (`StyleScriptCharge`) it shares with the subscription job, and is handed to the
// generic apply step. Every refusal is a value; nothing here logs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/release_guards.hpp"
#include "nomvel/engine/style_subscription.hpp"

namespace nomvel::engine {

inline constexpr std::size_t kMaxInspectionResultBytes = 73'728;  // 0x12000, the JSON text of the call's result
inline constexpr std::size_t kMaxInspectionTextBytes = 36'864;    // 0x9000, the decoded report
inline constexpr std::size_t kPageStyleTokenDigits = 32;
inline constexpr std::size_t kStyleSubscriptionDigits = 64;
inline constexpr std::size_t kMaxGenericReplyBytes = 131'072;  // 0x20000
inline constexpr std::size_t kMaxGenericTokens = 256;
inline constexpr std::size_t kMaxGenericTokenBytes = 65'536;  // all tokens of one batch together
inline constexpr std::size_t kMaxGenericTokenNameLength = 4'096;
inline constexpr std::size_t kMaxGenericUrlBytes = 32'768;
inline constexpr std::uint64_t kMaxGenericSerial = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::size_t kMaxStyleScriptBytes = 2'097'152;            // 0x200000

// `result_json` is the call's result: a JSON string holding the report's JSON object. None unless both texts are
// within their bounds, the object has exactly "token", "url" and "subscription", the token is 32 hexadecimal
// digits, the fingerprint (when not null) 64, and the URL is `request_url` byte for byte.
std::optional<StyleInspection> read_style_inspection(std::string_view result_json, std::string_view request_url);

// "." or "#" and 1 to 4,096 characters of A-Z, a-z, 0-9, "_" and "-": the tokens the page helper itself admits.
bool is_generic_style_token(std::string_view token);

struct GenericBatch {
  std::vector<std::string> tokens;
  std::string token;
  std::string url;
  std::string subscription;
  std::uint64_t serial = 0;
};
// What the batch must repeat of the request that pulled it, byte for byte.
struct GenericBatchExpectation {
  std::string_view url;
  std::string_view token;
  std::string_view subscription;
};
// `reply` is the decoded text the page answered the pull with.
std::optional<GenericBatch> read_generic_batch(std::string_view reply, const GenericBatchExpectation& expected);

// The profile's compiled generic cosmetic rules: the hiding selectors that a page's tokens unlock on a URL, or none
// when it cannot answer. Called on the "blocker-styles" thread.
class GenericCosmeticIndex {
 public:
  virtual ~GenericCosmeticIndex() = default;
  virtual std::optional<std::vector<std::string>> selectors_for(std::span<const std::string> tokens,
                                                                std::string_view url) const = 0;
};

// The apply script of a batch, its arguments (a JSON array) and its charge. None when the script passes 2 MiB or the
// budget refuses it.
struct GenericApply {
  std::string script;
  std::string arguments_json;
  StyleScriptCharge charge;
};
std::optional<GenericApply> build_generic_apply(const GenericBatch& batch, std::span<const std::string> selectors);

// A generic pull in flight: the view's pull mark stays set while this lives (on the host, in the worker's job, in
// the apply task), and is cleared when it is dropped on whichever path.
class GenericPullHold {
 public:
  explicit GenericPullHold(std::shared_ptr<SharedStyleState> style) : style_(std::move(style)) {}
  GenericPullHold(GenericPullHold&&) noexcept = default;
  GenericPullHold& operator=(GenericPullHold&&) = delete;
  GenericPullHold(const GenericPullHold&) = delete;
  ~GenericPullHold();
  // The apply step holds the mark from now on.
  void hand_over() { style_.reset(); }

 private:
  std::shared_ptr<SharedStyleState> style_;
};

// A batch on its way through the worker: the pull's context, the page's reply, and the index to ask.
struct GenericStyleJob {
  StyleAnswerContext context;
  std::shared_ptr<SharedStyleState> style;
  std::shared_ptr<const GenericCosmeticIndex> index;
  std::string reply;
};
// The job's body on "blocker-styles": the request must still be the committed document at its URL and the view's
// fingerprint the request's; then the batch is read, the index asked and the script built and charged.
std::optional<GenericApply> run_generic_batch_job(const GenericStyleJob& job);

// Sends a job to the host's worker; false, with the job dropped at once (and all it holds released), when the worker
// is absent, its loop gone or its channel full.
bool send_style_job(ContentStyleHost& host, StyleJob job);

// The host task bodies of the helper's answers, `ContentStyleHost::handle_answer` in the running host.
void handle_style_answer(ContentStyleHost& host, StyleAnswer answer);
// An inspection answer: superseded, failed, stale or refused answers finish the inspection silently; a good report
// goes to the worker as the subscription job.
void take_inspection_answer(ContentStyleHost& host, StyleAnswer answer);
// A generic pull answer: a stale one starts a fresh pull, an unshown view's is dropped, null sets the generic flag
// (and pulls again when the flag's epoch moved), a reply goes to the worker as a generic batch job, whose script is
// posted to the host's apply step (`apply_generic_styles_task`).
void take_generic_pull_answer(ContentStyleHost& host, StyleAnswer answer);

}  // namespace nomvel::engine
