// Times the manifest check on the stored interface package: N calls, then the
// fastest, the median and the slowest. The check's own log lines go to standard
// output as in the host; the figures and errors go to standard error, so the
// two can be read apart.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app_config.hpp"
#include "commands.hpp"
#include "support/log.hpp"
#include "package_startup.hpp"
#include "platform/app_data_dir.hpp"

namespace {

double median_of_sorted(const std::vector<double>& sorted) {
  const std::size_t middle = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[middle];
  return (sorted[middle - 1] + sorted[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned calls = 100;
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [CALLS]\n  CALLS: 1 to 1000000, default 100\n", argv[0]);
    return 2;
  }
  if (argc == 2) {
    const char* text_end = argv[1] + std::strlen(argv[1]);
    auto [end, error] = std::from_chars(argv[1], text_end, calls);
    if (error != std::errc() || end != text_end || calls == 0 || calls > 1000000) {
      std::fprintf(stderr, "usage: %s [CALLS]\n  CALLS: 1 to 1000000, default 100\n", argv[0]);
      return 2;
    }
  }

  // The same protocol version as the host's start-up.
  std::optional<std::int64_t> protocol_version =
      talvane::parse_protocol_version(talvane::kHostVersion);
  if (!protocol_version) {
    std::fprintf(stderr, "the host version %s gives no protocol version\n", talvane::kHostVersion);
    return 1;
  }
  talvane::Result<std::filesystem::path> data_dir = talvane::app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "no application data folder: %s\n", data_dir.error.c_str());
    return 1;
  }
  const talvane::PackageStore store{*data_dir};
  const std::filesystem::path package = store.package();
  std::error_code size_error;
  const std::uintmax_t package_size = std::filesystem::file_size(package, size_error);
  if (size_error) {
    std::fprintf(stderr, "cannot read %s: %s\n", package.c_str(), size_error.message().c_str());
    return 1;
  }

  talvane::PackageServices services;
  services.report = [](const std::string& message) {
    talvane::log_error_line("[REPORT] " + message);
  };

  std::vector<double> milliseconds;
  milliseconds.reserve(calls);
  for (unsigned call = 1; call <= calls; ++call) {
    const auto start = std::chrono::steady_clock::now();
    const bool usable = talvane::manifest_check(*protocol_version, store, services);
    const auto stop = std::chrono::steady_clock::now();
    // A refused package would time the wrong path: stop instead of printing figures.
    if (!usable) {
      std::fprintf(stderr, "the manifest check refused %s (call %u); see the log lines\n",
                   package.c_str(), call);
      return 1;
    }
    milliseconds.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }

  std::sort(milliseconds.begin(), milliseconds.end());
  std::fprintf(stderr,
               "manifest check on %s (%ju bytes), protocol version %lld, %u calls: "
               "min %.3f ms, median %.3f ms, max %.3f ms\n",
               package.c_str(), package_size, static_cast<long long>(*protocol_version), calls,
               milliseconds.front(), median_of_sorted(milliseconds), milliseconds.back());
  return 0;
}
