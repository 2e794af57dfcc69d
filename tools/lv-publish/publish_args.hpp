#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "live_signature.hpp"
#include "signing_time.hpp"
#include "tree_lock.hpp"

namespace lv {

inline constexpr std::string_view PUBLISH_USAGE =
    "Usage: lv-publish --version VERSION --output DIR [--rollout PERCENT]\n"
    "                  [--minisign-key FILE [--timestamp SECONDS] [--new-epoch]]\n"
    "                  [--keep-releases N] [--keep-for DURATION] [--live URL [--ca-file FILE]]\n"
    "                  [--lock-wait DURATION] LAUNCHER_FILE\n"
    "       lv-publish promote PERCENT --output DIR [OPTIONS]\n"
    "       lv-publish halt|complete|rollback --output DIR [OPTIONS]\n"
    "       lv-publish upload DIR REMOTE\n"
    "       lv-publish check URL [--public-key KEY.pub]... [--tree DIR] [--ca-file FILE]\n"
    "       lv-publish rotate-key --from OLD.key --to NEW.pub [--retire KEY.pub]...\n"
    "                  --output DIR\n"
    "\n"
    "Writes the tree the build server serves for the pre-launcher:\n"
    "  DIR/launcher/linux/sha256/HEX      a copy of LAUNCHER_FILE named by its\n"
    "                                     SHA-256 (lower-case hex), never replaced\n"
    "  DIR/launcher/linux/lv-launcher     a copy of LAUNCHER_FILE, mode 0755\n"
    "  DIR/launcher/linux/manifest.json   its version, SHA-256 and size\n"
    "  DIR/launcher/linux/manifest/HEX.minisig  with --minisign-key: the manifest's\n"
    "                                     signature, named by the manifest's SHA-256\n"
    "  DIR/launcher/linux/manifest.json.minisig  the same signature, for older\n"
    "                                     pre-launchers\n"
    "  DIR/launcher/linux/releases.json   the ledger of every release published\n"
    "One run at a time holds the tree. Each file is a temporary of the run, put\n"
    "in place in that order; releases the ledger no longer keeps lose their\n"
    "digest-named files once the new manifest is in place. A tree without a\n"
    "ledger is adopted: its live release and digest-named files are recorded.\n"
    "\n"
    "upload sends DIR to an rclone remote (remote:path) in the safe order and\n"
    "checks each file after it is sent; check fetches the live release through\n"
    "URL as a player would and exits 1 on any mismatch (--public-key: verify the\n"
    "signatures with that key; --tree: the manifest must be the ledger's newest;\n"
    "--ca-file: a private CA for URL). rotate-key writes a key\n"
    "statement signed with OLD.key: players who trust that key come to trust\n"
    "NEW.pub too, and never again each --retire key.\n"
    "\n"
    "A staged rollout: --rollout PERCENT stages the new release beside the live\n"
    "one for that share of the players (builds without staged rollouts stay on\n"
    "the live one); promote raises the share, halt sets it to 0 (players who\n"
    "took it go back at their next start), complete makes it the release for\n"
    "everyone. rollback publishes the release before the live one again, signed\n"
    "anew, so every player goes back to it, those who took the live one too.\n"
    "Each writes and signs a new manifest with the same options as a release.\n"
    "\n"
    "Options:\n"
    "  --version VERSION    the version label recorded in the manifest (not empty)\n"
    "  --rollout PERCENT    stage the release for PERCENT (0 to 100) of the players\n"
    "  --output DIR         the root of the served tree; created when missing\n"
    "  --minisign-key FILE  sign the manifest with this minisign secret key, the\n"
    "                       trusted comment \"timestamp:<unix seconds>\" (runs the\n"
    "                       minisign tool, which asks for the key's password);\n"
    "                       refused unless that time is later than the signature\n"
    "                       already published in DIR, so players never stay behind\n"
    "  --timestamp SECONDS  sign with this time instead of this machine's clock; at\n"
    "                       most a day ahead of the clock\n"
    "  --new-epoch          sign in the epoch after the published one (the trusted\n"
    "                       comment's \"epoch:N\"): players take it as newer than\n"
    "                       any earlier signature, whatever its time, and refuse\n"
    "                       every manifest signed before it; the way out of a\n"
    "                       signing time published in the future\n"
    "  --keep-releases N    digest-named launchers kept, this release's included\n"
    "                       (default 3, at least 1): players part-way through an\n"
    "                       update to a recent release can still finish it\n"
    "  --keep-for DURATION  releases published this recently keep their files\n"
    "                       whatever --keep-releases says (default 1d; 90s, 30m,\n"
    "                       6h, 2d): longer than the CDN keeps the manifest\n"
    "  --live URL           the base URL players use (the CDN): the live\n"
    "                       signature's time is read before signing; kept in the\n"
    "                       ledger for later runs\n"
    "  --ca-file FILE       PEM CAs to trust for URL instead of the system's\n"
    "  --lock-wait DURATION how long to wait for another run on DIR (default 120s)\n"
    "  -h, --help           show this text\n";

// How long a published release keeps its files at least: longer than any
// CDN keeps a manifest (minutes to an hour), with room for a player that
// started a large download from it.
inline constexpr std::chrono::seconds DEFAULT_KEEP_FOR{24 * 60 * 60};

// Digest-named launchers lv-publish keeps unless told otherwise.
inline constexpr unsigned DEFAULT_KEEP_RELEASES = 3;

// What a run of lv-publish publishes: a release, or a step of a staged
// rollout on the live manifest.
enum class PublishCommand { RELEASE, PROMOTE, HALT, COMPLETE, ROLLBACK };

struct PublishOptions {
  std::string version;
  std::string output_dir;
  std::string launcher_file;
  bool help = false;
  std::string minisign_key;                               // empty: the manifest is not signed
  std::optional<std::uint64_t> timestamp = std::nullopt;  // the signing time; none: the clock's
  bool new_epoch = false;                                 // sign in the epoch after the published one
  UnixClock clock = &system_unix_time;                    // what "now" is, for the signing time's checks
  unsigned keep_releases = DEFAULT_KEEP_RELEASES;
  // Releases published this recently keep their files whatever
  // keep_releases says: an edge may still hand out their manifest.
  std::chrono::seconds keep_for = DEFAULT_KEEP_FOR;
  std::chrono::milliseconds lock_wait = DEFAULT_LOCK_WAIT;
  // The base URL players reach the tree through; its live signature's time
  // is read before signing. Empty: the one the ledger keeps, if any.
  std::string live_url{};
  std::string ca_file{};  // PEM CAs for live_url; empty: the system's roots
  LiveSignatureFetch fetch_live_signature = &fetch_served_signature;
  PublishCommand command = PublishCommand::RELEASE;
  // RELEASE: stage the release for this share (--rollout); PROMOTE: the new share.
  std::optional<unsigned> rollout_percent = std::nullopt;
  bool operator==(const PublishOptions&) const = default;
};

// "90", "90s", "30m", "6h", "2d": a whole number of seconds, minutes, hours
// or days, at most ten years; none for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_duration(std::string_view text);

// The command word that starts a rollout step's arguments ("promote",
// "halt", "complete", "rollback"); none for anything else.
[[nodiscard]] std::optional<PublishCommand> rollout_command(std::string_view word);

// Parses the arguments after the program name with getopt_long, so they are
// spelled as for any GNU tool: a value separate or after "=", an unambiguous
// abbreviation of an option's name, the launcher file anywhere, "--" ending
// the options. "--help" or "-h" as an option wins over every other check.
// Fails with a one-line message for an unknown option, a missing or repeated
// one, an empty version or a missing launcher file. A rollout step's word
// first ("promote 50 --output DIR") takes the same options but no version
// or launcher file; promote takes its share instead. Not thread-safe (getopt
// keeps its place in globals): for the program's main thread.
[[nodiscard]] Result<PublishOptions> parse_publish_args(const std::vector<std::string>& args);

}  // namespace lv
