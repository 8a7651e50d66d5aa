#pragma once
// The small reference by which Work records point at a picture the Work store keeps (a page's image, a crop of a
// native screenshot, a picture fetched from a public source), and the address-text rules that the store request
// gate and the Work tools share: a bare web origin, a local endpoint URL, a plain lower-case host and a host tested
// against a domain list with timed exceptions.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::core::work {

// How the picture was obtained. The order is the order of the wire texts.
enum class WorkRecordMediaOriginV1 : std::uint8_t {
  // The exact anonymous HTTPS source, retrieved under the public-read grant that first admitted it.
  PublicFetch,
  NativeFetch,
  NativeCrop,
};
inline constexpr std::array<std::string_view, 3> kWorkRecordMediaOriginTexts = {"public_fetch", "native_fetch",
                                                                                "native_crop"};

// Pictures are thumbnails: the store keeps nothing larger.
inline constexpr std::uint16_t kRecordMediaMaxWidth = 320;
inline constexpr std::uint16_t kRecordMediaMaxHeight = 240;

struct WorkRecordMediaRefV1 {
  core::ids::ProfileId profile;
  ids::WorkId work;
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkStepId step;
  // The extraction artifact the picture belongs to.
  ids::WorkArtifactId extraction;
  // The record's index within the step.
  std::uint16_t record = 0;
  // 64 lower-case hexadecimal digits each.
  std::string source;
  std::string digest;
  std::uint16_t width = 0;   // 1 to 320
  std::uint16_t height = 0;  // 1 to 240
  WorkRecordMediaOriginV1 origin = WorkRecordMediaOriginV1::PublicFetch;

  friend bool operator==(const WorkRecordMediaRefV1&, const WorkRecordMediaRefV1&) = default;
};

// Source and digest are 64 lower-case hexadecimal digits, width 1 to 320, height 1 to 240; otherwise Invalid.
// The identifiers, the record index and the origin are the store's to verify.
WorkCheck record_media_ref_is_valid(const WorkRecordMediaRefV1& ref);

// The artifact a picture is shown through: the profile, Work and execution that artifact belongs to.
struct WorkRecordMediaHolder {
  core::ids::ProfileId profile;
  ids::WorkId work;
  ids::WorkExecutionId execution;
};

// The check before any byte of a picture is read: a valid reference that names the holding artifact's own profile,
// Work and execution. A reference into another Work, execution or profile is NotFound, as if nothing were kept: a
// picture is never served through an artifact that did not capture it, even one of the same profile.
WorkCheck record_media_served_through(const WorkRecordMediaRefV1& ref, const WorkRecordMediaHolder& holder);

// Accepted only for the exact text of an http(s) origin: 1 to 512 bytes, no credentials, path, query or fragment,
// lower-case scheme and host, no default port, an international host only in its ASCII form.
WorkCheck is_valid_source_url_text(std::string_view text);

// True for an http or https URL whose host is on this machine or the local network: a private or loopback IPv4 or
// IPv6 address, "localhost" and names under it, the name by which containers reach their host, and names ending in
// ".local".
bool is_local_endpoint_url_text(std::string_view text);

// 1 to 253 bytes of "a"-"z", "0"-"9", "-" and ".", neither first nor last byte being "-" or ".", and no "." next to
// a "-"; otherwise Invalid.
WorkCheck is_plain_lowercase_host(std::string_view text);

// A domain let through until a time (Unix milliseconds).
struct WorkDomainException {
  std::string domain;
  std::uint64_t until_ms = 0;
  friend bool operator==(const WorkDomainException&, const WorkDomainException&) = default;
};

struct WorkDomainList {
  std::vector<std::string> domains;
  std::vector<WorkDomainException> exceptions;
};

// True when the host (trailing dots and ASCII case aside) equals a listed domain or lies under one, and no
// exception that matches it the same way is still in force at `now_ms`.
bool host_in_domain_list(const WorkDomainList& lists, std::string_view host, std::uint64_t now_ms);

// True when the text passes `check_work_url_text`.
bool is_valid_work_url_text(std::string_view text);

}  // namespace nomvel::core::work
