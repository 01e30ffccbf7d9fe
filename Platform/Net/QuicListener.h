#pragma once
// The host's QUIC media listener: one UDP socket and the QUIC connections on it. The TLS 1.3
// handshake inside QUIC is keyed only by an external pre-shared key (no certificates) and accepts
// one application protocol; a client with another key or protocol never completes it. Each
// connection carries one byte stream: the first bidirectional stream the client opens. Receive
// credit is extended as the owner reads, so a slow owner slows the peer instead of growing a buffer.
// Send completions run once the bytes went out in packets (the stack keeps them until acknowledged).
//
// A client proves its address first: its first Initial packet is answered with a Retry, and state is
// set up only for an Initial that returns a valid token, and only when the parameters' admitSource
// lets that address in; the parameters' key-check gate is then asked before the client's key is
// checked, and a client it refuses is dropped unanswered too. A connection is handed to the
// new-connection handler once its handshake has completed (in state setup; start() makes it ready
// at once). Connections that never get there
// (wrong key or protocol, a stalled handshake) are dropped here and reported to the handshake-failure
// handler with their kind, so the owner can count wrong keys as it does for TLS over TCP.
//
// The port is bound in start(): a taken port is reported as the state failed. cancel() stops taking
// new connections; connections already handed over keep the socket until they end.
//
// Queues: the socket, the QUIC state machines and their timers run on one strand of the module's
// I/O context; handlers and completions run on the queue given to start() (connections: the queue
// given to their own start()). Ownership: the owner holds the ListenerPtr and each ConnectionPtr;
// the listener keeps a connection alive until it has closed.

#include "Platform/Net/Listener.h"
#include "Platform/Net/TransportParameters.h"

namespace QuicListener {

// Fails at once only for unusable parameters (no key, no protocol name).
[[nodiscard]] ListenerCreation create(QuicListenerParameters parameters, ListenerOptions options);

}  // namespace QuicListener
