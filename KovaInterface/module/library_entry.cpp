// The module's entry point, called once the library's statics exist at load and again before
// they go at unload. No facade has attached the debug output yet, and the program's standard
// output is the program's: the line goes to the debug output directly.
#include <ostream>

#include "trace.h"

namespace vesk::kova {

void library_entry_point() {
  std::ostream out(&debug_buf());
  out << "KovaInterface DllMain\n" << std::flush;
}

}  // namespace vesk::kova
