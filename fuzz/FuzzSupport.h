// A broken property aborts, so that libFuzzer keeps the input as it keeps a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                     \
    ((condition)                                                                                  \
         ? (void)0                                                                                \
         : (std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition), \
            std::abort()))
