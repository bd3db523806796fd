#pragma once
// Work carried to the GTK thread, which owns every window and web view.
#include <glib.h>

#include <functional>
#include <memory>

namespace talvane::shell::gtk {

inline bool on_ui_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

// Runs `work` on the GTK thread without waiting.
inline void post_to_ui(std::function<void()> work) {
  auto run = [](gpointer data) -> gboolean {
    std::unique_ptr<std::function<void()>> invocation(static_cast<std::function<void()>*>(data));
    (*invocation)();
    return G_SOURCE_REMOVE;
  };
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run,
                             new std::function<void()>(std::move(work)), nullptr);
}

}  // namespace talvane::shell::gtk
