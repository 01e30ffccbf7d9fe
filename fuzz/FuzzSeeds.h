#pragma once
// Seed inputs a fuzz target makes from our own encoders. scripts/fuzz runs each target once with
// ORVANE_FUZZ_SEEDS=<corpus folder>: the target writes its seeds there, one file each, and exits
// before fuzzing. Without the variable this does nothing.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace FuzzSeeds {

inline void writeIfAsked(const std::vector<std::string>& seeds) {
    const char* folder = std::getenv("ORVANE_FUZZ_SEEDS");
    if (!folder || !*folder) return;
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(folder) + "/seed-" + std::to_string(i);
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
            std::fclose(f);
        }
    }
    std::exit(0);
}

}  // namespace FuzzSeeds
