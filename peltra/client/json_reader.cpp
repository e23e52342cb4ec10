// Parsing with repeated-key detection and position tracking, and the typed
// value readers of configuration records.
#include "peltra/client/json_reader.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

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
  CountingIterator(const char* p, const char** progress) : p_(p), progress_(progress) {}
  reference operator*() const { return *p_; }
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
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char** progress_ = nullptr;
};

struct Level {
  bool array = false;
  std::string key;  // current key of an object
  std::size_t index = 0;
  std::unordered_set<std::string> keys;
};

std::string child_path(const std::vector<Level>& stack) {
  std::string path;
  for (const Level& level : stack) {
    path += '/';
    path += level.array ? std::to_string(level.index) : level.key;
  }
  return path;
}

// The parser's own text without its "[json.exception.parse_error.101] " tag.
std::string parser_message(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text[0] == '[') {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

template <typename T>
void read_integer(const Document& doc, const Json& value, const std::string& path, T& target,
                  std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max())
      doc.fail_at_value(path, fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    target = static_cast<T>(v);
    return;
  }
  if (value.is_number_integer()) {  // negative
    doc.fail_at_value(path, fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(),
                                        type_name));
  }
  doc.fail_at_value(path, fmt::format("invalid type: {}, expected {}", describe(value), type_name));
}

}  // namespace

Document Document::parse(std::string_view text) {
  Document doc;
  doc.text_.assign(text);
  const char* begin = doc.text_.data();
  const char* progress = begin;
  std::vector<Level> stack;
  auto here = [&] { return static_cast<std::size_t>(progress - begin); };
  auto value_done = [&] {
    doc.value_end_[child_path(stack)] = here();
    if (!stack.empty() && stack.back().array) ++stack.back().index;
  };
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) -> bool {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxDepth) doc.fail_at(here(), "recursion limit exceeded");
        stack.push_back(Level{event == Event::array_start, {}, 0, {}});
        break;
      case Event::key: {
        Level& level = stack.back();
        level.key = parsed.get<std::string>();
        if (!level.keys.insert(level.key).second) doc.fail_at(here(), fmt::format("duplicate field `{}`", level.key));
        doc.key_end_[child_path(stack)] = here();
        break;
      }
      case Event::object_end:
      case Event::array_end:
        stack.pop_back();
        value_done();
        break;
      case Event::value:
        value_done();
        break;
    }
    return true;
  };
  try {
    doc.root_ = Json::parse(CountingIterator(begin, &progress), CountingIterator(begin + doc.text_.size(), nullptr),
                            callback);
  } catch (const nlohmann::json::exception& e) {
    throw ReadError(parser_message(e));
  }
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
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

RecordReader::RecordReader(const Document& document, const Json& value, std::string path,
                           std::string_view struct_name, std::initializer_list<std::string_view> fields)
    : document_(&document), object_(&value), path_(std::move(path)) {
  if (!value.is_object())
    document.fail_at_value(path_, fmt::format("invalid type: {}, expected struct {}", describe(value), struct_name));
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (std::string_view f : fields) known = known || f == it.key();
    if (known) continue;
    std::string expected;
    for (std::string_view f : fields) {
      if (!expected.empty()) expected += ", ";
      expected += fmt::format("`{}`", f);
    }
    document.fail_at_key(path_ + "/" + it.key(), fmt::format("unknown field `{}`, expected {}", it.key(), expected));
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
  std::array<bool, 8> mask{};
  for (std::size_t i = 0; i < 8; ++i) read_value(doc, value[i], path + "/" + std::to_string(i), mask[i]);
  target = mask;
}

void read_value(const Document& doc, const Json& value, const std::string& path,
                std::vector<std::uint8_t>& target) {
  if (!value.is_array()) doc.fail_at_value(path, fmt::format("invalid type: {}, expected a sequence", describe(value)));
  std::vector<std::uint8_t> list(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) read_value(doc, value[i], path + "/" + std::to_string(i), list[i]);
  target = std::move(list);
}

}  // namespace halvex::json_config
