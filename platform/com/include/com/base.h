// COM basics: HRESULT and its codes, interface identifiers, IUnknown and IClassFactory.
// Interfaces are abstract classes whose virtual functions are the vtable; they have no virtual
// destructor, because an object deletes itself in its final Release.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "win32/base.h"  // BOOL, ULONG, LONG

using HRESULT = int32_t;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002);
constexpr HRESULT E_POINTER = HRESULT(0x80004003);
constexpr HRESULT E_FAIL = HRESULT(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000E);
constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111);

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;

// The registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case) with its terminator:
// the characters written, terminator included (39), or 0 when `size` is smaller than that.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);

inline constexpr IID IID_IClassFactory = com::guid("00000001-0000-0000-C000-000000000046");

struct IUnknown {
  // On success `*object` holds the interface with a reference added; otherwise it is null.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  // Keeps the module loaded while locked (counted).
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};
