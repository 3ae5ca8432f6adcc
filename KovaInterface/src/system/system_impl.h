// The system object a bus belongs to: the bus holds a counted reference to it. The system's own
// operations build on this root.
#pragma once

#include "base.h"

namespace vesk::kova {

class system_impl : public base {
 public:
  virtual ~system_impl() = default;
};

}  // namespace vesk::kova
