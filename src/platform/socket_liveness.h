// Whether the peer of a connected TCP socket is still there, as the terminal sessions and the
// processor link both ask it: the peer counts as gone only on definite signs. Any thread, for a
// socket that it may use; the socket's blocking mode is left as it is.
#pragma once

namespace qvx::platform {

// A zero-time poll for readability, then a one-byte peek that does not wait. False when the poll
// fails on a socket or network that is not there, the descriptor is invalid, the peek fails with
// an error that ends the connection, or the socket was readable and the peek found the peer's
// orderly close. True otherwise, also for an error that may pass.
bool IsSocketConnected(int socket);

}  // namespace qvx::platform
