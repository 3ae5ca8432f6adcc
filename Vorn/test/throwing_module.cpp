// A library module whose facade fails inside open with a standard exception, as an allocation
// or a library failure would.
#include <stdexcept>

#include "fake_facade.h"

namespace {

class ThrowingFacade : public FakeFacade {
 public:
  void open(KovaEvent*) override { throw std::runtime_error("the stored speaker mask was refused"); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) KovaInterface* NewKovaInterface() {
  return new ThrowingFacade;
}
extern "C" __attribute__((visibility("default"))) void DeleteKovaInterface(KovaInterface* facade) {
  delete facade;
}
