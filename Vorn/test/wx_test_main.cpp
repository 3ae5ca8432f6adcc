// The panel's tests run inside the GUI library: one application (the panel's, not initialised)
// for the whole run, a private home directory, and a failed wx check fails the running test.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>

#include <cstdlib>
#include <string>

#include "vorn_entry.h"

namespace {

void fail_on_assert(const wxString& file, int line, const wxString& function,
                    const wxString& condition, const wxString& message) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line)
      << "wx assertion " << condition.utf8_string() << " in " << function.utf8_string() << ": "
      << message.utf8_string();
}

}  // namespace

int main(int argc, char** argv) {
  // The program's entry unit brings the panel's application class in (wx makes it at start).
  volatile auto entry = &vorn_entry;
  (void)entry;
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // no display needed
  // The single-instance lock lives in the home directory: one per test process.
  char home[] = "/tmp/vorn-test-home-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);
  int wx_argc = 1;
  if (!wxEntryStart(wx_argc, argv)) return 1;
  wxSetAssertHandler(fail_on_assert);
  wxInitAllImageHandlers();
  const int status = RUN_ALL_TESTS();
  wxEntryCleanup();
  std::system((std::string("rm -rf ") + home).c_str());
  return status;
}
