#pragma once
// Errors of connections, listeners and service discovery. Three kinds, because the session code
// branches on the kind: a TLS error means the two pairing codes differ and is never retried, a DNS
// error lets the viewer try its next route, and POSIX errors are told apart by meaning (refused,
// unreachable, timed out, cancelled, ...). Values are plain data, usable on any queue.

#include <optional>
#include <string>

enum class NetErrorDomain { posix, dns, tls };

// The POSIX meanings callers test for. Each maps to exactly one Linux errno in NetError.cpp; callers
// never compare raw errno numbers.
enum class PosixCode {
    addressNotAvailable,  // the local address cannot be used
    networkDown,
    networkUnreachable,
    connectionReset,
    brokenPipe,
    timedOut,             // also: the keep-alive/drop time expired
    connectionRefused,    // nobody listens on the port
    hostDown,
    hostUnreachable,
    addressInUse,         // a listener's port is taken
    cancelled,            // our own cancel(); never a fault of the network
};

// DNS-SD / name-resolution failures, numbered as the DNS-SD API numbers them.
enum class DnsCode : int {
    unknown = -65537,
    noSuchName = -65538,        // the name or service does not resolve
    serviceNotRunning = -65563, // no discovery daemon is reachable
    timeout = -65568,
    policyDenied = -65570,      // the system refuses discovery to this program
};

// TLS failures carry the TLS alert description that ended the handshake or the stream, whichever
// side raised it (RFC 5246 numbering).
enum class TlsAlert : int {
    unexpectedMessage = 10,
    badRecordMac = 20,        // the keys differ: the two sides hold different pairing codes
    recordOverflow = 22,      // a record longer than TLS allows
    handshakeFailure = 40,    // no common cipher suite (a client that offers no PSK suite)
    illegalParameter = 47,
    decodeError = 50,
    decryptError = 51,        // the keys differ, seen while checking the Finished message
    protocolVersion = 70,     // no common protocol version (for example a TLS 1.3-only client)
    insufficientSecurity = 71,
    internalError = 80,       // also used when the TLS library failed without sending an alert
    unknownPskIdentity = 115,
};

struct NetError {
    NetErrorDomain domain = NetErrorDomain::posix;
    // posix: the Linux errno; dns: a DnsCode value; tls: a TlsAlert value.
    int code = 0;

    static NetError posix(PosixCode meaning);
    static NetError fromErrno(int linuxErrno) { return NetError{NetErrorDomain::posix, linuxErrno}; }
    static NetError dns(DnsCode code) { return NetError{NetErrorDomain::dns, int(code)}; }
    static NetError tls(TlsAlert alert) { return NetError{NetErrorDomain::tls, int(alert)}; }

    bool is(PosixCode meaning) const;
    bool is(DnsCode c) const { return domain == NetErrorDomain::dns && code == int(c); }
    bool isTls() const { return domain == NetErrorDomain::tls; }
    bool isDns() const { return domain == NetErrorDomain::dns; }
    bool isCancelled() const { return is(PosixCode::cancelled); }
    // A handshake that failed because the pre-shared keys differ (bad record MAC or decrypt error).
    bool isPskMismatch() const {
        return isTls() && (code == int(TlsAlert::badRecordMac) || code == int(TlsAlert::decryptError));
    }

    // "POSIX", "DNS" or "TLS": shown with the code in diagnostics ("POSIX 111").
    std::string domainName() const;
    // Domain, code and a short English explanation, for logs.
    std::string description() const;
    // The short English explanation alone ("Address already in use"), for people.
    std::string explanation() const;

    bool operator==(const NetError&) const = default;
};

// The errno behind a meaning. The single place where meanings become Linux numbers.
int linuxErrno(PosixCode meaning);
