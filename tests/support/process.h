// Shell commands run to the end, for the tests that drive the program or an
// outside tool and read what it printed.
#pragma once

#include <string>

namespace tuvo::test {

struct CommandResult {
    int status = -1;  // exit status; -1 when the command could not run or was killed
    std::string out;  // standard output
};

CommandResult run_command(const std::string& cmd);

}  // namespace tuvo::test
