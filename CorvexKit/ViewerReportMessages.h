#pragma once
// The viewer's two report records: why it closes a session on its own (`viewerExit`) and a
// summary of an earlier failed session (`viewerFault`). Plain values, any thread. The outbox that
// keeps summaries and the sending of the exit message live elsewhere.

#include "CorvexKit/EnumTable.h"

#include <cstdint>

// Travels as its bare integer raw value.
enum class ViewerExit : int64_t { disconnected = 1, suspended = 2, reconfiguring = 3 };

enum class ViewerFault : int64_t {
    path = 1,
    heartbeat = 2,
    firstFrame = 3,
    transport = 4,
    eof = 5,
    framing = 6,
    tls = 7,
    handshake = 8,
    capture = 9,
    busy = 10,
};

enum class ViewerFaultStage : int64_t { dialing = 1, verifying = 2, awaitingFrame = 3, streaming = 4 };

enum class ViewerFaultRoute : int64_t { unknown = 0, bonjour = 1, direct = 2, tailscale = 3, unresolvedVPN = 4 };

// JSON keys are one letter each ("f", "s", "r", "a", "n", "l"); all six are required. Decoding
// checks no ranges: receivers check validity.
struct ViewerFaultSummary {
    ViewerFault fault = ViewerFault::path;
    ViewerFaultStage stage = ViewerFaultStage::dialing;
    ViewerFaultRoute route = ViewerFaultRoute::unknown;
    int64_t age = 0;  // whole seconds between the failure and the report
    int64_t retries = 0;  // reconnect attempts before giving up
    int64_t link = 0;  // the host's diagnostic link of the failed session, 0 when unknown
};

template <>
struct EnumTable<ViewerExit> {
    static constexpr std::pair<ViewerExit, int64_t> values[] = {
        {ViewerExit::disconnected, 1}, {ViewerExit::suspended, 2}, {ViewerExit::reconfiguring, 3}};
};

template <>
struct EnumTable<ViewerFault> {
    static constexpr std::pair<ViewerFault, int64_t> values[] = {
        {ViewerFault::path, 1},    {ViewerFault::heartbeat, 2}, {ViewerFault::firstFrame, 3}, {ViewerFault::transport, 4},
        {ViewerFault::eof, 5},     {ViewerFault::framing, 6},   {ViewerFault::tls, 7},        {ViewerFault::handshake, 8},
        {ViewerFault::capture, 9}, {ViewerFault::busy, 10},
    };
};

template <>
struct EnumTable<ViewerFaultStage> {
    static constexpr std::pair<ViewerFaultStage, int64_t> values[] = {
        {ViewerFaultStage::dialing, 1},
        {ViewerFaultStage::verifying, 2},
        {ViewerFaultStage::awaitingFrame, 3},
        {ViewerFaultStage::streaming, 4},
    };
};

template <>
struct EnumTable<ViewerFaultRoute> {
    static constexpr std::pair<ViewerFaultRoute, int64_t> values[] = {
        {ViewerFaultRoute::unknown, 0}, {ViewerFaultRoute::bonjour, 1},       {ViewerFaultRoute::direct, 2},
        {ViewerFaultRoute::tailscale, 3}, {ViewerFaultRoute::unresolvedVPN, 4},
    };
};
