// Stream buffers whose flushed output leaves as whole strings: a put area of 256 characters, each
// flush (or a full area) handing what it holds to write_string as one piece.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

namespace vesk::kova {

class BufferedStringBuf : public std::streambuf {
 public:
  static constexpr std::size_t kPutArea = 256;

  BufferedStringBuf();
  ~BufferedStringBuf() override;
  BufferedStringBuf(const BufferedStringBuf&) = delete;
  BufferedStringBuf& operator=(const BufferedStringBuf&) = delete;

  // Receives one finished piece of output.
  virtual void write_string(const std::string& text) = 0;

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  char* area_;
};

// Pieces go to the platform's debug output. A derived class's destructor must flush itself: by
// the time the base's destructor runs, write_string is no longer its own.
class DebugBuf : public BufferedStringBuf {
 public:
  DebugBuf() = default;
  ~DebugBuf() override;
  void write_string(const std::string& text) override;
};

}  // namespace vesk::kova
