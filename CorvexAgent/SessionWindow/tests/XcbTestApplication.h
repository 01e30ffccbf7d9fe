#pragma once
// The Qt application of the session window's tests on a test X server: the xcb platform on `display`,
// made once per process.

#include <QApplication>

inline void startXcbTestApplication(const char* display) {
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
}
