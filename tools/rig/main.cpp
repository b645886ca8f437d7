/*
 * Installs stop handlers, then runs rig::Main on the arguments after argv[0].
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/rig/rig.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    rig::InstallStopHandlers();
    return rig::Main(args, std::cout, std::cerr);
}
