#include <cstdio>
#include <new>

#include "frontend/driver.h"

int main(int argc, char** argv) {
    // Memory running out anywhere in a run ends it with a message, not an abort.
    try {
        return tuvo::fe::run_main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("tuvo: out of memory\n", stderr);
        return 1;
    }
}
