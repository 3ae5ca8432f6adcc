// The failure report chain of register access: a device failure of any kind leaves the operation
// as a plain xptn_device whose where text names the operation and carries the caught one's texts.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/exception.h"

namespace vesk::kova {

// The chained failure: `function`: "`request`" from: [class path: description; where;file].
xptn_device chained_device_failure(const vesk::exception::base& caught, std::string_view function,
                                   std::string_view request,
                                   std::source_location handler = std::source_location::current());

// Runs `request` (named by `function` and the literal `request_text`); an xptn_device of any class
// leaves as the chained failure with this call's file and line. Other failures pass unchanged.
template <class Request>
decltype(auto) report_device_failure(std::string_view function, std::string_view request_text,
                                     Request&& request,
                                     std::source_location handler = std::source_location::current()) {
  try {
    return std::forward<Request>(request)();
  } catch (const xptn_device& caught) {
    throw chained_device_failure(caught, function, request_text, handler);
  }
}

}  // namespace vesk::kova
