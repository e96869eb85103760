// POSIX layer: the hold point of its WSARecv.
#include "held_recv.h"

#include "kernel/fault.h"

HeldRecv::HeldRecv() {}

HeldRecv::~HeldRecv() { Release(); }

void HeldRecv::Arm() { pal::fault::arm_hold("WSARecv"); }

bool HeldRecv::WaitHeld(DWORD dwMilliseconds) { return pal::fault::wait_held(dwMilliseconds); }

void HeldRecv::Release() { pal::fault::release_hold(); }
