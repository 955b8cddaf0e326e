/*
 * Runs programs for the tests in two ways. start_program forks, and the child applies the
 * redirections, folder and environment before exec replaces it; wait_program then blocks until
 * that pid ends and folds its fate into one int. run_command leaves the child to popen and drains
 * the pipe before asking for the status.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tuvo::test {

namespace {

// In the child: `fd` reads or writes `path`; false when it cannot be opened.
bool redirect(int fd, const std::string& path, int flags) {
    if (path.empty()) return true;
    const int file = ::open(path.c_str(), flags, 0644);
    if (file < 0) return false;
    ::dup2(file, fd);
    ::close(file);
    return true;
}

}  // namespace

pid_t start_program(const std::string& path, const std::vector<std::string>& argv, const ProgramIo& io) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int writing = O_WRONLY | O_CREAT | O_TRUNC;
    // Files are opened before the chdir, so relative stdio paths start from the test's folder, but
    // a relative program path from the new one.
    if (!redirect(0, io.stdin_path, O_RDONLY) || !redirect(1, io.stdout_path, writing) ||
        !redirect(2, io.stderr_path, writing))
        ::_exit(120);
    if (!io.cwd.empty() && ::chdir(io.cwd.c_str()) != 0) ::_exit(121);
    for (const auto& [name, value] : io.env) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::vector<char*> args;
    // The pointers borrow from argv, which stays alive until exec.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    ::_exit(122);
}

int wait_program(pid_t pid) {
    int wstatus = 0;
    // waitpid would take 0 or -1 as a group of children, so a failed fork must stop here.
    if (pid <= 0 || ::waitpid(pid, &wstatus, 0) != pid) return -1;
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    // A program killed by signal 9 gives 137.
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

std::vector<std::string> words(const std::string& options) {
    std::vector<std::string> out;
    std::istringstream in(options);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

CommandResult run_command(const std::string& cmd) {
    CommandResult r;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace tuvo::test
