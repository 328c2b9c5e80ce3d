// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
/* Runs one command and reports what it cost:
 *
 *   timed_run OUT ERR PROGRAM [ARG...]
 *
 * runs PROGRAM with standard input from /dev/null and its standard output
 * and error in the files OUT and ERR, and prints one line
 *
 *   STATUS WALL_NS USER_US SYSTEM_US MAXRSS_KIB
 *
 * (STATUS as wait4 gives it). bench/measure.py starts every measured run
 * through this program rather than on its own: Linux counts the memory of
 * the process that a child was spawned from into the child's peak resident
 * size, and that would be the Python interpreter's tens of megabytes
 * instead of this program's few hundred kilobytes. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static long long nanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static long long microseconds(struct timeval t) { return (long long)t.tv_sec * 1000000LL + t.tv_usec; }

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s OUT ERR PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 2, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600) != 0) {
        perror("timed_run: posix_spawn_file_actions");
        return 2;
    }
    const long long start = nanoseconds();
    pid_t child;
    const int failure = posix_spawn(&child, argv[3], &actions, NULL, argv + 3, environ);
    if (failure != 0) {
        fprintf(stderr, "timed_run: cannot run %s\n", argv[3]);
        return 2;
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("timed_run: wait4");
        return 2;
    }
    const long long wall = nanoseconds() - start;
    printf("%d %lld %lld %lld %ld\n", status, wall, microseconds(usage.ru_utime), microseconds(usage.ru_stime),
           usage.ru_maxrss);
    return 0;
}
