// POSIX side. The requests of the port's sockets: the port asks its backend
// and queues what comes back. On epoll a request runs inline through
// epoll_requests.h (backend::runs_on_readiness says why); on io_uring the
// port tells the backend whether the calling thread will submit it.
#include "epoll_requests.h"
#include "port.h"

namespace pal::net {

int port::started(int nResult, const packet& done, std::uint32_t& nDone) {
    if (nResult != 0) return nResult;
    nDone = done.nBytes;
    complete(done);
    return 0;
}

// A request made for a later submit is looked at again once it is queued:
// the shard may have changed hands since the first look, and its new owner
// may sleep on the ring already without having seen the entry.
[[gnu::always_inline]] inline int port::start(slot& s, bool bSend, std::uint32_t& nDone) {
    packet done;
    if (m_pBackend->runs_on_readiness()) {
        const int nResult =
            bSend ? epoll_requests::start_send(s, done) : epoll_requests::start_receive(s, done);
        return started(nResult, done, nDone);
    }
    const bool bLater = submits_later(s.nShard);
    const submit_mode mode = bLater ? submit_mode::next_wait : submit_mode::now;
    const int nResult =
        bSend ? m_pBackend->start_send(s, mode, done) : m_pBackend->start_receive(s, mode, done);
    if (bLater && !submits_later(s.nShard)) m_pBackend->submit_now(s.nShard);
    return started(nResult, done, nDone);
}

int port::start_receive(slot& s, std::uint32_t& nDone) { return start(s, false, nDone); }

int port::start_send(slot& s, std::uint32_t& nDone) { return start(s, true, nDone); }

bool port::end_requests(slot& s) {
    ended_requests ended;
    const bool bNow = m_pBackend->end_requests(s, ended);
    for (unsigned i = 0; i < ended.nCount; ++i) complete(ended.items[i]);
    if (!bNow) return false;
    s.pPort = nullptr;
    release();
    return true;
}

}  // namespace pal::net
