// The library's failure classes. A program that loads the library catches them by type: they are
// exported, and the root's out-of-line destructor is the tree's key function. It lives in the
// `vesk_exception` library, which the library links and so does any program with a handler for
// them (the handler needs the root's type information); an exporting host's copy is then the one
// copy in the process.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#define VESK_EXPORT __attribute__((visibility("default")))

namespace vesk::exception {

// Where and why a failure happened. The standard base is default-constructed: what() carries none
// of these texts.
class VESK_EXPORT base : public virtual std::exception {
 public:
  base(std::string file, int line, std::string where, std::string description,
       std::string class_path);
  ~base() override;

  std::string file() const { return file_; }
  std::string where() const { return where_; }
  std::string description() const { return description_; }
  std::string class_path() const { return class_path_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
  std::string where_;
  std::string description_;
  std::string class_path_;
};

// "function: \"condition\"": both passed as written at the throw site, not stringised.
std::string where_text(std::string_view function, std::string_view condition);

}  // namespace vesk::exception

namespace vesk::kova {

#define VESK_XPTN(name, parent, text, path)                                               \
  class VESK_EXPORT name : public parent {                                                \
   public:                                                                                \
    static constexpr const char* kDescription = text;                                     \
    static constexpr const char* kClassPath = path;                                       \
    name(std::string file, int line, std::string where, std::string description,          \
         std::string class_path)                                                          \
        : parent(std::move(file), line, std::move(where), std::move(description),         \
                 std::move(class_path)) {}                                                \
  }

VESK_XPTN(xptn_internal, vesk::exception::base, "Internal I/O platform abstraction layer error",
          "xptn_internal->vesk::exception::base");
VESK_XPTN(xptn_driver, xptn_internal, "Driver not installed", "xptn_driver->xptn_internal");
VESK_XPTN(xptn_driver_version, xptn_driver, "Driver version mismatch",
          "xptn_driver_version->xptn_driver");
VESK_XPTN(xptn_driver_access, xptn_driver, "Driver access error",
          "xptn_driver_access->xptn_driver");
VESK_XPTN(xptn_device, xptn_driver_access, "Device is not accessible",
          "xptn_device->xptn_driver_access");
VESK_XPTN(xptn_device_access, xptn_device, "Device access failed",
          "xptn_device_access->xptn_device");
VESK_XPTN(xptn_device_timeout, xptn_device, "Device operation timeout",
          "xptn_device_timeout->xptn_device");
VESK_XPTN(xptn_device_firmware, xptn_device, "Device firmware operation error",
          "xptn_device_firmware->xptn_device");
VESK_XPTN(xptn_device_firmware_timeout, xptn_device_firmware,
          "Device firmware operation timeout",
          "xptn_device_firmware_timeout->xptn_device_firmware");
VESK_XPTN(xptn_driver_locked, xptn_driver, "Driver streaming parameter locked",
          "xptn_driver_locked->xptn_driver");
VESK_XPTN(xptn_resource, vesk::exception::base, "System resource exhausted",
          "xptn_resource->vesk::exception::base");
VESK_XPTN(xptn_resource_file, xptn_resource, "File open error",
          "xptn_resource_file->xptn_resource");

#undef VESK_XPTN

// One throw site: an `Xptn` with the caller's file and line, the where text of `function` and
// `condition` (both literal), and the class's own texts. An unconditional throw passes "true".
template <class Xptn>
[[noreturn]] void raise(std::string_view function, std::string_view condition,
                        std::source_location site = std::source_location::current()) {
  throw Xptn(site.file_name(), int(site.line()), vesk::exception::where_text(function, condition),
             Xptn::kDescription, Xptn::kClassPath);
}

}  // namespace vesk::kova
