// The Linux stand-in for the simulator link (see platform/ipc.h for the scheme).
#include "platform/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace {

struct HostConnection {
    std::string className;
    int fd = -1;
    std::vector<char> pending;  // bytes of answers received but not yet taken
};

struct PosixMapping {
    int fd = -1;
    uint32_t size = 0;
    std::string shmName;
    bool owner = false;  // this process created the object and removes its name at close
};

bool ConnectionAlive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    if (p.revents & POLLIN) {
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return true;
}

class PosixIpcTransport final : public IpcTransport {
public:
    IpcWindow FindHostWindow(const char* className) override {
        // A live connection to the host of this class is the window; a host that went away
        // leaves its old handle invalid and a new host gets a new handle.
        for (auto& [id, connection] : windows_) {
            if (connection.fd >= 0 && connection.className == className) {
                if (ConnectionAlive(connection.fd)) return HandleOf(id);
                Drop(connection);
            }
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string name = StandInSocketName(className);
        if (name.size() + 1 > sizeof(address.sun_path)) {
            close(fd);
            return nullptr;
        }
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            close(fd);
            return nullptr;
        }
        uintptr_t id = nextId_;
        nextId_ += 4;
        windows_[id] = HostConnection{className, fd, {}};
        return HandleOf(id);
    }

    uint32_t RegisterMessage(const char* name) override {
        if (!name || !*name) return 0;
        return StandInMessageNumber(name);
    }

    uint16_t AddGlobalAtom(const char* name) override {
        if (!name || !*name || std::strlen(name) > kStandInMaxName) return 0;
        for (auto& [atom, entry] : atoms_) {
            if (entry.first == name) {
                ++entry.second;
                return atom;
            }
        }
        for (uint32_t atom = 0xC000; atom <= 0xFFFF; ++atom) {
            if (!atoms_.count(static_cast<uint16_t>(atom))) {
                atoms_[static_cast<uint16_t>(atom)] = {name, 1};
                return static_cast<uint16_t>(atom);
            }
        }
        return 0;
    }

    void DeleteGlobalAtom(uint16_t atom) override {
        auto it = atoms_.find(atom);
        if (it != atoms_.end() && --it->second.second == 0) atoms_.erase(it);
    }

    IpcMapping CreateNamedMapping(const char* name, uint32_t size, bool& alreadyExists) override {
        // Every holder of a mapping keeps a shared lock on it. A name whose object nobody holds
        // is the remnant of a process that died (a Win32 mapping would have gone with it): it is
        // removed and the name is free again.
        alreadyExists = false;
        lastError_ = 0;
        std::string shmName = StandInShmName(name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (ftruncate(fd, size) != 0) {
                    close(fd);
                    shm_unlink(shmName.c_str());
                    lastError_ = 8;  // not enough memory
                    return nullptr;
                }
                flock(fd, LOCK_SH);
                return new PosixMapping{fd, size, shmName, true};
            }
            if (errno != EEXIST) break;
            fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0600);
            if (fd < 0) continue;  // removed meanwhile: try to create it again
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                shm_unlink(shmName.c_str());  // nobody holds it
                close(fd);
                continue;
            }
            // As Win32 does, hand back the existing object together with "already exists".
            flock(fd, LOCK_SH);
            alreadyExists = true;
            lastError_ = kErrorAlreadyExists;
            return new PosixMapping{fd, size, shmName, false};
        }
        lastError_ = 5;  // access denied stands for any other failure
        return nullptr;
    }

    uint8_t* MapWholeView(IpcMapping mapping) override {
        auto* m = static_cast<PosixMapping*>(mapping);
        if (!m) return nullptr;
        struct stat info {};
        if (fstat(m->fd, &info) != 0 || info.st_size <= 0) return nullptr;
        auto length = static_cast<size_t>(info.st_size);
        void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
        if (view == MAP_FAILED) return nullptr;
        views_[static_cast<uint8_t*>(view)] = View{length, m->fd};
        return static_cast<uint8_t*>(view);
    }

    void UnmapView(uint8_t* view) override {
        auto it = views_.find(view);
        if (it == views_.end()) return;
        munmap(it->first, it->second.length);
        views_.erase(it);
    }

    void CloseMapping(IpcMapping mapping) override {
        auto* m = static_cast<PosixMapping*>(mapping);
        if (!m) return;
        close(m->fd);
        if (m->owner) shm_unlink(m->shmName.c_str());
        delete m;
    }

    bool SendMessageWithTimeout(IpcWindow window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam, uint32_t timeoutMs, uintptr_t& answer) override {
        auto it = windows_.find(reinterpret_cast<uintptr_t>(window));
        if (it == windows_.end() || it->second.fd < 0) {
            lastError_ = kErrorInvalidWindowHandle;
            return false;
        }
        HostConnection& connection = it->second;

        std::string atomName;
        if (wParam <= 0xFFFF) {
            auto atom = atoms_.find(static_cast<uint16_t>(wParam));
            if (atom != atoms_.end()) atomName = atom->second.first;
        }
        StandInRequest request;
        request.sequence = ++sequence_;
        request.message = message;
        request.nameLength = static_cast<uint32_t>(atomName.size());
        request.wParam = wParam;
        request.lParam = lParam;
        std::string packet(reinterpret_cast<const char*>(&request), sizeof request);
        packet += atomName;
        if (!StandInSendAll(connection.fd, packet.data(), packet.size())) return HostGone(connection);

        // Wait for the answer with this sequence number; answers to earlier messages that came
        // after their time-out are passed over.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (connection.pending.size() >= sizeof(StandInAnswer)) {
                StandInAnswer reply;
                std::memcpy(&reply, connection.pending.data(), sizeof reply);
                connection.pending.erase(connection.pending.begin(), connection.pending.begin() + sizeof reply);
                if (reply.magic != kStandInAnswerMagic) return HostGone(connection);
                if (reply.sequence == request.sequence) {
                    answer = static_cast<uintptr_t>(reply.answer);
                    // A block that shrank under its view is no answer to walk: touching the
                    // pages past its end would raise SIGBUS.
                    if (!ViewsIntact()) answer = 0;
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                lastError_ = 0;  // the host is there but did not answer in time
                return false;
            }
            pollfd p{connection.fd, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return HostGone(connection);
            if (ready == 0) continue;
            char buffer[256];
            ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return HostGone(connection);
            connection.pending.insert(connection.pending.end(), buffer, buffer + n);
        }
    }

    uint32_t LastError() override { return lastError_; }

    void Sleep(uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    uint32_t CurrentProcessId() override { return static_cast<uint32_t>(getpid()); }

private:
    static IpcWindow HandleOf(uintptr_t id) { return reinterpret_cast<IpcWindow>(id); }

    void Drop(HostConnection& connection) {
        if (connection.fd >= 0) close(connection.fd);
        connection.fd = -1;  // the handle stays known but invalid, like a destroyed window
        connection.pending.clear();
    }

    bool HostGone(HostConnection& connection) {
        Drop(connection);
        lastError_ = kErrorInvalidWindowHandle;
        return false;
    }

    std::map<uintptr_t, HostConnection> windows_;
    uintptr_t nextId_ = 0x10;
    std::map<uint16_t, std::pair<std::string, int>> atoms_;
    // A block that another process (the host) cut shorter than this process's view of it: the
    // view's pages past the new end would raise SIGBUS on any access. The block is given its
    // length back (its bytes are lost: zeros), or, when that fails, the view is replaced by
    // private memory of the same size, which keeps every later access harmless; the host then
    // no longer sees what this process writes, and its exchanges fail. False when any view
    // was found cut.
    bool ViewsIntact() {
        bool intact = true;
        for (auto& [view, info] : views_) {
            struct stat now {};
            if (fstat(info.fd, &now) != 0) continue;
            if (now.st_size >= static_cast<off_t>(info.length)) continue;
            intact = false;
            if (ftruncate(info.fd, static_cast<off_t>(info.length)) == 0) continue;
            mmap(view, info.length, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
        }
        return intact;
    }

    struct View {
        size_t length = 0;
        int fd = -1;  // the mapping's descriptor, open as long as the view (see IpcLinkClose)
    };
    std::map<uint8_t*, View> views_;
    uint32_t sequence_ = 0;
    uint32_t lastError_ = 0;
};

}  // namespace

bool StandInSendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

IpcTransport& RealIpcTransport() {
    // Never destroyed: the link module closes its link during static destruction.
    static auto* transport = new PosixIpcTransport;
    return *transport;
}

}  // namespace plat
