/*
 * Tests file_sha256_hex, which digests a file named by path, and Sha256Stream, which digests bytes
 * fed in pieces. Known vectors pin the result as lower-case hex text. Contents sized around
 * DIGEST_BLOCK_SIZE are checked against the in-memory test::sha256_hex. Paths that do not lead to
 * a regular file must fail with the system's error text and number. The stream must match the file
 * digest however its input is cut, and must refuse use after finishing until it is reset.
 */
#include "formats/file_digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

namespace fs = std::filesystem;

TEST(FileDigest, KnownVectors) {
  struct Case {
    const char* name;
    std::string content;
    const char* digest;
  };
  // The million-byte case is far longer than one read block, so several reads feed a single
  // digest.
  const Case cases[] = {
      {"empty file", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks of the FIPS message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Several read blocks long.
      {"a million times a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(write_file(dir.file("f"), c.content));
    const auto got = file_sha256_hex(dir.file("f"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.digest);
  }
}

TEST(FileDigest, BlockBoundariesMatchOneShotDigest) {
  // One under, at and one over the read block, plus three blocks and 17 bytes. This hits the
  // last-block handling both with and without a short final read.
  const std::size_t sizes[] = {DIGEST_BLOCK_SIZE - 1, DIGEST_BLOCK_SIZE, DIGEST_BLOCK_SIZE + 1,
                               3 * DIGEST_BLOCK_SIZE + 17};
  TempDir dir;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // Example: i = 2 gives 262 & 0xFF = 6; i = 251 gives 32881 + 1 = 32882, and 32882 & 0xFF =
      // 114.
      content[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);  // no repeat at the block size
    }
    ASSERT_OK(write_file(dir.file("f"), content));
    // The expected digest is computed from the string in memory, independent of how the file is
    // read in blocks.
    const std::string want = test::sha256_hex(content);
    const auto got = file_sha256_hex(dir.file("f"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

TEST(FileDigest, FollowsLinksAndReportsOsErrors) {
  TempDir dir;
  ASSERT_OK(write_file(dir.file("f"), "abc"));
  fs::create_symlink(dir.file("f"), dir.file("link"));
  fs::create_symlink(dir.file("gone"), dir.file("dangling"));
  fs::create_directory(dir.file("d"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir.file("zero"));
  // What is not a regular file fails at once; reading it would block (a FIFO
  // with no writer) or never end (/dev/zero). Killed if it hangs.
  alarm(30);

  // A link to a regular file is followed, so its digest is that of the linked file's "abc".
  const auto linked = file_sha256_hex(dir.file("link"));
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Case {
    const char* name;
    std::string path;
    const char* message;
  };
  // Each failure message is the system's error text followed by its number. A FIFO or a device is
  // refused with EINVAL before any read, rather than being read.
  const Case cases[] = {
      {"missing file", dir.file("missing"), "No such file or directory (os error 2)"},
      {"dangling link", dir.file("dangling"), "No such file or directory (os error 2)"},
      {"directory", dir.file("d"), "Is a directory (os error 21)"},
      {"path through a file", dir.file("f") + "/x", "Not a directory (os error 20)"},
      {"FIFO", dir.file("fifo"), "Invalid argument (os error 22)"},
      {"link to /dev/zero", dir.file("zero"), "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = file_sha256_hex(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
  // Cancels the 30-second alarm so it cannot fire during a later test.
  alarm(0);
}

// The digest fed piece by piece, however the bytes are cut, equals the one
// of the whole file; reset forgets what was fed; a finished stream refuses
// more until it is reset.
TEST(Sha256Stream, AnyCutGivesTheFileDigest) {
  // The same pattern as above, three read blocks and 17 bytes, so pieces straddle every block
  // boundary.
  std::string content(3 * DIGEST_BLOCK_SIZE + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  }
  TempDir dir;
  ASSERT_OK(write_file(dir.file("f"), content));
  const auto whole = file_sha256_hex(dir.file("f"));
  ASSERT_TRUE(whole.has_value());

  // Piece sizes of 1, around the 64-byte SHA-256 block, 4096, one over the read block, and the
  // whole content at once. substr clamps the last piece, so a final short piece is fed as is.
  const std::size_t cuts[] = {1, 63, 64, 65, 4096, DIGEST_BLOCK_SIZE + 1, content.size()};
  Sha256Stream sha;
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    // reset makes the stream usable again after the previous cut's finish. The junk fed and then
    // reset away shows that reset discards earlier input.
    ASSERT_TRUE(sha.reset());
    ASSERT_TRUE(sha.update("bytes fed before the reset"));
    ASSERT_TRUE(sha.reset());
    for (std::size_t at = 0; at < content.size(); at += cut) {
      ASSERT_TRUE(sha.update(std::string_view(content).substr(at, cut)));
    }
    const auto got = sha.finish_hex();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, *whole);
    // After finish_hex, both update and finish_hex fail until the next reset.
    EXPECT_FALSE(sha.update("x"));
    EXPECT_FALSE(sha.finish_hex());
  }
  // Finishing straight after a reset gives the digest of no input, the same as the empty-file
  // vector.
  ASSERT_TRUE(sha.reset());
  EXPECT_EQ(*sha.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace lv::test
