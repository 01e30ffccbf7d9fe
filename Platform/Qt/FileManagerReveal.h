#pragma once
// Shows files selected in the desktop's file manager, as a finished download is shown: one
// freedesktop FileManager1.ShowItems call for all of them on the session bus (one window for files
// of one folder), and when no file manager answers it, each containing folder opened once with the
// desktop's default handler. Nothing is ever executed or
// opened by the file's own type. A desktop without a file manager is no error: `notShown` is called
// (once, on the main thread) when nothing showed the files, and the caller decides what to say.
//
// Main thread only (needs the QGuiApplication); returns at once, the bus call completes later.

#include <functional>
#include <string>
#include <vector>

namespace FileManagerReveal {

void show(const std::vector<std::string>& paths, std::function<void()> notShown);

}  // namespace FileManagerReveal
