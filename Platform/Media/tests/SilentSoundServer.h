#pragma once
// For tests of what happens without a usable sound server: a private folder with a socket that
// accepts connections and never says a word, and the address of one nobody listens on.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class SilentSoundServer {
public:
    SilentSoundServer() {
        char tmpl[] = "/tmp/orvane-silent-pulse-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/native";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(listener_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
    }
    ~SilentSoundServer() {
        ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    SilentSoundServer(const SilentSoundServer&) = delete;
    SilentSoundServer& operator=(const SilentSoundServer&) = delete;

    // A server address that accepts and then stays silent.
    std::string silent() const { return "unix:" + path_; }
    // A server address where nothing listens.
    std::string missing() const { return "unix:" + dir_ + "/missing"; }

private:
    std::string dir_;
    std::string path_;
    int listener_ = -1;
};
