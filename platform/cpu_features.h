// The vector instruction sets the program's hot loops come in, chosen at run time:
// the build targets plain x86-64, and every path gives the same bits (no fused
// multiply-adds in any result, every sum in the same order). One choice for the whole program: the
// patch distance and the spline ask the same question.
#pragma once

#include <initializer_list>

namespace brindle {

enum class SimdPath { Plain, Avx2, Avx512 };

// Whether this processor runs `path`. AVX-512 means the foundation with the vector
// length, doubleword/quadword and byte/word extensions, which the patch distance uses,
// and fused multiply-adds, which its estimates use (never its exact values).
inline bool simdPathSupported(SimdPath path)
{
    switch (path) {
    case SimdPath::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("fma");
    case SimdPath::Avx2:
        return __builtin_cpu_supports("avx2");
    case SimdPath::Plain:
        break;
    }
    return true;
}

// The widest path this processor supports.
inline SimdPath fastestSimdPath()
{
    for (SimdPath path : {SimdPath::Avx512, SimdPath::Avx2})
        if (simdPathSupported(path)) return path;
    return SimdPath::Plain;
}

inline const char* simdPathName(SimdPath path)
{
    switch (path) {
    case SimdPath::Avx512: return "avx512";
    case SimdPath::Avx2: return "avx2";
    case SimdPath::Plain: break;
    }
    return "plain";
}

}  // namespace brindle
