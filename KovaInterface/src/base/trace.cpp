// The trace stream's line and buffer switch.
#include "trace.h"

namespace vesk::kova {

trace_stream::trace_stream(std::streambuf* buffer) : stream_(buffer) {}

void trace_stream::line(std::string_view text) {
  std::lock_guard guard(lock_);
  stream_.write(text.data(), std::streamsize(text.size()));
  stream_.put('\n');
  stream_.flush();
}

std::streambuf* trace_stream::replace(std::streambuf* buffer) {
  std::lock_guard guard(lock_);
  return stream_.rdbuf(buffer);
}

}  // namespace vesk::kova
