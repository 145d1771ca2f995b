// sim-host on Linux: the stand-in host window is a listener on the abstract Unix-domain socket
// named after the window class; each message names the shared-memory block it hands over.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_core.h"
#include "platform/ipc.h"

namespace {

// Runs the host as one thread around a poll loop: it accepts clients, gathers their bytes until a
// whole request is there, maps the block the request names, lets HostCore work on it in place and
// sends the answer back. Mapped blocks live in one table shared by all clients. A client is
// dropped by setting its fd to -1 and leaves the list only at the end of the pass. The socket name
// is claimed before leftover blocks are swept, and the ready line is printed once clients can
// connect.
volatile sig_atomic_t stopRequested = 0;
// Only sets a flag. A signal during poll makes it return -1, and the loop condition then sees the
// flag.
void OnStop(int) { stopRequested = 1; }

struct Client {
    // -1 marks a client already closed and waiting to be erased.
    int fd;
    // Bytes received but not yet consumed: a stream keeps no message boundaries, so a request may
    // arrive in pieces or several at once.
    std::vector<char> pending;
    std::vector<std::string> blockNames;  // the blocks this client has handed over
};

// Blocks stay mapped between messages; a block whose name now names another object (the
// client closed its link and opened a new one) is mapped again.
struct MappedBlock {
    uint8_t* view = nullptr;
    size_t size = 0;
    ino_t inode = 0;
};
std::map<std::string, MappedBlock> blocks;

// Returns the cached mapping while the name still leads to the same inode, else maps the object
// afresh. Null means it is missing or cannot be mapped. The pointer stays valid until the entry is
// erased, because map nodes do not move.
MappedBlock* OpenBlock(const std::string& name) {
    std::string shmName = plat::StandInShmName(name.c_str());
    struct stat info {};
    if (stat(("/dev/shm" + shmName).c_str(), &info) != 0) return nullptr;
    auto it = blocks.find(name);
    if (it != blocks.end()) {
        if (it->second.inode == info.st_ino) return &it->second;
        munmap(it->second.view, it->second.size);
        blocks.erase(it);
    }
    int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // An empty object cannot be mapped, since mmap rejects length 0.
    if (fstat(fd, &info) != 0 || info.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    void* view = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor.
    close(fd);
    if (view == MAP_FAILED) return nullptr;
    return &(blocks[name] = MappedBlock{static_cast<uint8_t*>(view), static_cast<size_t>(info.st_size), info.st_ino});
}

// A client that has gone cannot close its block any more: a block that nobody holds (holders
// keep a shared lock on it, see the link transport) is removed with it.
void ForgetBlocksOf(const Client& client) {
    // If another client uses the same name, dropping the mapping costs it nothing lasting: the
    // next OpenBlock maps it again.
    for (const std::string& name : client.blockNames) {
        auto it = blocks.find(name);
        if (it != blocks.end()) {
            munmap(it->second.view, it->second.size);
            blocks.erase(it);
        }
        std::string shmName = plat::StandInShmName(name.c_str());
        int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) continue;
        // The exclusive lock is granted only when no other descriptor holds a lock, and LOCK_NB
        // keeps a held block from stalling the host.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(shmName.c_str());
        close(fd);
    }
}

// Blocks left behind by clients that died after their host had gone (nobody could remove them):
// a block whose process no longer runs and that nobody holds is removed when a host starts.
void SweepDeadBlocks() {
    DIR* dir = opendir("/dev/shm");
    if (!dir) return;
    // The leading slash is cut because directory entries come without it.
    const std::string prefix = plat::StandInShmName("FsasmLib:IPC:").substr(1);
    while (dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        if (file.compare(0, prefix.size(), prefix) != 0) continue;
        // The process id follows the prefix in hex: "1A2F" gives 6703. Parsing stops at the first
        // character that is no hex digit.
        unsigned long pid = std::strtoul(file.c_str() + prefix.size(), nullptr, 16);
        // Signal 0 only tests for existence. Zero means no id was found, and an error other than
        // ESRCH, such as EPERM, still means the process exists.
        if (pid == 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        int fd = shm_open(("/" + file).c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(("/" + file).c_str());
        close(fd);
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
    simhost::Options options;
    if (!simhost::ParseOptions(argc, argv, options)) return 2;
    simhost::HostCore host(options);
    const uint32_t linkMessage = plat::StandInMessageNumber("FsasmLib:IPC");

    signal(SIGTERM, OnStop);
    signal(SIGINT, OnStop);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = plat::StandInSocketName(options.windowClass.c_str());
    // The extra byte is the leading zero that marks an abstract name.
    if (listener < 0 || name.size() + 1 > sizeof(address.sun_path)) return 1;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Every counted byte belongs to an abstract name, so the length must be exact: a 10-byte name
    // gives the path offset plus 11.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0) {
        std::fprintf(stderr, "sim-host: a host window of class %s exists already\n", options.windowClass.c_str());
        return 1;
    }
    SweepDeadBlocks();
    std::printf("ready class %s pid %d\n", options.windowClass.c_str(), static_cast<int>(getpid()));
    std::fflush(stdout);

    std::vector<Client> clients;
    while (!stopRequested && !host.done()) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        // The 500 ms limit also bounds how long a stop flag set just before poll goes unnoticed.
        if (poll(fds.data(), fds.size(), 500) < 0) continue;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, {}});
        }
        // Runs over fds, not clients: a client accepted just above has no poll entry yet. Entry 0
        // is the listener, so entry i belongs to clients[i - 1].
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Client& client = clients[i - 1];
            char buffer[4096];
            ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(client.fd);
                client.fd = -1;
                ForgetBlocksOf(client);
                continue;
            }
            client.pending.insert(client.pending.end(), buffer, buffer + n);
            while (client.pending.size() >= sizeof(plat::StandInRequest) && client.fd >= 0 && !host.done()) {
                plat::StandInRequest request;
                std::memcpy(&request, client.pending.data(), sizeof request);
                // Checked before the length is used, so a bad header cannot make the host wait for
                // an oversized name.
                if (request.magic != plat::kStandInRequestMagic || request.nameLength > plat::kStandInMaxName) {
                    close(client.fd);
                    client.fd = -1;
                    break;
                }
                size_t whole = sizeof request + request.nameLength;
                // The header is here but the name is not complete; the bytes stay for the next
                // recv.
                if (client.pending.size() < whole) break;
                std::string blockName(client.pending.data() + sizeof request, request.nameLength);
                if (!blockName.empty() &&
                    std::find(client.blockNames.begin(), client.blockNames.end(), blockName) == client.blockNames.end())
                    client.blockNames.push_back(blockName);
                // Consumed before it is handled, so the continue below moves on to the next
                // request.
                client.pending.erase(client.pending.begin(), client.pending.begin() + static_cast<long>(whole));

                plat::StandInAnswer answer;
                answer.sequence = request.sequence;
                answer.answer = 0;  // what a window answers to a message it does not handle
                if (request.message == linkMessage) {
                    if (options.noAnswer) continue;
                    MappedBlock* block = OpenBlock(blockName);
                    if (block) {
                        // At most 0x8000 bytes are worked on: a 65536-byte block gives 32768, a
                        // 4096-byte one stays 4096.
                        uint32_t size = block->size < 0x8000 ? static_cast<uint32_t>(block->size) : 0x8000;
                        answer.answer = host.Perform(block->view, size);
                        if (options.truncateAt != 0 && host.exchanges() == options.truncateAt) {
                            // The fault: the client's block shrinks under it before the answer.
                            const int fd = shm_open(plat::StandInShmName(blockName.c_str()).c_str(),
                                                    O_RDWR | O_CLOEXEC, 0);
                            if (fd >= 0) {
                                if (ftruncate(fd, 0) != 0) std::perror("sim-host: ftruncate");
                                close(fd);
                                std::printf("truncated %s\n", blockName.c_str());
                                std::fflush(stdout);
                            }
                        }
                    }
                    // Sleeps on the only thread, so other clients wait too.
                    if (options.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
                }
                if (!plat::StandInSendAll(client.fd, &answer, sizeof answer)) {
                    close(client.fd);
                    client.fd = -1;
                }
            }
        }
        // Erasing is left until here because removal inside the loop would shift the indexes that
        // pair fds with clients.
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    std::printf("exit exchanges %llu\n", static_cast<unsigned long long>(host.exchanges()));
    std::fflush(stdout);
    return 0;
}
