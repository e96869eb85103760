/*
 * Drives the client's end of a loopback connection with plain POSIX calls. Reads first poll for up
 * to the wait bound, so a silent server makes a test fail instead of hanging it. The descriptor
 * PeerConnect returns belongs to the caller, who ends it with either PeerClose or PeerReset.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wait.h"

namespace {

// End of stream and a pending reset count as readable too, so the recv that follows returns at
// once and tells them apart. A timeout and a failed poll both give false.
bool Readable(int nPeerFd, int nMilliseconds) {
    pollfd entry = {nPeerFd, POLLIN, 0};
    return poll(&entry, 1, nMilliseconds) == 1;
}

}  // namespace

int PeerConnect(unsigned short nPort) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void PeerClose(int nPeerFd) {
    if (nPeerFd >= 0) close(nPeerFd);
}

bool PeerSend(int nPeerFd, const std::string& data) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would kill the test process.
    return send(nPeerFd, data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
}

std::string PeerRecv(int nPeerFd, std::size_t nBytes) {
    std::string data;
    char buffer[4096];
    // The bound restarts for each chunk. Asked for 5000 bytes, the first recv takes at most 4096
    // and the rest stays capped at what is missing, so later bytes remain in the socket.
    while (data.size() < nBytes && Readable(nPeerFd, WaitBoundMs())) {
        ssize_t nRead = recv(nPeerFd, buffer, std::min(sizeof(buffer), nBytes - data.size()), 0);
        if (nRead <= 0) break;
        data.append(buffer, static_cast<std::size_t>(nRead));
    }
    return data;
}

bool PeerGetsNothing(int nPeerFd, int nMilliseconds) { return !Readable(nPeerFd, nMilliseconds); }

void PeerReset(int nPeerFd) {
    linger lingerOption = {1, 0};
    setsockopt(nPeerFd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
    close(nPeerFd);
}

bool PeerSeesReset(int nPeerFd) {
    if (!Readable(nPeerFd, WaitBoundMs())) return false;
    char byte;
    return recv(nPeerFd, &byte, 1, 0) < 0 && errno == ECONNRESET;
}

bool PeerSeesEnd(int nPeerFd) {
    if (!Readable(nPeerFd, WaitBoundMs())) return false;
    char byte;
    return recv(nPeerFd, &byte, 1, 0) == 0;
}

void PeerShutdownWrite(int nPeerFd) { shutdown(nPeerFd, SHUT_WR); }
