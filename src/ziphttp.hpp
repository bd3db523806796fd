#pragma once
// The local interface server: serves the stored package's files on localhost,
// straight out of the ZIP archive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "package_store.hpp"

namespace talvane {

struct PackageAnswer {
  int status = 500;
  std::string content_type;  // empty: no Content-Type
  std::string body;
};

// One request: the target as sent -> the answer. Opens the package anew.
PackageAnswer answer_package_request(const std::filesystem::path& package,
                                     const std::string& target,
                                     const std::function<void(const std::string&)>& report);

// Binds localhost:port and serves until the process ends; returns only when it
// cannot start (logged and reported).
void serve_interface_package(std::uint16_t port, const PackageStore& store,
                             const std::function<void(const std::string&)>& report);

}  // namespace talvane
