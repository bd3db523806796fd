// Runs one interface package installation into a folder as its own process and
// exits: 0 when installed, 1 when not. The kill tests end it at random moments.
#include <cstdio>

#include "package_install.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: install_once <folder> <url> <sha256>\n");
    return 2;
  }
  talvane::PackageServices services;
  services.message_box = [](const talvane::MessageBoxSpec& box) {
    std::fprintf(stderr, "%s: %s\n", box.title.c_str(), box.text.c_str());
  };
  const talvane::PackageStore store{argv[1]};
  return talvane::install_package(argv[2], argv[3], store, talvane::Settings{}, services) ? 0 : 1;
}
