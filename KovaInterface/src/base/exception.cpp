// The root failure class's out-of-line members: its destructor is the key function that places
// the tree's type information in this library.
#include "vesk/exception.h"

#include <utility>

namespace vesk::exception {

base::base(std::string file, int line, std::string where, std::string description,
           std::string class_path)
    : file_(std::move(file)),
      line_(line),
      where_(std::move(where)),
      description_(std::move(description)),
      class_path_(std::move(class_path)) {}

base::~base() = default;

std::string where_text(std::string_view function, std::string_view condition) {
  std::string text(function);
  text += ": \"";
  text += condition;
  text += '"';
  return text;
}

}  // namespace vesk::exception
