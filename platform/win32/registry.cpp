/*
 * Wraps registry keys so callers can create, open and remove subkeys, write string, DWORD and
 * binary values, remove values and read strings. Each key holds a handle and an owned flag, and
 * only owned handles are closed, on destruction or move assignment, so the predefined classes root
 * is never closed. Names and texts pass through Wide before the wide-character registry calls, and
 * strings read back pass through Utf8. Find and ReadString fail quietly with an empty key or
 * false, while the other members describe each failure in error through Check.
 */
#include "platform/registry.h"

#include <windows.h>

#include <utility>

#include "platform/win32/handle.h"

namespace platform {

namespace {

// Casts the opaque handle kept by the class back to the registry handle type.
HKEY Key(void* key) {
    return static_cast<HKEY>(key);
}

// Turns a status into a bool; on failure error becomes the action, the quoted name and the system
// text, e.g. "cannot write the value 'Port': " followed by that text, and on success error is left
// unchanged.
bool Check(LSTATUS status, const char* what, const std::string& name, std::string& error) {
    if (status == ERROR_SUCCESS) {
        return true;
    }
    error = std::string(what) + " '" + name + "': " + SystemErrorText(static_cast<DWORD>(status));
    return false;
}

bool SetValue(void* key, const std::string& name, DWORD type, const void* data, size_t size,
              std::string& error) {
    // RegSetValueExW takes its size as a DWORD, so a larger buffer is refused here instead of
    // being cut short by the cast below.
    if (size > MAXDWORD) {
        error = "value '" + name + "' too large";
        return false;
    }
    return Check(RegSetValueExW(Key(key), Wide(name).c_str(), 0, type,
                                static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
                 "cannot write the value", name, error);
}

}  // namespace

SystemRegistryKey SystemRegistryKey::ClassesRoot() {
    return SystemRegistryKey(HKEY_CLASSES_ROOT, false);
}

// The moved-from key is left with a null handle and owned false, so its destructor closes nothing.
SystemRegistryKey::SystemRegistryKey(SystemRegistryKey&& other) noexcept
    : m_key(std::exchange(other.m_key, nullptr)), m_owned(std::exchange(other.m_owned, false)) {}

SystemRegistryKey& SystemRegistryKey::operator=(SystemRegistryKey&& other) noexcept {
    // Self-assignment is skipped; otherwise the handle would be closed and then kept.
    if (this != &other) {
        // The current handle is closed before the other's is taken over, and only when this object
        // opened it.
        if (m_owned) {
            RegCloseKey(Key(m_key));
        }
        m_key = std::exchange(other.m_key, nullptr);
        m_owned = std::exchange(other.m_owned, false);
    }
    return *this;
}

SystemRegistryKey::~SystemRegistryKey() {
    if (m_owned) {
        RegCloseKey(Key(m_key));
    }
}

// Opens an existing subkey for reading and writing; a null handle here or any failure yields a
// default key instead of an error, so callers test the result.
SystemRegistryKey SystemRegistryKey::Find(const std::string& name) const {
    HKEY sub = nullptr;
    if (m_key == nullptr || RegOpenKeyExW(Key(m_key), Wide(name).c_str(), 0, KEY_READ | KEY_WRITE,
                                          &sub) != ERROR_SUCCESS) {
        return {};
    }
    return SystemRegistryKey(sub, true);
}

// Creates the subkey if it is absent, or opens it, as non-volatile with read and write access; key
// is replaced only on success, and the move assignment closes any handle key owned before.
bool SystemRegistryKey::Open(const std::string& name, SystemRegistryKey& key,
                             std::string& error) const {
    HKEY sub = nullptr;
    if (!Check(RegCreateKeyExW(Key(m_key), Wide(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_READ | KEY_WRITE, nullptr, &sub, nullptr),
               "cannot create the key", name, error)) {
        return false;
    }
    key = SystemRegistryKey(sub, true);
    return true;
}

// A missing subkey counts as already removed.
bool SystemRegistryKey::Remove(const std::string& name, std::string& error) const {
    const LSTATUS status = RegDeleteTreeW(Key(m_key), Wide(name).c_str());
    if (status == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    // RegDeleteTree empties the key; the key itself goes with RegDeleteKey.
    if (!Check(status, "cannot remove the key", name, error)) {
        return false;
    }
    const LSTATUS removed = RegDeleteKeyW(Key(m_key), Wide(name).c_str());
    // A subkey that is already gone by now also counts as success.
    return removed == ERROR_FILE_NOT_FOUND || Check(removed, "cannot remove the key", name, error);
}

bool SystemRegistryKey::SetString(const std::string& name, const std::string& text,
                                  std::string& error) const {
    const std::wstring wide = Wide(text);
    // The byte size includes the terminating wide null: "ab" gives (2 + 1) * sizeof(wchar_t)
    // bytes.
    return SetValue(m_key, name, REG_SZ, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t), error);
}

bool SystemRegistryKey::ReadString(const std::string& path, const std::string& name,
                                   std::string& text) const {
    const std::wstring subkey = Wide(path);
    const std::wstring value = Wide(name);
    DWORD size = 0;
    // The first call passes no buffer and only asks for the size in bytes; a null handle, a
    // missing value or a value that is not REG_SZ yields false.
    if (m_key == nullptr || RegGetValueW(Key(m_key), subkey.c_str(), value.c_str(), RRF_RT_REG_SZ,
                                         nullptr, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    // Sized by the first call, terminator included; the value may change between the calls.
    std::wstring wide(size / sizeof(wchar_t) + 1, L'\0');
    // The size is reset to the buffer's full byte length, one wide character more than the first
    // call reported.
    size = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    if (RegGetValueW(Key(m_key), subkey.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, wide.data(),
                     &size) != ERROR_SUCCESS) {
        return false;
    }
    // Cuts at the first null within the bytes returned, so a value that shrank between the calls
    // leaves no trailing nulls; e.g. 8 bytes holding "abc" and its terminator give length 3.
    wide.resize(wcsnlen(wide.c_str(), size / sizeof(wchar_t)));
    text = Utf8(wide);
    return true;
}

bool SystemRegistryKey::SetDword(const std::string& name, uint32_t value,
                                 std::string& error) const {
    const DWORD dword = value;
    // Writes the four bytes of the DWORD as a REG_DWORD.
    return SetValue(m_key, name, REG_DWORD, &dword, sizeof dword, error);
}

bool SystemRegistryKey::SetBinary(const std::string& name, const std::vector<uint8_t>& bytes,
                                  std::string& error) const {
    // The vector's size goes through the same MAXDWORD check in SetValue.
    return SetValue(m_key, name, REG_BINARY, bytes.data(), bytes.size(), error);
}

bool SystemRegistryKey::RemoveValue(const std::string& name, std::string& error) const {
    const LSTATUS status = RegDeleteValueW(Key(m_key), Wide(name).c_str());
    // A value that does not exist counts as removed.
    return status == ERROR_FILE_NOT_FOUND || Check(status, "cannot remove the value", name, error);
}

}  // namespace platform
