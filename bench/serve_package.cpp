// Runs the local interface server on a port given on the command line, without
// a window, so that it can be measured on its own. Like the host, it serves
// "interface.zip" from the application data folder.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/log.hpp"
#include "platform/app_data_dir.hpp"
#include "ziphttp.hpp"

int main(int argc, char** argv) {
  unsigned port = 0;
  const char* text = argc == 2 ? argv[1] : "";
  const char* text_end = text + std::strlen(text);
  auto [end, error] = std::from_chars(text, text_end, port);
  if (argc != 2 || error != std::errc() || end != text_end || port == 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s PORT\n  PORT: 1 to 65535\n", argv[0]);
    return 2;
  }
  talvane::Result<std::filesystem::path> data_dir = talvane::app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "no application data folder: %s\n", data_dir.error.c_str());
    return 1;
  }
  // What the host sends to the crash-report service goes to standard error here.
  talvane::serve_interface_package(
      static_cast<std::uint16_t>(port), talvane::PackageStore{*data_dir},
      [](const std::string& message) { talvane::log_error_line("[REPORT] " + message); });
  return 1;  // it returns only when it cannot start; the reason is already logged
}
