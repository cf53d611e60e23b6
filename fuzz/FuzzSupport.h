// What every fuzz target shares: a check that turns a broken property into a finding libFuzzer
// keeps, as it keeps a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                     \
    ((condition)                                                                                  \
         ? (void)0                                                                                \
         : (std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition), \
            std::abort()))
