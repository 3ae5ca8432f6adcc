// The last error: one per host thread, like the thread environment block's field it stands for.
#include "win32/base.h"

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() {
  return t_last_error;
}

void SetLastError(DWORD error) {
  t_last_error = error;
}
