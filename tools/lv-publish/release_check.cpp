/*
 * Checks a live release the way a player would. check_release fetches the manifest through the
 * given fetch function, then its digest-named and fixed signatures, then the launcher at its
 * digest and fixed names and any staged launcher. Every verdict goes through Judge into one
 * CheckReport. judge_launcher compares one served launcher with the manifest's size and digest,
 * and uses the ledger to tell a stale cached copy (purge only) from a wrong upload (upload again,
 * then purge). A failure to fetch or read the manifest ends the check at once; after that each
 * fetch is judged on its own, so one report lists every problem.
 */
#include "release_check.hpp"

#include "formats/file_digest.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/server_layout.hpp"

namespace lv {

namespace {

// Holds a reference to the report, which must outlive it; ok() never sets the report's ok back to
// true, so one bad() fails the whole check.
class Judge {
 public:
  explicit Judge(CheckReport& report) : report_(report) {}
  void ok(const std::string& line) { report_.lines.push_back("ok   " + line); }
  void bad(const std::string& line) {
    report_.lines.push_back("FAIL " + line);
    report_.ok = false;
  }
  void purge(const std::string& url) { report_.purge.push_back(url); }

 private:
  CheckReport& report_;
};

// An empty validator adds nothing, so a line never shows an empty "(validator )".
std::string with_validator(const ServedFile& f) {
  return f.validator.empty() ? std::string() : " (validator " + f.validator + ")";
}

// The release of the ledger whose launcher has these bytes, if any: an edge
// serving it at a name of the live release holds an old copy, which a purge
// mends (the upload was right).
const LedgerEntry* earlier_release_with(const std::optional<ReleaseLedger>& ledger,
                                        const std::string& sha256) {
  // Without a ledger no served bytes can be recognised, and a digest mismatch falls through to the
  // size and digest checks.
  if (!ledger) return nullptr;
  // Newest first, so when several releases share a launcher the most recent one is named.
  for (auto e = ledger->releases.rbegin(); e != ledger->releases.rend(); ++e) {
    if (e->sha256 == sha256 || (e->staged && e->staged->sha256 == sha256)) return &*e;
  }
  return nullptr;
}

// A launcher as served at `url` against what the manifest says.
void judge_launcher(Judge& judge, const ServedFetch& fetch, const std::string& url, const LauncherManifest& m,
                    bool fallback_exists, const std::optional<ReleaseLedger>& ledger) {
  auto got = fetch(url);
  if (!got) {
    judge.bad(url + ": " + describe_chain(got.error()));
    return;
  }
  if (got->status != 200) {
    // 404, 403 and 410 count as missing. Only the digest-named URL is judged with fallback_exists,
    // since players who miss it still get the fixed name. Either way the URL is listed for
    // purging.
    const bool missing = got->status == 404 || got->status == 403 || got->status == 410;
    if (missing && fallback_exists) {
      judge.bad(url + ": HTTP " + std::to_string(got->status) +
                " (players fall back to the fixed name); upload it, then purge it");
    } else {
      judge.bad(url + ": HTTP " + std::to_string(got->status) +
                ": the manifest names a file players cannot get");
    }
    judge.purge(url);
    return;
  }
  // Checked before the size: an old launcher of a different length is reported as a stale copy to
  // purge, not as a short or long body to upload again.
  if (got->sha256 != m.sha256) {
    if (const LedgerEntry* old = earlier_release_with(ledger, got->sha256)) {
      // earlier_release_with matched either the stable or the staged digest, so when the stable
      // one differs the staged member is present.
      const std::string version = old->sha256 == got->sha256 ? old->version : old->staged->version;
      judge.bad(url + ": the launcher of " + version + " (sha256 " + got->sha256 + "), the manifest says " +
                m.sha256 + with_validator(*got) + ": an old copy is cached; purge it");
      judge.purge(url);
      return;
    }
  }
  // Size before digest: a body cut at 1000 of 4096 bytes reads "short body: 1000 of 4096 bytes"
  // rather than "wrong bytes".
  if (got->size != m.size) {
    judge.bad(url + ": " + (got->size < m.size ? "short body: " : "long body: ") + std::to_string(got->size) +
              " of " + std::to_string(m.size) + " bytes" + with_validator(*got) +
              "; upload it again, then purge it");
    judge.purge(url);
    return;
  }
  // Same size, and bytes that no release in the ledger had: the upload itself is wrong.
  if (got->sha256 != m.sha256) {
    judge.bad(url + ": wrong bytes: sha256 " + got->sha256 + ", the manifest says " + m.sha256 +
              with_validator(*got) + "; upload it again, then purge it");
    judge.purge(url);
    return;
  }
  judge.ok(url + ": " + std::to_string(got->size) + " bytes, sha256 matches" + with_validator(*got));
}

}  // namespace

// Failures are reported with every cause (describe_chain): the outermost
// message alone ("error sending request for url (...)") hides whether it was
// the address, the certificate or the key.
CheckReport check_release(const CheckRequest& request, const ServedFetch& fetch) {
  CheckReport report;
  Judge judge(report);
  const std::string murl = manifest_url(request.base_url);
  auto manifest_file = fetch(murl);
  if (!manifest_file) {
    judge.bad(murl + ": " + describe_chain(manifest_file.error()));
    return report;
  }
  if (manifest_file->status != 200) {
    judge.bad(murl + ": HTTP " + std::to_string(manifest_file->status));
    return report;
  }
  auto manifest = decode_launcher_manifest(manifest_file->body);
  // Also refused when the served size differs from the length of the body received.
  if (!manifest || manifest_file->size != manifest_file->body.size()) {
    judge.bad(murl + ": not a manifest players can read" +
              (manifest ? std::string() : ": " + manifest.error().message));
    judge.purge(murl);
    return report;
  }
  // The digest of the manifest as served names its digest signature and is what the ledger's
  // newest entry records.
  const std::string manifest_sha256 = manifest_file->sha256;
  // With a non-empty ledger the served manifest must be byte for byte the newest one published;
  // otherwise an edge still holds an older one.
  if (request.ledger && !request.ledger->releases.empty()) {
    const LedgerEntry& newest = request.ledger->releases.back();
    if (newest.manifest_sha256 != manifest_sha256) {
      judge.bad(murl + ": the edge serves version " + manifest->version + ", the ledger's newest is " +
                newest.version + with_validator(*manifest_file) + "; purge it");
      judge.purge(murl);
    } else {
      judge.ok(murl + ": version " + manifest->version + ", the ledger's newest");
    }
  } else {
    judge.ok(murl + ": version " + manifest->version + ", launcher sha256 " + manifest->sha256 + ", " +
             std::to_string(manifest->size) + " bytes");
  }

  // Both signatures, as the two kinds of pre-launcher fetch them.
  std::optional<std::string> digest_signature;
  if (const auto url = manifest_digest_signature_url(request.base_url, manifest_sha256)) {
    auto got = fetch(*url);
    if (!got) {
      judge.bad(*url + ": " + describe_chain(got.error()));
    } else if (got->status == 200) {
      digest_signature = got->body;
    } else if (!request.keys.empty() || got->status != 404) {
      judge.bad(*url + ": HTTP " + std::to_string(got->status) +
                (got->status == 404 ? ": upload the manifest's signature before the manifest" : ""));
    }
  }
  std::optional<std::string> fixed_signature;
  const std::string surl = manifest_signature_url(request.base_url);
  if (auto got = fetch(surl); !got) {
    judge.bad(surl + ": " + describe_chain(got.error()));
  } else if (got->status == 200) {
    fixed_signature = got->body;
  } else if (!request.keys.empty() || digest_signature) {
    judge.bad(surl + ": HTTP " + std::to_string(got->status) +
              ": pre-launchers that fetch only it refuse the "
              "release");
  }
  // Skips an absent signature. With keys, both signatures are verified against the manifest's
  // bytes. Without keys, only the fixed copy can be compared with the digest-named one, and
  // differing text means the fixed copy is stale.
  const auto judge_signature = [&](const std::string& url, const std::optional<std::string>& text) {
    if (!text) return;
    if (!request.keys.empty()) {
      auto verified = verify_manifest_signature(manifest_file->body, *text, request.keys);
      if (verified) {
        judge.ok(url + ": verifies, signed at " + std::to_string(verified->signed_at) +
                 (verified->epoch == 0 ? "" : " in epoch " + std::to_string(verified->epoch)));
      } else {
        judge.bad(url + ": " + describe_chain(verified.error()) + "; purge it");
        judge.purge(url);
      }
      return;
    }
    if (url == surl && digest_signature && *text != *digest_signature) {
      judge.bad(url + ": not the manifest's own signature (a stale edge copy?); purge it");
      judge.purge(url);
      return;
    }
    judge.ok(url + ": present (not verified: give --public-key)");
  };
  // digest_signature is set only after that URL was built, so it can be built again here.
  if (digest_signature) {
    judge_signature(*manifest_digest_signature_url(request.base_url, manifest_sha256), digest_signature);
  }
  judge_signature(surl, fixed_signature);

  // Only the digest name has the fixed name to fall back on.
  if (const auto url = digest_launcher_url(request.base_url, manifest->sha256)) {
    judge_launcher(judge, fetch, *url, *manifest, true, request.ledger);
  }
  judge_launcher(judge, fetch, launcher_download_url(request.base_url), *manifest, false, request.ledger);
  // The staged release's players fetch it by its digest alone.
  if (manifest->staged) {
    judge.ok(murl + ": stages " + manifest->staged->version + " at " +
             std::to_string(manifest->staged->percent) + " %");
    if (const auto url = digest_launcher_url(request.base_url, manifest->staged->sha256)) {
      // staged_as_release gives the staged member the shape judge_launcher compares against.
      judge_launcher(judge, fetch, *url, staged_as_release(*manifest->staged), false, request.ledger);
    }
  } else if (!manifest->staged_ignored.empty()) {
    // A non-empty staged_ignored holds the reason the decoder left the staged member out.
    judge.bad(murl + ": its staged member is left out by every player (" + manifest->staged_ignored + ")");
  }
  return report;
}

}  // namespace lv
