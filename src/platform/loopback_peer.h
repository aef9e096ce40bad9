#pragma once
// Who is on the other end of a loopback TCP connection.
//
// The local web server must answer only its own user: any other account on
// the machine can connect to 127.0.0.1 too. On Linux the kernel lists every
// TCP socket with its owner in /proc/net/tcp; the client's end of a
// loopback connection is the entry whose local address is the peer's and
// whose remote address is the server's.
// Thread-safety: reentrant.

#include <optional>
#include <string>

namespace vu::platform {

// Whether this system can tell the owner of a loopback connection.
bool can_identify_loopback_peer();

// The user id owning the client socket `peer_addr:peer_port` connected to
// `local_addr:local_port` (IPv4 text addresses), or nothing when no such
// established connection is listed (or the system cannot tell).
std::optional<unsigned> loopback_peer_uid(const std::string& peer_addr, int peer_port, const std::string& local_addr,
                                          int local_port);

}  // namespace vu::platform
