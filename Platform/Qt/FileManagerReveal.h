#pragma once
// Shows a file selected in the desktop's file manager, as a finished download is shown: the
// freedesktop FileManager1.ShowItems call on the session bus, and when no file manager answers it,
// the containing folder opened with the desktop's default handler. Nothing is ever executed or
// opened by the file's own type.
//
// Main thread only (needs the QGuiApplication); returns at once, the bus call completes later.

#include <string>

namespace FileManagerReveal {

void show(const std::string& path);

}  // namespace FileManagerReveal
