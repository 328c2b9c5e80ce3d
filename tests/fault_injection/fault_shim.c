// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// An LD_PRELOAD shim that makes one call of a run fail, or every call from
// one on, so that a walk over N can reach every failure path of a run.
//
//   FAULT_MODE       alloc: the allocation functions fail (NULL, ENOMEM);
//                    io: send/recv/sendmsg/recvmsg/read/write on a socket fail with
//                    FAULT_ERRNO (EAGAIN, the default, or EINTR), and poll
//                    over a socket fails with EINTR, the one transient error
//                    it has;
//                    call: the watched library function FAULT_CALL (below)
//                    fails as it reports a failure, without being run;
//                    anything else, or unset: nothing fails, calls are
//                    counted
//   FAULT_CALL       in call mode, the name of the watched function
//   FAULT_AT         N: the Nth counted call fails (1 is the first); 0 or
//                    unset: none
//   FAULT_PERSIST    1: every counted call from the Nth on fails
//   FAULT_COUNTS     a file that receives the counts as they change
//                    (struct fault_counts below), so that they survive an
//                    _exit or a crash
//   FAULT_BACKTRACE  a file that receives the backtrace, one frame a line
//                    ("object offset symbol"), when the process dies of
//                    SIGSEGV, SIGABRT, SIGBUS, SIGFPE or SIGILL; the signal
//                    then takes its default action
//
// The watched functions are library calls whose failure the program checks
// (curl_global_init, X509_STORE_CTX_new, X509_STORE_add_lookup), the
// time zone's load (tzset, which reports nothing and never fails), and the
// verifier's first look at its context (X509_STORE_CTX_get0_store, which
// cannot fail): the allocations just before that are libssl's own set-up
// of the verification. Only the
// program's own calls of them are watched: for each, the counts record how
// many there were, how many failed, and for the first few the allocation
// count before and after it, so that a walk can go over the allocations
// made inside them.
//
// Every allocation function of glibc's (malloc, calloc, realloc,
// posix_memalign, aligned_alloc, memalign, valloc) is counted, in every
// thread; operator new comes here through malloc. glibc's own calls of
// malloc (strdup, fopen, getaddrinfo) go through its PLT and are counted
// too. The real work is done by glibc's __libc_* entry points, so nothing
// here needs dlsym, which allocates.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);
extern int __poll(struct pollfd* fds, nfds_t count, int timeout);

#define EXPORT __attribute__((visibility("default")))

enum { WATCHED_RANGES = 4 };

struct watched_calls {
    atomic_ulong calls;                   // the program's calls
    atomic_ulong failed;                  // of them, those that reported a failure
    atomic_ulong before[WATCHED_RANGES];  // allocations counted before the ith call
    atomic_ulong after[WATCHED_RANGES];   // and once it had returned
};

enum watched {
    CURL_GLOBAL_INIT,
    X509_STORE_CTX_NEW,
    X509_STORE_ADD_LOOKUP,
    TZSET,
    X509_STORE_CTX_GET0_STORE,
    WATCHED_FUNCTIONS
};

static const char* const watched_names[WATCHED_FUNCTIONS] = {
    "curl_global_init", "X509_STORE_CTX_new", "X509_STORE_add_lookup", "tzset", "X509_STORE_CTX_get0_store"};

// Laid out as the driver reads it from FAULT_COUNTS.
struct fault_counts {
    atomic_ulong allocations;  // allocation calls seen
    atomic_ulong io_calls;     // socket I/O calls seen
    atomic_ulong injected;     // calls made to fail
    struct watched_calls watched[WATCHED_FUNCTIONS];
};

enum mode { COUNT_ONLY, FAIL_ALLOCATION, FAIL_IO, FAIL_CALL };

static struct fault_counts local_counts;
static struct fault_counts* counts = &local_counts;
static enum mode mode = COUNT_ONLY;
static unsigned long fail_at;
static int persist;
static int io_errno = EAGAIN;
static int failed_call = -1;  // the watched function that call mode fails
// Set while the shim itself calls into the loader, whose allocations are
// neither counted nor failed.
static _Thread_local int in_loader;
static const char* backtrace_path;
// 0: not yet read the settings; 1: reading them; 2: ready.
static atomic_int state;
// Set while the crash handler runs: nothing fails from then on, so that
// the backtrace can be taken.
static atomic_int crashing;

static unsigned long parse_number(const char* text) {
    unsigned long value = 0;
    for (; text != NULL && *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (unsigned long)(*text - '0');
    }
    return value;
}

static void put_text(int fd, const char* text) {
    const size_t size = strlen(text);
    if (write(fd, text, size) < 0) {
        return;
    }
}

static void put_hex(int fd, uintptr_t value) {
    char digits[2 + 2 * sizeof value + 1];
    size_t at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    digits[--at] = 'x';
    digits[--at] = '0';
    put_text(fd, digits + at);
}

// One line a frame, innermost first: the object's path, the offset in it
// (for addr2line), and the exported symbol that holds it, or "-".
static void on_crash(int signal_number) {
    atomic_store(&crashing, 1);
    if (backtrace_path != NULL) {
        const int fd = open(backtrace_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            void* frames[128];
            const int depth = backtrace(frames, 128);
            for (int i = 0; i < depth; ++i) {
                Dl_info where;
                // A return address points after the call: step back into it.
                const uintptr_t address = (uintptr_t)frames[i] - (i > 0 ? 1 : 0);
                if (dladdr((void*)address, &where) == 0 || where.dli_fname == NULL) {
                    put_text(fd, "? ");
                    put_hex(fd, address);
                    put_text(fd, " -\n");
                    continue;
                }
                put_text(fd, where.dli_fname[0] != '\0' ? where.dli_fname : "?");
                put_text(fd, " ");
                put_hex(fd, address - (uintptr_t)where.dli_fbase);
                put_text(fd, " ");
                put_text(fd, where.dli_sname != NULL ? where.dli_sname : "-");
                put_text(fd, "\n");
            }
            close(fd);
        }
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

static void install_crash_handler(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_crash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = (int)(SA_RESETHAND | SA_NODEFER);
    const int crashes[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
    for (size_t i = 0; i < sizeof crashes / sizeof crashes[0]; ++i) {
        sigaction(crashes[i], &action, NULL);
    }
}

// Reads the settings once, at the first counted call; allocates nothing of
// its own (calls made meanwhile pass through uncounted).
static void read_settings(void) {
    int expected = 0;
    if (!atomic_compare_exchange_strong(&state, &expected, 1)) {
        return;
    }
    const char* name = getenv("FAULT_MODE");
    if (name != NULL && strcmp(name, "alloc") == 0) {
        mode = FAIL_ALLOCATION;
    } else if (name != NULL && strcmp(name, "io") == 0) {
        mode = FAIL_IO;
    } else if (name != NULL && strcmp(name, "call") == 0) {
        mode = FAIL_CALL;
        const char* call = getenv("FAULT_CALL");
        for (int i = 0; call != NULL && i < WATCHED_FUNCTIONS; ++i) {
            if (strcmp(call, watched_names[i]) == 0) {
                failed_call = i;
            }
        }
    }
    fail_at = parse_number(getenv("FAULT_AT"));
    persist = parse_number(getenv("FAULT_PERSIST")) != 0;
    const char* error = getenv("FAULT_ERRNO");
    if (error != NULL && strcmp(error, "EINTR") == 0) {
        io_errno = EINTR;
    }
    const char* counts_path = getenv("FAULT_COUNTS");
    if (counts_path != NULL) {
        const int fd = open(counts_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, sizeof(struct fault_counts)) == 0) {
            void* shared = mmap(NULL, sizeof(struct fault_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (shared != MAP_FAILED) {
                counts = shared;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    backtrace_path = getenv("FAULT_BACKTRACE");
    if (backtrace_path != NULL) {
        install_crash_handler();
    }
    atomic_store(&state, 2);
}

// Loads what backtrace() needs (it dlopens the unwinder) while memory can
// still be had. A crash before this loads it in the handler, where
// nothing fails any more.
__attribute__((constructor)) static void load_unwinder(void) {
    read_settings();
    if (backtrace_path != NULL) {
        void* frame[1];
        backtrace(frame, 1);
    }
}

// Counts one call of `kind`; true when it is to fail.
static int fails(enum mode kind) {
    if (atomic_load(&crashing) != 0 || in_loader != 0) {
        return 0;
    }
    if (atomic_load(&state) != 2) {
        read_settings();
        if (atomic_load(&state) != 2) {
            return 0;
        }
    }
    atomic_ulong* counter = kind == FAIL_ALLOCATION ? &counts->allocations : &counts->io_calls;
    const unsigned long n = atomic_fetch_add(counter, 1) + 1;
    if (mode != kind || fail_at == 0 || (persist ? n < fail_at : n != fail_at)) {
        return 0;
    }
    atomic_fetch_add(&counts->injected, 1);
    return 1;
}

// ------------------------------------------------------- watched calls

// The next definition of `name` after the shim's, from the loader.
static void* next_definition(const char* name) {
    in_loader = 1;
    void* found = dlsym(RTLD_NEXT, name);
    in_loader = 0;
    return found;
}

// Whether the code at `address` is the program's own (the first object the
// loader lists), rather than a library's.
static int is_program(const void* address) {
    Dl_info where;
    struct link_map* object = NULL;
    in_loader = 1;
    const int found = dladdr1(address, &where, (void**)&object, RTLD_DL_LINKMAP);
    in_loader = 0;
    return found != 0 && object != NULL && object->l_prev == NULL;
}

// Counts a call of watched function `which` made from `caller`: returns its
// number, 1 for the first (0 for a call that is not watched), and sets
// `*fail` when call mode makes it fail.
static unsigned long watch(enum watched which, const void* caller, int* fail) {
    *fail = 0;
    if (atomic_load(&crashing) != 0 || !is_program(caller)) {
        return 0;
    }
    read_settings();
    struct watched_calls* calls = &counts->watched[which];
    const unsigned long n = atomic_fetch_add(&calls->calls, 1) + 1;
    if (n <= WATCHED_RANGES) {
        atomic_store(&calls->before[n - 1], atomic_load(&counts->allocations));
    }
    if (mode == FAIL_CALL && failed_call == (int)which && fail_at != 0 && (persist ? n >= fail_at : n == fail_at)) {
        atomic_fetch_add(&counts->injected, 1);
        *fail = 1;
    }
    return n;
}

static void watched_returned(enum watched which, unsigned long n, int failed) {
    if (n == 0) {
        return;
    }
    struct watched_calls* calls = &counts->watched[which];
    if (n <= WATCHED_RANGES) {
        atomic_store(&calls->after[n - 1], atomic_load(&counts->allocations));
    }
    if (failed) {
        atomic_fetch_add(&calls->failed, 1);
    }
}

// libcurl's CURLcode: CURLE_OK and CURLE_FAILED_INIT.
enum { CURL_OK = 0, CURL_FAILED_INIT = 2 };

EXPORT int curl_global_init(long flags) {
    static int (*real)(long);
    int fail;
    const unsigned long n = watch(CURL_GLOBAL_INIT, __builtin_return_address(0), &fail);
    if (real == NULL) {
        void* found = next_definition("curl_global_init");
        memcpy(&real, &found, sizeof real);
    }
    const int result = fail || real == NULL ? CURL_FAILED_INIT : real(flags);
    watched_returned(CURL_GLOBAL_INIT, n, result != CURL_OK);
    return result;
}

EXPORT void* X509_STORE_CTX_new(void) {
    static void* (*real)(void);
    int fail;
    const unsigned long n = watch(X509_STORE_CTX_NEW, __builtin_return_address(0), &fail);
    if (real == NULL) {
        void* found = next_definition("X509_STORE_CTX_new");
        memcpy(&real, &found, sizeof real);
    }
    void* made = fail || real == NULL ? NULL : real();
    watched_returned(X509_STORE_CTX_NEW, n, made == NULL);
    return made;
}

EXPORT void* X509_STORE_add_lookup(void* store, void* method) {
    static void* (*real)(void*, void*);
    int fail;
    const unsigned long n = watch(X509_STORE_ADD_LOOKUP, __builtin_return_address(0), &fail);
    if (real == NULL) {
        void* found = next_definition("X509_STORE_add_lookup");
        memcpy(&real, &found, sizeof real);
    }
    void* added = fail || real == NULL ? NULL : real(store, method);
    watched_returned(X509_STORE_ADD_LOOKUP, n, added == NULL);
    return added;
}

// ------------------------------------------------------------ allocation

EXPORT void* malloc(size_t size) {
    if (fails(FAIL_ALLOCATION)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

EXPORT void* calloc(size_t count, size_t size) {
    if (fails(FAIL_ALLOCATION)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

EXPORT void* realloc(void* pointer, size_t size) {
    if (fails(FAIL_ALLOCATION)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(pointer, size);
}

EXPORT void free(void* pointer) { __libc_free(pointer); }

EXPORT void* memalign(size_t alignment, size_t size) {
    if (fails(FAIL_ALLOCATION)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

EXPORT int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    if (fails(FAIL_ALLOCATION)) {
        return ENOMEM;
    }
    void* memory = __libc_memalign(alignment, size);
    if (memory == NULL) {
        return ENOMEM;
    }
    *result = memory;
    return 0;
}

EXPORT void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

// ------------------------------------------------------------- socket I/O

static int is_socket(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

static int io_fails(int fd) { return is_socket(fd) && fails(FAIL_IO); }

EXPORT ssize_t send(int fd, const void* buffer, size_t size, int flags) {
    if (io_fails(fd)) {
        errno = io_errno;
        return -1;
    }
    return syscall(SYS_sendto, fd, buffer, size, flags, NULL, 0);
}

EXPORT ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    if (io_fails(fd)) {
        errno = io_errno;
        return -1;
    }
    return syscall(SYS_sendmsg, fd, message, flags);
}

EXPORT ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    if (io_fails(fd)) {
        errno = io_errno;
        return -1;
    }
    return syscall(SYS_recvfrom, fd, buffer, size, flags, NULL, NULL);
}

EXPORT ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    if (io_fails(fd)) {
        errno = io_errno;
        return -1;
    }
    return syscall(SYS_recvmsg, fd, message, flags);
}

EXPORT ssize_t read(int fd, void* buffer, size_t size) {
    if (io_fails(fd)) {
        errno = io_errno;
        return -1;
    }
    return syscall(SYS_read, fd, buffer, size);
}

EXPORT ssize_t write(int fd, const void* buffer, size_t size) {
    if (io_fails(fd)) {
        errno = io_errno;
        return -1;
    }
    return syscall(SYS_write, fd, buffer, size);
}

EXPORT int poll(struct pollfd* fds, nfds_t count, int timeout) {
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd >= 0 && is_socket(fds[i].fd)) {
            if (fails(FAIL_IO)) {
                errno = EINTR;
                return -1;
            }
            break;
        }
    }
    return __poll(fds, count, timeout);
}

EXPORT void tzset(void) {
    static void (*real)(void);
    int fail;
    const unsigned long n = watch(TZSET, __builtin_return_address(0), &fail);
    if (real == NULL) {
        void* found = next_definition("tzset");
        memcpy(&real, &found, sizeof real);
    }
    if (real != NULL) {
        real();
    }
    watched_returned(TZSET, n, 0);
}

EXPORT void* X509_STORE_CTX_get0_store(const void* context) {
    static void* (*real)(const void*);
    int fail;
    const unsigned long n = watch(X509_STORE_CTX_GET0_STORE, __builtin_return_address(0), &fail);
    if (real == NULL) {
        void* found = next_definition("X509_STORE_CTX_get0_store");
        memcpy(&real, &found, sizeof real);
    }
    void* store = real != NULL ? real(context) : NULL;
    watched_returned(X509_STORE_CTX_GET0_STORE, n, 0);
    return store;
}
