#pragma once
// CapturePreview on the browser: the page's last frame as the browser composited it (Page.captureScreenshot from the
// surface), decoded from the protocol's base64 and written through the caller's stream. The stream sets the bound:
// its first refusal ends the capture and is the completion's answer. A hidden view has no frame to give (the browser
// answers late, or never), so its capture is refused at the call; a capture still unanswered after kCaptureWait
// ends with E_ABORT.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// How much is handed to one Write of the stream.
inline constexpr std::uint32_t kCaptureWriteBytes = 65'536;
inline constexpr std::chrono::milliseconds kCaptureWait{10'000};

// The parameters of Page.captureScreenshot for `format`.
std::string capture_parameters(CapturePreviewImageFormat format);
// Writes `image` through `stream`: S_OK when all of it was taken, else the stream's refusal (a stream that takes
// nothing without saying why is full).
Hr write_capture(std::string_view image, CaptureStream& stream);
// Captures the page of `session` into `stream`; `completed` runs once, on the loop.
void capture_preview(UiLoop& loop, cdp::Connection& connection, const std::string& session,
                     CapturePreviewImageFormat format, std::shared_ptr<CaptureStream> stream,
                     CapturePreviewCompleted completed);

}  // namespace nomvel::platform::webview2::chromium
