// GUID texts, reference counting, the module's object and lock counts, the class factory and the
// module entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "module/test_class.h"

namespace {

// Braces are stripped before parsing, and the fields come out in text order: Data1 from the first
// eight digits, Data2 and Data3 from the next groups, Data4 byte by byte from the last two groups.
static_assert(com::guid("{2967943C-0E6A-403E-BE72-64D703D5CCB3}") ==
              GUID{0x2967943C, 0x0E6A, 0x403E, {0xBE, 0x72, 0x64, 0xD7, 0x03, 0xD5, 0xCC, 0xB3}});
// Hex digits are read without regard to case, so lower-case text gives the same value.
static_assert(com::guid("2967943c-0e6a-403e-be72-64d703d5ccb3") ==
              com::guid("{2967943C-0E6A-403E-BE72-64D703D5CCB3}"));
static_assert(kWidgetClass != kGadgetClass);

TEST(GuidTest, TextRoundTripsAndMalformedTextIsRefused) {
  // to_string prints upper case without braces, though kWidgetClass was written with them.
  EXPECT_EQ(com::to_string(kWidgetClass), "6B1F0C2A-8E44-4C1B-9A37-2D5E7F013C48");
  EXPECT_EQ(com::guid(com::to_string(IID_IClassFactory)), IID_IClassFactory);
  // Each text breaks one rule: empty, an unclosed brace, too short, a non-hex digit, a wrong
  // separator, and an extra closing brace that makes the length 39. Outside a constant expression
  // guid throws the string literal, which EXPECT_ANY_THROW catches.
  for (const char* bad : {"", "{6B1F0C2A-8E44-4C1B-9A37-2D5E7F013C48", "6B1F0C2A-8E44-4C1B-9A37",
                          "6B1F0C2A-8E44-4C1B-9A37-2D5E7F013C4G",
                          "6B1F0C2A+8E44-4C1B-9A37-2D5E7F013C48",
                          "{6B1F0C2A-8E44-4C1B-9A37-2D5E7F013C48}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW(com::guid(bad));
  }
}

TEST(GuidTest, RegistryFormIsBracedUpperCaseAndNeedsRoomForItsTerminator) {
  const GUID lower = com::guid("2967943c-0e6a-403e-be72-64d703d5ccb3");
  OLECHAR text[40];
  // Filled with 'x' so that reading the text as a u16string proves a terminator was written.
  std::fill(std::begin(text), std::end(text), OLECHAR(u'x'));
  ASSERT_EQ(StringFromGUID2(lower, text, 40), 39);
  EXPECT_EQ(std::u16string(text), u"{2967943C-0E6A-403E-BE72-64D703D5CCB3}");
  // A size of exactly 39 is enough, because the count includes the terminator.
  EXPECT_EQ(StringFromGUID2(lower, text, 39), 39);
  EXPECT_EQ(StringFromGUID2(lower, text, 38), 0);  // no room for the terminator
  EXPECT_EQ(StringFromGUID2(lower, nullptr, 40), 0);
}

// Returns an object with no references, as FactoryTemplate::create requires; the factory takes the
// first one.
IUnknown* create_widget() {
  return static_cast<IWidget*>(new (std::nothrow) Widget(1));
}
IUnknown* create_gadget() {
  // The same class as create_widget with kind 2, so objects of the two table entries are told
  // apart by kind().
  return static_cast<IWidget*>(new (std::nothrow) Widget(2));
}
// Stands for a class whose creation runs out of memory, which CreateInstance reports as
// E_OUTOFMEMORY.
IUnknown* create_nothing() {
  return nullptr;
}

// A CLSID of its own, so that get_class_object finds the entry that uses create_nothing.
constexpr GUID kNoMemoryClass = com::guid("6B1F0C2D-8E44-4C1B-9A37-2D5E7F013C48");
constexpr com::FactoryTemplate kClasses[] = {{"WIDGET", kWidgetClass, &create_widget},
                                             {"GADGET", kGadgetClass, &create_gadget},
                                             {"NOMEMORY", kNoMemoryClass, &create_nothing}};

class ComTest : public ::testing::Test {
 protected:
  // Every test starts and ends with no live objects and no locks, so the counts checked inside a
  // test are exact.
  void SetUp() override { ASSERT_EQ(com::can_unload_now(), S_OK) << "a test left objects"; }
  void TearDown() override { EXPECT_EQ(com::can_unload_now(), S_OK) << "objects leaked"; }

  // Returns the factory with one reference that the test must release; null, with a failed
  // expectation, when the class is not in kClasses.
  IClassFactory* factory_of(const CLSID& clsid) {
    void* object = nullptr;
    EXPECT_EQ(com::get_class_object(kClasses, clsid, IID_IClassFactory, &object), S_OK);
    return static_cast<IClassFactory*>(object);
  }
};

TEST_F(ComTest, ReferencesCountAndTheFinalReleaseDeletesTheObject) {
  bool deleted = false;
  // Made with new, not through a factory: the object starts at zero references, so the first
  // AddRef returns 1.
  IWidget* widget = new Widget(3, &deleted);
  EXPECT_EQ(com::module_object_count(), 1);
  EXPECT_EQ(widget->AddRef(), 1u);

  void* as_unknown = nullptr;
  // Each successful query adds a reference; after these two the count is 3, which the three
  // releases below count down.
  ASSERT_EQ(widget->QueryInterface(IID_IUnknown, &as_unknown), S_OK);
  EXPECT_EQ(as_unknown, static_cast<IUnknown*>(widget));
  void* as_widget = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_IWidget, &as_widget), S_OK);
  EXPECT_EQ(as_widget, widget);
  // Starts non-null so the check below proves that a refused query clears the out pointer.
  void* refused = &deleted;
  EXPECT_EQ(widget->QueryInterface(IID_IClassFactory, &refused), E_NOINTERFACE);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(widget->QueryInterface(IID_IWidget, nullptr), E_POINTER);

  // 3 goes to 2 and then 1; the object survives and still keeps the module from unloading.
  EXPECT_EQ(widget->Release(), 2u);
  EXPECT_EQ(widget->Release(), 1u);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(com::can_unload_now(), S_FALSE);
  EXPECT_EQ(widget->Release(), 0u);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(com::module_object_count(), 0);
}

TEST_F(ComTest, ClassObjectAnswersItsClassesAndRefusesOthers) {
  struct Case {
    const char* what;
    CLSID clsid;
    IID iid;
    HRESULT result;
  };
  // The third case passes an interface identifier as a class, which the table does not list; an
  // unknown interface on a listed class gives E_NOINTERFACE once the factory has been made and
  // released.
  const Case cases[] = {
      {"factory", kWidgetClass, IID_IClassFactory, S_OK},
      {"unknown", kGadgetClass, IID_IUnknown, S_OK},
      {"class not served", IID_IWidget, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"interface not served", kWidgetClass, IID_IWidget, E_NOINTERFACE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Points at itself so that a failed call is seen to clear it.
    void* object = &object;
    EXPECT_EQ(com::get_class_object(kClasses, k.clsid, k.iid, &object), k.result);
    EXPECT_EQ(object != nullptr, k.result == S_OK);
    // Releasing the answered factory deletes it, so TearDown finds no objects.
    if (object) static_cast<IUnknown*>(object)->Release();
  }
  EXPECT_EQ(com::get_class_object(kClasses, kWidgetClass, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ComTest, FactoryCreatesItsClassAndCleansUpWhatItCannotHandOut) {
  IClassFactory* widgets = factory_of(kWidgetClass);
  IClassFactory* gadgets = factory_of(kGadgetClass);
  ASSERT_TRUE(widgets && gadgets);
  for (auto [factory, kind] : {std::pair{widgets, 1}, std::pair{gadgets, 2}}) {
    void* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWidget, &object), S_OK);
    auto* widget = static_cast<IWidget*>(object);
    EXPECT_EQ(widget->kind(), kind);
    EXPECT_EQ(widget->Release(), 0u) << "the caller holds the only reference";
  }

  void* object = &object;
  // The widget is created, refuses IClassFactory, and the release inside CreateInstance deletes
  // it.
  EXPECT_EQ(widgets->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(com::module_object_count(), 2) << "the refused object is gone; the factories live";
  // Passing the factory itself as the outer object counts as aggregation and is refused before
  // create is called.
  EXPECT_EQ(widgets->CreateInstance(widgets, IID_IWidget, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(widgets->CreateInstance(nullptr, IID_IWidget, nullptr), E_POINTER);
  IClassFactory* no_memory = factory_of(kNoMemoryClass);
  // create_nothing returns null, which is reported as E_OUTOFMEMORY with the out pointer left
  // null.
  EXPECT_EQ(no_memory->CreateInstance(nullptr, IID_IUnknown, &object), E_OUTOFMEMORY);
  for (IClassFactory* factory : {widgets, gadgets, no_memory}) factory->Release();
}

TEST_F(ComTest, ModuleCanUnloadOnlyWithoutObjectsFactoriesOrLocks) {
  IClassFactory* factory = factory_of(kWidgetClass);
  EXPECT_EQ(com::can_unload_now(), S_FALSE) << "the factory is alive";
  void* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &object), S_OK);
  // The lock is counted apart from objects and outlives the factory that took it.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  EXPECT_EQ(com::can_unload_now(), S_FALSE) << "the object is alive and the module locked";
  static_cast<IUnknown*>(object)->Release();
  EXPECT_EQ(com::module_object_count(), 0);
  EXPECT_EQ(com::can_unload_now(), S_FALSE) << "still locked";

  // Any factory of the module can drop the lock, since the module keeps one lock count.
  factory = factory_of(kWidgetClass);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  EXPECT_EQ(com::module_lock_count(), 0);
}

// A module loaded into this executable, which links the same runtime and exports its symbols as
// a host executable does: each keeps its own object count.
TEST_F(ComTest, LoadedModuleCountsItsOwnObjects) {
  // RTLD_LOCAL keeps the module's symbols out of the global scope; COM_TEST_MODULE names the
  // module file.
  void* module = dlopen(COM_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto* get_class_object =
      reinterpret_cast<DllGetClassObjectFunction*>(dlsym(module, "DllGetClassObject"));
  auto* can_unload_now = reinterpret_cast<DllCanUnloadNowFunction*>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_TRUE(get_class_object && can_unload_now);
  // Nothing of the module is alive yet; its table lists only kWidgetClass, so kGadgetClass is
  // refused below.
  EXPECT_EQ(can_unload_now(), S_OK);

  void* object = nullptr;
  EXPECT_EQ(get_class_object(kGadgetClass, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(get_class_object(kWidgetClass, IID_IClassFactory, &object), S_OK);
  auto* factory = static_cast<IClassFactory*>(object);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWidget, &object), S_OK);
  factory->Release();
  auto* widget = static_cast<IWidget*>(object);
  // Kind 7 shows the object came from the module's create_widget, not this executable's.
  EXPECT_EQ(widget->kind(), 7);
  EXPECT_EQ(can_unload_now(), S_FALSE);
  EXPECT_EQ(com::can_unload_now(), S_OK) << "the module's object is not the executable's";

  // An object of the executable kept alive while the module's object is released shows the counts
  // stay apart in that direction too.
  IWidget* own = new Widget(1);
  own->AddRef();
  EXPECT_EQ(widget->Release(), 0u);
  EXPECT_EQ(can_unload_now(), S_OK) << "the executable's object is not the module's";
  own->Release();
  // Every object of the module is gone before it is closed.
  EXPECT_EQ(dlclose(module), 0);
}

}  // namespace
