// Registry access with absolute kernel paths ("\Registry\Machine\..." and "\Registry\User\...").
#pragma once

#include "platform/kernel/thread.h"

namespace kern {

// Value types with their numbers on the target system.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_OPTION_VOLATILE = 1;

constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Creates (or opens) a key and every missing parent. `disposition` may be null.
NtStatus RegCreateKey(Handle* key, const UnicodeString* path, uint32_t options, uint32_t* disposition);
// Opens an existing key: STATUS_OBJECT_NAME_NOT_FOUND when it does not exist.
NtStatus RegOpenKey(Handle* key, const UnicodeString* path);
// Opens or creates a subkey relative to an open key.
NtStatus RegCreateSubKey(Handle* key, Handle parent, const UnicodeString* name, uint32_t options,
                         uint32_t* disposition);
NtStatus RegOpenSubKey(Handle* key, Handle parent, const UnicodeString* name);
NtStatus RegCloseKey(Handle key);
// Deletes an open key with no subkeys (STATUS_CANNOT_DELETE when it has some); the handle
// stays to be closed.
NtStatus RegDeleteKey(Handle key);
// Deletes a key and all its subkeys by path.
NtStatus RegDeleteTree(const UnicodeString* path);

// Sets a value; `data` holds `bytes` bytes (strings with their terminating zero).
NtStatus RegSetValue(Handle key, const UnicodeString* name, uint32_t type, const void* data, uint32_t bytes);
NtStatus RegSetDword(Handle key, const char16_t* name, uint32_t value);
// Reads a value: copies at most `capacity` bytes into `data`, reports the type and the full
// size. STATUS_BUFFER_TOO_SMALL (with `*size` set) when it does not fit,
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such value.
NtStatus RegQueryValue(Handle key, const UnicodeString* name, uint32_t* type, void* data, uint32_t capacity,
                       uint32_t* size);
// Reads a REG_DWORD; STATUS_OBJECT_TYPE_MISMATCH for another type.
NtStatus RegQueryDword(Handle key, const char16_t* name, uint32_t* value);
NtStatus RegDeleteValue(Handle key, const UnicodeString* name);

// Enumeration by index: STATUS_NO_MORE_ENTRIES past the end. Names are written into
// `name` (zero-terminated, `capacity` characters).
NtStatus RegEnumerateKey(Handle key, uint32_t index, char16_t* name, uint32_t capacity);
NtStatus RegEnumerateValue(Handle key, uint32_t index, char16_t* name, uint32_t capacity, uint32_t* type);

}  // namespace kern
