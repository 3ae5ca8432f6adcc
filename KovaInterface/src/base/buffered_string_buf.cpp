// The 256-character put area and its flushing; the debug output's buffer.
#include "buffered_string_buf.h"

#include "win32/debug.h"

namespace vesk::kova {

BufferedStringBuf::BufferedStringBuf() : area_(new char[kPutArea]) {
  setp(area_, area_ + kPutArea);
}

BufferedStringBuf::~BufferedStringBuf() {
  delete[] area_;
}

// Sends the held characters as one string, then empties the area; an empty area sends nothing.
int BufferedStringBuf::sync() {
  if (pptr() != pbase()) {
    write_string(std::string(pbase(), pptr()));
    setp(area_, area_ + kPutArea);
  }
  return 0;
}

// Runs on a full area: the 257th character flushes the first 256 as one piece and starts the next;
// eof only flushes.
BufferedStringBuf::int_type BufferedStringBuf::overflow(int_type c) {
  sync();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return 0;
}

DebugBuf::~DebugBuf() {
  sync();
}

void DebugBuf::write_string(const std::string& text) {
  OutputDebugStringA(text.c_str());
}

}  // namespace vesk::kova
