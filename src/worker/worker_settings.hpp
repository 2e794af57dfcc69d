#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/manifest_signature.hpp"
#include "worker/download.hpp"
#include "worker/http_client.hpp"
#include "worker/server_config.hpp"

namespace lv {

// What a worker needs beyond the paths and the two handles.
struct WorkerSettings {
  ServerConfig server;
  // The pre-launcher's own arguments after the program name, passed on to
  // the launcher unchanged.
  std::vector<std::string> launcher_args;
  // The launcher's whole environment ("NAME=value" each): the one the player
  // started the program with, taken before the program set anything for
  // its window. Nullopt: it inherits the process's environment as it is.
  std::optional<std::vector<std::string>> launcher_environment;
  // Called on the worker thread right after the launcher has started. The
  // program ends the process here (_exit(0)); tests record the hand-off.
  std::function<void()> on_launched;
  // Time limits of the transfers; tests shorten them.
  HttpLimits limits;
  // The keys the manifest may be signed with (any one of them will do, so a
  // studio can rotate keys). None (a build without a key): the manifest is
  // taken as the server sends it and no signature is fetched.
  std::vector<MinisignPublicKey> signing_keys;
  // Test seam: called on the worker thread before the update starts, so a
  // test can make the run fail in ways no server or file can (an exception).
  std::function<void()> before_update;
  // Test and benchmark seam: called on the worker thread after each launcher
  // download, finished or not, with what it fetched.
  std::function<void(const DownloadReport&)> on_download_report;
};

}  // namespace lv
