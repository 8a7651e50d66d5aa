#pragma once
// The pages a Work run reads for itself: public https pages fetched without the person's cookies or session, over
// a client of their own that connects to public addresses only (on every redirect too), within fixed time and size
// bounds. A page longer than the bound gives its start; what it gives is HTML or text, read into bounded text.

#include <functional>
#include <memory>

#include "nomvel/app/work_runtime/lead_pages.hpp"

namespace nomvel::http {
class HttpClient;
}

namespace nomvel::desktop {

inline constexpr std::chrono::milliseconds kWorkPageConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kWorkPageRequestLimit{20'000};
inline constexpr std::chrono::milliseconds kWorkPageQuietLimit{10'000};
// Redirects followed for one page, at most.
inline constexpr std::size_t kWorkPageRedirects = 5;

// Set up the reader's client once, before its first read (the tests route it to their stand-in server).
using WorkPageClientSetUp = std::function<void(http::HttpClient&)>;
// None when the HTTP client cannot be set up.
std::shared_ptr<app::work_runtime::WorkPageReader> make_work_page_reader(const WorkPageClientSetUp& set_up = {});

}  // namespace nomvel::desktop
