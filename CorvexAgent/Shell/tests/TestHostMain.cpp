// The program's host as a program of its own, for end-to-end tests whose viewer runs under a tool
// (valgrind) that must not follow into the host: orvane-test-host ROOT DISPLAY CODE PORT_FD writes the
// port it listens on to PORT_FD as ForkedHost does, then serves until killed, with the display side
// wired as in the program (High Performance sessions get a display of their own).
#include "CorvexAgent/Shell/tests/ForkedHost.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    ForkedHost::run(argv[1], argv[2], argv[3], std::atoi(argv[4]), true);
}
