#pragma once
// The local interface server proves to the window that it is this host's own:
// every answer carries a secret made once per process. Another program holding
// the port cannot know it.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvane {

inline constexpr char kServerProofHeader[] = "X-Talvane-Server-Proof";

// 32 random bytes from the kernel, as 64 lower-case hex digits.
Result<std::string> make_server_proof();

// Whether `received` (a header value, or null when absent) is `expected`. Takes
// the same time wherever the first difference is; an empty `expected` matches
// nothing.
bool server_proof_matches(std::string_view expected, const char* received);

}  // namespace talvane
