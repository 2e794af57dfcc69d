#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/manifest_signature.hpp"

namespace lv {

// The time a release is signed with decides, on every player's machine, which
// releases count as newer: the pre-launcher records the newest signing time it
// has accepted and refuses anything signed earlier. So a release must carry a
// later time than the one already published, or players silently stay on the
// old one; and a time in the future, once published, makes every player refuse
// each normally signed release until that time has passed.

// Seconds since the epoch by this machine's clock. PublishOptions holds a
// pointer to a function of this kind so tests can set the clock.
using UnixClock = std::int64_t (*)();
[[nodiscard]] std::int64_t system_unix_time();

// How far ahead of this machine's clock a signing time may be: enough for a
// release machine whose clock is somewhat behind the one that signed the last
// release, far too little to lock players out for long.
inline constexpr std::int64_t MAX_SIGNING_TIME_AHEAD = std::int64_t{24} * 60 * 60;

// Chooses the time to sign a new release with: `requested` when given, else
// `now`. `published_signature` is the text of the signature already served
// (none when there is none). Refuses, with a message that says what to do, a
// time more than MAX_SIGNING_TIME_AHEAD ahead of `now`, a time not later than
// the published signature's, and a published signature whose time cannot be
// read.
[[nodiscard]] Result<std::uint64_t> choose_signing_time(std::optional<std::uint64_t> requested,
                                                        std::int64_t now,
                                                        std::optional<std::string_view> published_signature);

// The same against a published time already read (none: nothing was
// published): the newest of what the ledger, the tree and the live CDN say.
[[nodiscard]] Result<std::uint64_t> choose_signing_time_after(std::optional<std::uint64_t> requested,
                                                              std::int64_t now,
                                                              std::optional<std::uint64_t> published);

// Chooses the epoch and time to sign a new release with, against the newest
// published order (none: nothing was published). Without `new_epoch`, the
// published epoch and a time chosen as choose_signing_time_after does. With
// it, the epoch after the published one (1 when nothing was published) and
// `requested` or `now`, judged against the clock alone: a signature of a
// higher epoch comes after every one of a lower epoch on players' machines,
// so a time once published in the future no longer stands in the way.
[[nodiscard]] Result<SigningOrder> choose_signing_order(std::optional<std::uint64_t> requested,
                                                        std::int64_t now,
                                                        std::optional<SigningOrder> published,
                                                        bool new_epoch);

// The epoch and signing time in a published signature's text; fails, saying
// what to do, when they cannot be read.
[[nodiscard]] Result<SigningOrder> published_signing_order(std::string_view signature_text);

// The same of the signature file at `signature_path`; none when no file is
// there.
[[nodiscard]] Result<std::optional<SigningOrder>> signing_order_in_file(const std::string& signature_path);

// The signing time in a published signature's text; fails, saying what to
// do, when it cannot be read.
[[nodiscard]] Result<std::uint64_t> published_signing_time(std::string_view signature_text);

// The signing time of the signature file at `signature_path`; none when no
// file is there.
[[nodiscard]] Result<std::optional<std::uint64_t>> signing_time_in_file(const std::string& signature_path);

// The same, reading the published signature from `signature_path` (absent:
// none was published).
[[nodiscard]] Result<std::uint64_t> choose_signing_time_for(std::optional<std::uint64_t> requested,
                                                            std::int64_t now,
                                                            const std::string& signature_path);

}  // namespace lv
