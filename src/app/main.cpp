#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/build_config.hpp"
#include "app/signing_key.hpp"
#include "app/startup.hpp"
#include "app/toolkit_environment.hpp"
#include "formats/manifest_signature.hpp"
#include "launch/start_launcher.hpp"
#include "worker/server_identity.hpp"
#include "worker/update_worker.hpp"

int main(int argc, char** argv) {
  // First of all: a write to a connection the server has closed must fail
  // with EPIPE in the worker, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The launcher's environment is the player's: taken before the toolkit's
  // settings go in, while no other thread exists to read it meanwhile.
  lv::WorkerSettings settings;
  settings.launcher_environment = lv::current_environment();
  lv::prepare_toolkit_environment();

  lv::init_worker_globals();

  settings.server.base_url = std::string(lv::BUILD_SERVER_URL);
  settings.server.ca_pem = std::string(lv::BUILD_SERVER_CA_PEM);
  for (const std::string_view line : lv::LAUNCHER_SIGNING_PUBLIC_KEYS) {
    // Checked when the build was configured, so this cannot fail in a real
    // build; if it ever did, running without that key could trust less than
    // the studio meant (or, were it the only one, any server), so the
    // program stops instead.
    lv::Result<lv::MinisignPublicKey> key = lv::parse_minisign_public_key(line);
    if (!key) {
      std::fprintf(stderr, "Error: the built-in signing key is not valid: %s\n", key.error().message.c_str());
      return 1;
    }
    settings.signing_keys.push_back(*key);
  }
  // Everything after the program name goes to the launcher byte for byte.
  settings.launcher_args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The launcher runs: this process is done, whatever the window is doing.
  settings.on_launched = [] { _exit(0); };

  std::string start_details = lv::server_identity_text(settings.server, settings.signing_keys);
  const int exit_status = lv::run_prelauncher(
      [settings = std::move(settings)](lv::InstallPaths paths, lv::StatusHandle status,
                                       lv::RepaintHandle repaint) {
        lv::run_worker(std::move(paths), std::move(status), std::move(repaint), settings);
      },
      std::move(start_details));

  // End at once, as closing the window promises: a worker may still be in
  // the middle of a download, and running the libraries' exit handlers under
  // it could crash the process it is about to lose anyway.
  std::fflush(nullptr);
  std::_Exit(exit_status);
}
