#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/utf8.hpp"

namespace lv {

// The small, strict JSON reader behind the manifest and the state file: one
// flat record of named string and unsigned-integer fields, in object form
// (members by name, any order, unknown members skipped) or array form (the
// fields' values in declaration order).

enum class FieldType { STRING, UNSIGNED_64 };

struct FieldSpec {
  std::string_view name;
  FieldType type;
};

struct RecordSpec {
  std::string_view name;  // the record's name in failure texts ("struct LocalState")
  std::span<const FieldSpec> fields;
  // Whether the array form is read too; a record that is new enough to have
  // no writers of that form takes the object form alone.
  bool array_form = true;
};

// One decoded field: `text` for a string field, `number` for an unsigned one.
struct FieldValue {
  std::string text;
  std::uint64_t number = 0;
};

// Decodes `document` into one value per field of `spec`, in the order of
// `spec.fields`. Only JSON white space may surround the document. The failure
// names the broken rule: "missing field `size`", "duplicate field `version`",
// "invalid length 2, expected struct LauncherManifest with 3 elements",
// "trailing characters", or where malformed JSON broke off and on what
// ("malformed JSON at line 1, column 9: unexpected character '}'").
[[nodiscard]] Result<std::vector<FieldValue>> decode_json_record(std::string_view document,
                                                                 const RecordSpec& spec);

// Decodes the member `member` of the top-level object `document` into one
// value per field of `spec`, as decode_json_record decodes a whole document;
// everything else in the document is skipped. Nothing when the document has
// no such member (or is not an object). A member given twice fails with
// "duplicate field `member`"; a value that breaks a rule of `spec` fails
// with that rule. For a document decode_json_record has accepted already:
// faults of the document itself fail without a detailed message.
[[nodiscard]] Result<std::optional<std::vector<FieldValue>>> decode_json_member(std::string_view document,
                                                                                std::string_view member,
                                                                                const RecordSpec& spec);

// Appends `text` as a JSON string: quotes, backslash and the short escapes
// \b \t \n \f \r, \u00XX for the other bytes below 0x20, every other byte
// (slash, 0x7F, non-ASCII) copied unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace lv
