// A small JSON writer for the tools' machine-readable output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Every call returns the writer, so calls chain; nothing checks their order, so callers pair each
// begin with its end and put a key before each value inside an object.
class Json {
 public:
  Json& begin_object();
  Json& end_object();
  Json& begin_array();
  Json& end_array();
  Json& key(std::string_view name);
  Json& value(std::string_view text);
  // Without this overload a string literal would convert to bool, since a pointer-to-bool
  // conversion is preferred over the conversion to string_view.
  Json& value(const char* text) { return value(std::string_view(text)); }
  Json& value(int64_t number);
  Json& value(uint64_t number);
  // These forward plain int and unsigned arguments, which would otherwise be ambiguous among the
  // int64_t, uint64_t and bool overloads.
  Json& value(int number) { return value(int64_t(number)); }
  Json& value(unsigned number) { return value(uint64_t(number)); }
  Json& value(bool flag);
  template <typename T>
  Json& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  const std::string& str() const { return out_; }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

std::string utf8(std::u16string_view text);

}  // namespace tools
