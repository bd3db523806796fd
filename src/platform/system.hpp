#pragma once
// What features need from the operating system besides the windows: the data
// folder, the installation id, the message box and the download folder.
// Features take it as a value, so the platform is chosen in one place and
// tests replace any part of it.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/message_box.hpp"  // MessageBoxSpec, MessageIcon
#include "support/result.hpp"

namespace talvane {

struct System {
  // The per-user application data folder; "Unknown Application Config Dir" when there is none.
  std::function<Result<std::filesystem::path>()> data_dir;
  // The machine's installation identifier (/etc/machine-id; MachineGuid on Windows).
  std::function<Result<std::string>()> installation_id;
  // A blocking Yes/No box; without a display its text is logged instead.
  std::function<void(const MessageBoxSpec&)> message_box;
  // The user's download folder (XDG_DOWNLOAD_DIR, else ~/Downloads; Windows: Downloads).
  std::function<Result<std::filesystem::path>()> download_dir;
};

// The running machine's.
System this_system();

}  // namespace talvane
