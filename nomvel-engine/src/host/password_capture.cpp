#include "nomvel/engine/password_capture.hpp"

#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::engine {

namespace password_capture {

// The members of an answer, read once each; a repeated member or one that is not a string refuses the answer.
struct CaptureFields {
  std::optional<std::string> kind;
  std::optional<std::string> origin;
  std::optional<std::string> username;
  std::optional<vault::SecretText> password;
};

bool read_text_member(json::Reader& reader, std::optional<std::string>& out) {
  std::string_view text;
  if (out || !reader.read_string_view(text)) return false;
  out.emplace(text);
  return true;
}

std::optional<CaptureFields> read_capture_fields(std::string_view text, std::pmr::memory_resource* buffers) {
  json::Reader reader(text, json::ReadOptions{json::Rules::WorkConventions, true, buffers});
  if (!reader.begin_object("map")) return std::nullopt;
  CaptureFields fields;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fail) return std::nullopt;
    if (step == json::Reader::Step::End) break;
    bool read = false;
    if (key == "kind") {
      read = read_text_member(reader, fields.kind);
    } else if (key == "origin") {
      read = read_text_member(reader, fields.origin);
    } else if (key == "username") {
      read = read_text_member(reader, fields.username);
    } else if (key == "password") {
      std::string_view password;
      read = !fields.password && reader.read_string_view(password);
      if (read) fields.password.emplace(std::string(password));
    } else {
      read = reader.skip_value();
    }
    if (!read) return std::nullopt;
  }
  reader.leave();
  if (!reader.finish()) return std::nullopt;
  return fields;
}

bool is_capturable_password(const vault::SecretText& password) {
  return password.view().size() <= kMaxCapturedPasswordBytes && !core::utf8::is_blank(password.view());
}

}  // namespace password_capture

std::string password_capture_poll_script(bool leaving) {
  constexpr std::string_view placeholder = "__LEAVING__";
  std::string script(kPasswordCapturePollScript);
  script.replace(script.find(placeholder), placeholder.size(), leaving ? "true" : "false");
  return script;
}

std::optional<std::uint32_t> offer_password_save(PasswordCaptureState& state, std::string_view origin,
                                                 std::optional<std::string> username, vault::SecretText password,
                                                 EngineInstant now) {
  if (const auto& offer = state.offer; offer && now < offer->expires && offer->origin == origin &&
                                       offer->password.view() == password.view() &&
                                       (!username || offer->username == username)) {
    return std::nullopt;
  }
  if (state.username && state.username->origin == origin && now < state.username->expires) {
    if (!username) username = std::move(state.username->username);
    state.username.reset();
  }
  state.offer_number = state.offer_number == UINT32_MAX ? 1 : state.offer_number + 1;
  state.offer = PasswordSaveOffer{std::string(origin), std::move(username), std::move(password),
                                  now + kPasswordOfferLifetime, state.offer_number};
  return state.offer_number;
}

const PendingSubmission* live_pending_submission(const PasswordCaptureState& state, EngineInstant now) {
  return state.submission && now < state.submission->expires ? &*state.submission : nullptr;
}

std::optional<std::chrono::milliseconds> password_poll_delay(PasswordPollNext next) {
  switch (next) {
    case PasswordPollNext::Soon: return kActivePasswordPollDelay;
    case PasswordPollNext::Later: return kIdlePasswordPollDelay;
    case PasswordPollNext::None:
    case PasswordPollNext::Cancel: break;
  }
  return std::nullopt;
}

PasswordCaptureOutcome take_password_capture_answer(PasswordCaptureState& state, PasswordCaptureAnswer answer,
                                                    std::pmr::memory_resource* buffers) {
  // The answer may carry a password whatever becomes of it.
  struct WipedOnReturn {
    std::string& text;
    ~WipedOnReturn() { vault::wipe_text(text); }
  } wiped{answer.answer};
  if (!answer.leaving) state.poll_in_flight = false;
  const auto next = [&](PasswordPollNext when) {
    if (answer.leaving) return PasswordPollNext::None;
    return answer.captures ? when : PasswordPollNext::Cancel;
  };
  const auto rejected = [&] {
    state.submission.reset();
    return PasswordCaptureOutcome{std::nullopt, next(PasswordPollNext::Later)};
  };
  if (!answer.captures || !answer.same_target || answer.answer.size() > kMaxPasswordCaptureAnswerBytes) {
    return rejected();
  }
  auto fields = password_capture::read_capture_fields(answer.answer, buffers);
  if (!fields || !fields->kind) return rejected();
  const std::string& kind = *fields->kind;
  if (kind == "typing") {
    state.submission.reset();
    return {std::nullopt, next(PasswordPollNext::Soon)};
  }
  if (kind != "username" && kind != "password" && kind != "sent") return rejected();
  if (!fields->origin || *fields->origin != answer.page_origin ||
      core::canonical_web_origin(*fields->origin) != *fields->origin) {
    return rejected();
  }
  if (kind == "username") {
    if (!fields->username) return rejected();
    state.username = PendingUsername{std::move(*fields->origin), std::move(*fields->username),
                                     answer.now + kPendingUsernameLifetime};
    return {std::nullopt, next(PasswordPollNext::Soon)};
  }
  if (!fields->password || !password_capture::is_capturable_password(*fields->password)) return rejected();
  if (kind == "sent") {
    state.submission = PendingSubmission{std::move(*fields->origin), std::move(fields->username),
                                         std::move(*fields->password), answer.now + kPendingSubmissionLifetime,
                                         answer.document};
    return {std::nullopt, next(PasswordPollNext::Soon)};
  }
  // The submission this answer ends is offered here or not at all: leaving its page later offers nothing again.
  state.submission.reset();
  const auto offer = offer_password_save(state, *fields->origin, std::move(fields->username),
                                         std::move(*fields->password), answer.now);
  return {offer, next(PasswordPollNext::Later)};
}

}  // namespace nomvel::engine
