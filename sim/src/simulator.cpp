/*
 * Decides for each file call whether the real C library or a simulated device answers it. open()
 * compares the normalised path with the configured world and enters the descriptor in a table;
 * close(), call() and ppoll() look the descriptor up there and pass it straight to the real
 * function when it has no entry. For the others an injected fault comes first, then the answer,
 * then the log entry. The mutex guards world, table and log together, and is let go around real
 * calls that may block.
 */
#include "simulator.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "real_calls.hpp"

namespace devsim {

// Being static and atomic, the flag can be read without the mutex and before there is a Simulator;
// it is false until refresh_gate() finds something configured.
std::atomic<bool> Simulator::any_paths_{false};

namespace {

// `ok` is true only when the end of the file was reached; after a failed read the text so far is
// returned with `ok` false. The real functions are used because this runs inside the constructor,
// where a call back into Simulator::get() would meet its own unfinished initialisation.
std::string read_whole_file(const char* path, bool& ok) {
    std::string text;
    int fd = real::open(path, O_RDONLY | O_CLOEXEC, 0);
    ok = fd >= 0;
    if (!ok) return text;
    char buf[4096];
    for (;;) {
        ssize_t n = real::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    real::close(fd);
    return text;
}

// _exit runs no exit handlers and flushes no stdio buffers of the program it ends.
[[noreturn]] void die(const std::string& message) {
    std::string line = "devsim: " + message + "\n";
    (void)!real::write(2, line.data(), line.size());
    _exit(2);
}

// The absolute, lexically normalised form of a path as open() resolves it
// against `dirfd`; symbolic links are not followed, so only the configured
// spelling of a device path (give or take "." and "//") reaches it.
std::string absolute_path(int dirfd, const char* path) {
    std::string full;
    if (path[0] == '/') {
        full = path;
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            // When the directory cannot be found out, the path is returned unchanged.
            if (!getcwd(base, sizeof base)) return path;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            // readlink writes no terminating zero, so one byte is held back for it.
            ssize_t n = readlink(link, base, sizeof base - 1);
            if (n < 0) return path;
            base[n] = '\0';
        }
        full = std::string(base) + "/" + path;
    }
    // The path is rebuilt from its parts: "../dev//./ttyS0" opened in "/home" becomes
    // "/dev/ttyS0". A ".." at the root stays at the root.
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

void atfork_prepare() { Simulator::get().lock_for_fork(); }
void atfork_release() { Simulator::get().unlock_after_fork(); }

}  // namespace

Simulator& Simulator::get() {
    static Simulator* instance = new Simulator();  // never destroyed: calls may come during exit
    return *instance;
}

Simulator::Simulator() {
    if (const char* path = getenv("DEVSIM_CONFIG"); path && *path) {
        bool ok;
        std::string text = read_whole_file(path, ok);
        if (!ok) die(std::string("cannot read the configuration file ") + path);
        json::Value doc;
        std::string error;
        if (!json::parse(text, doc, error)) die(std::string(path) + ": " + error);
        if (!apply_config(doc, world_, error)) die(std::string(path) + ": " + error);
        // The text is kept only after it has been applied without error, so that reset() can build
        // the same world again.
        config_text_ = std::move(text);
    }
    refresh_gate();
    // The release handler is given twice because it has to run in both the parent and the child;
    // otherwise one of them would go on with the mutex still locked.
    pthread_atfork(atfork_prepare, atfork_release, atfork_release);
}

// Has to run after every change to the world that adds or removes devices, traced paths or faults,
// or the flag no longer tells whether there is anything to look for.
void Simulator::refresh_gate() {
    any_paths_.store(!world_.adapters.empty() || !world_.chips.empty() || !world_.traced.empty() ||
                         world_.faults.any(),
                     std::memory_order_release);
}

void Simulator::forget_stale(int fd) {
    // The descriptor was closed behind the simulator's back (dup2, close_range)
    // and the kernel has handed its number out again.
    std::shared_ptr<SimFile> old;
    // `old` is declared before the lock and so is destroyed after it: if this was the last
    // reference, the file's destructor runs with the mutex free.
    std::lock_guard<std::mutex> lock(mu_);
    old = fds_.erase(fd);
}

// Takes no lock itself, unlike the other users of the table here, so holding the mutex is up to
// the caller.
void Simulator::register_descriptor(int fd, const std::string& path, std::shared_ptr<SimFile> file) {
    fds_.put(fd, OpenEntry{path, std::move(file)});
}

int Simulator::open(int dirfd, const char* path, int flags, const std::function<int()>& real_open) {
    const std::string p = absolute_path(dirfd, path);
    std::unique_lock<std::mutex> lock(mu_);
    // The iterators are used further down to make the file, which is valid because the simulated
    // branch keeps the lock throughout.
    auto adapter = world_.adapters.find(p);
    auto chip = world_.chips.find(p);
    const bool simulated = adapter != world_.adapters.end() || chip != world_.chips.end();
    const bool watched = world_.traced.count(p) || world_.faults.watches(p);
    if (!simulated && !watched) {
        lock.unlock();
        int fd = real_open();
        // A path of no interest can still receive a number that the table holds from an earlier
        // file; left there, the old entry would answer for the new file.
        if (fd >= 0 && FdTable::maybe_tracked(fd)) forget_stale(fd);
        return fd;
    }
    Fields f;
    f.unum("flags", static_cast<unsigned>(flags));
    if (int err = world_.faults.take_failure(p, "open")) {
        log_.add(p, "open", -1, -err, f, true);
        errno = err;
        return -1;
    }
    long result;
    if (simulated) {
        // The device counts as an existing file that is no directory, so an exclusive create and a
        // directory open fail as they would on a real one.
        if ((flags & O_CREAT) && (flags & O_EXCL)) {
            result = -EEXIST;
        } else if (flags & O_DIRECTORY) {
            result = -ENOTDIR;
        } else {
            // A real descriptor stands for the device file, so that counting
            // and leaking descriptors is real; the caller's flags apply to it.
            int keep = O_ACCMODE | O_CLOEXEC | O_NONBLOCK | O_APPEND | O_NOCTTY;
            // Flags outside `keep`, such as O_CREAT and O_TRUNC, are dropped before /dev/null is
            // opened.
            int fd = real::open("/dev/null", flags & keep, 0);
            result = fd < 0 ? -errno : fd;
            if (fd >= 0) {
                std::shared_ptr<SimFile> file;
                if (adapter != world_.adapters.end()) file = std::make_shared<I2cAdapterFile>(adapter->second);
                else file = std::make_shared<GpioChipFile>(chip->second);
                fds_.put(fd, OpenEntry{p, std::move(file)});
            }
        }
    } else {
        lock.unlock();
        int fd = real_open();
        // errno is saved at once, since locking and logging may change it.
        int err = errno;
        lock.lock();
        result = fd < 0 ? -err : fd;
        // An entry without a file marks a real descriptor that is only watched: call() sends its
        // requests to the real function.
        if (fd >= 0) fds_.put(fd, OpenEntry{p, nullptr});
    }
    log_.add(p, "open", -1, result, f, false);
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return static_cast<int>(result);
}

int Simulator::close(int fd) {
    std::unique_lock<std::mutex> lock(mu_);
    OpenEntry* e = fds_.find(fd);
    if (!e) {
        lock.unlock();
        return real::close(fd);
    }
    // The path is copied because erasing the entry leaves `e` dangling.
    const std::string path = e->path;
    int injected = world_.faults.take_failure(path, "close");
    // The descriptor is gone after close(2) whatever it reports, so the
    // simulated file (a line handle: its lines) is released in any case.
    std::shared_ptr<SimFile> file = fds_.erase(fd);
    file.reset();
    lock.unlock();
    // The entry is already gone by now. The kernel may give the number to another thread as soon
    // as this returns, and erasing afterwards would remove that thread's new entry.
    int r = real::close(fd);
    int err = errno;
    lock.lock();
    // An injected error replaces the real result, but the real close has still been made: with EIO
    // the caller sees -1 while the descriptor is closed.
    long result = injected ? -injected : (r < 0 ? -err : r);
    log_.add(path, "close", fd, result, Fields{}, injected != 0);
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return 0;
}

// The common path of requests on one descriptor. The Call brings the real and the simulated way to
// answer, and optional hooks that are tested before use.
long Simulator::call(int fd, Call& c) {
    std::unique_lock<std::mutex> lock(mu_);
    OpenEntry* e = fds_.find(fd);
    if (!e) {
        lock.unlock();
        return c.real();
    }
    const std::string path = e->path;
    Fields f;
    // The input is decoded before the request runs, as an answer may be written over the same
    // structure.
    if (c.decode_input) c.decode_input(f);
    // This comes before the fault check, so an attribute write that is then made to fail is noted
    // as well.
    if (c.writes_attributes) world_.faults.note_attributes_written(path);
    if (int err = world_.faults.take_failure(path, c.request)) {
        log_.add(path, c.request, fd, -err, f, true);
        errno = err;
        return -1;
    }
    long r;
    int err = 0;
    // The copied pointer keeps the file alive for the length of the call. A simulated answer
    // carries its error as a negative number, a real one in errno; `err` brings the two together.
    if (std::shared_ptr<SimFile> file = e->file) {
        r = c.simulated(*file);
        if (r < 0) err = static_cast<int>(-r);
    } else {
        // A real call may block (a read, a drain): never with the lock held.
        lock.unlock();
        // Another thread may change the table while the lock is free, so nothing after this uses
        // `e`; the log takes the copied path.
        r = c.real();
        err = r < 0 ? errno : 0;
        lock.lock();
    }
    // Only a successful answer is altered, whether it came from a simulated or a real device.
    if (r >= 0 && c.flip_readback) {
        FlagMasks flip;
        if (world_.faults.take_readback(path, flip)) c.flip_readback(flip);
    }
    // A real read that returns -1 with EAGAIN is logged as -11, while a count of 5 stays 5.
    long result = r < 0 ? -err : r;
    if (c.decode_output) c.decode_output(result, f);
    log_.add(path, c.request, fd, result, f, false);
    if (r < 0) {
        errno = err;
        return -1;
    }
    return r;
}

int Simulator::ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                     const std::function<int()>& real_ppoll) {
    std::unique_lock<std::mutex> lock(mu_);
    struct Watched {
        nfds_t index;
        std::string path;
    };
    std::vector<Watched> watched;
    // Paths are copied along with the index because the lock is released during the real poll. A
    // descriptor listed twice is watched twice.
    for (nfds_t i = 0; i < n; ++i)
        if (OpenEntry* e = FdTable::maybe_tracked(fds[i].fd) ? fds_.find(fds[i].fd) : nullptr)
            watched.push_back(Watched{i, e->path});
    if (watched.empty()) {
        lock.unlock();
        return real_ppoll();
    }
    // Each watched descriptor gets its own entry, all with the result of the whole call. After a
    // failure revents is logged as 0, since the array then holds no answer.
    auto log_all = [&](long result, bool injected) {
        for (const auto& w : watched) {
            Fields f;
            f.num("events", fds[w.index].events);
            f.num("revents", result < 0 ? 0 : fds[w.index].revents);
            if (timeout) f.num("timeout_ns", timeout->tv_sec * 1000000000LL + timeout->tv_nsec);
            else f.null("timeout_ns");
            log_.add(w.path, "ppoll", fds[w.index].fd, result, f, injected);
        }
    };
    for (const auto& w : watched) {
        // One failing path fails the whole poll, as there is a single result; faults waiting on
        // later paths are not taken.
        if (int err = world_.faults.take_failure(w.path, "ppoll")) {
            log_all(-err, true);
            errno = err;
            return -1;
        }
    }
    std::vector<std::pair<nfds_t, short>> forced;
    for (const auto& w : watched) {
        short revents;
        if (world_.faults.take_poll_events(w.path, revents)) forced.emplace_back(w.index, revents);
    }
    if (!forced.empty()) {
        // With forced events no real poll is made and no time is waited, so every other descriptor
        // in the array reports nothing.
        for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
        for (const auto& [i, revents] : forced) fds[i].revents = revents;
        int r = static_cast<int>(forced.size());
        log_all(r, true);
        return r;
    }
    lock.unlock();
    int r = real_ppoll();
    int err = errno;
    lock.lock();
    log_all(r < 0 ? -err : r, false);
    errno = err;
    return r;
}

bool Simulator::configure(const std::string& json_text, std::string& error) {
    json::Value doc;
    if (!json::parse(json_text, doc, error)) return false;
    // Check the whole document on a scratch world first, so that a bad one
    // changes nothing.
    World scratch;
    if (!apply_config(doc, scratch, error)) return false;
    // The scratch world has shown that the document is good; only now is it applied to the one in
    // use.
    return with_world([&](World& w) { return apply_config(doc, w, error); });
}

void Simulator::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    // Open descriptors keep the devices they were opened on; new opens see
    // the devices of the configuration file again.
    world_ = World{};
    log_.clear();
    if (!config_text_.empty()) {
        json::Value doc;
        std::string error;
        // The results are not checked because the same text was parsed and applied once in the
        // constructor.
        if (json::parse(config_text_, doc, error)) apply_config(doc, world_, error);
    }
    // The flag is brought up to date last, when the world is complete again.
    refresh_gate();
}

std::string Simulator::log_json(const char* path) {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.json(path);
}

void Simulator::clear_log() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
}

std::string Simulator::open_descriptors_json() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = "[";
    for (const auto& [fd, e] : fds_.entries()) {
        // A length above 1 means that something already follows the opening bracket.
        if (out.size() > 1) out += ',';
        out += "{\"fd\":" + std::to_string(fd) + ",\"path\":" + json::quote(e.path) + ",\"kind\":" +
               json::quote(e.file ? e.file->kind() : "traced") + "}";
    }
    return out + "]";
}

}  // namespace devsim
