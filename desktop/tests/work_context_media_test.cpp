// The store a session's context admissions read attached files from: the program's media folder, by the digest a
// file's record names, within the record's size.

#include "nomvel/desktop/work_context_media.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <string>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/media/record_media.hpp"

namespace nomvel::desktop {
namespace {

// Writes one small file into a scratch media folder under one profile, then reads it back through
// a reader built over that folder while profile, digest and limit vary. Each row names the bytes
// expected, or no value where the reader must refuse. The reader also has to report the executor
// it was built with as its blocking pool.
TEST(WorkContextMedia, AStoredFileIsReadByItsDigestWithinItsSize) {
  platform::ScratchDirectory scratch;
  const std::string folder = scratch / "media";
  const core::ids::ProfileId profile(core::Ulid{24, 1});
  const core::ids::ProfileId other(core::Ulid{24, 2});
  const std::string bytes = "Socks and shoes\n";
  const std::string digest = core::work::sha256_hex(bytes);
  ASSERT_TRUE(store::write_record_media(folder, profile, digest, bytes).has_value());
  asio::io_context pool;
  const auto media = folder_context_media(folder, pool.get_executor());
  struct Case {
    const char* name;
    core::ids::ProfileId profile;
    std::string digest;
    std::size_t limit;
    std::optional<std::string> read;
  };
  // Every later row changes one input of the first, so a failure points at a single rule. The
  // limit is inclusive: the 16 bytes are read with a limit of 16 and refused with 15.
  const Case cases[] = {
      {"its digest", profile, digest, bytes.size(), bytes},
      {"its digest in capitals", profile, core::utf8::ascii_upper(digest), bytes.size(), bytes},
      {"another profile's folder", other, digest, bytes.size(), std::nullopt},
      {"a digest nothing is stored under", profile, core::work::sha256_hex("other"), bytes.size(), std::nullopt},
      {"a limit below its size", profile, digest, bytes.size() - 1, std::nullopt},
      {"a path in place of a digest", profile, "../" + digest, bytes.size(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media->read_stored_media(c.profile, c.digest, c.limit), c.read) << c.name;
  }
  EXPECT_EQ(media->blocking_pool(), asio::any_io_executor(pool.get_executor()));
}

}  // namespace
}  // namespace nomvel::desktop
