/*
 * Parses the arguments of the upload and check subcommands by hand, runs upload_tree or
 * check_release, and turns their results into printed lines and an exit status. Both use
 * option_value for options that take a value, in spaced or "=" form, and usage_error for argument
 * mistakes. Result lines go to standard output, which is flushed before a failure is written to
 * standard error so the two appear in order.
 */
#include "tool_commands.hpp"

#include <cstdio>
#include <optional>

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "formats/manifest_signature.hpp"
#include "ledger_file.hpp"
#include "publish_args.hpp"
#include "release_check.hpp"
#include "release_upload.hpp"
#include "worker/user_agent.hpp"

namespace lv {

namespace {

// Status 2 marks wrong arguments; failures of the work itself return 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "lv-publish: %s (see --help)\n", message.c_str());
  return 2;
}

// "--name VALUE" or "--name=VALUE" at args[i]; advances i past the value.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::size_t& i,
                                        const std::string& name) {
  // A bare name as the last argument has no value, so it is not matched here and the caller
  // reports it as an unknown option. Example: {"--lock-wait"} alone gives "unknown option
  // --lock-wait".
  if (args[i] == name && i + 1 < args.size()) return args[++i];
  // "--lock-wait=5m" yields "5m", the text after the first name.size() + 1 characters.
  if (args[i].starts_with(name + "=")) return args[i].substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace

int run_upload_command(const std::vector<std::string>& args) {
  std::vector<std::string> operands;
  std::chrono::milliseconds lock_wait = DEFAULT_LOCK_WAIT;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A value parse_duration cannot read stops the command with status 2 before anything is
    // uploaded.
    if (auto wait = option_value(args, i, "--lock-wait")) {
      const auto seconds = parse_duration(*wait);
      if (!seconds) return usage_error("--lock-wait takes a duration such as 90s or 5m, got '" + *wait + "'");
      lock_wait = std::chrono::seconds{*seconds};
    } else if (args[i].starts_with("-") && args[i] != "-") {
      return usage_error("unknown option " + args[i]);
    } else {
      operands.push_back(args[i]);
    }
  }
  // Exactly two non-empty operands are required: the tree first, then the rclone remote.
  if (operands.size() != 2 || operands[0].empty() || operands[1].empty()) {
    return usage_error("upload takes the published tree and an rclone remote: upload DIR REMOTE");
  }
  RcloneRemote remote(operands[1]);
  std::vector<std::string> log;
  auto uploaded = upload_tree(operands[0], remote, lock_wait, log);
  // The log is printed whether or not the upload succeeded, so the steps reached before a failure
  // are still shown.
  for (const std::string& line : log) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!uploaded) {
    std::fprintf(stderr, "lv-publish: %s\n", uploaded.error().message.c_str());
    return 1;
  }
  std::printf("uploaded %s to %s\n", operands[0].c_str(), operands[1].c_str());
  return 0;
}

int run_check_command(const std::vector<std::string>& args) {
  std::string url;
  std::string ca_file;
  std::string tree;
  CheckRequest request;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto v = option_value(args, i, "--ca-file")) {
      ca_file = *v;
    } else if (auto key_file = option_value(args, i, "--public-key")) {
      // Each --public-key adds one key to request.keys. The file is read up to 4096 bytes and must
      // parse as a minisign public key; otherwise the command exits 1.
      auto fd = open_regular_for_reading(*key_file);
      auto text = fd ? read_all(fd->get(), 4096) : Result<std::string>(std::unexpected(fd.error()));
      if (!text) {
        std::fprintf(stderr, "lv-publish: cannot read %s: %s\n", key_file->c_str(),
                     text.error().message.c_str());
        return 1;
      }
      auto key = parse_minisign_public_key(*text);
      if (!key) {
        std::fprintf(stderr, "lv-publish: %s is not a minisign public key: %s\n", key_file->c_str(),
                     key.error().message.c_str());
        return 1;
      }
      request.keys.push_back(*key);
    } else if (auto dir = option_value(args, i, "--tree")) {
      tree = *dir;
    } else if (args[i].starts_with("-")) {
      return usage_error("unknown option " + args[i]);
    } else if (url.empty()) {
      url = args[i];
    } else {
      return usage_error("check takes one URL");
    }
  }
  if (url.empty()) return usage_error("check takes the base URL players use: check URL");
  while (url.ends_with('/')) url.pop_back();
  request.base_url = url;
  if (!tree.empty()) {
    // The ledger is loaded into the request only with --tree. A ledger that cannot be loaded stops
    // the check with status 1.
    auto ledger = load_or_adopt_ledger(tree, 0);
    if (!ledger) {
      std::fprintf(stderr, "lv-publish: %s\n", ledger.error().message.c_str());
      return 1;
    }
    request.ledger = std::move(*ledger);
  }
  // Named as lv-publish's check, so counting players from the CDN's log
  // leaves it out.
  const std::string user_agent = tool_user_agent("lv-publish", "check");
  // check_release fetches through this callback, so every URL it asks for uses the same CA file,
  // user agent and keep limit of 1 << 20 bytes (1 MiB).
  const CheckReport report = check_release(request, [&](const std::string& u) {
    // The manifest and signatures are small; of a launcher only its digest
    // and size count.
    return fetch_served_file(u, ca_file, std::size_t{1} << 20, user_agent);
  });
  for (const std::string& line : report.lines) std::printf("%s\n", line.c_str());
  // Each URL in report.purge gets its own "purge URL" line, after all the report lines.
  for (const std::string& purge : report.purge) std::printf("purge %s\n", purge.c_str());
  // A report that is not ok exits 1, but only after every line has been printed.
  if (!report.ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "lv-publish: players do not all get the release through %s\n", url.c_str());
    return 1;
  }
  std::printf("players get the release through %s\n", url.c_str());
  return 0;
}

}  // namespace lv
