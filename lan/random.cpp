#include "lan/random.h"

#include <cstdlib>

uint32_t gm_random32(void*) {
    uint32_t v = 0;
    if (!gm_random_fill(&v, sizeof v)) std::abort();
    return v;
}
