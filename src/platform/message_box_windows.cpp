/*
 * Shows a Yes/No box through MessageBoxW after converting title and text from UTF-8 to UTF-16.
 */
#include <windows.h>

#include "platform/message_box.hpp"

namespace talvane {

namespace {
std::wstring widen(const std::string& text) {
  // The first call only measures and the second fills. Passing explicit lengths means no
  // terminating NUL is counted into the string.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
  return wide;
}
}  // namespace

void show_message_box(const MessageBoxSpec& box) {
  UINT icon = box.icon == MessageIcon::error ? MB_ICONERROR : MB_ICONINFORMATION;
  MessageBoxW(nullptr, widen(box.text).c_str(), widen(box.title).c_str(), MB_YESNO | icon);
}

}  // namespace talvane
