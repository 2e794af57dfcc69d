/*
 * Chooses the epoch and signing time for a new release so that players take it as newer than the
 * release already published, and reads that published order back from a signature's text or file.
 * Reading goes from signing_order_in_file to published_signing_order, which runs the minisign
 * parser and then trusted_comment_order; the *_time variants drop the epoch. Every chooser,
 * including choose_signing_order, ends in choose_signing_time_after, passing the published time it
 * read or none. Only choose_signing_time_after applies the MAX_SIGNING_TIME_AHEAD limit against
 * the clock. Each refusal is a Failure whose message tells the operator what to do next.
 */
#include "signing_time.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "formats/manifest_signature.hpp"

namespace lv {
namespace {

// "2026-03-01 12:00:00 UTC": a time a person can compare with their clock.
std::string describe_time(std::int64_t seconds) {
  // describe_time(0) gives "0 (1970-01-01 00:00:00 UTC)"; when gmtime_r cannot convert the value,
  // the text in brackets stays "?".
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  char text[64] = "?";
  if (gmtime_r(&t, &utc) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  }
  return std::to_string(seconds) + " (" + text + ")";
}

}  // namespace

std::int64_t system_unix_time() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Drops the epoch from published_signing_order, which has already wrapped any failure in the
// restore-or-remove message.
Result<std::uint64_t> published_signing_time(std::string_view signature_text) {
  auto order = published_signing_order(signature_text);
  if (!order) return std::unexpected(order.error());
  return order->signed_at;
}

Result<SigningOrder> published_signing_order(std::string_view signature_text) {
  auto parsed = parse_minisign_signature(signature_text);
  // A parse failure and a trusted-comment failure take the same path, so both get the one message
  // below, with the underlying failure chained to it.
  Result<SigningOrder> at = parsed ? trusted_comment_order(parsed->trusted_comment)
                                   : Result<SigningOrder>(std::unexpected(parsed.error()));
  if (!at) {
    return std::unexpected(
        fail("cannot read the signing time of the signature already published (" + at.error().message +
                 "); players may hold a time from it, so no later one can be chosen safely: restore the "
                 "published signature, or remove it if it was never served",
             std::move(at.error())));
  }
  return *at;
}

Result<std::uint64_t> choose_signing_time(std::optional<std::uint64_t> requested, std::int64_t now,
                                          std::optional<std::string_view> published_signature) {
  std::optional<std::uint64_t> published;
  if (published_signature) {
    auto at = published_signing_time(*published_signature);
    if (!at) return std::unexpected(at.error());
    published = *at;
  }
  return choose_signing_time_after(requested, now, published);
}

Result<std::uint64_t> choose_signing_time_after(std::optional<std::uint64_t> requested, std::int64_t now,
                                                std::optional<std::uint64_t> published) {
  // A clock at or before the epoch (now <= 0) counts as 0, so the unsigned sums below never start
  // from a negative. Example: now = 1000 gives latest_allowed = 1000 + 86400 = 87400.
  const std::uint64_t clock = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  const std::uint64_t chosen = requested.value_or(clock);
  const std::uint64_t latest_allowed = clock + static_cast<std::uint64_t>(MAX_SIGNING_TIME_AHEAD);

  // The way out of a published time in the future: each release one second
  // after it, given explicitly, until the clock has passed it. Players who
  // hold that time accept it; it pushes the future no further.
  if (published && *published > latest_allowed && requested && *requested == *published + 1) {
    return chosen;
  }
  if (published && *published > latest_allowed) {
    return std::unexpected(fail(
        "the published signature's time " + describe_time(static_cast<std::int64_t>(*published)) +
        " is more than a day ahead of this machine's clock " + describe_time(now) +
        ": players who fetched it now refuse every release signed earlier; if this clock is right, publish "
        "with --new-epoch (see \"Recovering from a signing time in the future\" in the README)"));
  }
  // Reached only when any published time is within the limit. When nothing was requested, chosen
  // is the clock and never exceeds the limit, so only a requested time can fail here.
  if (chosen > latest_allowed) {
    return std::unexpected(fail("the signing time " + describe_time(static_cast<std::int64_t>(chosen)) +
                                " is more than a day ahead of this machine's clock " + describe_time(now) +
                                ": players would refuse every release signed normally until then; sign with "
                                "the current time (check the clock, drop --timestamp)"));
  }
  // The new time must be strictly later. Equal and earlier times both fail here, and each gets its
  // own advice.
  if (published && chosen <= *published) {
    const std::string why =
        chosen == *published
            ? "the same second as the release already published; wait a second and publish again"
            : "earlier than the release already published: players who have that one would refuse this "
              "release and stay on the old one; set this machine's clock right (or give a --timestamp "
              "later than the published one) and publish again";
    return std::unexpected(fail("the signing time " + describe_time(static_cast<std::int64_t>(chosen)) +
                                " is not later than the published signature's " +
                                describe_time(static_cast<std::int64_t>(*published)) + ": " + why));
  }
  return chosen;
}

Result<SigningOrder> choose_signing_order(std::optional<std::uint64_t> requested, std::int64_t now,
                                          std::optional<SigningOrder> published, bool new_epoch) {
  // Staying in the published epoch (0 when nothing was published) means the new time must beat the
  // published one.
  if (!new_epoch) {
    auto at = choose_signing_time_after(requested, now,
                                        published ? std::optional(published->signed_at) : std::nullopt);
    if (!at) return std::unexpected(at.error());
    return SigningOrder{.epoch = published ? published->epoch : 0, .signed_at = *at};
  }
  // epoch + 1 comes out 0 only if the addition wraps at the largest epoch value; the check below
  // refuses that case.
  const std::uint64_t epoch = published ? published->epoch + 1 : 1;
  if (epoch == 0) {
    return std::unexpected(
        fail("the published signature's epoch is the largest there is; no later one exists"));
  }
  // The published time is left out, so only the clock limit applies and a time published far in
  // the future no longer blocks the release.
  auto at = choose_signing_time_after(requested, now, std::nullopt);
  if (!at) return std::unexpected(at.error());
  return SigningOrder{.epoch = epoch, .signed_at = *at};
}

Result<std::optional<std::uint64_t>> signing_time_in_file(const std::string& signature_path) {
  auto order = signing_order_in_file(signature_path);
  if (!order) return std::unexpected(order.error());
  // Keeps an absent file as none and drops the epoch of a present one.
  return *order ? std::optional<std::uint64_t>((*order)->signed_at) : std::nullopt;
}

Result<std::optional<SigningOrder>> signing_order_in_file(const std::string& signature_path) {
  struct stat st{};
  // Only a missing name means nothing was published. Any other lstat result goes on to the open,
  // which reports its own failure.
  if (::lstat(signature_path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::optional<SigningOrder>();
  }
  auto fd = open_regular_for_reading(signature_path);
  if (!fd) {
    return std::unexpected(
        fail("cannot read the published signature " + signature_path + ": " + fd.error().message));
  }
  // One byte over the cap is enough to tell a signature from something else.
  auto text = read_all(fd->get(), MANIFEST_SIGNATURE_CAP + 1);
  if (!text) {
    return std::unexpected(
        fail("cannot read the published signature " + signature_path + ": " + text.error().message));
  }
  // The file's text goes to the same parser as a fetched signature, so an unreadable file fails
  // with the same restore-or-remove message.
  auto at = published_signing_order(*text);
  if (!at) return std::unexpected(at.error());
  return std::optional<SigningOrder>(*at);
}

Result<std::uint64_t> choose_signing_time_for(std::optional<std::uint64_t> requested, std::int64_t now,
                                              const std::string& signature_path) {
  // An absent file gives none, and then the chooser applies only the clock limit.
  auto published = signing_time_in_file(signature_path);
  if (!published) return std::unexpected(published.error());
  return choose_signing_time_after(requested, now, *published);
}

}  // namespace lv
