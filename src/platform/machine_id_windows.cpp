/*
 * Reads MachineGuid under HKLM, growing the buffer until it fits, and accepts only string value
 * types before converting the UTF-16 data to UTF-8.
 */
#include <windows.h>

#include <vector>

#include "platform/machine_id.hpp"

namespace talvane {

Result<std::string> installation_identifier() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return Error{"cannot open Software\\Microsoft\\Cryptography"};
  std::vector<BYTE> buffer(2048);
  DWORD type = 0;
  LONG status;
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // The buffer takes the size the registry reports, or doubles when that is no larger.
      buffer.resize(size > buffer.size() ? size : buffer.size() * 2);
      continue;
    }
    buffer.resize(size);
    break;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Error{"cannot read MachineGuid"};
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)
    return Error{"MachineGuid is not a string value"};
  // The size is in bytes, so halving it gives the count of UTF-16 units; an odd last byte is
  // dropped.
  std::u16string text(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size() / 2);
  return registry_text_to_utf8(text, type == REG_MULTI_SZ);
}

}  // namespace talvane
