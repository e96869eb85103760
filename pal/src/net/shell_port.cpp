// POSIX side. CreateIoCompletionPort, GetQueuedCompletionStatus and
// PostQueuedCompletionStatus on pal::net::port. A port is a kernel object
// (its HANDLE is live in the registry); a SOCKET cast to HANDLE is told apart
// by its tag bit, which no object address has.
#include "kernel/fault.h"
#include "error_table.h"
#include "kernel/object_ref.h"
#include "kernel/service_notify.h"
#include "net.h"
#include "port/port.h"

#include <atomic>

namespace pal::net {
namespace {

// Moved on by every port's end, so that cached look-ups are made again. It
// starts at 1: a cache with epoch 0 (empty, or released) never matches.
std::atomic<std::uint64_t> g_qwPortEpoch{1};

class port_object final : public object {
public:
    explicit port_object(port* pPort) : m_pPort(pPort) {}
    port* get() const { return m_pPort; }

private:
    ~port_object() override {
        g_qwPortEpoch.fetch_add(1, std::memory_order_acq_rel);
        m_pPort->close();
        m_pPort->release();
    }
    port* const m_pPort;
};

// The last port each thread used, with a reference: a dequeue then does not
// take the registry's lock, which every waiter of the pool would share. The
// cache has nothing to construct or destroy, so the hot path reads it without
// a guard; its reference is dropped as the thread ends by cache_release,
// which is made on the first hold.
struct cached_port {
    HANDLE hPort = nullptr;
    port* pPort = nullptr;
    std::uint64_t qwEpoch = 0;  // 0 while it holds no port
};
thread_local cached_port t_cache;

struct cache_release {
    ~cache_release() {
        if (t_cache.pPort != nullptr) t_cache.pPort->release();
        t_cache = cached_port{};
    }
};
thread_local cache_release t_release;

void hold(HANDLE hNew, port* pNew, std::uint64_t qwNewEpoch) {
    [[maybe_unused]] cache_release* pRelease = &t_release;  // made now, ends with the thread
    pNew->add_ref();
    if (t_cache.pPort != nullptr) t_cache.pPort->release();
    t_cache = cached_port{hNew, pNew, qwNewEpoch};
}

// The port behind a handle from the registry, cached for the next call.
[[gnu::noinline]] port* look_up_port(HANDLE hPort, std::uint64_t qwEpoch) {
    object_ref pObject(acquire(hPort));
    if (!pObject) return nullptr;
    auto* pPortObject = dynamic_cast<port_object*>(pObject.get());
    if (pPortObject == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    hold(hPort, pPortObject->get(), qwEpoch);
    return t_cache.pPort;
}

// The live port behind a handle, or null with ERROR_INVALID_HANDLE; the
// cached one while no port has ended since.
inline port* find_port(HANDLE hPort) {
    const std::uint64_t qwEpoch = g_qwPortEpoch.load(std::memory_order_acquire);
    if (t_cache.hPort == hPort && t_cache.qwEpoch == qwEpoch) return t_cache.pPort;
    return look_up_port(hPort, qwEpoch);
}

// 0 concurrency: as many running threads as processors the process may use.
HANDLE new_port(DWORD dwConcurrency) {
    if (dwConcurrency == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        dwConcurrency = info.dwNumberOfProcessors;
    }
    port* pPort = port::create(dwConcurrency);
    if (pPort == nullptr) {
        const int nErr = errno;
        SetLastError(system_error(nErr));
        pal::service_notify::start_step_failed("CreateIoCompletionPort", GetLastError(), nErr);
        return nullptr;
    }
    return publish(new port_object(pPort));
}

}  // namespace
}  // namespace pal::net

using namespace pal::net;

// Two forms are implemented: a new port (INVALID_HANDLE_VALUE, no port), and
// a socket associated once with an existing port. Files are not.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads) {
    if (DWORD dwFault = pal::fault::injected("CreateIoCompletionPort")) {
        SetLastError(dwFault);
        if (FileHandle == INVALID_HANDLE_VALUE)
            pal::service_notify::start_step_failed("CreateIoCompletionPort", dwFault, 0);
        return nullptr;
    }
    if (FileHandle == INVALID_HANDLE_VALUE) {
        if (ExistingCompletionPort == nullptr) return new_port(NumberOfConcurrentThreads);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto s = reinterpret_cast<socket_id>(FileHandle);
    if (!is_socket_value(s)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (ExistingCompletionPort == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    port* pPort = find_port(ExistingCompletionPort);
    if (pPort == nullptr) return nullptr;
    if (int nErr = associate(s, pPort, CompletionKey)) {
        SetLastError(system_error(nErr));
        return nullptr;
    }
    return ExistingCompletionPort;
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds) {
    if (lpNumberOfBytesTransferred == nullptr || lpCompletionKey == nullptr ||
        lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpOverlapped = nullptr;
    if (DWORD dwFault = pal::fault::injected("GetQueuedCompletionStatus")) {
        SetLastError(dwFault);
        return FALSE;
    }
    port* pPort = find_port(CompletionPort);
    if (pPort == nullptr) return FALSE;
    packet p;
    switch (pPort->dequeue(p, dwMilliseconds)) {  // INFINITE is the inner "no limit"
        case dequeue_result::timed_out:
            SetLastError(WAIT_TIMEOUT);
            return FALSE;
        case dequeue_result::closed:
            SetLastError(ERROR_ABANDONED_WAIT_0);
            return FALSE;
        case dequeue_result::packet:
            break;
    }
    *lpCompletionKey = p.key;
    *lpNumberOfBytesTransferred = p.nBytes;
    *lpOverlapped = static_cast<LPOVERLAPPED>(p.pOverlapped);
    if (p.nError == 0) return TRUE;
    SetLastError(system_error(p.nError));
    return FALSE;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
    port* pPort = find_port(CompletionPort);
    if (pPort == nullptr) return FALSE;
    pPort->post(packet{dwCompletionKey, dwNumberOfBytesTransferred, lpOverlapped, 0});
    return TRUE;
}
