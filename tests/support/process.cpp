#include "support/process.h"

#include <sys/wait.h>

#include <cstdio>

namespace tuvo::test {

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
