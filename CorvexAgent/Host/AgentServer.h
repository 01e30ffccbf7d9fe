#pragma once
// The host's listener: TLS keyed by the pairing code on port 52525, the discovery advertisement,
// admission and lockout of sources, the first frame of every connection (a viewer's hello starts a
// session, a media token attaches a media connection), and the busy rule.
//
// Queue: everything runs on the server queue "corvex.server", which every AgentSession shares.
// Ownership: the shell creates one at launch and keeps it for the life of the process; it holds the
// current session until the next accepted viewer replaces it.

#include "CorvexAgent/Common/HostStatus.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/CaseReconnectTracker.h"
#include "CorvexAgent/Host/HostEnvironment.h"
#include "CorvexAgent/Host/LocalControlStops.h"
#include "CorvexAgent/Host/SourceLockout.h"
#include "CorvexAgent/Host/ViewerFaultLinks.h"
#include "Platform/Core/NetworkInterfaces.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/QuicListener.h"
#include "Platform/Net/ServiceAdvertiser.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class AgentServer : public std::enable_shared_from_this<AgentServer> {
public:
    struct Options {
        uint16_t port = 52525;
        std::string bindAddress;  // empty: every interface
        bool advertise = true;
        // Makes the TCP listener; the program uses Listener::create, tests a fake.
        std::function<ListenerCreation(ConnectionParameters, ListenerOptions)> makeListener;
        // Makes the QUIC media listener (started the first time a viewer offers QUIC); empty: this host
        // offers no QUIC media route.
        std::function<ListenerCreation(QuicListenerParameters, ListenerOptions)> makeQuicListener = QuicListener::create;
        uint16_t quicPort = 52526;  // tried first; then once any free port
        // Makes the discovery advertiser; empty with advertise = true uses ServiceAdvertiser::create.
        std::function<std::shared_ptr<ServiceAdvertiser>(ServiceDescription)> makeAdvertiser;
        // The server queue; empty: a new "corvex.server" queue.
        DispatchQueuePtr queue;
        // This machine's interface addresses with their prefixes (for lockout keys); empty: the system's.
        std::function<std::vector<InterfaceAddress>()> localInterfaces;
        // Seconds since 1970, for the remembered addresses kept across restarts; empty: the system clock.
        std::function<double()> wallClock;
    };

    static std::shared_ptr<AgentServer> create(std::string pairingCode, std::function<void(const HostStatus&)> onStatus,
                                               HostEnvironment environment, Options options);

    // Opens the listener and the advertisement. Once, before any handler can fire. A host that cannot
    // listen (its port taken, say) reports why, accepts nothing and tries again every
    // listenRetryInterval seconds and whenever retryListening is called.
    void start();
    // Tries to listen again now when the host is not listening; any thread.
    void retryListening();

    // The bound port once listening.
    std::optional<uint16_t> port() const;
    const DispatchQueuePtr& queue() const { return queue_; }
    // Read on the server queue.
    std::shared_ptr<AgentSession> session() const { return session_; }
    // Read on the server queue.
    const SourceLockout& lockout() const { return lockout_; }
    // The QUIC media listener's port once it is ready; read on the server queue.
    std::optional<uint16_t> quicPort() const { return quicPort_; }
    // QUIC was given up for the rest of the run (the fixed port and one other port both failed).
    bool quicFailedPermanently() const { return quicFailedPermanently_; }

    // The text form of a source's host (the address without the port).
    static std::string sourceKey(const Endpoint& endpoint);
    // What failures and unclassified connections are counted under: the IPv4 address; the full
    // address of an IPv6 source that is link-local or inside the prefix of one of `local`'s addresses
    // (its neighbours on the LAN share that prefix and must not lock each other out), and its /64 as
    // well (a neighbour can give itself any number of addresses); otherwise the /64 of the IPv6
    // address alone, since one distant machine can hold a whole /64.
    static SourceLockout::Source lockoutKey(const Endpoint& endpoint, const std::vector<InterfaceAddress>& local);
    // This machine's primary hardware address, for wake-on-LAN.
    static std::optional<std::string> primaryMACAddress();

    static constexpr double firstFrameDeadline = 10.0;
    // A hello or a media token is far smaller; a larger first frame is not a viewer.
    static constexpr uint32_t maxFirstFramePayload = 64 * 1024;
    // Unclassified connections one source may hold, and all sources together; a newer one closes the
    // oldest.
    static constexpr size_t maxUnclassifiedPerSource = 8;
    static constexpr size_t maxUnclassified = 64;
    // How often an open QUIC listener checks that a session still holds the host.
    static constexpr double quicIdleCheckInterval = 5.0;
    // Long enough not to fill the log while another program holds the port, short enough that the
    // host is back soon after it lets go.
    static constexpr double listenRetryInterval = 30.0;

private:
    AgentServer(std::string pairingCode, std::function<void(const HostStatus&)> onStatus, HostEnvironment environment,
                Options options);

    // `quicMedia`: the connection came from the QUIC media listener, which takes only media tokens.
    void accept(const ConnectionPtr& connection, bool quicMedia);
    void classify(const ConnectionPtr& connection, bool quicMedia);
    void settle(const ConnectionPtr& connection, const Bytes& buffer, size_t firstFrameEnd, bool quicMedia);
    // What sessions call when a viewer offers QUIC: starts the listener the first time, and names its
    // port once it is ready.
    std::optional<uint16_t> provideQuicPort();
    void startQUICListener(bool fixedPort);
    // Stops the QUIC listener once no session holds the host, else looks again a while later.
    void stopQUICListenerWhenIdle();
    void scheduleQUICIdleCheck();
    // Asked by the QUIC listener on its own thread before it sets up a connection.
    bool admitsQUICSource(const Endpoint& source);
    // The busy rule, with one exception: the viewer of the running session coming back over a new
    // connection may take its own session's place once it proves who it is.
    void admitHello(const ConnectionPtr& connection, const Bytes& buffer, const Hello& hello);
    bool resumesCurrentSession(const Hello& hello) const;
    std::shared_ptr<AgentSession> makeSession(const ConnectionPtr& connection, std::function<bool()> replacePredecessor);
    void recordAuthResult(const SourceLockout::Source& source, bool success);
    // The gate both listeners ask on their own threads around each key they check: a wrong code is
    // counted before its client can learn of it, and the checks still open count against the budget.
    KeyCheckGate keyCheckGate();
    // keyFor for both listeners, holding the server weakly.
    PskLookup serverKeys();
    bool beginKeyCheck(const Endpoint& source, const std::string& identity);
    // Both listeners' key for the identity a client names, asked on a network thread during its
    // handshake: the code's, or a paired viewer's own key (it is no code guess, so its check takes no
    // part in the budget); nothing for anything else.
    std::optional<Bytes> keyFor(const Endpoint& source, const std::string& identity);
    void endKeyCheck(const Endpoint& source, KeyCheckEnd end);
    // What follows a wrong code, over either transport, on the server queue (the gate has counted it).
    void afterWrongCode();
    // The remembered addresses: read back at creation, written again after they changed.
    void loadRemembered();
    void storeRememberedIfChanged();
    double wallNow() const;
    // While the wrong-code budget is spent: says so in the status line, and says it no longer once
    // the window's count has fallen below the budget.
    void reportGuessing();
    void forgetUnclassified(const ConnectionPtr& connection);
    // Ends the connections not yet classified whose source the lockout no longer admits.
    void dropRefusedUnclassified();
    void report(const std::string& key, std::optional<std::string> argument = std::nullopt,
                std::optional<long long> count = std::nullopt);
    // Callers hold lockoutMutex_.
    SourceLockout::Source lockoutKey(const Endpoint& endpoint);
    // Opens the listener and the advertisement unless listening already.
    void listen();
    // The listener could not be opened (`statusKey` = start failed) or failed later: says why, in words,
    // and tries again listenRetryInterval seconds from now.
    void cannotListen(const NetError& error, const char* statusKey);

    std::string code_;
    Bytes codeKey_;
    std::function<void(const HostStatus&)> onStatus_;
    HostEnvironment environment_;
    Options options_;
    DispatchQueuePtr queue_;

    CaseReconnectTracker diagnosticPeer_;
    std::shared_ptr<ViewerFaultLinks> viewerFaultLinks_;
    std::shared_ptr<LocalControlStops> localStops_;
    ListenerPtr listener_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
    WorkItemPtr listenRetry_;
    std::shared_ptr<AgentSession> session_;
    // A viewer resuming session_ over a new connection, until it proves itself or fails.
    std::shared_ptr<AgentSession> resuming_;
    // The QUIC listener's thread asks too: lockout_ and the interface list below are guarded.
    std::mutex lockoutMutex_;
    SourceLockout lockout_;
    // Sources (address and port) whose open key check is a paired viewer's: its end counts for the
    // source alone.
    std::set<std::string> pairedChecks_;
    // Sources (address and port) that proved a paired viewer's key: their connections are no guesses,
    // so a budget spent meanwhile does not end them before their hello.
    std::set<std::string> pairedProved_;
    uint64_t storedRememberedChanges_ = 0;  // server queue
    bool guessingShown_ = false;
    WorkItemPtr guessingEnd_;
    struct Unclassified {
        SourceLockout::Source source;
        std::weak_ptr<Connection> connection;
    };
    std::deque<Unclassified> unclassified_;  // oldest first
    // The local interface list, read again when older than localInterfacesMaxAge (addresses change
    // with DHCP and roaming; reading it per connection would let a flood of connections cost a system
    // call each).
    std::vector<InterfaceAddress> localInterfaces_;
    std::optional<double> localInterfacesReadAt_;
    static constexpr double localInterfacesMaxAge = 5.0;

    ListenerPtr quicListener_;
    WorkItemPtr quicIdleCheck_;
    std::optional<uint16_t> quicPort_;
    bool quicAnyPortRetried_ = false;
    bool quicFailedPermanently_ = false;
};
