// A class the tests serve, from the test executable and from the test module.
#pragma once

#include "com/module.h"

inline constexpr CLSID kWidgetClass = com::guid("{6B1F0C2A-8E44-4C1B-9A37-2D5E7F013C48}");
inline constexpr CLSID kGadgetClass = com::guid("6B1F0C2B-8E44-4C1B-9A37-2D5E7F013C48");
inline constexpr IID IID_IWidget = com::guid("6B1F0C2C-8E44-4C1B-9A37-2D5E7F013C48");

struct IWidget : IUnknown {
  virtual int kind() = 0;

 protected:
  ~IWidget() = default;
};

// Answers IWidget; `kind` tells the classes apart. `deleted`, when given, is set on destruction.
class Widget final : public com::Unknown<IWidget> {
 public:
  explicit Widget(int kind, bool* deleted = nullptr)
      : Unknown("widget"), kind_(kind), deleted_(deleted) {}
  ~Widget() override {
    if (deleted_) *deleted_ = true;
  }
  int kind() override { return kind_; }

 private:
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
    if (object != nullptr && iid == IID_IWidget) return answer(object);
    return Unknown::NonDelegatingQueryInterface(iid, object);
  }

  int kind_;
  bool* deleted_;
};
