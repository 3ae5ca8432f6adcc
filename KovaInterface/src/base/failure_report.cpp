// The failure report chain.
#include "failure_report.h"

namespace vesk::kova {

// The new failure carries the handler's file and line; the caught failure's class path, texts and
// file survive only inside the where text.
xptn_device chained_device_failure(const vesk::exception::base& caught, std::string_view function,
                                   std::string_view request, std::source_location handler) {
  // With function read and request get, the text begins read: "get" from: [ followed by the caught
  // class path.
  std::string where = vesk::exception::where_text(function, request);
  where += " from: [";
  where += caught.class_path();
  where += ": ";
  where += caught.description();
  where += "; ";
  where += caught.where();
  where += ';';  // no blank before the file
  where += caught.file();
  where += ']';
  return xptn_device(handler.file_name(), int(handler.line()), std::move(where),
                     xptn_device::kDescription, xptn_device::kClassPath);
}

}  // namespace vesk::kova
