#include "formats/json_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace lv {
namespace {

using Json = nlohmann::json;

// One scalar as the parser reported it, kept just long enough to store it or
// to describe it in a failure.
struct Scalar {
  enum class Kind { NULL_VALUE, BOOLEAN, NEGATIVE, UNSIGNED, FLOAT, STRING };
  Kind kind;
  std::uint64_t unsigned_value = 0;
  std::string text;  // the negative number, the float as written, or the string
};

std::string describe(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::NULL_VALUE:
      return "null";
    case Scalar::Kind::BOOLEAN:
      return "boolean `" + s.text + "`";
    case Scalar::Kind::NEGATIVE:
      return "integer `" + s.text + "`";
    case Scalar::Kind::UNSIGNED:
      return "integer `" + std::to_string(s.unsigned_value) + "`";
    case Scalar::Kind::FLOAT:
      // An integer too large for 64 bits also arrives here, as written.
      if (s.text.find_first_of(".eE") == std::string::npos) {
        return "integer `" + s.text + "` (out of range)";
      }
      return "floating point `" + s.text + "`";
    case Scalar::Kind::STRING: {
      std::string out = "string ";
      append_json_string(out, s.text);
      return out;
    }
  }
  return "value";
}

std::string_view expectation(FieldType type) {
  return type == FieldType::STRING ? "a string" : "u64";
}

// The parser's code for a number beyond the double range (its out_of_range
// 406): valid JSON, but more than the parser can hold.
constexpr int NUMBER_OVERFLOW = 406;

// Where and on what the parser gave up, from `position` (its count of
// characters read, the offending one included; one past the end when the
// document ran out) over the document's own bytes. Built here rather than
// taken from the parser's exception text, whose wording is the library's to
// change and which echoes raw input that has no place in a one-line message.
std::string parse_failure(std::string_view document, std::size_t position, int parser_code) {
  const std::size_t at = std::min(position == 0 ? 0 : position - 1, document.size());
  const std::size_t line_start = at == 0 ? 0 : document.rfind('\n', at - 1) + 1;  // npos + 1 == 0
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(document.begin(), document.begin() + at, '\n'));
  const std::string where =
      "at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
  if (parser_code == NUMBER_OVERFLOW) {
    return "number out of range " + where;
  }
  std::string what;
  if (at == document.size()) {
    what = "end of the document";
  } else {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(document[at]);
    if (c < 0x20 || c == 0x7F) {
      what = std::string("control character U+00") + HEX_DIGITS[c >> 4] + HEX_DIGITS[c & 0xF];
    } else if (c >= 0x80) {
      what = std::string("byte 0x") + HEX_DIGITS[c >> 4] + HEX_DIGITS[c & 0xF];
    } else {
      what = std::string("character '") + static_cast<char>(c) + "'";
    }
  }
  return "malformed JSON " + where + ": unexpected " + what;
}

// Receives the parser's events in document order, so the first broken rule
// in the document is the one reported. Containers are tracked by depth only:
// everything below the record's own members is skipped without being kept.
class RecordHandler final : public nlohmann::json_sax<Json> {
 public:
  RecordHandler(const RecordSpec& spec, std::string_view document)
      : spec_(spec), document_(document), values_(spec.fields.size()), seen_(spec.fields.size(), false) {}

  bool null() override { return on_scalar(Scalar{Scalar::Kind::NULL_VALUE, 0, {}}); }
  bool boolean(bool v) override { return on_scalar(Scalar{Scalar::Kind::BOOLEAN, 0, v ? "true" : "false"}); }
  bool number_integer(number_integer_t v) override {
    // The parser reports non-negative integers as unsigned, so this is a
    // negative number (or "-0"): never a valid u64.
    return on_scalar(Scalar{Scalar::Kind::NEGATIVE, 0, v == 0 ? "-0" : std::to_string(v)});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return on_scalar(Scalar{Scalar::Kind::UNSIGNED, v, {}});
  }
  bool number_float(number_float_t /*v*/, const string_t& written) override {
    return on_scalar(Scalar{Scalar::Kind::FLOAT, 0, written});
  }
  bool string(string_t& v) override { return on_scalar(Scalar{Scalar::Kind::STRING, 0, std::move(v)}); }
  bool binary(binary_t& /*v*/) override { return reject("unexpected binary value"); }

  bool start_object(std::size_t /*elements*/) override { return on_start(Form::OBJECT); }
  bool start_array(std::size_t /*elements*/) override { return on_start(Form::ARRAY); }
  bool end_object() override { return on_end(); }
  bool end_array() override { return on_end(); }

  bool key(string_t& name) override {
    if (depth_ != 1) {
      return true;  // a member of a skipped value
    }
    current_ = std::nullopt;
    for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
      if (spec_.fields[i].name == name) {
        if (seen_[i]) {
          return reject("duplicate field `" + name + "`");
        }
        seen_[i] = true;
        current_ = i;
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    // Once the record is complete, anything but white space is left over.
    return reject(done_ ? std::string("trailing characters") : parse_failure(document_, position, ex.id));
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::vector<FieldValue> take_values() { return std::move(values_); }

 private:
  enum class Form { NONE, OBJECT, ARRAY };

  bool reject(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
    }
    return false;
  }

  std::string expected_record() const { return "struct " + std::string(spec_.name); }

  std::string expected_elements() const {
    const std::size_t n = spec_.fields.size();
    return expected_record() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }

  // The field that a value at depth 1 belongs to, nullopt for a skipped
  // member. In array form this consumes the next position.
  bool field_for_value(std::optional<std::size_t>& field) {
    if (form_ == Form::ARRAY) {
      if (next_ >= spec_.fields.size()) {
        return reject("trailing characters");
      }
      field = next_++;
      return true;
    }
    field = current_;
    return true;
  }

  bool on_scalar(Scalar s) {
    if (depth_ == 0) {
      return reject("invalid type: " + describe(s) + ", expected " + expected_record());
    }
    if (depth_ > 1) {
      return true;
    }
    std::optional<std::size_t> field;
    if (!field_for_value(field)) {
      return false;
    }
    if (!field) {
      return true;
    }
    const FieldType type = spec_.fields[*field].type;
    if (type == FieldType::STRING && s.kind == Scalar::Kind::STRING) {
      values_[*field].text = std::move(s.text);
      return true;
    }
    if (type == FieldType::UNSIGNED_64 && s.kind == Scalar::Kind::UNSIGNED) {
      values_[*field].number = s.unsigned_value;
      return true;
    }
    const bool wrong_value =
        type == FieldType::UNSIGNED_64 && (s.kind == Scalar::Kind::NEGATIVE || s.kind == Scalar::Kind::FLOAT);
    return reject(std::string(wrong_value ? "invalid value: " : "invalid type: ") + describe(s) +
                  ", expected " + std::string(expectation(type)));
  }

  bool on_start(Form form) {
    if (depth_ == 0) {
      if (form == Form::ARRAY && !spec_.array_form) {
        return reject("invalid type: sequence, expected " + expected_record());
      }
      form_ = form;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      std::optional<std::size_t> field;
      if (!field_for_value(field)) {
        return false;
      }
      if (field) {
        return reject(std::string("invalid type: ") + (form == Form::OBJECT ? "map" : "sequence") +
                      ", expected " + std::string(expectation(spec_.fields[*field].type)));
      }
    }
    ++depth_;
    return true;
  }

  bool on_end() {
    --depth_;
    if (depth_ > 0) {
      return true;
    }
    done_ = true;
    if (form_ == Form::OBJECT) {
      // Presence is checked in declaration order, so the first field missing
      // is named.
      for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
        if (!seen_[i]) {
          return reject("missing field `" + std::string(spec_.fields[i].name) + "`");
        }
      }
    } else if (next_ < spec_.fields.size()) {
      return reject("invalid length " + std::to_string(next_) + ", expected " + expected_elements());
    }
    return true;
  }

  const RecordSpec& spec_;
  std::string_view document_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  Form form_ = Form::NONE;
  std::size_t depth_ = 0;               // containers open right now
  std::optional<std::size_t> current_;  // object form: field of the member being read
  std::size_t next_ = 0;                // array form: position of the next element
  bool done_ = false;                   // the top-level value has ended
  std::string error_;
};

// Hands the events of one member of the top-level object to a
// RecordHandler, as if that member's value were the whole document, and
// skips everything else.
class MemberHandler final : public nlohmann::json_sax<Json> {
 public:
  MemberHandler(std::string_view member, RecordHandler& record) : member_(member), record_(record) {}

  bool null() override {
    return scalar([&] { return record_.null(); });
  }
  bool boolean(bool v) override {
    return scalar([&] { return record_.boolean(v); });
  }
  bool number_integer(number_integer_t v) override {
    return scalar([&] { return record_.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar([&] { return record_.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& written) override {
    return scalar([&] { return record_.number_float(v, written); });
  }
  bool string(string_t& v) override {
    return scalar([&] { return record_.string(v); });
  }
  bool binary(binary_t& v) override {
    return scalar([&] { return record_.binary(v); });
  }

  bool start_object(std::size_t elements) override {
    return start([&] { return record_.start_object(elements); });
  }
  bool start_array(std::size_t elements) override {
    return start([&] { return record_.start_array(elements); });
  }
  bool end_object() override {
    return end([&] { return record_.end_object(); });
  }
  bool end_array() override {
    return end([&] { return record_.end_array(); });
  }

  bool key(string_t& name) override {
    if (inside_ > 0) {
      return record_.key(name);
    }
    if (depth_ == 1 && name == member_) {
      if (found_) {
        return reject("duplicate field `" + name + "`");
      }
      found_ = true;
      next_is_member_ = true;
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return reject("invalid JSON document");
  }

  [[nodiscard]] bool found() const { return found_; }
  [[nodiscard]] const std::string& error() const { return error_.empty() ? record_.error() : error_; }

 private:
  bool reject(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
    }
    return false;
  }

  // The member's value is a scalar, or a scalar inside it.
  template <class Forward>
  bool scalar(Forward forward) {
    if (inside_ > 0) {
      return forward();
    }
    if (next_is_member_) {
      next_is_member_ = false;
      return forward();
    }
    return true;
  }

  template <class Forward>
  bool start(Forward forward) {
    if (inside_ > 0 || next_is_member_) {
      next_is_member_ = false;
      ++inside_;
      return forward();
    }
    ++depth_;
    return true;
  }

  template <class Forward>
  bool end(Forward forward) {
    if (inside_ > 0) {
      --inside_;
      return forward();
    }
    --depth_;
    return true;
  }

  std::string_view member_;
  RecordHandler& record_;
  std::size_t depth_ = 0;   // containers of the document open, outside the member
  std::size_t inside_ = 0;  // containers of the member's value open
  bool next_is_member_ = false;
  bool found_ = false;
  std::string error_;
};

// Runs the parser over `document`, its events to `handler`: the first rule
// the handler found broken, or what was thrown.
template <class Handler>
Result<void> parse_with(std::string_view document, Handler& handler) {
  bool ok = false;
  try {
    ok = Json::sax_parse(document.begin(), document.end(), &handler, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    // Every fault of the document comes through parse_error; what is thrown
    // is the handler's own, such as running out of memory.
    return std::unexpected(fail(std::string("cannot decode the document: ") + ex.what()));
  }
  if (!ok) {
    return std::unexpected(fail(handler.error().empty() ? "invalid JSON document" : handler.error()));
  }
  return {};
}

}  // namespace

Result<std::optional<std::vector<FieldValue>>> decode_json_member(std::string_view document,
                                                                  std::string_view member,
                                                                  const RecordSpec& spec) {
  RecordHandler record(spec, document);
  MemberHandler handler(member, record);
  if (Result<void> parsed = parse_with(document, handler); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  if (!handler.found()) {
    return std::optional<std::vector<FieldValue>>();
  }
  return std::optional<std::vector<FieldValue>>(record.take_values());
}

Result<std::vector<FieldValue>> decode_json_record(std::string_view document, const RecordSpec& spec) {
  // The parser would skip a UTF-8 byte-order mark; it is not JSON white space.
  if (document.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(fail("expected value at the start of the document, found a byte-order mark"));
  }
  RecordHandler handler(spec, document);
  if (Result<void> parsed = parse_with(document, handler); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  // The parser takes a NUL byte outside a string for the end of the input, so
  // a complete document followed by "\0..." passes it. A raw NUL can never be
  // part of a valid document, so after a success it is left-over content.
  if (document.find('\0') != std::string_view::npos) {
    return std::unexpected(fail("trailing characters"));
  }
  return handler.take_values();
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(HEX_DIGITS[u >> 4]);
          out.push_back(HEX_DIGITS[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace lv
