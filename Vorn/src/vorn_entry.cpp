#include "vorn_entry.h"

#include <wx/app.h>

#include <iostream>

#include "vorn_app.h"

wxIMPLEMENT_APP_NO_MAIN(VornApp);

int vorn_entry(int argc, char** argv) {
  // A failed wx check is reported, not shown in a dialog of its own.
  wxSetAssertHandler([](const wxString& file, int line, const wxString& function,
                        const wxString& condition, const wxString& message) {
    std::cerr << "Vorn: wx assertion " << condition.utf8_string() << " in "
              << function.utf8_string() << " (" << file.utf8_string() << ":" << line
              << "): " << message.utf8_string() << std::endl;
  });
  return wxEntry(argc, argv);
}
