// Runs a test body in a forked child, for what must not touch the test process itself.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

// Returns the child's exit status (100 when it did not exit normally); the child never returns
// into the test.
template <typename Body>
int in_child(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}
