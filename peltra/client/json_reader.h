// Typed reading of JSON configuration files into records with per-record
// defaults: every key may be omitted, unknown and repeated keys are errors,
// and every error names the line and column where it was found.
//
// nlohmann-json does the lexing and parsing. Its default parser silently
// keeps the last of two equal keys, forgets where values were and keeps
// whatever the text holds, so the document is built by a SAX handler of our
// own that follows the shape of the records: it refuses repeated and unknown
// keys and over-long arrays as soon as it meets them, keeps nothing of a
// value that has the wrong type for its place (only the fact that it was an
// object or an array), and notes the position of every kept key and value by
// its path ("/receiver/batch_size"). Memory therefore stays in proportion to
// what a record can hold, whatever the text contains.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvex::json_config {

// std::map objects rather than ordered ones: inserting a key never copies
// the values already there (an ordered_json object is a vector of pairs with
// const keys, which relocates by copying and destroying).
using Json = nlohmann::json;

// Empties a document from the leaves up. nlohmann-json destroys a non-empty
// array or object with the help of a heap-allocated stack, so destroying one
// when memory has run out ends the process; emptied bottom-up, nothing is
// allocated. Call it on every document before it is destroyed.
template <typename AnyJson>
void dismantle(AnyJson& value) noexcept {
  if (!value.is_structured()) return;
  for (auto& child : value) dismantle(child);
  value.clear();  // only scalars and empty containers are left to destroy
}

// A parse or type error with its 1-based line and column.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a place in the document may hold: a record with named fields, an
// array of at most `max_elements` values, or a plain value. Shapes are
// static data that refer to each other by pointer.
struct Shape {
  enum class Kind { Value, Record, Array };
  struct Field {
    std::string_view name;
    const Shape* shape;
  };

  Kind kind = Kind::Value;
  std::string_view record_name;      // Record: as in "expected struct {}"
  std::vector<Field> fields;         // Record: in declaration order
  std::size_t max_elements = 0;      // Array
  const Shape* element = nullptr;    // Array
  std::string_view expected_length;  // Array: the allowed length, as error text

  static const Shape& value();
  const Shape* field(std::string_view name) const;
};

class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  ~Document() { dismantle(root_); }

  // Parses `text` as a value of shape `root`; throws ReadError carrying the
  // parser's message (with line and column), "duplicate field `{}`",
  // "unknown field `{}`, expected {}" or an over-long array's length error,
  // each with its line and column. Quoted input is cut to a readable length.
  static Document parse(std::string_view text, const Shape& root);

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

  friend class DocumentBuilder;
  [[noreturn]] void fail_at(std::size_t offset, const std::string& message) const;
};

// Reads one JSON object into a record: checks that the value is an object
// and that every key is one of the shape's fields, then lets the caller read
// each present field.
class RecordReader {
 public:
  RecordReader(const Document& document, const Json& value, std::string path, const Shape& shape);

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
void read_value(const Document& doc, const Json& value, const std::string& path, std::vector<std::uint8_t>& target);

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

// Records: read_record(doc, value, path, record), found by argument-dependent
// lookup (the configuration's reads every record through its field list).
template <typename T>
auto read_value(const Document& doc, const Json& value, const std::string& path, T& target)
    -> decltype(read_record(doc, value, path, target)) {
  return read_record(doc, value, path, target);
}

}  // namespace halvex::json_config
