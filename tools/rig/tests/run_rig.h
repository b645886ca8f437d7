// What the rig's tests share: running the rig in-process on steps, and reading back a file it
// wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rig/rig.h"

namespace rig::rigtest {

struct Result {
    int code;
    std::string out;
    std::string err;
};

inline Result RunRig(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = Main(args, out, err);
    return {code, out.str(), err.str()};
}

// The arguments that run `steps` one -e each, with the hive kept in `registry` when given.
inline std::vector<std::string> Steps(const std::vector<std::string>& steps, const std::string& registry = "") {
    std::vector<std::string> args;
    if (!registry.empty()) args = {"--registry", registry};
    for (const auto& s : steps) {
        args.push_back("-e");
        args.push_back(s);
    }
    return args;
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace rig::rigtest
