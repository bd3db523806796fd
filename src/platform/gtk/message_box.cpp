// The message box of the Linux build: a GTK dialog, or a log line without a display.
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "platform/message_box.hpp"
#include "support/log.hpp"

namespace talvane {

namespace {

bool have_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

bool on_main_thread() {
  return getpid() == static_cast<pid_t>(syscall(SYS_gettid));
}

void run_dialog(const MessageBoxSpec& box) {
  GtkMessageType type = box.icon == MessageIcon::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_YES_NO,
                                             "%s", box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), true);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

void show_message_box(const MessageBoxSpec& box) {
  // GTK belongs to the main thread: before the event loop runs the box is shown
  // right here, later other threads hand it over and wait.
  if (on_main_thread()) {
    if (!have_display() || !gtk_init_check(nullptr, nullptr)) {
      log_line("[MAIN] " + box.title + ": " + box.text);
      return;
    }
    run_dialog(box);
    return;
  }
  if (!have_display()) {
    log_line("[MAIN] " + box.title + ": " + box.text);
    return;
  }
  std::promise<void> closed;
  struct Job {
    MessageBoxSpec box;
    std::promise<void>* closed;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        run_dialog(job->box);
        job->closed->set_value();
        delete job;
        return G_SOURCE_REMOVE;
      },
      new Job{box, &closed});
  closed.get_future().wait();
}

}  // namespace talvane
