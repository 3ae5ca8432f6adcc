// A screenshot of a shown top-level window, taken from the X server by the window's title and
// kept as an artefact (never compared by pixel).
#pragma once

#include <wx/toplevel.h>
#include <wx/utils.h>

#include <cstdlib>
#include <string>

inline bool save_window_shot(wxTopLevelWindow& window, const std::string& file) {
  window.Update();
  wxYield();
  const std::string command = "import -window \"$(xdotool search --onlyvisible --sync --name '^" +
                              window.GetTitle().utf8_string() + "$' | head -n 1)\" '" + file + "'";
  return std::system(command.c_str()) == 0;
}
