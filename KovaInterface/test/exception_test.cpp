// The failure classes: which handler catches which class, their texts, throw sites and the failure
// report chain of register access.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "failure_report.h"
#include "vesk/exception.h"

namespace {

using namespace vesk::kova;
using root = vesk::exception::base;

// Empty type list that only carries a pack of classes into the helpers below. The order of `tree`
// must match `kRows`, because each index in the tables built from it is read against `kRows[i]`.
template <class... Ts>
struct types {};
using tree = types<xptn_internal, xptn_driver, xptn_driver_version, xptn_driver_access,
                   xptn_device, xptn_device_access, xptn_device_timeout, xptn_device_firmware,
                   xptn_device_firmware_timeout, xptn_driver_locked, xptn_resource,
                   xptn_resource_file>;

// The expected facts for one class: its direct base, its description text and its class path text.
// A parent of "base" ends the walk in is_ancestor_or_self.
struct Row {
  const char* name;
  const char* parent;
  const char* description;
  const char* class_path;
};
// In the order of `tree`.
const Row kRows[] = {
    {"xptn_internal", "base", "Internal I/O platform abstraction layer error",
     "xptn_internal->vesk::exception::base"},
    {"xptn_driver", "xptn_internal", "Driver not installed", "xptn_driver->xptn_internal"},
    {"xptn_driver_version", "xptn_driver", "Driver version mismatch",
     "xptn_driver_version->xptn_driver"},
    {"xptn_driver_access", "xptn_driver", "Driver access error",
     "xptn_driver_access->xptn_driver"},
    {"xptn_device", "xptn_driver_access", "Device is not accessible",
     "xptn_device->xptn_driver_access"},
    {"xptn_device_access", "xptn_device", "Device access failed",
     "xptn_device_access->xptn_device"},
    {"xptn_device_timeout", "xptn_device", "Device operation timeout",
     "xptn_device_timeout->xptn_device"},
    {"xptn_device_firmware", "xptn_device", "Device firmware operation error",
     "xptn_device_firmware->xptn_device"},
    {"xptn_device_firmware_timeout", "xptn_device_firmware", "Device firmware operation timeout",
     "xptn_device_firmware_timeout->xptn_device_firmware"},
    {"xptn_driver_locked", "xptn_driver", "Driver streaming parameter locked",
     "xptn_driver_locked->xptn_driver"},
    {"xptn_resource", "base", "System resource exhausted",
     "xptn_resource->vesk::exception::base"},
    {"xptn_resource_file", "xptn_resource", "File open error",
     "xptn_resource_file->xptn_resource"},
};
// There are 12 rows. This count must equal the number of classes in `tree`, because the tests
// index the generated vectors with row numbers.
constexpr size_t kClasses = std::size(kRows);

// Builds a child-to-parent map from the rows and walks up from `thrown` until it reaches "base".
// Example: catcher "xptn_driver" and thrown "xptn_device_firmware_timeout" walk through
// xptn_device_firmware, xptn_device and xptn_driver_access, then match, so the result is true.
// `at` throws std::out_of_range if a parent is neither a row name nor "base".
bool is_ancestor_or_self(const std::string& catcher, std::string thrown) {
  std::map<std::string, std::string> parent;
  for (const Row& row : kRows) parent[row.name] = row.parent;
  while (thrown != "base") {
    if (thrown == catcher) return true;
    thrown = parent.at(thrown);
  }
  return false;
}

// Throws `Thrown` and reports whether a `Catcher` handler took it. The catch-all turns any other
// outcome into false, so a failed match never escapes the test.
template <class Thrown, class Catcher>
bool caught_by() {
  try {
    raise<Thrown>("test", "true");
  } catch (const Catcher&) {
    return true;
  } catch (...) {
    return false;
  }
}

// One row of the table: the outcome for each catcher, in pack order.
template <class Thrown, class... Catchers>
std::vector<bool> catches_of() {
  return {caught_by<Thrown, Catchers>()...};
}

// The outer expansion picks each class as the thrown one and the inner expansion tries every class
// as catcher. The result is indexed as table[thrown][catcher], which gives 12×12 entries.
template <class... Ts>
std::vector<std::vector<bool>> catch_table(types<Ts...>) {
  return {catches_of<Ts, Ts...>()...};
}

// Each class must be caught both by the library root and by std::exception.
template <class... Ts>
std::vector<bool> caught_by_roots(types<Ts...>) {
  return {(caught_by<Ts, root>() && caught_by<Ts, std::exception>())...};
}

TEST(Exceptions, EachClassIsCaughtByItselfAndItsAncestorsOnly) {
  const auto table = catch_table(tree{});
  for (size_t thrown = 0; thrown < kClasses; ++thrown) {
    for (size_t catcher = 0; catcher < kClasses; ++catcher) {
      EXPECT_EQ(table[thrown][catcher], is_ancestor_or_self(kRows[catcher].name, kRows[thrown].name))
          << kRows[thrown].name << " in a handler for " << kRows[catcher].name;
    }
  }
  for (bool caught : caught_by_roots(tree{})) EXPECT_TRUE(caught);
  // The rows the library's handlers rely on.
  EXPECT_TRUE((caught_by<xptn_device_firmware_timeout, xptn_driver_access>()));
  EXPECT_TRUE((caught_by<xptn_driver_locked, xptn_driver>()));
  EXPECT_TRUE((caught_by<xptn_device, xptn_driver>()));
  // File errors sit under xptn_resource, outside the internal branch.
  EXPECT_FALSE((caught_by<xptn_resource_file, xptn_internal>()));
}

// Catching as root and returning by value copies only the root part. The text checks below
// therefore prove that the texts live in the base object itself.
template <class Xptn>
root thrown_instance() {
  try {
    raise<Xptn>("f", "c");
  } catch (const root& e) {
    return e;
  }
  // Reached only if raise returns without throwing. The empty texts then fail every comparison.
  return root("", 0, "", "", "");
}

template <class... Ts>
std::vector<root> instances(types<Ts...>) {
  return {thrown_instance<Ts>()...};
}

TEST(Exceptions, EachClassCarriesItsOwnTextsAndWhatCarriesNone) {
  const auto thrown = instances(tree{});
  for (size_t i = 0; i < kClasses; ++i) {
    SCOPED_TRACE(kRows[i].name);
    EXPECT_EQ(thrown[i].description(), kRows[i].description);
    EXPECT_EQ(thrown[i].class_path(), kRows[i].class_path);
    const std::string what = thrown[i].what();
    // what() must hold neither text; the class texts are read only through their own accessors.
    EXPECT_EQ(what.find(kRows[i].description), std::string::npos);
    EXPECT_EQ(what.find(kRows[i].class_path), std::string::npos);
  }
}

TEST(Exceptions, AThrowSiteRecordsFunctionConditionFileAndLine) {
  struct Case {
    const char* function;
    const char* condition;
    const char* where;
  };
  const Case cases[] = {
      {"vesk::kova::device::fetch", "m_cache[0].info.guid64!=info.guid64",
       "vesk::kova::device::fetch: \"m_cache[0].info.guid64!=info.guid64\""},
      {"vesk::kova::bus_impl::open", "pal::time()-time > kVESK_KOVA_DRIVER_OPEN_TIMEOUT",
       "vesk::kova::bus_impl::open: \"pal::time()-time > kVESK_KOVA_DRIVER_OPEN_TIMEOUT\""},
      {"vesk::kova::bus_notification::thread", "true",
       "vesk::kova::bus_notification::thread: \"true\""},
  };
  for (const Case& c : cases) {
    int line = 0;
    try {
      // The recorded line must be the line of the raise call itself, not of the handler.
      line = __LINE__ + 1;
      raise<xptn_internal>(c.function, c.condition);
    } catch (const xptn_internal& e) {
      // Expected format: function, a colon and a space, then the condition in double quotes.
      EXPECT_EQ(e.where(), c.where);
      EXPECT_EQ(e.file(), __FILE__);
      EXPECT_EQ(e.line(), line);
    }
  }
}

// A register write whose bus request failed with `Inner`, as the device object runs it.
template <class Inner>
void register_write(int* handler_line) {
  *handler_line = __LINE__ + 1;
  // handler_line points at this call, so the chained failure records the report site's line. The
  // inner raise in the lambda records this file.
  report_device_failure("vesk::kova::device::ohci_write", "m_bus->request(kIoctlOhciWrite)", [] {
    raise<Inner>("vesk::kova::bus_impl::request", "pal::time()-time > m_timeout");
  });
}

TEST(FailureReport, ATimedOutRequestLeavesAsAPlainDeviceFailureWithOneExactText) {
  int handler_line = 0;
  bool timeout_handler = false;
  try {
    try {
      register_write<xptn_device_timeout>(&handler_line);
    } catch (const xptn_device_timeout&) {
      timeout_handler = true;
    }
  } catch (const xptn_device& e) {
    // The outer where is the report's function and condition, then " from: " and the bracketed
    // inner class path, inner description, inner where and inner file. The inner line number is
    // not included.
    EXPECT_EQ(e.where(),
              "vesk::kova::device::ohci_write: \"m_bus->request(kIoctlOhciWrite)\" from: "
              "[xptn_device_timeout->xptn_device: Device operation timeout; "
              "vesk::kova::bus_impl::request: \"pal::time()-time > m_timeout\";" __FILE__ "]");
    EXPECT_EQ(e.class_path(), "xptn_device->xptn_driver_access");
    EXPECT_EQ(e.description(), "Device is not accessible");
    EXPECT_EQ(e.file(), __FILE__);
    EXPECT_EQ(e.line(), handler_line);
  }
  // The inner handler never runs, which shows that the object leaving the report is a new
  // xptn_device rather than the timeout rethrown.
  EXPECT_FALSE(timeout_handler) << "the caught class is not kept";
}

// Gives the chained where text, or an empty string if no xptn_device left the write.
template <class Inner>
std::string chained_where() {
  int line = 0;
  try {
    register_write<Inner>(&line);
  } catch (const xptn_device& e) {
    return e.where();
  }
  return {};
}

// Restarts the search one character past each hit, so overlapping hits count. For example, "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(FailureReport, EveryDeviceClassIsChainedWithItsTextsOnceAndInOrder) {
  struct Case {
    std::string where;
    const char* class_path;
    const char* description;
  };
  const Case cases[] = {
      {chained_where<xptn_device>(), xptn_device::kClassPath, xptn_device::kDescription},
      {chained_where<xptn_device_access>(), xptn_device_access::kClassPath,
       xptn_device_access::kDescription},
      {chained_where<xptn_device_timeout>(), xptn_device_timeout::kClassPath,
       xptn_device_timeout::kDescription},
      {chained_where<xptn_device_firmware>(), xptn_device_firmware::kClassPath,
       xptn_device_firmware::kDescription},
      {chained_where<xptn_device_firmware_timeout>(), xptn_device_firmware_timeout::kClassPath,
       xptn_device_firmware_timeout::kDescription},
  };
  const std::string inner_where = "vesk::kova::bus_impl::request: \"pal::time()-time > m_timeout\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_path);
    const std::string inner_file = std::string(";") + __FILE__ + "]";
    // The four pieces of the inner failure, in the order they must appear in the text.
    const std::vector<std::string> parts = {c.class_path, c.description, inner_where, inner_file};
    size_t at = 0;
    for (const std::string& part : parts) {
      // Exactly one occurrence, so the inner texts are not repeated by the chaining.
      EXPECT_EQ(count(c.where, part), 1u) << part;
      const size_t found = c.where.find(part);
      // A missing part yields npos, which passes this order check; the count check above catches
      // that case instead.
      EXPECT_GE(found, at) << part << " out of order";
      at = found;
    }
  }
}

template <class Inner>
void expect_passes_unchanged(const char* name) {
  SCOPED_TRACE(name);
  int line = 0;
  try {
    register_write<Inner>(&line);
  } catch (const xptn_device&) {
    ADD_FAILURE() << "chained";
  } catch (const Inner& e) {
    EXPECT_EQ(e.class_path(), Inner::kClassPath);
    EXPECT_EQ(e.where(), "vesk::kova::bus_impl::request: \"pal::time()-time > m_timeout\"");
  }
}

TEST(FailureReport, OtherClassesPassThroughUnchanged) {
  // Classes outside the device branch, including xptn_driver_access, the base of xptn_device.
  expect_passes_unchanged<xptn_internal>("xptn_internal");
  expect_passes_unchanged<xptn_driver>("xptn_driver");
  expect_passes_unchanged<xptn_driver_locked>("xptn_driver_locked");
  expect_passes_unchanged<xptn_driver_version>("xptn_driver_version");
  expect_passes_unchanged<xptn_driver_access>("xptn_driver_access");
  expect_passes_unchanged<xptn_resource_file>("xptn_resource_file");
}

}  // namespace
