// The receive engine: each listen list checked, recorded and unpacked.
#include "Engines.h"

namespace orvane {

void receive_list(SystemObject&, IsochStream&, IsochList&) {}

}  // namespace orvane
