// The debug output buffer's pieces, the trace stream's buffer switch, and the final flush at
// unload.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>

#include "buffered_string_buf.h"
#include "kova_fixture.h"
#include "trace.h"

namespace {

using namespace vesk::kova;

using DebugStreamTest = KovaTest;

// Each row writes into a fresh DebugBuf and ends the text one of three ways. The pieces show that
// the buffer hands on a piece when its 256-byte area fills, on a flush, and when it is destroyed.
// For example, 600 'c's give two full 256-byte pieces, then a piece holding the last 88 characters
// plus the newline.
TEST_F(DebugStreamTest, EachFlushOrFullAreaIsOnePiece) {
  enum class End { line, flush, destruction };
  struct Case {
    std::string written;
    End end;
    std::vector<std::string> pieces;
  };
  const std::string a255(255, 'a'), b256(256, 'b'), c600(600, 'c');
  const Case cases[] = {
      {"abc", End::line, {"abc\n"}},
      {a255, End::line, {a255 + "\n"}},
      {b256, End::line, {b256, "\n"}},
      {c600, End::line, {c600.substr(0, 256), c600.substr(256, 256), c600.substr(512) + "\n"}},
      {"", End::flush, {}},
      {"abc", End::destruction, {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.substr(0, 8) + " (" + std::to_string(c.written.size()) + ")");
    auto buffer = std::make_unique<DebugBuf>();
    std::ostream out(buffer.get());
    out << c.written;
    // std::endl writes the newline and then flushes. So 255 characters plus the newline fill
    // exactly one area and leave as one piece, while 256 characters leave the newline as a piece
    // of its own.
    if (c.end == End::line) out << std::endl;
    // A flush with nothing written gives no piece at all.
    if (c.end == End::flush) out << std::flush;
    // Destroying the buffer without a flush still hands on what it held.
    if (c.end == End::destruction) buffer.reset();
    EXPECT_EQ(taken_pieces(), c.pieces);
  }
}

TEST_F(DebugStreamTest, TheTraceIsTheLibrarysOwnStreamWithABufferThatCanBeSwitched) {
  DebugBuf buffer;
  // replace returns the buffer it displaced. Lines written with std::cout must stay out of the
  // debug buffer.
  std::streambuf* const standard = trace().replace(&buffer);
  EXPECT_EQ(standard, std::cout.rdbuf()) << "outside the facade's life: the standard output's";
  trace_line("KovaInterface Constructor");
  std::cout << "DevicePanel Destructor" << std::endl;  // the program's own line
  EXPECT_EQ(taken_pieces(), std::vector<std::string>{"KovaInterface Constructor\n"});

  // With no buffer set, trace lines are dropped: nothing of "goes nowhere" is taken later.
  EXPECT_EQ(trace().replace(nullptr), &buffer);
  trace_line("goes nowhere");
  EXPECT_EQ(trace().replace(&buffer), nullptr);
  trace_line("back");
  EXPECT_EQ(taken_pieces(), std::vector<std::string>{"back\n"});
  // Putting the standard buffer back lets later tests trace to standard output again.
  EXPECT_EQ(trace().replace(standard), &buffer);
}

TEST(DebugStreamAtUnload, WhatIsStillBufferedLeavesWithNoMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error. The text that was never flushed
  // must therefore come out during std::exit.
  EXPECT_EXIT(
      {
        std::ostream out(&debug_buf());
        out << "unflushed at unload";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "unflushed at unload");
}

}  // namespace
