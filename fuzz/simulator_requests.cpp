// The simulator fed raw requests through its HTTP front, in this process:
// each input is written as it is on a new connection, the sending side is
// then shut, and whatever comes back is read to the end. Every reply starts
// with a status line; anything the front, the protocol or the
// admin addresses do wrong with memory shows under the sanitizers. Faults an
// input may have set through the admin addresses are cleared after it, so
// each input meets the same simulator.
//
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Peer {
  std::unique_ptr<gatewaysim::Simulator> simulator;
  int port = 0;
};

Peer& TheSimulator() {
  static Peer peer = [] {
    gatewaysim::Options options;
    options.port = 0;
    options.logRequests = false;
    options.headerTimeout = std::chrono::milliseconds(2000);
    options.bodyIdleTimeout = std::chrono::milliseconds(2000);
    options.shutdownGrace = std::chrono::milliseconds(100);
    std::vector<gatewaysim::Account> accounts{{"1001", "demo", "demo123"},
                                              {"2001", "\xe6\xb5\x8b\xe8\xaf\x95", "pw"}};
    // OpenSSL sets itself up on first use, on the thread that uses it; done
    // here, on the main thread, its state is not left behind (and reported
    // as a leak) by a worker thread that ends.
    unsigned char byte = 0;
    FUZZ_CHECK(RAND_bytes(&byte, 1) == 1);
    Peer made;
    made.simulator = std::make_unique<gatewaysim::Simulator>(options, accounts);
    made.port = made.simulator->Bind();
    made.simulator->Start();
    // Stopped before the leak check at exit, so that its threads end and
    // free what they hold.
    std::atexit([] {
      if (auto& simulator = TheSimulator().simulator) simulator->Stop();
    });
    return made;
  }();
  return peer;
}

// Closes the socket when the exchange ends, however it ends; with a reset,
// so that it does not wait out TIME_WAIT when it can help it.
struct Socket {
  int fd;
  ~Socket() {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Peer& peer = TheSimulator();
  const Socket socket{::socket(AF_INET, SOCK_STREAM, 0)};
  FUZZ_CHECK(socket.fd >= 0);
  // From an address of its own in 127.0.0.0/8: either side may be left in
  // TIME_WAIT (a reset cannot undo a close already crossed by the other
  // side's), and hundreds of connections a second from one address would use
  // up its ephemeral ports.
  // The port is chosen at connect(), against the whole four-tuple, not at
  // bind() against the address alone.
  static std::uint32_t next = 0;
  int yes = 1;
  ::setsockopt(socket.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F010000u | (next++ & 0xFFFFu));  // 127.1.x.y
  FUZZ_CHECK(::bind(socket.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(peer.port));
  int connected = ::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected != 0 && errno == EINTR) {
    // libFuzzer's own timer signal: the connect goes on without us.
    pollfd p{socket.fd, POLLOUT, 0};
    while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0 ? 0 : -1;
    errno = error;
  }
  if (connected != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    FUZZ_CHECK(!"the simulator takes the connection");
  }

  // The front may answer (413, 431) and close before it has read it all.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(socket.fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(socket.fd, SHUT_WR);

  // Read to the end; a reply that never ends (an event stream, a stall an
  // input asked for) is left after a while.
  std::string reply;
  const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  char buffer[16 * 1024];
  while (Clock::now() < deadline && reply.size() < (1u << 20)) {
    pollfd p{socket.fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (!reply.empty()) {
    // HTTP/1.1, or 1.0 to a client that asked in 1.0.
    FUZZ_CHECK(reply.size() >= 12 && reply.compare(0, 7, "HTTP/1.") == 0 &&
               (reply[7] == '0' || reply[7] == '1') && reply[8] == ' ');
    for (std::size_t i = 9; i < 12; ++i) FUZZ_CHECK(reply[i] >= '0' && reply[i] <= '9');
  }
  peer.simulator->faults().Clear();
  return 0;
}
