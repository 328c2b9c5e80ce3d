// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {
namespace {

std::string errnoText(const char* what, int error = errno) { return std::string(what) + ": " + std::strerror(error); }

// A close-on-exec copy of fd above 3, so that the child's dup2 onto 0, 1
// and 3 never overwrites a descriptor it has still to copy.
void moveAbove3(int& fd) {
    if (fd > 3) {
        return;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 4);
    if (moved < 0) {
        throw std::runtime_error(errnoText("fcntl"));
    }
    close(fd);
    fd = moved;
}

// The watcher. The shell leaves a process in the background and exits at
// once; posix_spawn gives it a session of its own, so that no signal of
// the terminal's or of ctest's process group reaches the watcher. Once the
// shell has been reaped the watcher is an orphan, no longer among this
// process's descendants, and only then ("go" on descriptor 3) does it make
// the directory, say its name on standard output, wait for end of file on
// descriptor 3 and remove the directory. A test process killed at any
// point leaves nothing: before "go" no directory exists, after it the
// watcher outlives the kill.
constexpr const char* watcherScript = R"((
  IFS= read -r go <&3 || exit 0
  dir=$(mktemp -d "$1/createtoken-run-XXXXXX") || exit 1
  echo "$dir"
  exec >/dev/null
  cat <&3 >/dev/null
  rm -rf -- "$dir"
) </dev/null 2>/dev/null &)";

std::string makeRunDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";

    // lifeline: this process holds its end for its whole life, close on
    // exec so that no other child keeps it open; a socket, so that "go"
    // can be sent without SIGPIPE should the watcher be gone. name: the
    // watcher's standard output.
    int lifeline[2];
    int name[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifeline) != 0) {
        throw std::runtime_error(errnoText("socketpair"));
    }
    if (pipe2(name, O_CLOEXEC) != 0) {
        const std::string reason = errnoText("pipe2");
        close(lifeline[0]);
        close(lifeline[1]);
        throw std::runtime_error(reason);
    }
    for (int* fd : {&lifeline[0], &lifeline[1], &name[0], &name[1]}) {
        moveAbove3(*fd);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, name[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string script = watcherScript;
    std::string zero = "sh";
    char* argv[] = {shell.data(), dashC.data(), script.data(), zero.data(), root.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(lifeline[0]);
    close(name[1]);
    if (spawned != 0) {
        close(lifeline[1]);
        close(name[0]);
        throw std::runtime_error(errnoText("starting the run directory's watcher", spawned));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The watcher is an orphan now: let it make the directory.
    constexpr char go[] = "go\n";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        send(lifeline[1], go, sizeof go - 1, MSG_NOSIGNAL) != sizeof go - 1) {
        close(lifeline[1]);
        close(name[0]);
        throw std::runtime_error("cannot start the run directory's watcher");
    }
    std::string line;
    char buffer[512];
    for (;;) {
        const ssize_t got = read(name[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    close(name[0]);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (line.empty() || line.find('\n') != std::string::npos) {
        close(lifeline[1]);
        throw std::runtime_error("cannot make the run directory in " + root);
    }
    // lifeline[1] stays open, unused, until the process ends.
    return line;
}

}  // namespace

const std::string& runDirectory() {
    static std::once_flag made;
    static std::string path;
    std::call_once(made, [] { path = makeRunDirectory(); });
    return path;
}

ScratchDir::ScratchDir() {
    std::string pattern = runDirectory() + "/scratch-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(errnoText("mkdtemp"));
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
