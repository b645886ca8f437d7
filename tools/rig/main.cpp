#include <cstdio>

int main() {
    std::fprintf(stderr, "nelvo8-rig: not built yet\n");
    return 1;
}
