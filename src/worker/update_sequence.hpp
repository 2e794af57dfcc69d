#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/key_statement.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"
#include "install/install_paths.hpp"
#include "status/update_status.hpp"
#include "worker/http_client.hpp"
#include "worker/worker_settings.hpp"

namespace lv {

// Far above any real manifest (a few hundred bytes); a server that sends
// more is broken or hostile, and must not fill the memory.
inline constexpr std::size_t MANIFEST_BODY_CAP = std::size_t{1} << 20;

// A manifest as fetched, and the epoch and signing time its signature
// carries (none when the build does not check signatures).
struct FetchedManifest {
  LauncherManifest manifest;
  std::optional<SigningOrder> signed_order;
  // The keys trusted after a key statement accepted on the way (the manifest
  // was signed by a key the install did not trust yet); none otherwise.
  std::optional<TrustedKeys> trusted_keys;
  // SHA-256 of the manifest's bytes, with a signature: what the signing time
  // is recorded with.
  std::string manifest_sha256;
};

// GET the manifest and decode it. Failures carry the client's wording;
// a body over the cap or one that does not decode is
// "error decoding response body". With `signing_keys`, the signature file is
// fetched next on the same client (connection) and the manifest's bytes must
// verify under one of the keys before they are decoded: a 404 for it is
// "manifest signature missing", a file over MANIFEST_SIGNATURE_CAP is not a
// valid signature, and the other failures carry the signature check's
// texts. Both requests together keep within `limits.manifest_total`.
// `trusted` adds the keys this install came to trust through key statements
// and retires keys; a signature by a key it does not trust sends it for the
// server's key statement (see follow_key_statement) once, within the same
// limit, before the check fails as "manifest signed by another key"; why
// that statement was not followed goes to `statement_refused` (when given),
// for the log.
[[nodiscard]] Result<FetchedManifest> fetch_manifest(HttpClient& client, std::string_view base_url,
                                                     const HttpLimits& limits,
                                                     std::span<const MinisignPublicKey> signing_keys,
                                                     const TrustedKeys& trusted = {},
                                                     std::optional<Failure>* statement_refused = nullptr);

// One run: fetch the manifest, update the launcher when needed, start it.
// The decision and the update run under the install directory's lock, so
// pre-launchers started together take turns and never write the same files.
// With a signing key, a signature older than the newest one accepted before
// is refused under that lock too, and a newer one is recorded there before
// anything is downloaded; a refused signature is handled as an invalid
// manifest.
// Every outcome is reported through `status`. After a successful start it
// calls `settings.on_launched` (the program ends the process there);
// otherwise it returns after writing Failed, its last write.
void run_update_sequence(const InstallPaths& paths, const StatusHandle& status, const RepaintHandle& repaint,
                         const WorkerSettings& settings);

}  // namespace lv
