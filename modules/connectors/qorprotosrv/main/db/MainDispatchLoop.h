#pragma once
// Serving one client of the protocol server: connect back to the client's callback
// descriptor, accept its three connections ("data", "admin", "request", told apart
// only by the order in which they arrive), stop listening, and let the protocol services'
// dispatcher take the client's requests until the client is done.

#include "qorsys/TString.h"

#include <memory>
#include <string>

class IPC_Connection;
class IPC_ConnectionDescriptor;
class IPC_Server;

// The text a server listens on to serve a client at `callback`: loopback TCP on a port
// the system chooses for a TCP callback; a socket file that the server names in the
// callback's own directory for a Unix-domain callback.
std::string ListenTextFor(const IPC_ConnectionDescriptor& callback);

// Makes `server` for `callback` when it is empty (it listens and connects back, within
// a limit), then waits for and accepts the next connection. `name` is for the reader
// only. A connection whose peer has gone before it was accepted ends the client; so
// does a client that closes its connect-back connection, or that has not made its
// connections within 10 s of the connect-back.
std::unique_ptr<IPC_Connection> CreatePipe(const TString& name, const TString& callback,
                                           std::unique_ptr<IPC_Server>& server);

// Serves the client at `callback` to its end; `fromListener` is false for the first
// client and true for listen-mode clients. Errors pass through to the caller. When the
// cancel event that AsyncTask::Cancel::Get gives on the calling thread is signalled,
// the client's server and connections are closed at once and the loop returns.
void MainDispatchLoop(const TString& callback, bool fromListener);
