/*
 * Holds the out-of-line stop for reading a failed result's value: it logs the failure, then
 * aborts.
 */
#include "support/result.hpp"

#include <cstdlib>

#include "support/log.hpp"

namespace talvane::detail {

void value_of_failed_result(const std::string& error) {
  log_error_line("[MAIN] The value of a failed result was read; stopping. The failure: " + error);
  std::abort();
}

}  // namespace talvane::detail
