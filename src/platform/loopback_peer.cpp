/*
 * On Linux, finds the owner of a loopback client socket by scanning /proc/net/tcp for the
 * established row whose local end is the peer and whose remote end is the server, then reading
 * that row's uid column. On other systems both functions report that the owner cannot be told.
 * Only IPv4 addresses are handled.
 */
#include "platform/loopback_peer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vu::platform {

#ifdef __linux__

namespace {

// "0100007F:1F6D" → ("127.0.0.1", 8045); the address is the kernel's raw
// 32-bit value printed in host order.
bool parse_endpoint(const std::string& text, std::string& address, int& port) {
  const auto colon = text.find(':');
  // An endpoint must be exactly eight hex digits of address, a colon and four hex digits of port;
  // any other shape is refused.
  if (colon != 8 || text.size() != 13) return false;
  const std::string address_hex = text.substr(0, 8);
  const std::string port_hex = text.substr(9);
  char* end = nullptr;
  const unsigned long raw = std::strtoul(address_hex.c_str(), &end, 16);
  if (*end != '\0') return false;
  port = static_cast<int>(std::strtoul(port_hex.c_str(), &end, 16));
  if (*end != '\0') return false;
  in_addr in{};
  // Storing the parsed number unchanged restores the kernel's raw value, so inet_ntop reads the
  // address bytes in their original order.
  in.s_addr = static_cast<in_addr_t>(raw);
  char buffer[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &in, buffer, sizeof buffer) == nullptr) return false;
  address = buffer;
  return true;
}

}  // namespace

bool can_identify_loopback_peer() { return true; }

std::optional<unsigned> loopback_peer_uid(const std::string& peer_addr, int peer_port, const std::string& local_addr,
                                          int local_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned uid = 0;
    // Rows whose first eight columns do not parse are skipped; the uid is the eighth column.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "01") continue;  // established only
    std::string local_address, remote_address;
    int local_port_here = 0, remote_port_here = 0;
    if (!parse_endpoint(local, local_address, local_port_here) || !parse_endpoint(remote, remote_address, remote_port_here))
      continue;
    if (local_address == peer_addr && local_port_here == peer_port && remote_address == local_addr &&
        remote_port_here == local_port)
      return uid;
  }
  return std::nullopt;
}

#else

bool can_identify_loopback_peer() { return false; }

std::optional<unsigned> loopback_peer_uid(const std::string&, int, const std::string&, int) { return std::nullopt; }

#endif

}  // namespace vu::platform
