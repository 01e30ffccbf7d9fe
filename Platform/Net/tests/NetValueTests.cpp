#include "Platform/Net/Endpoint.h"
#include "Platform/Net/NetError.h"
#include "Platform/Net/SocketSupport.h"
#include "Platform/Net/TxtRecord.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(NetError, PosixMeaningsMapToLinuxErrnoAndStayApartFromCancellation) {
    struct Case { PosixCode meaning; int linux; };
    const Case cases[] = {
        {PosixCode::addressNotAvailable, EADDRNOTAVAIL}, {PosixCode::networkDown, ENETDOWN},
        {PosixCode::networkUnreachable, ENETUNREACH},    {PosixCode::timedOut, ETIMEDOUT},
        {PosixCode::connectionRefused, ECONNREFUSED},    {PosixCode::hostDown, EHOSTDOWN},
        {PosixCode::hostUnreachable, EHOSTUNREACH},      {PosixCode::cancelled, ECANCELED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linux);
        const NetError e = NetError::fromErrno(c.linux);
        EXPECT_TRUE(e.is(c.meaning));
        EXPECT_EQ(e, NetError::posix(c.meaning));
        EXPECT_EQ(e.isCancelled(), c.meaning == PosixCode::cancelled);
        EXPECT_FALSE(e.isTls());
    }
    // The same number in another domain means something else.
    EXPECT_FALSE((NetError{NetErrorDomain::tls, ECANCELED}).isCancelled());
    EXPECT_EQ(NetError::posix(PosixCode::connectionRefused).domainName() + " " +
                  std::to_string(NetError::posix(PosixCode::connectionRefused).code),
              "POSIX 111");
}

TEST(NetError, OnlyBadRecordMacAndDecryptErrorCountAsPskMismatch) {
    EXPECT_TRUE(NetError::tls(TlsAlert::badRecordMac).isPskMismatch());
    EXPECT_TRUE(NetError::tls(TlsAlert::decryptError).isPskMismatch());
    EXPECT_FALSE(NetError::tls(TlsAlert::protocolVersion).isPskMismatch());
    EXPECT_FALSE(NetError::tls(TlsAlert::handshakeFailure).isPskMismatch());
    EXPECT_FALSE((NetError{NetErrorDomain::posix, int(TlsAlert::badRecordMac)}).isPskMismatch());
    EXPECT_TRUE(NetError::dns(DnsCode::policyDenied).is(DnsCode::policyDenied));
    EXPECT_EQ(NetError::dns(DnsCode::policyDenied).code, -65570);
}

TEST(Endpoint, AddressBytesFoldMappedIPv4AndKeepTheZoneInTheHost) {
    struct Case { const char* host; std::optional<Bytes> bytes; bool linkLocal; const char* description; };
    const Case cases[] = {
        {"192.168.1.20", Bytes{192, 168, 1, 20}, false, "192.168.1.20:52525"},
        {"::ffff:10.0.0.7", Bytes{10, 0, 0, 7}, false, "[::ffff:10.0.0.7]:52525"},
        {"fe80::1%eth0", Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, "[fe80::1%eth0]:52525"},
        {"2001:db8::5", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, false, "[2001:db8::5]:52525"},
        {"office.local", std::nullopt, false, "office.local:52525"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const Endpoint e = Endpoint::hostPort(c.host, 52525);
        EXPECT_EQ(e.addressBytes(), c.bytes);
        EXPECT_EQ(e.isLinkLocalIPv6(), c.linkLocal);
        EXPECT_EQ(e.description(), c.description);
    }
    EXPECT_EQ(Endpoint::hostPort("fe80::1%eth0", 1).host(), "fe80::1%eth0");
    EXPECT_EQ(Endpoint::hostPort("fe80::1%eth0", 1).hostWithoutZone(), "fe80::1");
    const Endpoint s = Endpoint::service("Office", "_corvex._tcp", "local.", 3);
    EXPECT_FALSE(s.addressBytes());
    EXPECT_EQ(s.description(), "Office._corvex._tcp.local.");
}

TEST(TxtRecord, WireFormRoundTripsAndReadsOnlyTextValues) {
    const TxtRecord record{{"kind", "macmini"}, {"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}};
    const auto wire = record.wireBytes();
    ASSERT_TRUE(wire);
    EXPECT_EQ((*wire)[0], 12);  // "kind=macmini"
    EXPECT_EQ((*wire)[13], 39);  // the identifier entry
    const auto parsed = TxtRecord::fromWire(*wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, record);
    EXPECT_EQ(parsed->text("KIND"), "macmini");  // keys ignore case

    // A boolean key, a non-UTF-8 value, an empty key, a repeated key (first wins).
    const Bytes odd = {4, 'f', 'l', 'a', 'g', 4, 'k', '=', 0xff, 0xfe, 2, '=', 'x', 3, 'K', '=', 'y'};
    const auto oddRecord = TxtRecord::fromWire(odd);
    ASSERT_TRUE(oddRecord);
    EXPECT_EQ(oddRecord->entries().size(), 2u);
    EXPECT_FALSE(oddRecord->text("flag"));
    EXPECT_FALSE(oddRecord->text("k"));
    EXPECT_FALSE(oddRecord->text("missing"));

    EXPECT_FALSE(TxtRecord::fromWire(Bytes{5, 'a', '=', 'b'}));  // length past the end
    EXPECT_FALSE((TxtRecord{{"k", std::string(254, 'v')}}).wireBytes());  // 256 bytes
    EXPECT_TRUE((TxtRecord{{"k", std::string(253, 'v')}}).wireBytes());
}

TEST(SocketSupport, OnSubnetNeedsEqualLengthsAndANonZeroMask) {
    struct Case { const char* name; Bytes remote, local, mask; bool expected; };
    const Case cases[] = {
        {"same /24", {192, 168, 1, 20}, {192, 168, 1, 7}, {255, 255, 255, 0}, true},
        {"other /24", {192, 168, 2, 20}, {192, 168, 1, 7}, {255, 255, 255, 0}, false},
        {"zero mask", {10, 0, 0, 1}, {192, 168, 1, 7}, {0, 0, 0, 0}, false},
        {"IPv4 against IPv6", {192, 168, 1, 20}, Bytes(16, 0), Bytes(16, 0xff), false},
        {"IPv6 /64", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9},
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SocketSupport::onSubnet(c.remote, c.local, c.mask), c.expected);
    }
}
