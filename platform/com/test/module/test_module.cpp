// A module serving one class, as a module with COM exports is built.
#include <new>

#include "test_class.h"

namespace {

IUnknown* create_widget() {
  return static_cast<IWidget*>(new (std::nothrow) Widget(7));
}

constexpr com::FactoryTemplate kClasses[] = {{"WIDGET", kWidgetClass, &create_widget}};

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return com::get_class_object(kClasses, clsid, iid, object);
}

extern "C" HRESULT DllCanUnloadNow() {
  return com::can_unload_now();
}
