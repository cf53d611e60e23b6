// The system's own registry below HKEY_CLASSES_ROOT, where the system keeps one (Windows): COM
// registration writes there. Elsewhere registration keeps a file of its own (NqPortManager/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One open key; names are UTF-8, a value named "" is the key's default value. Every call that
// can fail gives false with the system's reason in error.
class SystemRegistryKey {
  public:
    // HKEY_CLASSES_ROOT itself.
    static SystemRegistryKey ClassesRoot();

    SystemRegistryKey() = default;
    SystemRegistryKey(SystemRegistryKey&& other) noexcept;
    SystemRegistryKey& operator=(SystemRegistryKey&& other) noexcept;
    SystemRegistryKey(const SystemRegistryKey&) = delete;
    SystemRegistryKey& operator=(const SystemRegistryKey&) = delete;
    ~SystemRegistryKey();

    bool IsOpen() const { return m_key != nullptr; }
    // The subkey when it exists (closed otherwise).
    SystemRegistryKey Find(const std::string& name) const;
    // The subkey, made when missing.
    bool Open(const std::string& name, SystemRegistryKey& key, std::string& error) const;
    // The subkey with everything below it; a missing one is no failure.
    bool Remove(const std::string& name, std::string& error) const;
    bool SetString(const std::string& name, const std::string& text, std::string& error) const;
    bool SetDword(const std::string& name, uint32_t value, std::string& error) const;
    bool SetBinary(const std::string& name, const std::vector<uint8_t>& bytes,
                   std::string& error) const;
    // The string value name of the subkey path (read-only, so an unelevated client can read it);
    // false when either is missing or not a string.
    bool ReadString(const std::string& path, const std::string& name, std::string& text) const;
    // A missing value is no failure.
    bool RemoveValue(const std::string& name, std::string& error) const;

  private:
    explicit SystemRegistryKey(void* key, bool owned) : m_key(key), m_owned(owned) {}
    void* m_key = nullptr;
    bool m_owned = false;
};

}  // namespace platform
