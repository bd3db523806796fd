#pragma once
// A blocking system message box with the buttons Yes and No. Whichever the
// user picks, callers go on the same way, so no answer is returned. A GTK dialog
// on Linux (gtk/message_box.cpp), MessageBoxW on Windows (message_box_windows.cpp);
// features reach it through System::message_box.
#include <string>

namespace talvane {

enum class MessageIcon { information, error };

struct MessageBoxSpec {
  std::string title;
  std::string text;
  MessageIcon icon = MessageIcon::information;
};

// Shows the box and waits until it is closed. Without a display it logs the
// box's text instead of blocking. Callable from any thread.
void show_message_box(const MessageBoxSpec& box);

}  // namespace talvane
