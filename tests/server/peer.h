// The client's end of a loopback connection: a plain POSIX socket, so a test
// can wait on it with a bound. Kept apart from the layer's Winsock header,
// whose names collide with the system's.
#pragma once

#include <cstddef>
#include <string>

// A socket connected to 127.0.0.1:nPort, or -1.
int PeerConnect(unsigned short nPort);
void PeerClose(int nPeerFd);

bool PeerSend(int nPeerFd, const std::string& data);
// Reads until nBytes have come, the connection ends or the bound passes.
std::string PeerRecv(int nPeerFd, std::size_t nBytes);
// Whether nothing arrives within nMilliseconds.
bool PeerGetsNothing(int nPeerFd, int nMilliseconds);
// Closes abortively (SO_LINGER on, time 0): the server's end sees a reset.
void PeerReset(int nPeerFd);
// Whether the next read fails with ECONNRESET, as after an abortive close.
bool PeerSeesReset(int nPeerFd);
// Whether the next read finds the end of the stream, as after a graceful close.
bool PeerSeesEnd(int nPeerFd);
// Ends the peer's sending side: the server's next receive reads 0 bytes.
void PeerShutdownWrite(int nPeerFd);
