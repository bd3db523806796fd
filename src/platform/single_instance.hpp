#pragma once
// One running instance per user and application data folder. A second start
// hands its arguments and working directory to the first and ends. Works
// without a session bus.
#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace talvane {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

enum class InstanceRole { primary, secondary };

// The abstract socket name of the channel (without its leading NUL).
std::string single_instance_socket_name(const std::string& key);

// As primary, `on_message` runs on a listener thread for every later start.
// As secondary, `self` has been handed over when this returns. A listener of
// another user on the channel's name is logged and ignored: this start is then
// primary, without a channel of its own.
Result<InstanceRole> claim_single_instance(const std::string& key, const InstanceMessage& self,
                                           std::function<void(InstanceMessage)> on_message);

}  // namespace talvane
