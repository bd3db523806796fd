#include "platform/machine_id.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvane {
namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string registry_text_to_utf8(std::u16string_view data, bool multi_string) {
  while (!data.empty() && data.back() == u'\0') data.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    char16_t unit = data[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < data.size() && data[i + 1] >= 0xDC00 &&
        data[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (data[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else if (unit == u'\0' && multi_string) {
      out += '\n';
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

#ifdef _WIN32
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
  std::u16string text(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size() / 2);
  return registry_text_to_utf8(text, type == REG_MULTI_SZ);
}
#else
Result<std::string> installation_identifier() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    std::string id = text.str();
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
      id.pop_back();
    if (!id.empty()) return id;
  }
  return Error{
      "no installation identifier: /etc/machine-id is missing or empty (run "
      "systemd-machine-id-setup "
      "or dbus-uuidgen --ensure=/etc/machine-id)"};
}
#endif

}  // namespace talvane
