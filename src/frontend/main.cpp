#include "frontend/driver.h"

int main(int argc, char** argv) { return tuvo::fe::run_main(argc, argv); }
