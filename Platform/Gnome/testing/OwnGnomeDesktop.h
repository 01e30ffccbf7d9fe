#pragma once
// A headless GNOME desktop of one test's own (scripts/own-gnome-desktop), apart from the shared one
// scripts/test starts: a test that might crash its compositor takes only its own down. Started under
// `folder` with one monitor per size ("1280x800"); once ready, the test desktop's variables
// (ORVANE_TEST_GNOME_*) name it for this process and whatever it starts, so make it before anything
// starts threads. The compositor stops when this object goes.

#include <string>
#include <sys/types.h>
#include <vector>

class OwnGnomeDesktop {
public:
    OwnGnomeDesktop(const std::string& folder, const std::vector<std::string>& monitorSizes);
    ~OwnGnomeDesktop();
    OwnGnomeDesktop(const OwnGnomeDesktop&) = delete;
    OwnGnomeDesktop& operator=(const OwnGnomeDesktop&) = delete;
    bool ready() const { return ready_; }

private:
    std::string folder_;
    pid_t pid_ = -1;
    int toScript_ = -1;
    int fromScript_ = -1;
    bool ready_ = false;
};
