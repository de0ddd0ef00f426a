// The sbs1tcp daemon's entry point: bounds the heap's retention, then hands over to start-up.

#include <sbs1tcp/daemon/startup.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Before any thread starts. glibc gives each new thread its own arena (up to eight per core),
// each keeping its freed memory; and after the first large block is freed it raises the mmap and
// trim thresholds, so the flight list's periodic half-megabyte buffers stay resident forever.
// Two arenas and fixed 128 KiB thresholds keep the daemon's heap close to what it holds.
void limit_malloc_retention() {
#ifdef __GLIBC__
    constexpr int kThresholdBytes = 128 * 1024;
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, kThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kThresholdBytes);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    limit_malloc_retention();
    return kivo::decoder::init_sbs1tcp(argc, argv);
}
