// Trace lines from several threads at once stay whole.
#include <algorithm>
#include <string>

#include "buffered_string_buf.h"
#include "kova_fixture.h"
#include "trace.h"

namespace {

using namespace vesk::kova;

kern::KernelOptions racing() {
  kern::KernelOptions options;
  options.concurrent_threads = true;  // the threads really write at once
  return options;
}

class TraceThreadsTest : public KovaTest {
 protected:
  TraceThreadsTest() : KovaTest(racing()) {}
};

constexpr int kThreads = 3;
constexpr int kLines = 1000;

// The thread index travels in the pointer-sized parameter and is cast back to an int.
DWORD WINAPI write_lines(LPVOID parameter) {
  const int thread = int(reinterpret_cast<intptr_t>(parameter));
  for (int i = 0; i < kLines; ++i)
    trace_line("thread " + std::to_string(thread) + " line " + std::to_string(i));
  return 0;
}

TEST_F(TraceThreadsTest, ThreeThreadsWritingAtOnceGiveWholeLinesInEachThreadsOrder) {
  DebugBuf buffer;
  std::streambuf* const standard = trace().replace(&buffer);
  HANDLE threads[kThreads];
  for (int t = 0; t < kThreads; ++t)
    threads[t] = CreateThread(nullptr, 0, write_lines, reinterpret_cast<LPVOID>(intptr_t(t)), 0,
                              nullptr);
  WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
  for (HANDLE h : threads) CloseHandle(h);
  // The standard buffer is put back only after every thread has ended, so no line goes elsewhere.
  trace().replace(standard);

  const std::vector<std::string> lines = taken_pieces();
  // An exact count of 3000 means no line was split into two pieces or merged with another.
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  int next[kThreads] = {};
  for (const std::string& line : lines) {
    int thread = -1, index = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &thread, &index), 2) << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    // The exact text with its single newline shows that no other thread's characters landed inside
    // the line.
    EXPECT_EQ(line, "thread " + std::to_string(thread) + " line " + std::to_string(index) + "\n");
    // Each thread's indices must go 0, 1, 2, … in order, while lines from different threads may
    // interleave.
    EXPECT_EQ(index, next[thread]++) << line;
  }
}

}  // namespace
