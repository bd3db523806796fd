/*
 * Builds the shell's application context for the host and the address of its local interface.
 * make_app_context fills in identity, one window from main_window, the single grant from
 * main_capability, the updater fields taken from Settings and the embedded front end. Only after
 * everything is filled does it validate: the development address must yield an origin and the
 * version must be three dotted decimal numbers, otherwise an Error comes back instead of the
 * context.
 */
#include "app_config.hpp"

namespace talvane {

std::string local_interface_address() {
  return "http://localhost:" + std::to_string(kLocalInterfacePort) + "/index.html";
}

namespace {

// The label "main" must stay equal to the window named in main_capability's grant, or that grant
// covers no window.
shell::WindowConfig main_window() {
  shell::WindowConfig window;
  window.label = "main";
  window.page = "index.html";
  window.title = kDisplayName;
  window.width = 1280.0;
  window.height = 720.0;
  return window;  // every other field keeps the shell's defaults, which match the product
}

// What pages in the window `main` may do beyond the host's own commands.
// Operations the shell does not offer to pages at all (images, menus, paths,
// tray, the updater) need no grant.
shell::Capability main_capability() {
  // The first list names the windows the grant applies to; the second names the operations pages
  // in those windows may call.
  return {{"main"},
          {
              "app:getName",
              "app:getVersion",
              "app:getIdentifier",
              "event:emit",
              "event:emitTo",
              "event:listen",
              "event:unlisten",
              "webview:clearAllBrowsingData",
              "window:isFullscreen",
              "window:isMaximized",
              "window:isMinimized",
              "window:isFocused",
              "window:isVisible",
              "window:isDecorated",
              "window:isResizable",
              "window:title",
              "window:theme",
              "window:scaleFactor",
              "window:innerSize",
              "window:outerSize",
              "window:innerPosition",
              "window:outerPosition",
              "window:cursorPosition",
              "window:currentMonitor",
              "window:availableMonitors",
              "window:toggleMaximize",
              "window:setFullscreen",
              "window:setCursorVisible",
              "window:setFocus",
              "window:setAlwaysOnTop",
          }};
}

// Splits on dots and needs exactly three pieces, each non-empty and all digits: "2.0.0" passes,
// "2.0" has two pieces, "2..0" has an empty one and "2.0.0-rc1" has a non-digit. Leading zeros
// such as "02.0.0" pass.
bool parses_as_semver_core(const std::string& version) {
  int parts = 0;
  size_t start = 0;
  // The bound is inclusive so that a trailing dot still yields a last, empty piece: "2.0." fails
  // on it. An empty version is a single empty piece and fails too.
  while (start <= version.size()) {
    size_t dot = version.find('.', start);
    std::string piece =
        version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

}  // namespace

Result<shell::Context> make_app_context(const Settings& settings) {
  shell::Context context;
  context.product_name = kProductName;
  context.identifier = "hu.velmorin.talvane";
  context.version = kHostVersion;
  context.description = kDisplayName;
  context.dev_url = "http://localhost:5173/";
  context.frontend = "../dist";
  context.windows = {main_window()};
  context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.icns", "icons/icon.ico"};
  // An empty endpoint is left out of the list, but the public key is copied even when it is empty.
  if (!settings.updater_endpoint.empty()) context.updater.endpoints = {settings.updater_endpoint};
  context.updater.pubkey = settings.updater_pubkey;
  context.updater.windows_install_mode = "quiet";
  context.capabilities = {main_capability()};
  context.assets = embedded_front_end();

  if (!shell::origin_of(context.dev_url)) return Error{"invalid development front-end address"};
  if (!parses_as_semver_core(context.version)) return Error{"invalid application version"};
  return context;
}

}  // namespace talvane
