// POSIX side. One datagram a message to /run/systemd/journal/socket, in the
// journal's native protocol: "KEY=value\n" fields, and MESSAGE in the binary
// form ("MESSAGE\n", its length as 64 bits little-endian, the bytes, "\n"),
// which carries any byte, newlines included. journald learns the sender's
// unit from the datagram's credentials, so `journalctl -u` finds the entries.
#include "journal_output.h"

#include "service_notify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pal::journal_output {
namespace {

constexpr const char k_szJournalSocket[] = "/run/systemd/journal/socket";
constexpr const char k_szIdentifier[] = "iocp-echo";

bool is_blank(char ch) { return ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool read_standard_error_is_journal() {
    const char* pszStream = std::getenv("JOURNAL_STREAM");
    std::uintmax_t qwDevice = 0, qwInode = 0;
    if (pszStream == nullptr ||
        std::sscanf(pszStream, "%" SCNuMAX ":%" SCNuMAX, &qwDevice, &qwInode) != 2)
        return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == qwDevice && st.st_ino == qwInode;
}

// An unbound datagram socket, made once, shared by every thread: each
// sendto is one whole datagram.
int journal_socket() {
    static const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

}  // namespace

int priority_of(std::string_view text) {
    const bool bFailure = text.find("Failed") != std::string_view::npos ||
                          text.find("Error") != std::string_view::npos;
    return bFailure ? k_nPriorityErr : k_nPriorityInfo;
}

bool standard_error_is_journal() {
    static const bool bJournal = read_standard_error_is_journal();
    return bJournal;
}

const char* stream_failure_prefix() { return standard_error_is_journal() ? "<3>" : ""; }

bool send(const char* pszText, std::size_t nLength) {
    if (!standard_error_is_journal() || journal_socket() < 0) return false;
    const std::string_view message = trimmed(std::string_view(pszText, nLength));
    std::string entry = "PRIORITY=" + std::to_string(priority_of(message)) +
                        "\nSYSLOG_IDENTIFIER=" + k_szIdentifier + "\nMESSAGE\n";
    std::uint64_t qwLength = message.size();
    for (int nByte = 0; nByte < 8; ++nByte, qwLength >>= 8)
        entry += static_cast<char>(qwLength & 0xff);
    entry.append(message);
    entry += '\n';
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, k_szJournalSocket, sizeof k_szJournalSocket);
    const bool bSent =
        sendto(journal_socket(), entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == static_cast<ssize_t>(entry.size());
    if (priority_of(message) == k_nPriorityErr) pal::service_notify::send_status(message);
    return bSent;
}

}  // namespace pal::journal_output
