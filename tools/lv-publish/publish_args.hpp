#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "signing_time.hpp"

namespace lv {

inline constexpr std::string_view PUBLISH_USAGE =
    "Usage: lv-publish --version VERSION --output DIR [--minisign-key FILE [--timestamp SECONDS]]\n"
    "                  [--keep-releases N] LAUNCHER_FILE\n"
    "\n"
    "Writes the tree the build server serves for the pre-launcher:\n"
    "  DIR/launcher/linux/sha256/HEX      a copy of LAUNCHER_FILE named by its\n"
    "                                     SHA-256 (lower-case hex), never replaced\n"
    "  DIR/launcher/linux/lv-launcher     a copy of LAUNCHER_FILE, mode 0755\n"
    "  DIR/launcher/linux/manifest.json   its version, SHA-256 and size\n"
    "  DIR/launcher/linux/manifest.json.minisig  with --minisign-key: its signature\n"
    "All are written under temporary names and renamed into place, in that order;\n"
    "older digest-named files are removed once the new manifest is in place. The\n"
    "order to upload the tree in (to a CDN or object storage) is printed.\n"
    "\n"
    "Options:\n"
    "  --version VERSION    the version label recorded in the manifest (not empty)\n"
    "  --output DIR         the root of the served tree; created when missing\n"
    "  --minisign-key FILE  sign the manifest with this minisign secret key, the\n"
    "                       trusted comment \"timestamp:<unix seconds>\" (runs the\n"
    "                       minisign tool, which asks for the key's password);\n"
    "                       refused unless that time is later than the signature\n"
    "                       already published in DIR, so players never stay behind\n"
    "  --timestamp SECONDS  sign with this time instead of this machine's clock; at\n"
    "                       most a day ahead of the clock\n"
    "  --keep-releases N    digest-named launchers kept, this release's included\n"
    "                       (default 3, at least 1): players part-way through an\n"
    "                       update to a recent release can still finish it\n"
    "  -h, --help           show this text\n";

// Digest-named launchers lv-publish keeps unless told otherwise.
inline constexpr unsigned DEFAULT_KEEP_RELEASES = 3;

struct PublishOptions {
  std::string version;
  std::string output_dir;
  std::string launcher_file;
  bool help = false;
  std::string minisign_key;                               // empty: the manifest is not signed
  std::optional<std::uint64_t> timestamp = std::nullopt;  // the signing time; none: the clock's
  UnixClock clock = &system_unix_time;                    // what "now" is, for the signing time's checks
  unsigned keep_releases = DEFAULT_KEEP_RELEASES;
  bool operator==(const PublishOptions&) const = default;
};

// Parses the arguments after the program name with getopt_long, so they are
// spelled as for any GNU tool: a value separate or after "=", an unambiguous
// abbreviation of an option's name, the launcher file anywhere, "--" ending
// the options. "--help" or "-h" as an option wins over every other check.
// Fails with a one-line message for an unknown option, a missing or repeated
// one, an empty version or a missing launcher file. Not thread-safe (getopt
// keeps its place in globals): for the program's main thread.
[[nodiscard]] Result<PublishOptions> parse_publish_args(const std::vector<std::string>& args);

}  // namespace lv
