// Parsing into a document that follows the records' shape, with
// repeated-key, unknown-key and array-length refusal while parsing, position
// tracking, and the typed value readers of configuration records.
#include "peltra/client/json_reader.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "core/excerpt.h"

namespace halvex::json_config {

namespace {

// Deeper documents are refused before they can exhaust the stack.
constexpr int kMaxDepth = 128;

// An input iterator over the text that publishes how far the lexer has read,
// so that the parse callback knows where each key and value ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The end iterator is built with a null progress pointer, so only the iterator that actually
  // advances publishes a position.
  CountingIterator(const char* p, const char** progress) : p_(p), progress_(progress) {}
  reference operator*() const { return *p_; }
  // After each advance, *progress_ points just past the last character consumed, which is the
  // offset DocumentBuilder::here reports.
  CountingIterator& operator++() {
    ++p_;
    if (progress_ != nullptr) *progress_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality looks only at the position, so the advancing iterator equals the end iterator once it
  // reaches the end of the text.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char** progress_ = nullptr;
};

// The parser's own text without its "[json.exception.parse_error.101] " tag,
// and with the input it quotes ("last read: '…'", "parsing '…'") cut to a
// readable length.
std::string parser_message(const nlohmann::json::exception& e) {
  std::string text = e.what();
  // Strips the leading bracketed tag up to and including "] ".
  if (!text.empty() && text[0] == '[') {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  // Only the first quotation found is shortened; the break skips the second opening.
  for (std::string_view opening : {std::string_view("last read: '"), std::string_view("parsing '")}) {
    const auto start = text.find(opening);
    if (start == std::string::npos) continue;
    const std::size_t from = start + opening.size();
    // The quoted text ends before "'; expected" when that follows the opening, otherwise at the
    // last quote; if neither lies after the opening, the message is left unchanged.
    std::size_t to = text.rfind("'; expected");
    if (to == std::string::npos || to < from) to = text.rfind('\'');
    if (to == std::string::npos || to < from) continue;
    text.replace(from, to - from, excerpt(std::string_view(text).substr(from, to - from)));
    break;
  }
  return text;
}

// Builds "`a`, `b`, `c`" from the shape's fields in their order; a shape without fields gives an
// empty string.
std::string expected_fields(const Shape& shape) {
  std::string expected;
  for (const Shape::Field& f : shape.fields) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", f.name);
  }
  return expected;
}

template <typename T>
void read_integer(const Document& doc, const Json& value, const std::string& path, T& target,
                  std::string_view type_name) {
  // Non-negative integers arrive as unsigned, so only the upper limit needs checking: for u8, 300
  // > 255 fails with "integer `300`, expected u8". fail_at_value throws, so the cast is never
  // reached out of range.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max())
      doc.fail_at_value(path, fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    target = static_cast<T>(v);
    return;
  }
  if (value.is_number_integer()) {  // negative
    doc.fail_at_value(path,
                      fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), type_name));
  }
  // Reached by floats, strings, booleans, null and containers; 1.5 fails as an invalid type, not
  // as an out-of-range integer.
  doc.fail_at_value(path, fmt::format("invalid type: {}, expected {}", describe(value), type_name));
}

}  // namespace

// A Shape with no fields and default members, shared by every caller as one static object.
const Shape& Shape::value() {
  static const Shape plain;
  return plain;
}

// Linear search that returns the first field with this name, or nullptr for an unknown name.
const Shape* Shape::field(std::string_view name) const {
  for (const Field& f : fields)
    if (f.name == name) return f.shape;
  return nullptr;
}

// The SAX handler that builds a Document (nlohmann's sax_parse interface).
class DocumentBuilder {
 public:
  // progress is a reference to the pointer that CountingIterator updates, so here() always sees
  // the lexer's latest position.
  DocumentBuilder(Document& doc, const Shape& root, const char* begin, const char* const& progress)
      : doc_(doc), root_(root), begin_(begin), progress_(progress) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v)); }
  bool string(Json::string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return scalar(Json(nullptr)); }  // JSON text holds none
  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    Level& top = levels_.back();
    // Keys inside a value of the wrong kind, or inside one that is dropped, are neither checked
    // nor recorded.
    if (top.container == nullptr) return true;  // contents of a value of the wrong type are not kept
    const Shape* field = top.shape->field(k);
    // fail_at throws, so past this point the key is known and the search below always finds its
    // index.
    if (field == nullptr) {
      doc_.fail_at(here(), fmt::format("unknown field `{}`, expected {}", excerpt(k), expected_fields(*top.shape)));
    }
    const auto index = static_cast<std::size_t>(std::find_if(top.shape->fields.begin(), top.shape->fields.end(),
                                                             [&](const Shape::Field& f) { return f.name == k; }) -
                                                top.shape->fields.begin());
    // seen grows lazily to one flag per field of the shape, so a repeated key is refused while
    // parsing: in {"a":1,"a":2} the second "a" fails.
    if (top.seen.size() < top.shape->fields.size()) top.seen.resize(top.shape->fields.size(), false);
    if (top.seen[index]) doc_.fail_at(here(), fmt::format("duplicate field `{}`", k));
    top.seen[index] = true;
    top.key = k;
    top.field = field;
    // The key's end offset lets RecordReader point at this key through Document::fail_at_key.
    doc_.key_end_[top.path + "/" + k] = here();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string message = parser_message(e);
    // Syntax errors name their line and column; others (a number too large
    // for a double) get them here.
    if (message.rfind("parse error at line", 0) != 0) doc_.fail_at(here(), message);
    throw ReadError(std::move(message));
  }

 private:
  struct Level {
    // A null container means the level is still tracked for nesting, but keys and values inside it
    // are ignored.
    Json* container = nullptr;     // null: the contents are not kept
    const Shape* shape = nullptr;  // of the container, when kept
    bool array = false;
    bool stored = false;  // the container itself is in the document, at `path`
    std::string path;
    std::string key;               // object: the current key
    const Shape* field = nullptr;  // object: the current key's shape
    std::vector<bool> seen;        // object: fields met so far
    std::size_t index = 0;         // array: elements so far
  };

  // Where the next value goes: whether it is kept, its shape and path.
  struct Place {
    bool kept = false;
    const Shape* shape = nullptr;
    std::string path;
  };

  // Offset into the text just past the last character read.
  std::size_t here() const { return static_cast<std::size_t>(progress_ - begin_); }

  // The root is always kept with the root shape; inside a dropped container nothing is kept; in an
  // object the value takes the current key's shape and path.
  Place next_place() {
    if (levels_.empty()) return {true, &root_, ""};
    Level& top = levels_.back();
    if (top.container == nullptr) return {};
    if (!top.array) return {true, top.field, top.path + "/" + top.key};
    // With max_elements 8, the ninth element (index 8) fails before it is stored.
    if (top.index >= top.shape->max_elements) {
      doc_.fail_at(here(), fmt::format("invalid length: more than {} elements, expected {}", top.shape->max_elements,
                                       top.shape->expected_length));
    }
    return {true, top.shape->element, top.path + "/" + std::to_string(top.index)};
  }

  Json* insert(Json value) {
    if (levels_.empty()) {
      doc_.root_ = std::move(value);
      return &doc_.root_;
    }
    Level& top = levels_.back();
    if (top.array) {
      top.container->push_back(std::move(value));
      return &top.container->back();
    }
    // operator[] creates the slot; repeated keys were already refused in key().
    Json& slot = (*top.container)[top.key];
    slot = std::move(value);
    return &slot;
  }

  // Records where the value ends, for fail_at_value, and advances the element count when the
  // parent is an array.
  void value_done(const std::string& path) {
    doc_.value_end_[path] = here();
    if (!levels_.empty() && levels_.back().array) ++levels_.back().index;
  }

  bool scalar(Json value) {
    Place place = next_place();
    if (!place.kept) return true;
    insert(std::move(value));
    value_done(place.path);
    return true;
  }

  bool open(bool array) {
    // The depth check comes before anything is inserted, so at most kMaxDepth levels are ever
    // open.
    if (levels_.size() >= static_cast<std::size_t>(kMaxDepth)) doc_.fail_at(here(), "recursion limit exceeded");
    Place place = next_place();
    Level level;
    level.array = array;
    if (place.kept) {
      Json* slot = insert(array ? Json::array() : Json::object());
      level.stored = true;
      level.path = std::move(place.path);
      const Shape::Kind wanted = array ? Shape::Kind::Array : Shape::Kind::Record;
      // A container whose shape is missing or of another kind is still stored, empty, at its path,
      // so a typed reader can report the type error at its position; its contents are dropped.
      if (place.shape != nullptr && place.shape->kind == wanted) {
        level.container = slot;
        level.shape = place.shape;
      }
    }
    levels_.push_back(std::move(level));
    return true;
  }

  bool close() {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    // Only stored containers record an end offset, so a dropped container gets no path entry.
    if (level.stored) value_done(level.path);
    return true;
  }

  Document& doc_;
  const Shape& root_;
  const char* begin_;
  const char* const& progress_;
  std::vector<Level> levels_;
};

Document Document::parse(std::string_view text, const Shape& root) {
  Document doc;
  // The text is copied, so every offset, including those in later messages, refers to the
  // document's own copy.
  doc.text_.assign(text);
  // The parser would take a NUL for the end of the text and ignore the rest.
  if (const auto nul = doc.text_.find('\0'); nul != std::string::npos)
    doc.fail_at(nul + 1, "invalid character U+0000 (NUL)");
  const char* begin = doc.text_.data();
  const char* progress = begin;
  DocumentBuilder builder(doc, root, begin, progress);
  // Every failure throws from the builder; nothing is left to report here.
  (void)Json::sax_parse(CountingIterator(begin, &progress), CountingIterator(begin + doc.text_.size(), nullptr),
                        &builder);
  return doc;
}
void Document::fail_at(std::size_t offset, const std::string& message) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw ReadError(fmt::format("{} at line {}, column {}", message, line, column));
}

void Document::fail_at_value(const std::string& path, const std::string& message) const {
  const auto it = value_end_.find(path);
  fail_at(it != value_end_.end() ? it->second : 0, message);
}

void Document::fail_at_key(const std::string& path, const std::string& message) const {
  const auto it = key_end_.find(path);
  fail_at(it != key_end_.end() ? it->second : 0, message);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // dump() shows the string with its quotes and escapes before excerpt shortens it.
      return fmt::format("string {}", excerpt(value.dump()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Refuses a value that is not an object, then any key that this shape does not know, pointing at
// the key's end in the text.
RecordReader::RecordReader(const Document& document, const Json& value, std::string path, const Shape& shape)
    : document_(&document), object_(&value), path_(std::move(path)) {
  if (!value.is_object()) {
    document.fail_at_value(path_,
                           fmt::format("invalid type: {}, expected struct {}", describe(value), shape.record_name));
  }
  // Parsing refused unknown keys already when the document was read with this shape.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (shape.field(it.key()) != nullptr) continue;
    document.fail_at_key(path_ + "/" + it.key(),
                         fmt::format("unknown field `{}`, expected {}", excerpt(it.key()), expected_fields(shape)));
  }
}

void read_value(const Document& doc, const Json& value, const std::string& path, std::size_t& target) {
  read_integer(doc, value, path, target, "usize");
}
void read_value(const Document& doc, const Json& value, const std::string& path, std::uint16_t& target) {
  read_integer(doc, value, path, target, "u16");
}
void read_value(const Document& doc, const Json& value, const std::string& path, std::uint8_t& target) {
  read_integer(doc, value, path, target, "u8");
}

// Integers are accepted too and are narrowed from double to float.
void read_value(const Document& doc, const Json& value, const std::string& path, float& target) {
  if (!value.is_number()) doc.fail_at_value(path, fmt::format("invalid type: {}, expected f32", describe(value)));
  target = static_cast<float>(value.get<double>());
}

void read_value(const Document& doc, const Json& value, const std::string& path, bool& target) {
  if (!value.is_boolean())
    doc.fail_at_value(path, fmt::format("invalid type: {}, expected a boolean", describe(value)));
  target = value.get<bool>();
}

void read_value(const Document& doc, const Json& value, const std::string& path, std::string& target) {
  if (!value.is_string()) doc.fail_at_value(path, fmt::format("invalid type: {}, expected a string", describe(value)));
  target = value.get<std::string>();
}

void read_value(const Document& doc, const Json& value, const std::string& path, std::array<bool, 8>& target) {
  if (!value.is_array())
    doc.fail_at_value(path, fmt::format("invalid type: {}, expected an array of length 8", describe(value)));
  if (value.size() != 8)
    doc.fail_at_value(path, fmt::format("invalid length {}, expected an array of length 8", value.size()));
  // The mask is filled in a local copy and assigned only after all eight elements have been read,
  // so a failure, which throws, leaves target unchanged.
  std::array<bool, 8> mask{};
  for (std::size_t i = 0; i < 8; ++i) read_value(doc, value[i], path + "/" + std::to_string(i), mask[i]);
  target = mask;
}

void read_value(const Document& doc, const Json& value, const std::string& path, std::vector<std::uint8_t>& target) {
  if (!value.is_array()) doc.fail_at_value(path, fmt::format("invalid type: {}, expected a sequence", describe(value)));
  // Each element goes through the u8 reader, so a value such as 256 or −1 fails at its own path,
  // for example "/list/3".
  std::vector<std::uint8_t> list(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) read_value(doc, value[i], path + "/" + std::to_string(i), list[i]);
  target = std::move(list);
}

}  // namespace halvex::json_config
