// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Runs a program with some system calls refused (EPERM), as a service
// manager's system-call filter may refuse them: a seccomp filter that the
// program and everything it runs inherit.
// Usage: refusing_calls CALL[,CALL...] PROGRAM [ARGUMENT...], each CALL one
// of fcntl, getpeername, rt_sigaction, ppoll and poll (where the machine
// has it). Exits 77 without running anything where it has no filter for
// the machine's architecture, 126 when the kernel refuses the filter, 2 for
// a call it does not know.

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#endif

enum { MOST_CALLS = 8 };

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("usage: refusing_calls CALL[,CALL...] PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
#ifndef NATIVE_ARCH
    (void)argv;
    return 77;
#else
    static const struct {
        const char* name;
        unsigned int number;
    } known[] = {
        {"fcntl", __NR_fcntl}, {"getpeername", __NR_getpeername}, {"rt_sigaction", __NR_rt_sigaction},
        {"ppoll", __NR_ppoll},
#ifdef __NR_poll
        {"poll", __NR_poll},
#endif
    };
    // A call made under another architecture's numbering is refused whole.
    struct sock_filter filter[4 + 2 * MOST_CALLS] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    unsigned short length = 4;
    char calls[256];
    snprintf(calls, sizeof calls, "%s", argv[1]);
    for (char* call = strtok(calls, ","); call != NULL; call = strtok(NULL, ",")) {
        size_t i = 0;
        while (i < sizeof known / sizeof known[0] && strcmp(known[i].name, call) != 0) {
            ++i;
        }
        if (i == sizeof known / sizeof known[0] || (size_t)length + 3 > sizeof filter / sizeof filter[0]) {
            fprintf(stderr, "refusing_calls: cannot refuse %s\n", call);
            return 2;
        }
        filter[length++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, known[i].number, 0, 1);
        filter[length++] =
            (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    }
    filter[length++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const struct sock_fprog program = {length, filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("refusing_calls: seccomp filter");
        return 126;
    }
    execv(argv[2], argv + 2);
    perror("refusing_calls: exec");
    return 127;
#endif
}
