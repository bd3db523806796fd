// Runs the local interface server on a port given on the command line, without
// a window, so that it can be measured on its own. Like the host, it serves
// "interface.zip" from the application data folder when its manifest asks for
// protocol 2; there is no embedded front end here.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "local_server.hpp"
#include "platform/app_data_dir.hpp"
#include "support/log.hpp"

int main(int argc, char** argv) {
  using namespace talvane;
  unsigned port = 0;
  const char* text = argc == 2 ? argv[1] : "";
  const char* text_end = text + std::strlen(text);
  auto [end, error] = std::from_chars(text, text_end, port);
  if (argc != 2 || error != std::errc() || end != text_end || port == 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s PORT\n  PORT: 1 to 65535\n", argv[0]);
    return 2;
  }
  Result<std::filesystem::path> data_dir = app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "no application data folder: %s\n", data_dir.error.c_str());
    return 1;
  }
  // What the host sends to the crash-report service goes to standard error here.
  auto report = [](const std::string& message) { log_error_line("[REPORT] " + message); };
  LocalSite site;
  site.store = PackageStore{*data_dir};
  site.protocol_version = 2;
  site.services.report = report;
  site.report = report;
  raise_open_file_limit();
  Result<LoopbackServer> server =
      start_local_server(site, static_cast<std::uint16_t>(port), "bench-proof");
  if (!server) return 1;  // the reason is already logged
  for (;;) ::pause();
}
