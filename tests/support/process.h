// Programs run by the tests: the built program or an outside tool, started
// without a shell (arguments go to it as they are) or, for the tools driven
// through pipes, as a shell command whose output is read.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tuvo::test {

struct ProgramIo {
    std::string stdin_path;   // empty: inherited
    std::string stdout_path;  // empty: inherited
    std::string stderr_path;  // empty: inherited
    std::string cwd;          // empty: the test's own
    // Variables set, or removed where there is no value.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Starts `path` with `argv` (argv[0] included); -1 when it could not fork.
// A child that cannot set up its files or folder exits 120 or 121, one that
// cannot run the program 122.
pid_t start_program(const std::string& path, const std::vector<std::string>& argv, const ProgramIo& io = {});
// The program's exit status, 128 + the signal when one ended it, -1 when
// there was no such child.
int wait_program(pid_t pid);
inline int run_program(const std::string& path, const std::vector<std::string>& argv, const ProgramIo& io = {}) {
    return wait_program(start_program(path, argv, io));
}

// The words of an option list such as "-V 2 --vbr-new" (no quoting).
std::vector<std::string> words(const std::string& options);

struct CommandResult {
    int status = -1;  // exit status; -1 when the command could not run or was killed
    std::string out;  // standard output
};

CommandResult run_command(const std::string& cmd);

}  // namespace tuvo::test
