// Runs a piece of a test in a forked child and captures what it writes to
// standard output, so process-wide state (locale, terminal, streams) can be
// changed without touching the test process. The body's result becomes the
// child's exit status; assertions inside the body do not reach the parent.
#pragma once

#include <functional>
#include <string>

struct ChildResult {
    std::string output;  // everything the child wrote to standard output
    int status;          // exit status, or -1 when the child did not exit normally
};

ChildResult run_in_child(const std::function<int()>& body);
