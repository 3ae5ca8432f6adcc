/*
 * Formats GUIDs as text: the bare upper-case form, and the braced form copied into a caller's
 * OLECHAR buffer.
 */
#include <cstdio>
#include <string>

#include "com/base.h"
#include "com/guid.h"

namespace com {

std::string to_string(const GUID& g) {
  // 36 characters plus the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace com

int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
  const std::string braced = "{" + com::to_string(guid) + "}";
  // 38 braced characters plus the terminator make 39; a smaller size writes nothing and returns 0,
  // as does a null buffer.
  const int needed = int(braced.size()) + 1;
  if (text == nullptr || size < needed) return 0;
  for (size_t i = 0; i < braced.size(); ++i) text[i] = OLECHAR(braced[i]);
  text[braced.size()] = 0;
  return needed;
}
