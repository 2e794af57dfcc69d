/*
 * Keeps the record of every manifest publishing and turns it into JSON text, served paths and
 * prune decisions. encode_ledger writes one compact object per release and leaves out members at
 * their defaults. decode_ledger reads that text back and checks it: format 1, known step names,
 * percents up to 100, digests of 64 lower-case hex digits, and sequence numbers that strictly
 * rise. The path helpers build served names from those checked digests. releases_to_prune chooses
 * the entries whose digest-named files go, by ledger order and publishing time, and append numbers
 * each new entry after the last.
 */
#include "release_ledger.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "formats/server_layout.hpp"

namespace lv {

namespace {

// One table serves both directions, rollout_step_name and decode_ledger. NONE has no row, so a
// "step" member naming anything outside the table is refused.
constexpr std::pair<RolloutStep, std::string_view> STEP_NAMES[] = {
    {RolloutStep::ROLLOUT, "rollout"},   {RolloutStep::PROMOTE, "promote"},   {RolloutStep::HALT, "halt"},
    {RolloutStep::COMPLETE, "complete"}, {RolloutStep::ROLLBACK, "rollback"},
};

}  // namespace

std::string_view rollout_step_name(RolloutStep step) {
  for (const auto& [s, name] : STEP_NAMES) {
    if (s == step) return name;
  }
  // Reached only for NONE, which encode_ledger never writes.
  return "";
}

std::vector<std::string> LedgerEntry::launchers() const {
  std::vector<std::string> named{sha256};
  // A staged launcher with the stable one's bytes is listed once, so pruning never counts one
  // digest twice for an entry.
  if (staged && staged->sha256 != sha256) named.push_back(staged->sha256);
  return named;
}

const std::string& LedgerEntry::patch_target() const {
  // Only a ROLLOUT entry with a staged member targets the staged launcher; every other step,
  // including PROMOTE with a staged member, targets the stable one.
  return step == RolloutStep::ROLLOUT && staged ? staged->sha256 : sha256;
}

std::optional<SigningOrder> ReleaseLedger::latest_signing_order() const {
  std::optional<SigningOrder> latest;
  for (const LedgerEntry& e : releases) {
    // Unsigned entries are skipped, so an empty or wholly unsigned ledger gives none.
    if (!e.signed_at) continue;
    const SigningOrder order{.epoch = e.epoch, .signed_at = *e.signed_at};
    if (!latest || order > *latest) latest = order;
  }
  return latest;
}

std::optional<std::uint64_t> ReleaseLedger::latest_signed_at() const {
  const std::optional<SigningOrder> latest = latest_signing_order();
  return latest ? std::optional<std::uint64_t>(latest->signed_at) : std::nullopt;
}

void ReleaseLedger::append(LedgerEntry entry) {
  // Follows the last entry's number, not the count: after a decoded ledger numbered 1, 2, 5, the
  // next entry is 6.
  entry.sequence = releases.empty() ? 1 : releases.back().sequence + 1;
  releases.push_back(std::move(entry));
}

std::string encode_ledger(const ReleaseLedger& ledger) {
  // One release a line: a person reading the ledger, or a diff of it, sees
  // each publishing whole.
  std::string text = "{\n  \"ledger\": 1,\n  \"live_url\": ";
  // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing.
  // live_url is written even when empty.
  text += nlohmann::json(ledger.live_url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (ledger.key_statement_issued != 0) {
    text += ",\n  \"key_statement_issued\": " + std::to_string(ledger.key_statement_issued);
  }
  text += ",\n  \"releases\": [";
  bool first = true;
  for (const LedgerEntry& e : ledger.releases) {
    nlohmann::ordered_json j;
    j["sequence"] = e.sequence;
    j["version"] = e.version;
    j["sha256"] = e.sha256;
    j["size"] = e.size;
    // Only when there is one: a ledger of releases for everyone reads as it
    // did before staged rollouts.
    if (e.step != RolloutStep::NONE) j["step"] = rollout_step_name(e.step);
    if (e.staged) {
      j["staged"] = nlohmann::ordered_json{{"version", e.staged->version},
                                           {"sha256", e.staged->sha256},
                                           {"size", e.staged->size},
                                           {"percent", e.staged->percent}};
    }
    if (!e.rolled_back.empty()) j["rolled_back"] = e.rolled_back;
    // Written as null when unsigned, because decode_ledger requires the member to be present.
    j["signed_at"] = e.signed_at ? nlohmann::ordered_json(*e.signed_at) : nlohmann::ordered_json(nullptr);
    if (e.epoch != 0) j["epoch"] = e.epoch;
    j["manifest_sha256"] = e.manifest_sha256;
    j["published_at"] = e.published_at;
    j["adopted"] = e.adopted;
    j["removed"] = e.removed;
    // Only when there are some: a ledger of releases without patches reads
    // as it did before patches.
    if (!e.patches_from.empty()) j["patches_from"] = e.patches_from;
    text += first ? "\n    " : ",\n    ";
    text += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    first = false;
  }
  // An empty list is written as "[]".
  text += first ? "]\n}\n" : "\n  ]\n}\n";
  return text;
}

Result<ReleaseLedger> decode_ledger(std::string_view text) {
  const auto bad = [](const std::string& why) {
    return std::unexpected(fail(FailureKind::DECODE, "the release ledger is not valid: " + why));
  };
  // Parses without exceptions: malformed text comes back discarded instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  // contains() comes first because the index operator on a const object needs the key to exist.
  if (!doc.contains("ledger") || doc["ledger"] != 1) return bad("unknown format (\"ledger\" is not 1)");
  ReleaseLedger ledger;
  // at() and get() throw on a missing member or a wrong type; the catch below turns that into a
  // DECODE failure.
  try {
    ledger.live_url = doc.value("live_url", std::string());
    if (doc.contains("key_statement_issued")) {
      ledger.key_statement_issued = doc.at("key_statement_issued").get<std::uint64_t>();
    }
    const nlohmann::json& releases = doc.at("releases");
    if (!releases.is_array()) return bad("\"releases\" is not a list");
    std::uint64_t last_sequence = 0;
    for (const nlohmann::json& j : releases) {
      LedgerEntry e;
      e.sequence = j.at("sequence").get<std::uint64_t>();
      e.version = j.at("version").get<std::string>();
      e.sha256 = j.at("sha256").get<std::string>();
      e.size = j.at("size").get<std::uint64_t>();
      if (j.contains("step")) {
        const std::string name = j.at("step").get<std::string>();
        const auto found = std::ranges::find_if(STEP_NAMES, [&](const auto& s) { return s.second == name; });
        if (found == std::end(STEP_NAMES))
          return bad("release " + std::to_string(e.sequence) + " has an unknown step");
        e.step = found->first;
      }
      if (j.contains("staged")) {
        const nlohmann::json& st = j.at("staged");
        e.staged = StagedRelease{st.at("version").get<std::string>(), st.at("sha256").get<std::string>(),
                                 st.at("size").get<std::uint64_t>(), st.at("percent").get<unsigned>()};
        if (e.staged->percent > 100)
          return bad("release " + std::to_string(e.sequence) + " stages over 100 %");
      }
      if (j.contains("rolled_back")) e.rolled_back = j.at("rolled_back").get<std::string>();
      // The member must exist (at() throws otherwise) but may be null for an unsigned manifest.
      if (!j.at("signed_at").is_null()) e.signed_at = j.at("signed_at").get<std::uint64_t>();
      if (j.contains("epoch")) e.epoch = j.at("epoch").get<std::uint64_t>();
      e.manifest_sha256 = j.at("manifest_sha256").get<std::string>();
      e.published_at = j.at("published_at").get<std::int64_t>();
      e.adopted = j.at("adopted").get<bool>();
      e.removed = j.at("removed").get<bool>();
      if (j.contains("patches_from")) e.patches_from = j.at("patches_from").get<std::vector<std::string>>();
      // The names below come from these digests: nothing else may become a path.
      const auto hex = [](const std::string& s) {
        // Exactly 64 characters from 0-9 and a-f; upper-case hex is refused.
        return s.size() == 64 && std::ranges::all_of(s, [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
      };
      // The launcher's digest is required; the manifest digest and rolled_back may be empty.
      if (!hex(e.sha256) || (!e.manifest_sha256.empty() && !hex(e.manifest_sha256)) ||
          !std::ranges::all_of(e.patches_from, hex) || (e.staged && !hex(e.staged->sha256)) ||
          (!e.rolled_back.empty() && !hex(e.rolled_back))) {
        return bad("release " + std::to_string(e.sequence) +
                   " has a digest that is not 64 lower-case hex digits");
      }
      // Duplicates and descending numbers are refused; gaps are allowed.
      if (e.sequence <= last_sequence) return bad("releases are not in the order of publishing");
      last_sequence = e.sequence;
      ledger.releases.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  return ledger;
}

std::string release_launcher_path(const LedgerEntry& entry) {
  // The stable launcher alone; release_launcher_paths covers the staged one too.
  return served_digest_launcher_path(entry.sha256);
}

std::vector<std::string> release_launcher_paths(const LedgerEntry& entry) {
  std::vector<std::string> paths;
  for (const std::string& sha256 : entry.launchers()) paths.push_back(served_digest_launcher_path(sha256));
  return paths;
}

std::vector<std::string> release_patch_paths(const LedgerEntry& entry) {
  std::vector<std::string> paths;
  paths.reserve(entry.patches_from.size());
  for (const std::string& from : entry.patches_from) {
    // Each patch leads from a listed digest to this entry's patch_target().
    paths.push_back(served_patch_path(from, entry.patch_target()));
  }
  return paths;
}

std::optional<std::string> release_signature_path(const LedgerEntry& entry) {
  // None for an unsigned entry, and for one with an empty manifest digest, such as an adopted
  // release whose manifest is gone.
  if (!entry.signed_at || entry.manifest_sha256.empty()) return std::nullopt;
  return served_manifest_signature_path(entry.manifest_sha256);
}

std::vector<std::size_t> releases_to_prune(const ReleaseLedger& ledger, unsigned keep, std::int64_t now,
                                           std::int64_t keep_for_seconds) {
  std::set<std::string> newest;
  std::set<std::string> kept;
  // Newest to oldest, skipping removed entries. The first `keep` distinct launchers fill `newest`,
  // and a launcher shared by several entries counts once. The last entry's launchers and those
  // published within the window are kept, but only if that entry is not itself marked removed.
  // With keep 3 and four old stable-only releases A to D, newest holds D, C and B, and only A is
  // pruned.
  for (std::size_t i = ledger.releases.size(); i-- > 0;) {
    const LedgerEntry& e = ledger.releases[i];
    if (e.removed) continue;
    for (const std::string& launcher : e.launchers()) {
      if (newest.size() < keep) newest.insert(launcher);
      if (i + 1 == ledger.releases.size() || e.published_at > now - keep_for_seconds) kept.insert(launcher);
    }
  }
  kept.insert(newest.begin(), newest.end());
  std::vector<std::size_t> prune;
  for (std::size_t i = 0; i < ledger.releases.size(); ++i) {
    const LedgerEntry& e = ledger.releases[i];
    // An entry goes only when none of its launchers is kept, so entries sharing a kept launcher
    // stay together. Indexes come out in ascending order.
    if (!e.removed &&
        std::ranges::none_of(e.launchers(), [&](const std::string& l) { return kept.contains(l); })) {
      prune.push_back(i);
    }
  }
  return prune;
}

}  // namespace lv
