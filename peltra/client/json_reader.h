// Typed reading of JSON configuration files into records with per-record
// defaults: every key may be omitted, unknown and repeated keys are errors,
// and every error names the line and column where it was found.
//
// nlohmann-json does the lexing and parsing. Its default parser silently
// keeps the last of two equal keys and forgets where values were, so the
// document is parsed with a callback that rejects repeated keys and notes
// the position of every key and value by its path ("/receiver/batch_size").
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvex::json_config {

using Json = nlohmann::ordered_json;

// A parse or type error with its 1-based line and column.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Document {
 public:
  // Parses `text`; throws ReadError carrying the parser's message (with line
  // and column) or "duplicate field `{}` at line {}, column {}".
  static Document parse(std::string_view text);

  const Json& root() const noexcept { return root_; }

  // Throws ReadError with `message` and the position of the value (or, for
  // `at_key`, of the key) at `path`.
  [[noreturn]] void fail_at_value(const std::string& path, const std::string& message) const;
  [[noreturn]] void fail_at_key(const std::string& path, const std::string& message) const;

 private:
  std::string text_;
  Json root_;
  std::unordered_map<std::string, std::size_t> value_end_;  // path -> offset just after the value
  std::unordered_map<std::string, std::size_t> key_end_;    // path -> offset just after the key

  [[noreturn]] void fail_at(std::size_t offset, const std::string& message) const;
};

// Reads one JSON object into a record: checks that the value is an object
// and that every key is one of `fields` (declaration order, used for the
// "expected" list), then lets the caller read each present field.
class RecordReader {
 public:
  RecordReader(const Document& document, const Json& value, std::string path, std::string_view struct_name,
               std::initializer_list<std::string_view> fields);

  // Reads field `name` into `target` when the key is present.
  template <typename T>
  void field(std::string_view name, T& target) const {
    const auto it = object_->find(std::string(name));
    if (it == object_->end()) return;
    read_value(*document_, it.value(), path_ + "/" + std::string(name), target);
  }

  const Document& document() const noexcept { return *document_; }

 private:
  const Document* document_;
  const Json* object_;
  std::string path_;
};

// How a JSON value is described in a type error, e.g. "integer `5`",
// "string \"abc\"", "null".
std::string describe(const Json& value);

// Readers of plain values; each throws ReadError naming the expected type.
void read_value(const Document& doc, const Json& value, const std::string& path, std::size_t& target);
void read_value(const Document& doc, const Json& value, const std::string& path, std::uint16_t& target);
void read_value(const Document& doc, const Json& value, const std::string& path, std::uint8_t& target);
void read_value(const Document& doc, const Json& value, const std::string& path, float& target);
void read_value(const Document& doc, const Json& value, const std::string& path, bool& target);
void read_value(const Document& doc, const Json& value, const std::string& path, std::string& target);
void read_value(const Document& doc, const Json& value, const std::string& path, std::array<bool, 8>& target);
void read_value(const Document& doc, const Json& value, const std::string& path,
                std::vector<std::uint8_t>& target);

// null means absent; anything else is read as T.
template <typename T>
void read_value(const Document& doc, const Json& value, const std::string& path, std::optional<T>& target) {
  if (value.is_null()) {
    target.reset();
    return;
  }
  T inner{};
  read_value(doc, value, path, inner);
  target = std::move(inner);
}

// Records: found by argument-dependent lookup of read_record(reader, record)
// in the record's namespace, where `reader` checks the struct name and keys.
template <typename T>
auto read_value(const Document& doc, const Json& value, const std::string& path, T& target)
    -> decltype(read_record(doc, value, path, target)) {
  return read_record(doc, value, path, target);
}

}  // namespace halvex::json_config
