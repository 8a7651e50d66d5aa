/*
 * Decides whether part facts and input facts are well formed. part_fact_is_valid checks the texts
 * first, then the service, the need and the timing, calling need_is_valid and parse_decimal_millis
 * on the way, and folds their failures into Invalid. need_is_valid called directly can still hand
 * back whatever the path or line-text check returned. No state is kept between calls.
 */
#include "nomvel/core/work/parts.hpp"

#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/core/work/local.hpp"

namespace nomvel::core::work::parts {

namespace {
WorkCheck host_check(std::string_view host) { return is_valid_host_name(host) ? kAccepted : kInvalid; }

// Each failure of a part fact is `Invalid`, whatever the text check that found it.
WorkCheck invalid_unless(WorkCheck check) { return check ? kAccepted : kInvalid; }
}  // namespace

// Keeps missing text apart from malformed text, so a caller can allow the first and refuse the
// second. A lone "0" passes the leading-zero test, while "01200" is Invalid.
DecimalMillis parse_decimal_millis(std::optional<std::string_view> text) {
  if (!text) return {MillisReading::Absent, 0};
  const std::string_view digits = *text;
  constexpr DecimalMillis kInvalidMillis{MillisReading::Invalid, 0};
  // No leading zero: each value has one spelling.
  if (digits.size() > 1 && digits.front() == '0') return kInvalidMillis;
  const auto value = read_decimal_digits(digits);
  return value ? DecimalMillis{MillisReading::Value, *value} : kInvalidMillis;
}

WorkCheck need_is_valid(const WorkPartNeedV1& need) {
  struct Visitor {
    WorkCheck operator()(const need::SignIn& n) const { return host_check(n.host); }
    WorkCheck operator()(const need::Check& n) const { return host_check(n.host); }
    WorkCheck operator()(const need::AllowSite& n) const { return host_check(n.host); }
    WorkCheck operator()(const need::ChooseFolder&) const { return kAccepted; }
    WorkCheck operator()(const need::AllowFolder& n) const { return is_valid_work_path_text(n.path); }
    WorkCheck operator()(const need::UseConnection& n) const {
      return check_line_text(n.connection, kConnectionNameChars);
    }
    WorkCheck operator()(const need::Connect& n) const { return check_line_text(n.connection, kConnectionNameChars); }
    // The host is optional here: a retry that names no site is accepted.
    WorkCheck operator()(const need::Retry& n) const { return n.host ? host_check(*n.host) : kAccepted; }
  };
  return std::visit(Visitor{}, need);
}

WorkCheck part_fact_is_valid(const WorkPartFactV1& part) {
  NOMVEL_WORK_CHECK(invalid_unless(check_line_text(part.title, kPartTitleChars)));
  NOMVEL_WORK_CHECK(invalid_unless(check_line_text(part.goal, kPartGoalChars)));
  if (part.summary) NOMVEL_WORK_CHECK(invalid_unless(check_line_text(*part.summary, kPartSummaryChars)));

  if (part.service) {
    const auto& service = *part.service;
    // Exactly one of the two must be set. With both or neither, the two sides are equal and the
    // service is Invalid.
    if (service.host.has_value() == service.connection.has_value()) return kInvalid;
    if (service.host) NOMVEL_WORK_CHECK(host_check(*service.host));
    if (service.connection) {
      NOMVEL_WORK_CHECK(invalid_unless(check_line_text(*service.connection, kConnectionNameChars)));
    }
  }

  using enum WorkPartStateV1;
  const WorkPartStateV1 state = part.state;
  if (part.need) {
    NOMVEL_WORK_CHECK(invalid_unless(need_is_valid(*part.need)));
    // A need may accompany only a part that is waiting or that ended without being done. On
    // Planned, Running or Done it is refused.
    if (state != Waiting && state != Failed && state != Stopped) return kInvalid;
  }

  const DecimalMillis started = parse_decimal_millis(part.started_ms);
  const DecimalMillis ended = parse_decimal_millis(part.ended_ms);
  // Without this line, bad text would count as no time below, and a Planned part with started_ms
  // "05" would pass.
  if (started.reading == MillisReading::Invalid || ended.reading == MillisReading::Invalid) return kInvalid;
  const bool has_start = started.reading == MillisReading::Value;
  const bool has_end = ended.reading == MillisReading::Value;

  switch (state) {
    case Planned:
      return !has_start && !has_end ? kAccepted : kInvalid;
    case Running:
    case Waiting:
      return has_start && !has_end ? kAccepted : kInvalid;
    case Done:
    case Failed:
    case Stopped:
      // The end is mandatory but the start is not, so a part stopped before it ever started is
      // accepted. With both, 900 to 900 passes and 900 to 899 does not.
      return has_end && (!has_start || started.value <= ended.value) ? kAccepted : kInvalid;
  }
  return kInvalid;
}

WorkCheck input_fact_is_valid(const WorkInputFactV1& input) {
  NOMVEL_WORK_CHECK(invalid_unless(check_line_text(input.label, kInputLabelChars)));
  if (input.reference) NOMVEL_WORK_CHECK(invalid_unless(check_line_text(*input.reference, kInputReferenceChars)));
  return kAccepted;
}

}  // namespace nomvel::core::work::parts
