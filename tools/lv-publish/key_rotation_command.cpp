/*
 * Implements the rotate-key command. It parses the arguments into options and reads the new and
 * retired public keys. It then builds a key statement under the output tree's lock, with an issue
 * time later than the ledger's last one, and has minisign sign it with the current secret key.
 * Both files are written to temporaries and checked against the retired signers. Only then do they
 * replace the served statement and signature, and the ledger records the new issue time last.
 */
#include "key_rotation_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "formats/server_layout.hpp"
#include "install/install_paths.hpp"
#include "ledger_file.hpp"
#include "minisign_sign.hpp"
#include "publish_args.hpp"
#include "retired_signer.hpp"
#include "tree_files.hpp"

namespace lv {
namespace {

Result<MinisignPublicKey> read_public_key(const std::string& path) {
  auto fd = open_regular_for_reading(path);
  // A failed open is folded into the read result so that either failure gives one "cannot read"
  // message; at most 4096 bytes are read.
  auto text = fd ? read_all(fd->get(), 4096) : Result<std::string>(std::unexpected(fd.error()));
  if (!text) return std::unexpected(fail("cannot read " + path + ": " + text.error().message, text.error()));
  auto key = parse_minisign_public_key(*text);
  if (!key) return std::unexpected(fail(path + " is not a minisign public key: " + key.error().message));
  return *key;
}

}  // namespace

Result<RotateKeyOptions> parse_rotate_key_args(const std::vector<std::string>& args) {
  RotateKeyOptions options;
  std::string lock_wait;
  std::string retire;
  struct Named {
    std::string_view name;
    std::string* field;
    bool repeats;
  };
  // Table of accepted options; only --retire may repeat, and it goes to retire_keys rather than to
  // the field pointer.
  const Named named[] = {{"--from", &options.from_key, false},
                         {"--to", &options.to_public_key, false},
                         {"--output", &options.output_dir, false},
                         {"--lock-wait", &lock_wait, false},
                         {"--retire", &retire, true}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option matches exactly, or as its name followed by '=', so "--fromage" matches nothing
    // while "--from=a.key" matches --from.
    const auto option = std::ranges::find_if(named, [&](const Named& n) {
      return arg == n.name ||
             (arg.starts_with(n.name) && arg.size() > n.name.size() && arg[n.name.size()] == '=');
    });
    if (option == std::end(named)) return std::unexpected(fail("unknown argument " + arg));
    const std::string name(option->name);
    std::string value;
    // "--to new.pub" takes the next argument as the value; "--to=new.pub" takes the text after
    // '='.
    if (arg == name) {
      if (i + 1 >= args.size()) return std::unexpected(fail("option " + name + " needs a value"));
      value = args[++i];
    } else {
      value = arg.substr(name.size() + 1);
    }
    // Empty values are refused, which lets a non-empty field below mean the option was already
    // given.
    if (value.empty()) return std::unexpected(fail("option " + name + " needs a value"));
    if (option->repeats) {
      options.retire_keys.push_back(value);
    } else if (!option->field->empty()) {
      return std::unexpected(fail("option " + name + " given twice"));
    } else {
      *option->field = value;
    }
  }
  if (!lock_wait.empty()) {
    const auto seconds = parse_duration(lock_wait);
    if (!seconds) {
      return std::unexpected(fail("--lock-wait takes a duration such as 90s or 5m, got '" + lock_wait + "'"));
    }
    // parse_duration yields whole seconds, stored into the millisecond lock_wait.
    options.lock_wait = std::chrono::seconds{*seconds};
  }
  if (options.from_key.empty())
    return std::unexpected(fail("missing --from (the secret key players trust now)"));
  if (options.to_public_key.empty()) return std::unexpected(fail("missing --to (the next key's public key)"));
  if (options.output_dir.empty()) return std::unexpected(fail("missing --output"));
  return options;
}

Result<KeyStatement> write_key_statement(const RotateKeyOptions& options) {
  KeyStatement statement;
  auto next = read_public_key(options.to_public_key);
  if (!next) return std::unexpected(next.error());
  statement.add.push_back(*next);
  // Retired keys are compared with the next key by key_id, so retiring the key being rotated to is
  // refused even if it comes from a different file.
  for (const std::string& path : options.retire_keys) {
    auto retired = read_public_key(path);
    if (!retired) return std::unexpected(retired.error());
    if (retired->key_id == next->key_id) {
      return std::unexpected(fail("the key to rotate to cannot be retired in the same statement"));
    }
    statement.retire.push_back(*retired);
  }

  // Key files are read before the lock is taken; the lock stays in scope through every write and
  // the ledger save below.
  auto lock = TreeLock::acquire(options.output_dir, options.lock_wait);
  if (!lock) {
    return std::unexpected(
        fail("cannot lock " + options.output_dir + ": " + lock.error().message, lock.error()));
  }
  // The clock is sampled once, so the ledger adoption and the issue time share one instant. A
  // negative value counts as 0. Example: now 500 with last issued 100 gives 500; now 100 with last
  // issued 100 gives 101.
  const std::int64_t now = options.clock();
  auto ledger = load_or_adopt_ledger(options.output_dir, now);
  if (!ledger) return std::unexpected(ledger.error());
  // Players take only a statement issued after the one they hold.
  statement.issued =
      std::max(static_cast<std::uint64_t>(now > 0 ? now : 0), ledger->key_statement_issued + 1);

  const std::string served = join_path(options.output_dir, served_dir());
  if (auto made = make_served_dirs(served, true); !made) {
    return std::unexpected(fail("cannot create " + served + ": " + made.error().message, made.error()));
  }
  auto text_tmp = RunFile::create_in(served, SERVED_FILE_MODE);
  if (!text_tmp) return std::unexpected(text_tmp.error());
  if (auto written = text_tmp->write(encode_key_statement(statement)); !written) {
    return std::unexpected(written.error());
  }
  // The text must be flushed before minisign reads it by path.
  if (auto flushed = text_tmp->flush(); !flushed) return std::unexpected(flushed.error());
  auto signature_tmp = RunFile::create_in(served, SERVED_FILE_MODE);
  if (!signature_tmp) return std::unexpected(signature_tmp.error());
  // The trusted comment carries the issue time as "timestamp:N", tying the signature to the
  // statement's number.
  if (auto signed_ok = minisign_sign(options.from_key, "timestamp:" + std::to_string(statement.issued),
                                     text_tmp->path(), signature_tmp->path(), "the key statement");
      !signed_ok) {
    return std::unexpected(signed_ok.error());
  }
  if (auto flushed = signature_tmp->flush(); !flushed) return std::unexpected(flushed.error());
  // Checked against the statement served now, before this one replaces it.
  if (auto allowed = refuse_retired_signer(options.output_dir, signature_tmp->path(), options.from_key,
                                           "the key statement");
      !allowed) {
    return std::unexpected(allowed.error());
  }
  // The statement is replaced before its signature, and the ledger is saved only after both are in
  // place.
  if (auto done = text_tmp->replace(join_path(options.output_dir, served_file_path(KEY_STATEMENT_NAME)));
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = signature_tmp->replace(
          join_path(options.output_dir, served_file_path(KEY_STATEMENT_SIGNATURE_NAME)));
      !done) {
    return std::unexpected(done.error());
  }
  ledger->key_statement_issued = statement.issued;
  // If this fails, the served files are already replaced while the ledger still has the old issue
  // time; the message says so.
  if (auto saved = save_ledger(options.output_dir, *ledger); !saved) {
    return std::unexpected(
        fail("wrote the key statement but could not record it in the ledger: " + saved.error().message,
             saved.error()));
  }
  return statement;
}

int run_rotate_key_command(const std::vector<std::string>& args) {
  auto options = parse_rotate_key_args(args);
  if (!options) {
    std::fprintf(stderr, "lv-publish: %s (see --help)\n", options.error().message.c_str());
    return 2;
  }
  auto statement = write_key_statement(*options);
  if (!statement) {
    std::fprintf(stderr, "lv-publish: %s\n", statement.error().message.c_str());
    return 1;
  }
  std::string retired;
  // Joins the retired key paths with ", ".
  for (const std::string& path : options->retire_keys) retired += (retired.empty() ? "" : ", ") + path;
  std::printf("wrote the key statement issued %llu to %s: players who trust %s now trust %s too%s\n",
              static_cast<unsigned long long>(statement->issued), options->output_dir.c_str(),
              options->from_key.c_str(), options->to_public_key.c_str(),
              retired.empty() ? "" : (", and never again " + retired).c_str());
  std::printf("upload it with `lv-publish upload %s REMOTE` before publishing with the next key\n",
              options->output_dir.c_str());
  return 0;
}

}  // namespace lv
