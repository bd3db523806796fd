/*
 * Bundles the running platform's data folder, installation id, message box and download folder
 * functions into one System.
 */
#include "platform/system.hpp"

#include "platform/app_data_dir.hpp"
#include "platform/download_dir.hpp"
#include "platform/machine_id.hpp"

namespace talvane {

System this_system() {
  return {app_data_dir, installation_identifier, show_message_box, user_download_dir};
}

}  // namespace talvane
