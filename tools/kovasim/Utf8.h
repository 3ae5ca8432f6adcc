// Text of the emulated platform (UTF-16) as the tools print it.
#pragma once

#include <string>
#include <string_view>

namespace tools {

std::string utf8(std::u16string_view text);

}  // namespace tools
