// What the fuzz targets share: an input cut into text fields, and a check that turns a broken
// property into a finding libFuzzer keeps, as it keeps a crash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// count fields: each but the last ends at a zero byte (missing ones are empty), the last takes
// the rest, zero bytes included.
inline std::vector<std::string> Fields(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> fields(count);
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    for (size_t i = 0; i + 1 < count && p < end; ++i) {
        const char* zero = std::find(p, end, '\0');
        fields[i].assign(p, zero);
        p = zero < end ? zero + 1 : end;
    }
    fields[count - 1].assign(p, end);
    return fields;
}

// A decimal field as the proxy holds ports: up to five digits, anything else 0.
inline int32_t Port(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    return digits ? std::stoi(text) : 0;
}

// Reports a broken property and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void Broken(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : fuzz::Broken(__FILE__, __LINE__, #condition))
