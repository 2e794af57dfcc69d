#include "publish_args.hpp"

#include <getopt.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/decimal.hpp"

namespace lv {
namespace {

// getopt_long's codes for the options that have no one-letter form.
enum : int {
  OPT_VERSION = 256,
  OPT_OUTPUT,
  OPT_MINISIGN_KEY,
  OPT_TIMESTAMP,
  OPT_KEEP_RELEASES,
  OPT_KEEP_FOR,
  OPT_LOCK_WAIT,
  OPT_LIVE,
  OPT_CA_FILE,
  OPT_NEW_EPOCH,
  OPT_ROLLOUT,
};

constexpr option LONG_OPTIONS[] = {
    {"version", required_argument, nullptr, OPT_VERSION},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"minisign-key", required_argument, nullptr, OPT_MINISIGN_KEY},
    {"timestamp", required_argument, nullptr, OPT_TIMESTAMP},
    {"keep-releases", required_argument, nullptr, OPT_KEEP_RELEASES},
    {"keep-for", required_argument, nullptr, OPT_KEEP_FOR},
    {"lock-wait", required_argument, nullptr, OPT_LOCK_WAIT},
    {"live", required_argument, nullptr, OPT_LIVE},
    {"ca-file", required_argument, nullptr, OPT_CA_FILE},
    {"new-epoch", no_argument, nullptr, OPT_NEW_EPOCH},
    {"rollout", required_argument, nullptr, OPT_ROLLOUT},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// "--name" of the option getopt_long returned `code` for.
std::string option_name(int code) {
  for (const option& o : LONG_OPTIONS) {
    if (o.name != nullptr && o.val == code) {
      return std::string("--") + o.name;
    }
  }
  return std::string("-") + static_cast<char>(code);
}

// The options as they come, and the first thing wrong with them (reported
// only when no "--help" comes later).
struct Parse {
  PublishOptions options;
  bool have_version = false;
  bool have_output = false;
  bool have_key = false;
  bool have_timestamp = false;
  bool have_file = false;
  bool have_keep = false;
  bool have_keep_for = false;
  bool have_lock_wait = false;
  bool have_live = false;
  bool have_ca = false;
  std::vector<std::string> words;  // a rollout step's arguments (promote's share)
  std::optional<Failure> failure;

  void reject(std::string message) {
    if (!failure) {
      failure = fail(std::move(message));
    }
  }

  void take(bool& have, std::string& field, int code, const char* value) {
    if (have) {
      reject("option " + option_name(code) + " given twice");
      return;
    }
    field = value;
    have = true;
  }

  void launcher_file(const char* value) {
    if (options.command != PublishCommand::RELEASE) {
      words.emplace_back(value);
      return;
    }
    if (have_file) {
      reject("more than one launcher file given");
      return;
    }
    options.launcher_file = value;
    have_file = true;
  }
};

// A count of 1 to 1000 written in decimal digits alone. More than a thousand
// releases kept is a typo, not a plan.
bool parse_keep(std::string_view text, unsigned& value) {
  const std::optional<std::uint64_t> n = parse_decimal(text);
  if (!n || *n < 1 || *n > 1000) {
    return false;
  }
  value = static_cast<unsigned>(*n);
  return true;
}

// A share of the players: 0 to 100, in decimal digits, a "%" after them
// allowed.
std::optional<unsigned> parse_percent(std::string_view text) {
  if (text.ends_with('%')) text.remove_suffix(1);
  const std::optional<std::uint64_t> n = parse_decimal(text);
  if (!n || *n > 100) return std::nullopt;
  return static_cast<unsigned>(*n);
}

constexpr std::pair<std::string_view, PublishCommand> COMMANDS[] = {
    {"promote", PublishCommand::PROMOTE},
    {"halt", PublishCommand::HALT},
    {"complete", PublishCommand::COMPLETE},
    {"rollback", PublishCommand::ROLLBACK},
};

// What a rollout step needs beyond the options every run shares.
Result<PublishOptions> finish_rollout_step(Parse& p) {
  PublishOptions& options = p.options;
  if (p.have_version) return std::unexpected(fail("--version is for a new release, not a rollout step"));
  if (options.rollout_percent) return std::unexpected(fail("--rollout is for a new release"));
  if (options.command == PublishCommand::PROMOTE) {
    if (p.words.size() != 1) return std::unexpected(fail("promote takes one share, such as 50"));
    options.rollout_percent = parse_percent(p.words.front());
    if (!options.rollout_percent) {
      return std::unexpected(fail("promote takes a share from 0 to 100, got '" + p.words.front() + "'"));
    }
  } else if (!p.words.empty()) {
    return std::unexpected(fail("unexpected argument " + p.words.front()));
  }
  if (!p.have_output) return std::unexpected(fail("missing --output"));
  if (options.output_dir.empty()) return std::unexpected(fail("the output directory must not be empty"));
  if (p.have_timestamp && !p.have_key) return std::unexpected(fail("--timestamp needs --minisign-key"));
  if (options.new_epoch && !p.have_key) return std::unexpected(fail("--new-epoch needs --minisign-key"));
  return options;
}

}  // namespace

std::optional<PublishCommand> rollout_command(std::string_view word) {
  for (const auto& [name, command] : COMMANDS) {
    if (word == name) return command;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_duration(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        unit = 1;
        text.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        text.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        text.remove_suffix(1);
        break;
      case 'd':
        unit = 86400;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  const std::optional<std::uint64_t> n = parse_decimal(text);
  // Ten years is the most any cache keeps anything.
  if (!n || *n > std::uint64_t{10} * 366 * 86400 / static_cast<std::uint64_t>(unit)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*n) * unit;
}

Result<PublishOptions> parse_publish_args(const std::vector<std::string>& args) {
  Parse p;
  // getopt_long reads a C argument vector with the program's name first.
  std::vector<std::string> owned{"lv-publish"};
  auto first = args.begin();
  if (first != args.end()) {
    if (const std::optional<PublishCommand> command = rollout_command(*first)) {
      p.options.command = *command;
      ++first;
    }
  }
  owned.insert(owned.end(), first, args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& arg : owned) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(owned.size());

  // optind = 0 starts glibc's getopt afresh for each call. A leading "-"
  // hands each launcher file over in its place (code 1) rather than moving
  // it to the end, whatever POSIXLY_CORRECT says; ":" after it tells a
  // missing value (':') from an unknown option ('?'), and opterr = 0 keeps
  // getopt's own messages off standard error: the caller words the failure.
  optind = 0;
  opterr = 0;
  int code = 0;
  // getopt keeps its place in globals, so one parse at a time: lv-publish
  // parses once, on its only thread.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  while ((code = getopt_long(argc, argv.data(), "-:h", LONG_OPTIONS, nullptr)) != -1) {
    switch (code) {
      case 'h':
        p.options.help = true;
        break;
      case OPT_VERSION:
        p.take(p.have_version, p.options.version, code, optarg);
        break;
      case OPT_OUTPUT:
        p.take(p.have_output, p.options.output_dir, code, optarg);
        break;
      case OPT_MINISIGN_KEY:
        if (*optarg == '\0' && !p.have_key) {
          p.reject("the minisign key file must not be empty");
        }
        p.take(p.have_key, p.options.minisign_key, code, optarg);
        break;
      case OPT_KEEP_RELEASES:
        if (p.have_keep) {
          p.reject("option --keep-releases given twice");
        } else if (!parse_keep(optarg, p.options.keep_releases)) {
          p.reject("--keep-releases takes a whole number from 1 to 1000");
        }
        p.have_keep = true;
        break;
      case OPT_KEEP_FOR:
      case OPT_LOCK_WAIT: {
        bool& have = code == OPT_KEEP_FOR ? p.have_keep_for : p.have_lock_wait;
        if (have) {
          p.reject("option " + option_name(code) + " given twice");
          break;
        }
        have = true;
        const auto seconds = parse_duration(optarg);
        if (!seconds) {
          p.reject(option_name(code) + " takes a duration such as 90s, 30m, 6h or 2d, got '" + optarg + "'");
        } else if (code == OPT_KEEP_FOR) {
          p.options.keep_for = std::chrono::seconds{*seconds};
        } else {
          p.options.lock_wait = std::chrono::seconds{*seconds};
        }
        break;
      }
      case OPT_LIVE:
        if (std::string_view(optarg).find("://") == std::string_view::npos && !p.have_live) {
          p.reject("--live takes the base URL players use, such as https://cdn.example.com");
        }
        p.take(p.have_live, p.options.live_url, code, optarg);
        while (p.options.live_url.ends_with('/')) p.options.live_url.pop_back();
        break;
      case OPT_CA_FILE:
        p.take(p.have_ca, p.options.ca_file, code, optarg);
        break;
      case OPT_ROLLOUT:
        if (p.options.rollout_percent) {
          p.reject("option --rollout given twice");
        } else if (const std::optional<unsigned> percent = parse_percent(optarg)) {
          p.options.rollout_percent = percent;
        } else {
          p.reject(std::string("--rollout takes a share from 0 to 100, got '") + optarg + "'");
        }
        break;
      case OPT_NEW_EPOCH:
        if (p.options.new_epoch) p.reject("option --new-epoch given twice");
        p.options.new_epoch = true;
        break;
      case OPT_TIMESTAMP: {
        if (p.have_timestamp) {
          p.reject("option --timestamp given twice");
          break;
        }
        p.have_timestamp = true;
        // Decimal seconds only, as the trusted comment carries them.
        const std::string_view text(optarg);
        const std::optional<std::uint64_t> seconds = parse_decimal(text);
        if (!seconds) {
          p.reject("--timestamp takes a number of seconds since 1970, got '" + std::string(text) + "'");
          break;
        }
        p.options.timestamp = seconds;
        break;
      }
      case 1:
        p.launcher_file(optarg);
        break;
      case ':':
        p.reject("option " + option_name(optopt) + " needs a value");
        break;
      default:
        // An unknown name, or a value given to a long option that takes none
        // ("--help=...", "--new-epoch=..."; "-h" itself never fails): the
        // whole argument, which getopt has just stepped over. Otherwise an
        // unknown letter, which may sit inside a group such as "-xy".
        p.reject("unknown option " + (optopt == 0 || optopt == 'h' || optopt >= OPT_VERSION
                                          ? std::string(argv[static_cast<std::size_t>(optind - 1)])
                                          : std::string("-") + static_cast<char>(optopt)));
        break;
    }
  }
  // After "--" getopt stops; what follows are launcher files.
  for (int i = optind; i < argc; ++i) {
    p.launcher_file(argv[static_cast<std::size_t>(i)]);
  }

  if (p.options.help) {
    PublishOptions help;
    help.help = true;
    return help;
  }
  if (p.failure) return std::unexpected(std::move(*p.failure));
  if (p.options.command != PublishCommand::RELEASE) return finish_rollout_step(p);
  const PublishOptions& options = p.options;
  if (!p.have_version) return std::unexpected(fail("missing --version"));
  if (options.version.empty()) return std::unexpected(fail("the version must not be empty"));
  if (!p.have_output) return std::unexpected(fail("missing --output"));
  if (options.output_dir.empty()) return std::unexpected(fail("the output directory must not be empty"));
  if (!p.have_file || options.launcher_file.empty()) return std::unexpected(fail("missing LAUNCHER_FILE"));
  if (p.have_timestamp && !p.have_key) return std::unexpected(fail("--timestamp needs --minisign-key"));
  if (options.new_epoch && !p.have_key) return std::unexpected(fail("--new-epoch needs --minisign-key"));
  return p.options;
}

}  // namespace lv
