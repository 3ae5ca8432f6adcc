// Critical sections as platform waits, and the millisecond clock.
#include <optional>

#include "win32/emu/Environment.h"
#include "win32_fixture.h"

namespace {

using CriticalSectionTest = Win32Test;

// A section that static initialisation sets up and static destruction tears down, with no machine
// joined at either time; every test of this binary that uses it runs on a machine of its own.
struct StaticSection {
  // The section is initialised during static initialisation, before any fixture has joined a
  // machine, and is deleted after every machine is gone.
  StaticSection() { InitializeCriticalSection(&section); }
  ~StaticSection() { DeleteCriticalSection(&section); }
  CRITICAL_SECTION section;
};
StaticSection g_static;

// tried starts TRUE so that a FALSE from TryEnter is visible; an entered_at of zero means the
// contender has not got in yet.
struct Contender {
  LPCRITICAL_SECTION section;
  BOOL tried = TRUE;
  DWORD entered_at = 0;
};

// Thread body: a try that must fail while the main thread holds the section, then a blocking enter
// whose machine time is recorded.
DWORD WINAPI try_then_enter(LPVOID parameter) {
  auto* contender = static_cast<Contender*>(parameter);
  contender->tried = TryEnterCriticalSection(contender->section);
  EnterCriticalSection(contender->section);
  contender->entered_at = timeGetTime();
  LeaveCriticalSection(contender->section);
  return 0;
}

// The section is held three deep (Enter, TryEnter, Enter), and the contender gets in only at the
// third Leave. Machine time moves only by the sleeps, 300 + 200 = 500 ms from start to that Leave,
// which is the time the contender records.
TEST_F(CriticalSectionTest, RecursiveForTheOwnerAndPassedOnAtTheLastLeaveWhileTimeMoves) {
  Contender contender{&g_static.section};
  const DWORD start = timeGetTime();
  EnterCriticalSection(contender.section);
  EXPECT_TRUE(TryEnterCriticalSection(contender.section)) << "the owner takes it again";
  EnterCriticalSection(contender.section);
  HANDLE thread = CreateThread(nullptr, 0, try_then_enter, &contender, 0, nullptr);
  Sleep(300);  // the contender tries, then blocks in Enter
  LeaveCriticalSection(contender.section);
  LeaveCriticalSection(contender.section);
  Sleep(200);
  EXPECT_EQ(contender.entered_at, 0u) << "still held once";
  LeaveCriticalSection(contender.section);
  WaitForSingleObject(thread, INFINITE);
  EXPECT_FALSE(contender.tried);
  EXPECT_EQ(contender.entered_at - start, 500u) << "entered when the owner let go";
  EXPECT_TRUE(TryEnterCriticalSection(contender.section)) << "free again";
  LeaveCriticalSection(contender.section);
  CloseHandle(thread);
}

TEST_F(CriticalSectionTest, AStaticSectionServesOneMachineAfterAnother) {
  // The fixture's machine took and left it (the test above, or now); a second machine does too.
  EnterCriticalSection(&g_static.section);
  LeaveCriticalSection(&g_static.section);
  // The fixture's acting process and thread scope are dropped so that this thread has no machine
  // joined when the second kernel is made.
  acting.reset();
  scope.reset();
  {
    kern::Kernel other;
    std::optional<kern::ThreadScope> joined(std::in_place, other, "second machine");
    EXPECT_TRUE(TryEnterCriticalSection(&g_static.section));
    LeaveCriticalSection(&g_static.section);
    EnterCriticalSection(&g_static.section);
    LeaveCriticalSection(&g_static.section);
    joined.reset();
    // teardown reports what is left over on the machine; empty means the static section left
    // nothing behind on it.
    EXPECT_TRUE(other.teardown().empty());
  }
  // The fixture's scope and acting process are restored in their original order so that its own
  // teardown finds them.
  scope.emplace(kernel, "client main");
  acting.emplace(process);
}

DWORD WINAPI leave_unowned(LPVOID section) {
  LeaveCriticalSection(static_cast<LPCRITICAL_SECTION>(section));
  return 0;
}

TEST_F(CriticalSectionTest, LeavingUnownedOrDeletingOwnedStopsTheMachine) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  // EXPECT_DEATH runs each statement in a child process, so the section's state in this process is
  // unchanged by the stops.
  EXPECT_DEATH(LeaveCriticalSection(&section), "VERIFIER STOP.*does not own");
  EnterCriticalSection(&section);
  EXPECT_DEATH(
      {
        HANDLE thread = CreateThread(nullptr, 0, leave_unowned, &section, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
      },
      "VERIFIER STOP.*does not own");
  // This thread still owns the section here, because the earlier death checks ran in child
  // processes.
  EXPECT_DEATH(DeleteCriticalSection(&section),
               "VERIFIER STOP: critical section .* deleted while thread 'client main' owns it");
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

TEST_F(CriticalSectionTest, TimeGetTimeCountsMillisecondsOnTheMachineClockAndWraps) {
  const DWORD start = timeGetTime();
  Sleep(1234);
  EXPECT_EQ(timeGetTime() - start, 1234u);
  // The total sleep is 1234 + 2^32 - 2 ms, which modulo 2^32 is 1232 ms past start.
  Sleep(0xFFFFFFFFu - 1);  // 49.7 days of machine time
  EXPECT_EQ(timeGetTime(), DWORD(start + 1232)) << "wrapped past 2^32 ms";
}

TEST_F(CriticalSectionTest, TimeGetTimeAddsTheMachinesOffsetSoATestCanStartItBeforeTheWrap) {
  win32::Environment& environment = win32::Environment::of(kernel);
  const DWORD machine_ms = timeGetTime();
  // The offset makes the clock read 0xFFFFF000, which is 4096 ms before the wrap; sleeping 0x1005
  // ms crosses the wrap and lands on 5.
  environment.set_time_offset(0xFFFFF000u - machine_ms);
  EXPECT_EQ(timeGetTime(), 0xFFFFF000u);
  Sleep(0x1000 + 5);
  EXPECT_EQ(timeGetTime(), 5u);
  environment.set_time_offset(0);
  // With the offset removed, the clock is the machine time advanced by the 0x1005 ms slept.
  EXPECT_EQ(timeGetTime(), machine_ms + 0x1005);
}

}  // namespace
