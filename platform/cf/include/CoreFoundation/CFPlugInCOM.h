// The COM conventions of plug-in interfaces: a plug-in object is a pointer to a pointer to a
// function table that starts with QueryInterface, AddRef and Release.
#pragma once

#include <CoreFoundation/CFUUID.h>

using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFF);
inline constexpr HRESULT E_NOTIMPL = HRESULT(0x80000001);
inline constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x80000002);
inline constexpr HRESULT E_INVALIDARG = HRESULT(0x80000003);
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004);
inline constexpr HRESULT E_POINTER = HRESULT(0x80000005);
inline constexpr HRESULT E_FAIL = HRESULT(0x80000008);

// IUnknown: 00000000-0000-0000-C000-000000000046.
inline constexpr CFUUIDBytes IUnknownUUIDBytes = {0,    0, 0, 0, 0, 0, 0, 0,
                                                  0xC0, 0, 0, 0, 0, 0, 0, 0x46};
#define IUnknownUUID                                                                              \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorSystemDefault, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, \
                                   0, 0, 0, 0, 0x46)

#define IUNKNOWN_C_GUTS                                                    \
    void* _reserved;                                                       \
    HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv); \
    ULONG (*AddRef)(void* thisPointer);                                    \
    ULONG (*Release)(void* thisPointer)

struct IUnknownVTbl {
    IUNKNOWN_C_GUTS;
};

// A plug-in factory as named in a bundle's CFPlugInFactories.
using CFPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef type_uuid);

inline bool CFUUIDBytesEqual(const CFUUIDBytes& a, const CFUUIDBytes& b) {
    const UInt8* x = &a.byte0;
    const UInt8* y = &b.byte0;
    for (int i = 0; i < 16; ++i)
        if (x[i] != y[i]) return false;
    return true;
}
