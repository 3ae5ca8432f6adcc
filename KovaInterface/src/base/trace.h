// The library's trace: a stream of its own, so the program's standard output stays the program's.
// Outside the facade's life it writes to the standard output's buffer; during it, to the
// DebugBuf. Each line (text, line end, flush) goes out in one step, whatever thread writes it.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "buffered_string_buf.h"

namespace vesk::kova {

class trace_stream {
 public:
  explicit trace_stream(std::streambuf* buffer);

  void line(std::string_view text);
  // Makes `buffer` the stream's buffer and returns the one it replaces. The error state is
  // cleared: good with a buffer, bad with null (lines then go nowhere).
  std::streambuf* replace(std::streambuf* buffer);

 private:
  std::mutex lock_;  // never the library's lock: a line must not wait for a driver request
  std::ostream stream_;
};

// The library's trace stream and its debug output buffer, which live from load to unload.
trace_stream& trace();
DebugBuf& debug_buf();

// One trace line.
inline void trace_line(std::string_view text) {
  trace().line(text);
}

}  // namespace vesk::kova
