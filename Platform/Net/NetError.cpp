#include "Platform/Net/NetError.h"

#include <cerrno>
#include <cstring>

int linuxErrno(PosixCode meaning) {
    switch (meaning) {
    case PosixCode::addressNotAvailable: return EADDRNOTAVAIL;
    case PosixCode::networkDown: return ENETDOWN;
    case PosixCode::networkUnreachable: return ENETUNREACH;
    case PosixCode::connectionReset: return ECONNRESET;
    case PosixCode::brokenPipe: return EPIPE;
    case PosixCode::timedOut: return ETIMEDOUT;
    case PosixCode::connectionRefused: return ECONNREFUSED;
    case PosixCode::hostDown: return EHOSTDOWN;
    case PosixCode::hostUnreachable: return EHOSTUNREACH;
    case PosixCode::addressInUse: return EADDRINUSE;
    case PosixCode::cancelled: return ECANCELED;
    }
    return EIO;
}

NetError NetError::posix(PosixCode meaning) { return NetError{NetErrorDomain::posix, linuxErrno(meaning)}; }

bool NetError::is(PosixCode meaning) const {
    return domain == NetErrorDomain::posix && code == linuxErrno(meaning);
}

std::string NetError::domainName() const {
    switch (domain) {
    case NetErrorDomain::posix: return "POSIX";
    case NetErrorDomain::dns: return "DNS";
    case NetErrorDomain::tls: return "TLS";
    }
    return "POSIX";
}

namespace {

const char* dnsText(int code) {
    switch (DnsCode(code)) {
    case DnsCode::unknown: return "name resolution failed";
    case DnsCode::noSuchName: return "no such name or service";
    case DnsCode::serviceNotRunning: return "discovery daemon not reachable";
    case DnsCode::timeout: return "name resolution timed out";
    case DnsCode::policyDenied: return "discovery not permitted";
    }
    return "name resolution failed";
}

const char* tlsText(int code) {
    switch (TlsAlert(code)) {
    case TlsAlert::unexpectedMessage: return "unexpected message";
    case TlsAlert::badRecordMac: return "bad record MAC (keys differ)";
    case TlsAlert::recordOverflow: return "record overflow";
    case TlsAlert::handshakeFailure: return "handshake failure";
    case TlsAlert::illegalParameter: return "illegal parameter";
    case TlsAlert::decodeError: return "decode error";
    case TlsAlert::decryptError: return "decrypt error (keys differ)";
    case TlsAlert::protocolVersion: return "protocol version not supported";
    case TlsAlert::insufficientSecurity: return "insufficient security";
    case TlsAlert::internalError: return "internal error";
    case TlsAlert::unknownPskIdentity: return "unknown PSK identity";
    }
    return "TLS failure";
}

}  // namespace

std::string NetError::explanation() const {
    switch (domain) {
    case NetErrorDomain::posix: return std::strerror(code);
    case NetErrorDomain::dns: return dnsText(code);
    case NetErrorDomain::tls: return tlsText(code);
    }
    return std::strerror(code);
}

std::string NetError::description() const {
    return domainName() + " " + std::to_string(code) + " (" + explanation() + ")";
}
