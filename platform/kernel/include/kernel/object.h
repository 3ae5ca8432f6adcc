// Object manager: object attributes, references, handles.
#pragma once

#include "kernel/types.h"

// Declared only, so drivers hold and compare OBJECT_TYPE pointers without seeing its layout.
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;

// Bits for OBJECT_ATTRIBUTES::Attributes; they can be ORed together, e.g. OBJ_CASE_INSENSITIVE |
// OBJ_KERNEL_HANDLE gives 0x240.
constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Stores the name pointer, not a copy, so `name` and its buffer must stay valid while `p` is in
// use. Length is set to the struct size, and SecurityQualityOfService is always null.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = root;
  p->ObjectName = name;
  p->Attributes = attributes;
  p->SecurityDescriptor = security;
  p->SecurityQualityOfService = nullptr;
}

// Access rights.
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
// Standard rights take bits 16-20: REQUIRED is bits 16-19 (0x000F0000), and ALL adds SYNCHRONIZE
// (0x00100000) to give 0x001F0000.
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
// Generic rights take the top four bits, clear of the standard bits and the object-specific low 16
// bits.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
// Works out to 0x000F0000 | 0x00100000 | 0x3 = 0x001F0003.
constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;

// Object types the drivers name.
extern POBJECT_TYPE ExEventObjectType;
extern POBJECT_TYPE IoFileObjectType;
extern POBJECT_TYPE IoDeviceObjectType;
extern POBJECT_TYPE PsThreadType;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Looks `handle` up in the calling thread's process (kernel handles in the system process). For
// UserMode the granted access must cover `desired_access` and kernel handles are refused.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access,
                                   POBJECT_TYPE object_type, KPROCESSOR_MODE access_mode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION info);
// Every ObReferenceObject, and every successful ObReferenceObjectByHandle, needs one matching
// ObDereferenceObject.
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
inline void ObfReferenceObject(PVOID object) { ObReferenceObject(object); }
inline void ObfDereferenceObject(PVOID object) { ObDereferenceObject(object); }
NTSTATUS ZwClose(HANDLE handle);
