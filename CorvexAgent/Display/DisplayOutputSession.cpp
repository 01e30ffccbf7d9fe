#include "CorvexAgent/Display/DisplayOutputSession.h"

#include "DisplayOutputRecovery/OutputRecord.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "Platform/Core/Log.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* kLogCategory = "DisplayOutput";
constexpr const char* kHelperName = "OrvaneDisplayWatchdog";

void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);  // a close error leaves nothing to do
    fd = -1;
}

}  // namespace

// One started helper. The reaper thread waits for it, posts its end to the main queue and only then
// marks it exited, so whoever waits for `exited` finds the end already queued.
struct DisplayOutputSession::Worker {
    pid_t pid = -1;
    std::vector<std::string> arguments;
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    bool exited = false;

    bool hasExited() const {
        std::lock_guard<std::mutex> hold(mutex);
        return exited;
    }
};

std::string DisplayOutputSession::installedHelperPath() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return helperBeside(self.string());
}

std::string DisplayOutputSession::helperBeside(const std::string& agentPath) {
    // Installed: bin/CorvexAgent and libexec/orvane/OrvaneDisplayWatchdog under one prefix; in the
    // build tree the helper lies next to the agent.
    const auto dir = std::filesystem::path(agentPath).parent_path();
    for (const auto& candidate : {dir / ".." / "libexec" / "orvane" / kHelperName, dir / kHelperName}) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
    }
    return {};
}

DisplayOutputSession::Environment DisplayOutputSession::systemEnvironment() {
    Environment env;
    env.helperPath = installedHelperPath();
    env.bundleID = OutputWatchdog::kAgentBundleID;
    env.mainQueue = MainQueue::get();
    env.pending = [](const std::string& bundleID) { return OutputWatchdog::pending(bundleID); };
    env.ownsOnlyActiveDisplay = [](uint32_t id) { return OutputWatchdog::ownsOnlyActiveDisplay(id); };
    env.hasVisibleOwnedMain = [](const std::string& bundleID) { return OutputWatchdog::hasVisibleOwnedMain(bundleID); };
    env.displayGuardPending = [](const std::string& bundleID) { return OutputWatchdog::displayGuardPending(bundleID); };
    return env;
}

std::shared_ptr<DisplayOutputSession> DisplayOutputSession::shared() {
    static const std::shared_ptr<DisplayOutputSession> instance = create(systemEnvironment());
    return instance;
}

std::shared_ptr<DisplayOutputSession> DisplayOutputSession::create(Environment environment) {
    return std::shared_ptr<DisplayOutputSession>(new DisplayOutputSession(std::move(environment)));
}

DisplayOutputSession::DisplayOutputSession(Environment environment) : environment_(std::move(environment)) {}

DisplayOutputSession::~DisplayOutputSession() {
    // Closing the token makes a watching helper restore on its own; the reaper still collects it.
    closeQuietly(lifetime_);
    closeQuietly(replies_);
    clearGuard();
}

bool DisplayOutputSession::pending() const {
    return environment_.pending && environment_.pending(environment_.bundleID);
}

std::optional<DisplayOutputSession::Helper> DisplayOutputSession::spawn(const std::vector<std::string>& arguments) {
    if (environment_.helperPath.empty()) {
        Log::error(kLogCategory, "Display output helper is not installed");
        return std::nullopt;
    }
    // Both pipes are close-on-exec from the start: the agent's ends must never leak into other
    // children (a leaked token would keep the outputs off after the agent let go), and the helper's
    // ends are duplicated onto its stdin and stdout, which clears the mark on the copies.
    int input[2] = {-1, -1};
    int reply[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(reply, O_CLOEXEC) != 0) {
        closeQuietly(input[0]);
        closeQuietly(input[1]);
        return std::nullopt;
    }
    auto closeAll = [&] {
        for (int* fd : {&input[0], &input[1], &reply[0], &reply[1]}) closeQuietly(*fd);
    };

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        closeAll();
        return std::nullopt;
    }
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, reply[1], STDOUT_FILENO);
    // The helper may outlive the agent: it must hold nothing of the agent's beyond its three standard
    // descriptors (a listening socket or a viewer's connection kept open by it would stop a relaunch
    // from listening and keep the viewer from seeing the close).
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<std::string> argvStore{environment_.helperPath};
    argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : environment_.helperEnvironment) replaced = replaced || key == name;
        if (!replaced) envStore.push_back(entry);
    }
    for (const auto& [key, value] : environment_.helperEnvironment) envStore.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, environment_.helperPath.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        Log::error(kLogCategory, std::string("Display output helper did not start: ") + std::strerror(spawned));
        closeAll();
        return std::nullopt;
    }
    closeQuietly(input[0]);
    closeQuietly(reply[1]);

    auto worker = std::make_shared<Worker>();
    worker->pid = pid;
    worker->arguments = arguments;
    std::weak_ptr<DisplayOutputSession> weakSelf = weak_from_this();
    DispatchQueuePtr queue = environment_.mainQueue;
    std::thread([worker, weakSelf, queue] {
        int status = 0;
        while (::waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (queue) {
            queue->async([weakSelf, worker] {
                if (auto self = weakSelf.lock()) self->workerEnded(worker);
            });
        }
        std::lock_guard<std::mutex> hold(worker->mutex);
        worker->exited = true;
        worker->ended.notify_all();
    }).detach();
    return Helper{std::move(worker), input[1], reply[0]};
}

bool DisplayOutputSession::launch(const std::vector<std::string>& arguments) {
    auto helper = spawn(arguments);
    if (!helper) return false;
    worker_ = std::move(helper->worker);
    replies_ = helper->replies;
    lifetime_ = helper->token;
    return true;
}

void DisplayOutputSession::launchGuard(const std::vector<std::string>& arguments) {
    if (auto helper = spawn(arguments)) guard_ = std::move(*helper);
}

void DisplayOutputSession::clearGuard() {
    closeQuietly(guard_.token);
    closeQuietly(guard_.replies);
    guard_.worker.reset();
}

int DisplayOutputSession::guardProcessID() const {
    return guard_.worker && !guard_.worker->hasExited() ? int(guard_.worker->pid) : -1;
}

bool DisplayOutputSession::guardVirtualDisplay(uint32_t virtualID,
                                               const std::map<std::string, OutputPoint>& originalLayout) {
    if (guard_.token >= 0 && guard_.worker && !guard_.worker->hasExited()) return true;
    if (originalLayout.empty()) return false;
    if (guard_.worker) {
        // A released guard is dropping its journal and about to end; a recovery of an earlier guard's
        // journal may take longer, and then this display goes unguarded.
        std::unique_lock<std::mutex> hold(guard_.worker->mutex);
        const auto worker = guard_.worker;
        if (!worker->ended.wait_for(hold, std::chrono::milliseconds(environment_.restoreWaitMS),
                                    [&] { return worker->exited; })) {
            return false;
        }
    }
    clearGuard();
    const OutputRequest request(virtualID, originalLayout);
    launchGuard({"guard", environment_.bundleID, request.toArgument()});
    if (!guard_.worker) return false;
    if (nextStatus(guard_.replies, environment_.confirmTimeoutMS) == OutputWatchdog::kStatusActive) {
        Log::notice(kLogCategory, "Virtual display " + std::to_string(virtualID) + " guarded");
        return true;
    }
    // Refused or silent: let it go. Without the release byte a guard that did journal puts the
    // arrangement back, which our display (still held by us) keeps it from doing until we end.
    Log::error(kLogCategory, "Virtual display guard did not confirm");
    closeQuietly(guard_.token);
    return false;
}

void DisplayOutputSession::releaseVirtualDisplayGuard() {
    if (guard_.token < 0) return;
    const char release = OutputWatchdog::kGuardRelease;
    ssize_t n = 0;
    do {
        n = ::write(guard_.token, &release, 1);
    } while (n < 0 && errno == EINTR);
    closeQuietly(guard_.token);  // the worker stays tracked until the reaper reports its end
}

std::optional<char> DisplayOutputSession::nextStatus(int replies, int timeoutMS) {
    if (replies < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    pollfd p{replies, POLLIN, 0};
    int ready = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        break;
    }
    if (ready <= 0) return std::nullopt;
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::read(replies, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return std::nullopt;
    return byte;
}

void DisplayOutputSession::releaseLifetime() {
    confirmedVirtual_.reset();
    closeQuietly(lifetime_);
}

void DisplayOutputSession::clearWorker() {
    releaseLifetime();
    closeQuietly(replies_);
    worker_.reset();
    watchdogAcceptedRecovery_ = false;
}

bool DisplayOutputSession::workerRunning() const { return worker_ && !worker_->hasExited(); }

bool DisplayOutputSession::disableOutputs(uint32_t virtualID, const std::map<std::string, OutputPoint>& originalLayout) {
    if (confirmedVirtual_) {
        if (*confirmedVirtual_ == virtualID && workerRunning()) {
            return environment_.ownsOnlyActiveDisplay && environment_.ownsOnlyActiveDisplay(virtualID);
        }
        return false;
    }
    if (worker_ || originalLayout.empty() || pending()) return false;

    const OutputRequest request(virtualID, originalLayout);
    if (!launch({"watch", environment_.bundleID, request.toArgument()})) return false;

    const auto status = nextStatus(environment_.confirmTimeoutMS);
    if (status == OutputWatchdog::kStatusActive) {
        confirmedVirtual_ = virtualID;
        Log::notice(kLogCategory, "Physical outputs off for virtual display " + std::to_string(virtualID));
        return true;
    }
    // "F", an unexpected byte or silence: let go. The helper restores whatever it changed and ends;
    // its end clears it, and until then no new switch-off starts.
    releaseLifetime();
    return false;
}

bool DisplayOutputSession::restoreOutputs() {
    const bool heldToken = lifetime_ >= 0;
    releaseLifetime();
    if (!worker_) {
        if (pending()) launch({"recover", environment_.bundleID});
        if (!worker_) return !pending();
    }
    const auto status = nextStatus(heldToken ? environment_.restoreWaitMS : 0);
    if (status == OutputWatchdog::kStatusRestored) {
        clearWorker();
    } else if (status == OutputWatchdog::kStatusHandover) {
        watchdogAcceptedRecovery_ = true;
    }
    if (worker_ && !workerRunning()) clearWorker();
    if (worker_) return false;
    return !pending();
}

void DisplayOutputSession::startRecoveryIfPending() {
    if (!worker_ && pending()) launch({"recover", environment_.bundleID});
    if (!guard_.worker && environment_.displayGuardPending && environment_.displayGuardPending(environment_.bundleID)) {
        Log::notice(kLogCategory, "A virtual display guard's journal is left; recovering");
        launchGuard({"recover-display", environment_.bundleID});
    }
}

bool DisplayOutputSession::isRecoveryHandedOver() const {
    return lifetime_ < 0 && watchdogAcceptedRecovery_ && workerRunning() && environment_.hasVisibleOwnedMain &&
           environment_.hasVisibleOwnedMain(environment_.bundleID);
}

void DisplayOutputSession::workerEnded(const std::shared_ptr<Worker>& worker) {
    if (worker && worker == guard_.worker) {
        clearGuard();
        return;
    }
    if (worker != worker_) return;  // already cleared (after "R") or replaced
    clearWorker();
    if (!worker->arguments.empty() && worker->arguments.front() == "watch" && !worker_ && pending()) {
        Log::notice(kLogCategory, "Display output helper ended while outputs were off; recovering");
        launch({"recover", environment_.bundleID});
    }
}

bool DisplayOutputSession::awaitWorkerExit(int timeoutMS) const {
    const auto worker = worker_;
    if (!worker) return false;
    std::unique_lock<std::mutex> hold(worker->mutex);
    return worker->ended.wait_for(hold, std::chrono::milliseconds(timeoutMS), [&] { return worker->exited; });
}
