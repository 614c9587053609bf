/*
 * Forks with a pipe as the child's standard output, runs the body there, and drains the pipe to
 * end of file before waitpid, so that output larger than the pipe holds does not deadlock the two.
 */
#include "support/child_process.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

ChildResult run_in_child(const std::function<int()>& body) {
    ChildResult result{{}, -1};
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return result;
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return result;
    }
    if (child == 0) {
        close(pipe_ends[0]);
        dup2(pipe_ends[1], 1);
        close(pipe_ends[1]);
        const int status = body();
        std::fflush(stdout);
        _exit(status);
    }
    // While the parent holds a write end open, read never reports end of file.
    close(pipe_ends[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}
