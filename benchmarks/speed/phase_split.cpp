// The time of each step of one zub_srm.segment() call on a grey 2-D uint8
// image, in ns a pixel: the steps as segment() runs them, timed one by one
// over the core's headers. Built against an older tree (without
// -DLABELS_IN_PLACE) it times the steps as that tree ran them; trees before
// srm::walkPairs called the walk srm::mergeAlong(codes, count, grid, regions,
// pacer, accept), its accept taking the two roots alone.
//
//   g++ -std=c++17 -O3 -DNDEBUG -ffp-contract=off -I src [-DLABELS_IN_PLACE] \
//       benchmarks/speed/phase_split.cpp -o phase_split -lpthread
//   ./phase_split IMAGE.raw WIDTH HEIGHT CALLS [THREADS]
//
// IMAGE.raw holds WIDTH x HEIGHT uint8 pixels, row by row (e.g. numpy's
// tofile() of compare_builds.camera_like((2048, 2048), numpy.uint8)). Each
// step's median over CALLS calls in one process, the later calls reusing the
// cached tables as segment() does.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "srm/merge_test.hpp"
#include "srm/merge_walk.hpp"
#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/region_forest.hpp"
#ifdef LABELS_IN_PLACE
#include "srm/table_cache.hpp"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Phases {
    std::map<std::string, std::vector<double>> seconds;
    Clock::time_point last = Clock::now();
    void mark(const std::string& name) {
        const Clock::time_point now = Clock::now();
        seconds[name].push_back(std::chrono::duration<double>(now - last).count());
        last = now;
    }
};

void oneCall(const std::vector<std::uint8_t>& pixels, const srm::PixelGrid<2>& grid, std::size_t threads,
             Phases& phases) {
    const auto n = static_cast<std::size_t>(grid.pixelCount());
    srm::Pacer pacer;
    phases.last = Clock::now();
    srm::RegionForest regions;
    srm::Table<srm::PairCode> order;
#ifdef LABELS_IN_PLACE
    regions.sizeFor(n);
#else
    regions.resize(n);
#endif
    order.resize(static_cast<std::size_t>(grid.pairCount()));
    const srm::MergeTest test(32.0, 256, 256, grid.pixelCount());
    phases.mark("tables and term table");
    regions.reset(pixels.data());
    phases.mark("reset");
    srm::PairCode* noScratch = nullptr;
#ifdef LABELS_IN_PLACE
    srm::orderPairs(pixels.data(), grid, order.data(), noScratch, pacer, threads);
#else
    (void)threads;
    srm::orderPairs(pixels.data(), grid, order.data(), noScratch, pacer);
#endif
    phases.mark("pair order (count and scatter)");
    using Index = srm::RegionForest::Index;
    srm::walkPairs(srm::CodedPairs<2>(order.data(), order.size(), grid), regions, pacer,
                   [&](Index root1, Index root2, std::size_t) {
                       return test.accepts(regions.meanOf(root1), regions.sizeOf(root1), regions.meanOf(root2),
                                           regions.sizeOf(root2));
                   });
    phases.mark("merge walk");
    srm::Table<srm::PairCode>().swap(order);
    phases.mark("free order");
#ifdef LABELS_IN_PLACE
    std::int32_t count = 0;
    srm::Table<std::int32_t> labels = regions.takeLabels(count);
    phases.mark("labels");
#else
    regions.spreadRootMeans();
    phases.mark("spread means");
    std::vector<std::int32_t> labels(n);
    regions.writeLabels(labels.data());
    phases.mark("labels");
#endif
    if (labels[n - 1] < 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s IMAGE.raw WIDTH HEIGHT CALLS [THREADS]\n", argv[0]);
        return 2;
    }
    const srm::PixelGrid<2> grid{std::atoll(argv[2]), std::atoll(argv[3])};
    const int calls = std::atoi(argv[4]);
    const std::size_t threads = argc > 5 ? static_cast<std::size_t>(std::atoi(argv[5])) : 1;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(grid.pixelCount()));
    std::ifstream(argv[1], std::ios::binary).read(reinterpret_cast<char*>(pixels.data()), pixels.size());
#ifdef LABELS_IN_PLACE
    const srm::TableCache::Use cached;
#endif
    Phases phases;
    for (int call = 0; call < calls; ++call) oneCall(pixels, grid, threads, phases);
    double total = 0;
    const double perPixel = 1e9 / static_cast<double>(grid.pixelCount());
    for (auto& [name, seconds] : phases.seconds) {
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        total += median;
        std::printf("%-32s %7.2f ns/px\n", name.c_str(), median * perPixel);
    }
    std::printf("%-32s %7.2f ns/px\n", "sum of medians", total * perPixel);
    return 0;
}
