#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "formats/key_statement.hpp"
#include "signing_time.hpp"
#include "tree_lock.hpp"

namespace lv {

// `lv-publish rotate-key`: a key statement, signed by a key players trust
// now, that moves them to the next key without a new build.
struct RotateKeyOptions {
  std::string output_dir;
  std::string from_key;                  // minisign secret key players trust now
  std::string to_public_key;             // the key players are to trust from now on
  std::vector<std::string> retire_keys;  // public keys players are never to trust again
  std::chrono::milliseconds lock_wait = DEFAULT_LOCK_WAIT;
  UnixClock clock = &system_unix_time;
};

// "--from OLD.key --to NEW.pub [--retire KEY.pub]... --output DIR
// [--lock-wait DURATION]", each value separate or after "=".
[[nodiscard]] Result<RotateKeyOptions> parse_rotate_key_args(const std::vector<std::string>& args);

// Writes the statement (issued now, or one second after the tree's last
// statement when that is not earlier) and its signature by `from_key` into
// the tree under its lock: kept by its digest in the statements' folder,
// its signature naming the statement before it, and at the fixed names
// `keys.txt` and its `.minisig` as the newest. The ledger records every
// statement of the chain, so the upload sends them all before any
// manifest. Refused when any statement of the tree retires `from_key`, or
// when the tree's chain cannot be read whole. Returns the statement.
[[nodiscard]] Result<KeyStatement> write_key_statement(const RotateKeyOptions& options);

// The command: the arguments after "rotate-key"; the exit status (0 done,
// 1 failed, 2 wrong arguments).
[[nodiscard]] int run_rotate_key_command(const std::vector<std::string>& args);

}  // namespace lv
