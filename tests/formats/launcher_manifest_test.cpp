/*
 * Tests decode_launcher_manifest, which reads version, sha256 and size either from an object's
 * named members or from a three-element array in that order. The accepted cases pin what is
 * tolerated: unknown members of any kind and depth, any member order, escapes in names and values,
 * and surrounding white space. The rejected cases pin the exact one-line message for the first
 * broken rule, and malformed JSON must report a line and a byte column. The later tests cover the
 * optional staged member: it is decoded strictly, but when it breaks a rule it is dropped with its
 * reason and the stable release still decodes.
 */
#include "formats/launcher_manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lv {
namespace {

using namespace std::string_literals;

// SHA-256 of "abc"; the decoder never looks inside the text.
const std::string D = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The version and size are pasted in as raw JSON text, so callers supply any quotes. For example,
// doc(R"("1")", "3") gives {"version": "1", "sha256": "<D>", "size": 3}.
std::string doc(const std::string& version, const std::string& size) {
  return R"({"version": )" + version + R"(, "sha256": ")" + D + R"(", "size": )" + size + "}";
}

TEST(LauncherManifest, AcceptedDocuments) {
  struct Case {
    const char* name;
    std::string body;
    LauncherManifest want;
  };
  // 5000 nested arrays in an unknown member must be skipped without a depth failure. The
  // "version": 2 inside them must not be taken as the field.
  std::string deep = R"({"version": "1", "sha256": "s", "size": 1, "notes": )";
  deep += std::string(5000, '[') + "{\"version\": 2}" + std::string(5000, ']') + "}";
  const Case cases[] = {
      {"object form", doc(R"("1.4.2")", "3"), {"1.4.2", D, 3}},
      {"other member order", R"({"sha256": ")" + D + R"(", "size": 3, "version": "1"})", {"1", D, 3}},
      {"unknown nested member skipped",
       R"({"version": "1", "sha256": ")" + D + R"(", "size": 3, "notes": {"a": [1, 2, {"b": null}]}})",
       {"1", D, 3}},
      {"unknown members of every kind",
       R"({"a": -1, "b": 3.5e7, "c": 18446744073709551616, "d": true, "e": null, "f": "x",)"
       R"( "version": "1", "sha256": "s", "size": 0, "g": [], "h": {}})",
       {"1", "s", 0}},
      {"unknown member repeated",
       R"({"x": 1, "x": 2, "version": "1", "sha256": "s", "size": 0})",
       {"1", "s", 0}},
      {"known names inside unknown members are not fields",
       R"({"n": {"version": 1, "size": -1, "size": "x"}, "version": "1", "sha256": "s", "size": 0})",
       {"1", "s", 0}},
      {"names are case-sensitive",
       R"({"Version": 9, "VERSION": "x", "version": "1", "sha256": "s", "size": 0})",
       {"1", "s", 0}},
      {"names match after escapes",
       R"({"v\u0065rsion": "1", "sha\u0032\u00356": "s", "si\u007Ae": 4})",
       {"1", "s", 4}},
      {"deeply nested unknown member", deep, {"1", "s", 1}},
      {"array form", R"(["1.4.2", ")" + D + R"(", 3])", {"1.4.2", D, 3}},
      {"white space around", " \t\r\n" + doc(R"("1")", "3") + "\n \t\r", {"1", D, 3}},
      {"followed by a line feed", doc(R"("1")", "3") + "\n", {"1", D, 3}},
      {"largest size", doc(R"("1")", "18446744073709551615"), {"1", D, UINT64_MAX}},
      {"size zero", doc(R"("1")", "0"), {"1", D, 0}},
      {"empty version", doc(R"("")", "3"), {"", D, 3}},
      {"escapes in values",
       doc(R"("a\"b\\c\/d\n\t\u00e9\ud83d\ude00")", "1"),
       {"a\"b\\c/d\n\t\xC3\xA9\xF0\x9F\x98\x80", D, 1}},
      {"raw UTF-8 and DEL in values", doc("\"\xC3\xA9\x7F\"", "1"), {"\xC3\xA9\x7F", D, 1}},
      {"escaped NUL in a value", doc(R"("a\u0000b")", "1"), {std::string("a\0b", 3), D, 1}},
      {"digest text is not checked",
       R"({"version": "1", "sha256": "NOT A DIGEST", "size": 1})",
       {"1", "NOT A DIGEST", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_launcher_manifest(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The whole manifest is compared, so the staged fields must stay at their defaults when the
    // document has no staged member.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LauncherManifest, RejectedDocumentsNameTheRule) {
  struct Case {
    std::string body;
    std::string message;
  };
  // A valid document, reused to build the cases with content after the value.
  const std::string ok = doc(R"("1")", "3");
  // Order matters: in {"version": 1, "version": "1"} the first value's type is checked before the
  // repeat is seen, so the type error is reported; the reverse order reports the duplicate. "-0"
  // and any fraction or exponent are refused as u64. An array of four elements reads as three
  // followed by trailing characters.
  const Case cases[] = {
      {R"({"version": "1", "sha256": ")" + D + R"("})", "missing field `size`"},
      {"{}", "missing field `version`"},
      {R"({"size": 1, "version": "1"})", "missing field `sha256`"},
      {R"({"size": 1})", "missing field `version`"},
      {R"({"version": "1", "version": "2", "sha256": ")" + D + R"(", "size": 3})",
       "duplicate field `version`"},
      {R"({"size": 1, "version": "1", "sha256": "s", "size": 1})", "duplicate field `size`"},
      {R"({"sha256": "s", "sh\u0061256": "s", "version": "1", "size": 1})", "duplicate field `sha256`"},
      // The first broken rule in document order is the one reported.
      {R"({"version": 1, "version": "1"})", "invalid type: integer `1`, expected a string"},
      {R"({"version": "1", "version": 1})", "duplicate field `version`"},
      {doc(R"("1")", "-1"), "invalid value: integer `-1`, expected u64"},
      {doc(R"("1")", "-0"), "invalid value: integer `-0`, expected u64"},
      {doc(R"("1")", "3.0"), "invalid value: floating point `3.0`, expected u64"},
      {doc(R"("1")", "3e0"), "invalid value: floating point `3e0`, expected u64"},
      {doc(R"("1")", "3E2"), "invalid value: floating point `3E2`, expected u64"},
      {doc(R"("1")", "18446744073709551616"),
       "invalid value: integer `18446744073709551616` (out of range), expected u64"},
      {doc(R"("1")", R"("3")"), "invalid type: string \"3\", expected u64"},
      {doc(R"("1")", "null"), "invalid type: null, expected u64"},
      {doc(R"("1")", "true"), "invalid type: boolean `true`, expected u64"},
      {doc(R"("1")", "[3]"), "invalid type: sequence, expected u64"},
      {doc(R"("1")", R"({"n": 3})"), "invalid type: map, expected u64"},
      {doc("null", "3"), "invalid type: null, expected a string"},
      {doc("7", "3"), "invalid type: integer `7`, expected a string"},
      {doc(R"(["1"])", "3"), "invalid type: sequence, expected a string"},
      {R"({"version": "1", "sha256": false, "size": 3})", "invalid type: boolean `false`, expected a string"},
      {R"(["1.4.2", ")" + D + R"("])", "invalid length 2, expected struct LauncherManifest with 3 elements"},
      {"[]", "invalid length 0, expected struct LauncherManifest with 3 elements"},
      {R"(["1.4.2", ")" + D + R"(", 3, 4])", "trailing characters"},
      {R"(["1.4.2", ")" + D + R"(", 3, {"x": 1}])", "trailing characters"},
      {R"([3, "s", 3])", "invalid type: integer `3`, expected a string"},
      {R"(["1", "s", -3])", "invalid value: integer `-3`, expected u64"},
      {R"("1.4.2")", "invalid type: string \"1.4.2\", expected struct LauncherManifest"},
      {"3", "invalid type: integer `3`, expected struct LauncherManifest"},
      {"true", "invalid type: boolean `true`, expected struct LauncherManifest"},
      {"null", "invalid type: null, expected struct LauncherManifest"},
      {ok + ok, "trailing characters"},
      {ok + "\nx", "trailing characters"},
      {ok + " {", "trailing characters"},
      {ok + "\xFF", "trailing characters"},
      {ok + std::string(1, '\0'), "trailing characters"},
      {ok + "\0garbage"s, "trailing characters"},
  };
  // The body serves as the trace, since these cases carry no names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = decode_launcher_manifest(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
}

// Strict JSON only: no byte-order mark, comments, single quotes, leading zeros, plus signs, hex,
// NaN or form feed. Raw control characters and invalid, overlong or surrogate UTF-8 are refused,
// and so is a number beyond the double range even inside a skipped member.
TEST(LauncherManifest, MalformedJsonIsRejected) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"only white space", " \n\t"},
      {"unterminated string", R"({"version": "1, "sha256": "s", "size": 1})"},
      {"unterminated document", R"({"version": "1", "sha256": "s", "size": 1)"},
      {"missing colon", R"({"version" "1", "sha256": "s", "size": 1})"},
      {"missing comma", R"({"version": "1" "sha256": "s", "size": 1})"},
      {"trailing comma", R"({"version": "1", "sha256": "s", "size": 1,})"},
      {"trailing comma in array", R"(["1", "s", 1,])"},
      {"bad escape", R"({"version": "\q", "sha256": "s", "size": 1})"},
      {"short unicode escape", R"({"version": "\u12", "sha256": "s", "size": 1})"},
      {"lone surrogate escape", R"({"version": "\ud800", "sha256": "s", "size": 1})"},
      {"raw tab in a string", "{\"version\": \"a\tb\", \"sha256\": \"s\", \"size\": 1}"},
      {"raw line feed in a string", "{\"version\": \"a\nb\", \"sha256\": \"s\", \"size\": 1}"},
      {"raw NUL in a string", "{\"version\": \"a\0b\", \"sha256\": \"s\", \"size\": 1}"s},
      {"raw NUL inside the document", "{\"version\": \"1\",\0 \"sha256\": \"s\", \"size\": 1}"s},
      {"invalid UTF-8 in version", "{\"version\": \"\xFF\", \"sha256\": \"s\", \"size\": 1}"},
      {"invalid UTF-8 in sha256", "{\"version\": \"1\", \"sha256\": \"\xC3\", \"size\": 1}"},
      {"overlong UTF-8", "{\"version\": \"\xC0\xAF\", \"sha256\": \"s\", \"size\": 1}"},
      {"UTF-8 surrogate", "{\"version\": \"\xED\xA0\x80\", \"sha256\": \"s\", \"size\": 1}"},
      {"invalid UTF-8 in a member name", "{\"\xFF\": 1, \"version\": \"1\", \"sha256\": \"s\", \"size\": 1}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\": \"1\", \"sha256\": \"s\", \"size\": 1}"},
      {"comment", "{\"version\": \"1\", /* c */ \"sha256\": \"s\", \"size\": 1}"},
      {"single quotes", "{'version': '1', 'sha256': 's', 'size': 1}"},
      {"leading zero", R"({"version": "1", "sha256": "s", "size": 01})"},
      {"plus sign", R"({"version": "1", "sha256": "s", "size": +1})"},
      {"hex number", R"({"version": "1", "sha256": "s", "size": 0x10})"},
      {"NaN", R"({"version": "1", "sha256": "s", "size": NaN})"},
      {"number beyond the double range, even in a skipped member (a parser limit)",
       R"({"x": 1e999, "version": "1", "sha256": "s", "size": 1})"},
      {"form feed is not white space", "\f{\"version\": \"1\", \"sha256\": \"s\", \"size\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_launcher_manifest(c.body);
    ASSERT_FALSE(got.has_value());
    // One readable line: no parser tag and no echo of the raw input.
    EXPECT_FALSE(got.error().message.empty());
    // The message must stay on a single line, free of the parser's exception tag and of any echo
    // of the input.
    EXPECT_EQ(got.error().message.find('\n'), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find("json.exception"), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find("last read"), std::string::npos) << got.error().message;
  }
}

// Malformed JSON is reported where the parser stopped and on what byte, in
// words of our own: lines and columns count from 1, columns in bytes.
TEST(LauncherManifest, MalformedJsonNamesWhereItBrokeOff) {
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"", "malformed JSON at line 1, column 1: unexpected end of the document"},
      {R"({"version": "1")", "malformed JSON at line 1, column 16: unexpected end of the document"},
      {R"({"version": "1", "sha256": "s", "size": 1,})",
       "malformed JSON at line 1, column 43: unexpected character '}'"},
      {"[\n  \"1\",\n  \"s\" 3\n]", "malformed JSON at line 3, column 7: unexpected character '3'"},
      {"{\n  \"version\": \"a\tb\",\n  \"sha256\": \"s\", \"size\": 1}",
       "malformed JSON at line 2, column 16: unexpected control character U+0009"},
      {"{\"version\": \"1\",\0 \"sha256\": \"s\", \"size\": 1}"s,
       "malformed JSON at line 1, column 17: unexpected control character U+0000"},
      {"{\"version\": \"\xFF\", \"sha256\": \"s\", \"size\": 1}",
       "malformed JSON at line 1, column 14: unexpected byte 0xFF"},
      {R"({"x": 1e999, "version": "1", "sha256": "s", "size": 1})",
       "number out of range at line 1, column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = decode_launcher_manifest(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace lv

namespace lv {
namespace {

// A manifest around `staged`, the staged member's text as written.
std::string with_staged(const std::string& staged) {
  // A stable manifest for 1.0.0 with digest D and size 3, plus the staged member's raw JSON text.
  return R"({"version": "1.0.0", "sha256": ")" + D + R"(", "size": 3, "staged": )" + staged + "}";
}

// A second 64-digit lower-case hex digest, distinct from D, used for the staged releases.
const std::string E = "35124b4e7639daa4ea09f22f5b32a86751347a1a032197f5208068d3ac1baabc";

// A staged release with percent given as raw JSON text, so cases can pass values that are out of
// range or of the wrong type.
std::string staged_member(const std::string& percent) {
  return R"({"version": "2.0.0", "sha256": ")" + E + R"(", "size": 7, "percent": )" + percent + "}";
}

// A staged member decodes to StagedRelease{version, sha256, size, percent}. Percent may run from 0
// to 100. A "staged" name nested in another member is not the member, so staged stays empty.
TEST(LauncherManifest, AStagedMemberIsDecodedStrictly) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<StagedRelease> staged;
  };
  const Case cases[] = {
      {"a share", with_staged(staged_member("10")), StagedRelease{"2.0.0", E, 7, 10}},
      {"halted", with_staged(staged_member("0")), StagedRelease{"2.0.0", E, 7, 0}},
      {"everyone", with_staged(staged_member("100")), StagedRelease{"2.0.0", E, 7, 100}},
      {"members in any order, unknown ones skipped",
       with_staged(R"({"percent": 5, "note": [1], "size": 7, "sha256": ")" + E + R"(", "version": "2"})"),
       StagedRelease{"2", E, 7, 5}},
      {"the staged member before the others",
       R"({"staged": )" + staged_member("1") + R"(, "version": "1.0.0", "sha256": ")" + D +
           R"(", "size": 3})",
       StagedRelease{"2.0.0", E, 7, 1}},
      {"a member of that name deeper down is not it",
       R"({"notes": {"staged": 1}, "version": "1.0.0", "sha256": ")" + D + R"(", "size": 3})", std::nullopt},
      {"the stable digest again",
       with_staged(R"({"version": "1.0.0", "sha256": ")" + D + R"(", "size": 3, "percent": 50})"),
       StagedRelease{"1.0.0", D, 3, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_launcher_manifest(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->staged, c.staged);
    EXPECT_EQ(got->staged_ignored, "");
    // stable_release gives the three top-level fields, the same whatever the staged member held.
    EXPECT_EQ(stable_release(*got), (LauncherManifest{"1.0.0", D, 3}));
  }
}

// A staged member that breaks a rule leaves the manifest as a build without
// staged rollouts reads it: the stable release, and the reason for the log.
TEST(LauncherManifest, ABrokenStagedMemberIsLeftOutWithItsReason) {
  struct Case {
    std::string staged;
    std::string reason;
  };
  // The staged sha256 must be exactly 64 lower-case hex digits, unlike the top-level one, which is
  // not checked. The array form is not accepted for the staged member, and a repeated staged
  // member is dropped like any other broken one.
  const Case cases[] = {
      {R"({"version": "2", "sha256": ")" + E + R"(", "size": 7})", "missing field `percent`"},
      {R"({"sha256": ")" + E + R"(", "size": 7, "percent": 1})", "missing field `version`"},
      {R"({"version": "2", "version": "3", "sha256": ")" + E + R"(", "size": 7, "percent": 1})",
       "duplicate field `version`"},
      {staged_member("101"), "`percent` 101 is over 100"},
      {staged_member("18446744073709551615"), "`percent` 18446744073709551615 is over 100"},
      {staged_member("-1"), "invalid value: integer `-1`, expected u64"},
      {staged_member("10.0"), "invalid value: floating point `10.0`, expected u64"},
      {staged_member(R"("10")"), "invalid type: string \"10\", expected u64"},
      {staged_member("null"), "invalid type: null, expected u64"},
      {R"({"version": "2", "sha256": ")" + E.substr(1) + R"(", "size": 7, "percent": 1})",
       "`sha256` is not 64 lower-case hex digits"},
      {R"({"version": "2", "sha256": "35124B4E7639DAA4EA09F22F5B32A86751347A1A032197F5208068D3AC1BAABC",)"
       R"( "size": 7, "percent": 1})",
       "`sha256` is not 64 lower-case hex digits"},
      {R"({"version": 2, "sha256": ")" + E + R"(", "size": 7, "percent": 1})",
       "invalid type: integer `2`, expected a string"},
      {R"(["2.0.0", ")" + E + R"(", 7, 10])", "invalid type: sequence, expected struct StagedRelease"},
      {"10", "invalid type: integer `10`, expected struct StagedRelease"},
      {"null", "invalid type: null, expected struct StagedRelease"},
      {staged_member("10") + R"(, "staged": )" + staged_member("20"), "duplicate field `staged`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staged);
    const auto got = decode_launcher_manifest(with_staged(c.staged));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The decode still succeeds, with staged left empty and staged_ignored holding the reason that
    // would be logged.
    EXPECT_EQ(*got, (LauncherManifest{"1.0.0", D, 3, std::nullopt, c.reason}));
  }
  // The document's own rules still hold around it.
  const auto broken = decode_launcher_manifest(R"({"staged": )" + staged_member("10") + "}");
  // A staged member cannot stand in for the stable fields: a document holding only a staged member
  // fails on the missing version.
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "missing field `version`");
}

}  // namespace
}  // namespace lv
