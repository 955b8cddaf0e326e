// Fault injection for a separate build of the tuvo executable: linked with
// -Wl,--wrap for the functions below, so every call the program's own code
// makes goes through here, and the product sources stay as they are.
//
// Environment (N counts from 1; only that one call fails):
//   TUVO_FAIL_ALLOC=N   the Nth allocation (malloc, calloc, realloc, operator new) fails
//   TUVO_FAIL_READ=N    the Nth read (fopen for reading, fread, fgetc, fgets, read) fails
//   TUVO_FAIL_WRITE=N   the Nth write (fopen for writing, fwrite, fputc, fputs, fflush, the
//                       fclose of a written stream, write) fails
//   TUVO_FAULT_REPORT=PATH   at exit, the number of calls of each kind and the injected one
// Messages are not data: calls on stderr and stdout are neither counted nor failed.
// A failed stream call leaves the stream's error indicator set, as a real I/O
// error does (ferror reports it until clearerr or fclose).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __real__Znwm(size_t);
void* __real__Znam(size_t);
void* __real__ZnwmRKSt9nothrow_t(size_t, const std::nothrow_t&);
void* __real__ZnamRKSt9nothrow_t(size_t, const std::nothrow_t&);
FILE* __real_fopen(const char*, const char*);
size_t __real_fread(void*, size_t, size_t, FILE*);
int __real_fgetc(FILE*);
char* __real_fgets(char*, int, FILE*);
ssize_t __real_read(int, void*, size_t);
size_t __real_fwrite(const void*, size_t, size_t, FILE*);
int __real_fputc(int, FILE*);
int __real_fputs(const char*, FILE*);
int __real_fflush(FILE*);
int __real_fclose(FILE*);
ssize_t __real_write(int, const void*, size_t);
int __real_ferror(FILE*);
int __real_feof(FILE*);
void __real_clearerr(FILE*);
}

namespace {

enum Kind { kAlloc, kRead, kWrite, kKinds };
constexpr const char* kNames[kKinds] = {"alloc", "read", "write"};
constexpr const char* kVariables[kKinds] = {"TUVO_FAIL_ALLOC", "TUVO_FAIL_READ", "TUVO_FAIL_WRITE"};

std::atomic<long> g_calls[kKinds];
std::atomic<long> g_target[kKinds] = {-1, -1, -1};  // -1: environment not read yet, 0: never fail
std::atomic<bool> g_fired[kKinds];

long target(Kind k) {
    long t = g_target[k].load(std::memory_order_relaxed);
    if (t < 0) {
        const char* v = std::getenv(kVariables[k]);
        t = v ? std::strtol(v, nullptr, 10) : 0;
        if (t < 0) t = 0;
        g_target[k].store(t, std::memory_order_relaxed);
    }
    return t;
}

// Counts the call; true when it is the one to fail.
bool should_fail(Kind k) {
    const long n = g_calls[k].fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != target(k)) return false;
    g_fired[k].store(true);
    return true;
}

bool is_message_stream(FILE* f) { return f == stderr || f == stdout; }
bool is_message_fd(int fd) { return fd == STDERR_FILENO || fd == STDOUT_FILENO; }

// Streams with an injected error, and streams opened for writing (their
// fclose is the last write). Few streams are open at once.
constexpr int kSlots = 32;
std::atomic<FILE*> g_failed[kSlots];
std::atomic<FILE*> g_written[kSlots];

void remember(std::atomic<FILE*>* set, FILE* f) {
    for (int i = 0; i < kSlots; ++i) {
        FILE* expected = nullptr;
        if (set[i].load() == f || set[i].compare_exchange_strong(expected, f)) return;
    }
}
bool contains(std::atomic<FILE*>* set, FILE* f) {
    for (int i = 0; i < kSlots; ++i)
        if (set[i].load() == f) return true;
    return false;
}
void forget(std::atomic<FILE*>* set, FILE* f) {
    for (int i = 0; i < kSlots; ++i) {
        FILE* expected = f;
        set[i].compare_exchange_strong(expected, nullptr);
    }
}

bool fail_stream(Kind k, FILE* f) {
    if (is_message_stream(f) || !should_fail(k)) return false;
    remember(g_failed, f);
    errno = k == kRead ? EIO : ENOSPC;
    return true;
}

struct Report {
    ~Report() {
        const char* path = std::getenv("TUVO_FAULT_REPORT");
        if (!path) return;
        FILE* f = __real_fopen(path, "w");
        if (!f) return;
        for (int k = 0; k < kKinds; ++k) std::fprintf(f, "%s %ld\n", kNames[k], g_calls[k].load());
        for (int k = 0; k < kKinds; ++k)
            if (g_fired[k].load()) std::fprintf(f, "fired %s\n", kNames[k]);
        __real_fclose(f);
    }
} g_report;

}  // namespace

extern "C" {

void* __wrap_malloc(size_t n) { return should_fail(kAlloc) ? (errno = ENOMEM, nullptr) : __real_malloc(n); }
void* __wrap_calloc(size_t n, size_t size) {
    return should_fail(kAlloc) ? (errno = ENOMEM, nullptr) : __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t n) {
    return should_fail(kAlloc) ? (errno = ENOMEM, nullptr) : __real_realloc(p, n);
}
void* __wrap__Znwm(size_t n) {
    if (should_fail(kAlloc)) throw std::bad_alloc();
    return __real__Znwm(n);
}
void* __wrap__Znam(size_t n) {
    if (should_fail(kAlloc)) throw std::bad_alloc();
    return __real__Znam(n);
}
void* __wrap__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
    return should_fail(kAlloc) ? nullptr : __real__ZnwmRKSt9nothrow_t(n, t);
}
void* __wrap__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
    return should_fail(kAlloc) ? nullptr : __real__ZnamRKSt9nothrow_t(n, t);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
    const bool writes = std::strpbrk(mode, "wa+") != nullptr;
    if (should_fail(writes ? kWrite : kRead)) {
        errno = writes ? ENOSPC : EIO;
        return nullptr;
    }
    FILE* f = __real_fopen(path, mode);
    if (f) {
        forget(g_failed, f);  // a new stream at a freed one's address starts clean
        if (writes) remember(g_written, f);
    }
    return f;
}

size_t __wrap_fread(void* p, size_t size, size_t n, FILE* f) {
    return fail_stream(kRead, f) ? 0 : __real_fread(p, size, n, f);
}
int __wrap_fgetc(FILE* f) { return fail_stream(kRead, f) ? EOF : __real_fgetc(f); }
char* __wrap_fgets(char* s, int n, FILE* f) { return fail_stream(kRead, f) ? nullptr : __real_fgets(s, n, f); }
ssize_t __wrap_read(int fd, void* p, size_t n) {
    if (is_message_fd(fd)) return __real_read(fd, p, n);
    return should_fail(kRead) ? (errno = EIO, -1) : __real_read(fd, p, n);
}

size_t __wrap_fwrite(const void* p, size_t size, size_t n, FILE* f) {
    return fail_stream(kWrite, f) ? 0 : __real_fwrite(p, size, n, f);
}
int __wrap_fputc(int c, FILE* f) { return fail_stream(kWrite, f) ? EOF : __real_fputc(c, f); }
int __wrap_fputs(const char* s, FILE* f) { return fail_stream(kWrite, f) ? EOF : __real_fputs(s, f); }
int __wrap_fflush(FILE* f) {
    if (f && fail_stream(kWrite, f)) return EOF;
    return __real_fflush(f);
}
int __wrap_fclose(FILE* f) {
    const bool written = contains(g_written, f);
    forget(g_failed, f);
    forget(g_written, f);
    if (written && !is_message_stream(f) && should_fail(kWrite)) {
        __real_fclose(f);  // the stream is gone either way, as after a real failed close
        errno = ENOSPC;
        return EOF;
    }
    return __real_fclose(f);
}
ssize_t __wrap_write(int fd, const void* p, size_t n) {
    if (is_message_fd(fd)) return __real_write(fd, p, n);
    return should_fail(kWrite) ? (errno = ENOSPC, -1) : __real_write(fd, p, n);
}

int __wrap_ferror(FILE* f) { return contains(g_failed, f) || __real_ferror(f); }
int __wrap_feof(FILE* f) { return !contains(g_failed, f) && __real_feof(f); }
void __wrap_clearerr(FILE* f) {
    forget(g_failed, f);
    __real_clearerr(f);
}

}  // extern "C"
