#pragma once
// One host this viewer has authenticated with, and how it becomes something to dial. Plain value;
// built on the main thread, copied freely.

#include "Platform/Net/Endpoint.h"

#include <optional>
#include <string>
#include <vector>

// What a viewer session dials: the first route, further routes in order, and the pairing code that
// keys every connection's TLS.
struct ConnectTarget {
    std::string name;  // shown until the host announces its own
    std::string kind = "mac";
    std::optional<std::string> macDeviceID;  // the identifier the host must announce; none when typed in
    Endpoint endpoint;
    std::string code;
    std::optional<std::string> manualHost;  // the typed host text, kept in the paired record
    std::vector<Endpoint> alternatives;
    // The host (macDeviceID) keys its connections with our paired key: the code is never offered
    // to it, whatever answers at its address.
    bool pairedKey = false;

    // A typed-in address: the whole trimmed text is the host, on the default port. Nothing when
    // only white space was typed.
    static std::optional<ConnectTarget> manual(const std::string& host, const std::string& code);

    bool operator==(const ConnectTarget&) const = default;
};

struct PairedMac {
    std::string id;    // the host's device identifier
    std::string name;
    std::string kind;  // "macmini", "macstudio", "macbook", "imac", "macpro" or "mac"
    std::string code;  // kept in the credential store, never in the list file
    std::optional<std::string> host;
    std::optional<double> lastConnectedAt;  // seconds since 2001-01-01 00:00:00 UTC
    std::optional<std::string> manualHost;
    // The host announced, after proving its key, that it takes our paired key: its connections never
    // use the code again. Stored as "pairedKey": true (absent in older files: false).
    bool pairedKey = false;

    // The target for this record: the nearby endpoint first when given, then the typed and the last
    // seen address (each once), and without a nearby endpoint the discovery service by name last.
    ConnectTarget target(const std::optional<Endpoint>& nearby, const std::string& code) const;

    // This record updating `old` (same id): a generic kind, a missing host or typed address keep the
    // old ones, a tunnel address the old record kept as host moves into manualHost, and a paired key
    // once recorded stays (only forgetting the host ends it).
    PairedMac keepingAddresses(const std::optional<PairedMac>& old) const;

    // The current time in the list file's unit.
    static double now();

    bool operator==(const PairedMac&) const = default;

private:
    static std::optional<std::string> legacyTailnetHost(const std::optional<std::string>& host);
};
