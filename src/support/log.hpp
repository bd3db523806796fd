#pragma once
// One line per event on standard output. Lines from several threads never mix.
#include <string_view>

namespace talvane {

void log_line(std::string_view line);
void log_error_line(std::string_view line);  // standard error

}  // namespace talvane
