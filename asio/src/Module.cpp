// The module's class table and its COM entry points.
#include "com/module.h"
#include "AsioKova.h"

namespace {

constexpr com::FactoryTemplate kClasses[] = {
    {orvane::asio::kAsioKovaName, orvane::asio::kAsioKovaClass, &orvane::asio::AsioKova::create}};

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return com::get_class_object(kClasses, clsid, iid, object);
}

extern "C" HRESULT DllCanUnloadNow() {
  return com::can_unload_now();
}
