/*
 * Fetches a screenshot of the page over the protocol, decodes it and writes it to the caller's
 * stream piece by piece. capture_preview starts a timer and sends the command; both share one
 * completion slot, and whichever fires first empties it. On a good reply, the result of
 * write_capture becomes the completion's.
 */
#include "capture.hpp"

#include <algorithm>
#include <utility>
#include <nlohmann/json.hpp>

#include "nomvel/platform/cdp/base64.hpp"

namespace nomvel::platform::webview2::chromium {

std::string capture_parameters(CapturePreviewImageFormat format) {
  const nlohmann::json params{{"format", format == CapturePreviewImageFormat::JPEG ? "jpeg" : "png"},
                              {"fromSurface", true}};
  return params.dump();
}

Hr write_capture(std::string_view image, CaptureStream& stream) {
  while (!image.empty()) {
    // An image of 150,000 bytes is offered as 65,536, 65,536 and 18,928 when each Write takes all
    // it is given. A shorter write only moves the start of the next piece.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(kCaptureWriteBytes, image.size()));
    std::uint32_t written = 0;
    if (const Hr hr = stream.Write(image.data(), count, &written); hr.failed()) return hr;
    // Zero bytes taken would repeat this loop forever, and a count above what was offered could
    // push remove_prefix past the image's end.
    if (written == 0 || written > count) return STG_E_MEDIUMFULL;
    image.remove_prefix(written);
  }
  return S_OK;
}

void capture_preview(UiLoop& loop, cdp::Connection& connection, const std::string& session,
                     CapturePreviewImageFormat format, std::shared_ptr<CaptureStream> stream,
                     CapturePreviewCompleted completed) {
  // Answered once: by the browser's reply or by the wait's end, whichever comes first.
  auto once = std::make_shared<CapturePreviewCompleted>(std::move(completed));
  const LoopTimerId timer = loop.start_timer(kCaptureWait, [once] {
    if (auto done = std::exchange(*once, nullptr)) done(E_ABORT);
  });
  connection.send(session, "Page.captureScreenshot", capture_parameters(format),
                  [&loop, timer, stream = std::move(stream), once](cdp::Reply reply) mutable {
                    // Emptied before any other work, so a reply that comes after the timeout stops
                    // here and never touches the stream.
                    auto done = std::exchange(*once, nullptr);
                    if (!done) return;
                    loop.cancel_timer(timer);
                    if (!reply.ok) return done(E_FAIL);
                    // A malformed reply parses to a discarded value, which is no object, so it
                    // ends in E_FAIL like a missing "data".
                    const nlohmann::json result = nlohmann::json::parse(reply.result, nullptr, false);
                    const nlohmann::json* data = nullptr;
                    if (result.is_object()) {
                      const auto found = result.find("data");
                      if (found != result.end() && found->is_string()) data = &*found;
                    }
                    if (data == nullptr) return done(E_FAIL);
                    const auto image = cdp::bytes_of_base64(data->get_ref<const std::string&>());
                    if (!image) return done(E_FAIL);
                    done(write_capture(*image, *stream));
                  });
}

}  // namespace nomvel::platform::webview2::chromium
